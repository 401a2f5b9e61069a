#include "align/banded_xdrop.h"

#include "align/traceback.h"
#include "base/params.h"
#include "hits/feature.h"
#include "stats/seed_statistics.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#    include <immintrin.h>
#    define DORV_VECTOR_JOIN 1
#endif

bool gv_banded_vector = true;

namespace
{

constexpr int64_t NEG = NEG_INF; // minus infinity of the banded recurrence

// The routine of one instantiation of the shared body.
enum routine : int {
    EXTEND_LEFT = 0,  // left of the first tuple, moving towards the sequence starts
    EXTEND_RIGHT = 1, // right of the last tuple
    JOIN = 2,         // gap between two tuples, subject gap >= query gap
    JOIN_SWAPPED = 3, // gap between two tuples, query gap > subject gap
};

// The four rows share the alignment buffer: at most ROW_WORDS words each. Rows
// lie ROW_SKEW words further apart than the band needs, so that the same cell
// of two rows never shares the low address bits (no false store-to-load
// dependencies between the rows).
constexpr int64_t ROW_WORDS = (ALIGNMENT_BUFFER_WORDS + 1) / 4;
constexpr int64_t ROW_SKEW = 8;
constexpr int64_t ROW_CELLS = ROW_WORDS - 2 - ROW_SKEW; // widest stored band

inline int64_t max2(int64_t x, int64_t y)
{
    return x > y ? x : y;
}
inline int64_t min2(int64_t x, int64_t y)
{
    return x < y ? x : y;
}
inline int64_t max4(int64_t w, int64_t x, int64_t y, int64_t z)
{
    return max2(max2(w, x), max2(y, z));
}

// Address difference (c + cb) - (a + ab) of two sequence positions, exact
// whenever both lie in one buffer; it is zero exactly when they are one byte.
inline int64_t address_gap(const uint8_t *a, int64_t ab, const uint8_t *c, int64_t cb)
{
    const uint64_t ca = reinterpret_cast<uintptr_t>(c) + static_cast<uint64_t>(cb);
    const uint64_t aa = reinterpret_cast<uintptr_t>(a) + static_cast<uint64_t>(ab);
    return static_cast<int64_t>(ca - aa);
}

#ifdef DORV_VECTOR_JOIN

// The join with its band held in registers, eight 32-bit cells to a vector,
// when the stored band fits the window of cells B - 8 .. B + 15 (arm A in one
// vector, the corner and arm C in two), the band holds no self pair, the
// score table fits in bytes and the costs and gaps are small enough that
// every value of the recurrence fits in 32 bits: finite values stay within
// (roomA + roomC) max(|score|, |Go|, |Ge|) < 2^28 and values made from NEG
// within 2^28 of it, and two values made from NEG are never added. The
// values, comparisons and result are then those of banded_score.
//
// Rows: H and Q as in banded_score, and M = max(H, G) in place of G (the
// match step and the result read G only through it). Match step: the scores
// of a vector come from byte shuffles of its letters through the byte row or
// column of the table for the layer's fixed letter. Gap step: along arm C,
// q(k) = max(A(k), q(k - 1) + Ge) with A(k) = max(Qp(k + 1) + Ge, H(k) + Go)
// and q(B - 1) read as Qp(B - 1) (which gives the corner's G = max(Qp(B - 1),
// Qp(B + 1))); a running maximum with a constant step, taken by three lane
// shifts per vector and a carry from the vector below. Arm A mirrors it from
// the corner towards lower k. Lanes outside the layer's cells hold NEG (QNEG
// in Q), which is what banded_score keeps there.
constexpr int64_t JOIN_COPY_MAX = 2048;          // longest gap copied for the vector join
constexpr int64_t VECTOR_COST_MAX = 65536;       // largest |Go|, |Ge| of the vector join
constexpr int32_t FAR32 = INT32_MIN + (1 << 20); // shifted-in lanes: below every value

struct vector_join {
    const uint8_t *a;
    int64_t ab;
    int64_t roomA;
    const uint8_t *c;
    int64_t cb;
    int64_t roomC;
    int64_t T;
    int64_t X;
    int64_t Go;
    int64_t Ge;
    int64_t last;
    int64_t Bk;
    int64_t end_cell;
    const feature *record;
};

// Scores of eight letters through a 32-entry byte table (codes are below 32:
// bit 4 picks the upper half).
__attribute__((target("avx2"))) inline __m256i scores8(__m128i letters, __m128i low, __m128i high)
{
    const __m128i from_low = _mm_shuffle_epi8(low, letters);
    const __m128i from_high = _mm_shuffle_epi8(high, letters);
    const __m128i pick = _mm_slli_epi16(letters, 3);
    return _mm256_cvtepi8_epi32(_mm_blendv_epi8(from_low, from_high, pick));
}

__attribute__((target("avx2"))) inline __m128i load8(const uint8_t *bytes)
{
    int64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return _mm_cvtsi64_si128(word);
}

// Lane moves within a vector of eight: lane i takes lane i - 1 (up) or i + 1
// (down); the lane that has no source takes `fill`.
__attribute__((target("avx2"))) inline __m256i lanes_up(__m256i x, __m256i fill)
{
    const __m256i from = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x, from), fill, 0x01);
}
__attribute__((target("avx2"))) inline __m256i lanes_down(__m256i x, __m256i fill)
{
    const __m256i from = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x, from), fill, 0x80);
}

// Running maximum with step ge towards higher lanes (q(i) = max(x(i), q(i - 1)
// + ge)), then the carry `below` (the value under lane 0) taken in. The first
// two steps shift within each half of the vector (one-cycle shifts), the
// third carries the lower half's top into the upper half; `steps` holds
// (i + 1) ge and `upper` (i - 3) ge in lanes 4 .. 7.
__attribute__((target("avx2"))) inline __m256i scan_up(
    __m256i x, __m256i below, __m256i farv, __m256i ge1, __m256i ge2, __m256i upper, __m256i steps)
{
    __m256i moved = _mm256_blend_epi32(_mm256_slli_si256(x, 4), farv, 0x11);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, ge1));
    moved = _mm256_blend_epi32(_mm256_slli_si256(x, 8), farv, 0x33);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, ge2));
    const __m256i top = _mm256_shuffle_epi32(x, 0xFF);
    moved = _mm256_blend_epi32(_mm256_permute2x128_si256(top, top, 0x08), farv, 0x0F);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, upper));
    return _mm256_max_epi32(x, _mm256_add_epi32(below, steps));
}

// The same towards lower lanes, `above` being the value over lane 7; `lower`
// holds (4 - i) ge in lanes 0 .. 3.
__attribute__((target("avx2"))) inline __m256i scan_down(
    __m256i x, __m256i above, __m256i farv, __m256i ge1, __m256i ge2, __m256i lower, __m256i steps)
{
    __m256i moved = _mm256_blend_epi32(_mm256_srli_si256(x, 4), farv, 0x88);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, ge1));
    moved = _mm256_blend_epi32(_mm256_srli_si256(x, 8), farv, 0xCC);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, ge2));
    const __m256i bottom = _mm256_shuffle_epi32(x, 0x00);
    moved = _mm256_blend_epi32(_mm256_permute2x128_si256(bottom, bottom, 0x81), farv, 0xF0);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, lower));
    return _mm256_max_epi32(x, _mm256_add_epi32(above, steps));
}

__attribute__((target("avx2"))) inline __m256i broadcast_lane(__m256i x, int lane)
{
    return _mm256_permutevar8x32_epi32(x, _mm256_set1_epi32(lane));
}

// Layer 0 of the cells k: H(B) = 0, G(k) = Go + (|k - B| - 1) Ge off the
// corner, Q from them; cells outside 1 .. last hold NEG (QNEG).
__attribute__((target("avx2"))) inline void layer0(__m256i k,
                                                   int32_t Bk,
                                                   int32_t last,
                                                   int32_t Go,
                                                   int32_t Ge,
                                                   int32_t neg,
                                                   int32_t qneg,
                                                   __m256i *H,
                                                   __m256i *M,
                                                   __m256i *Q)
{
    const __m256i negv = _mm256_set1_epi32(neg);
    const __m256i ge = _mm256_set1_epi32(Ge);
    const __m256i go = _mm256_set1_epi32(Go);
    const __m256i stored = _mm256_and_si256(_mm256_cmpgt_epi32(k, _mm256_setzero_si256()),
                                            _mm256_cmpgt_epi32(_mm256_set1_epi32(last + 1), k));
    const __m256i corner = _mm256_cmpeq_epi32(k, _mm256_set1_epi32(Bk));
    const __m256i dist = _mm256_abs_epi32(_mm256_sub_epi32(k, _mm256_set1_epi32(Bk)));
    const __m256i g = _mm256_blendv_epi8(
        _mm256_add_epi32(go, _mm256_mullo_epi32(_mm256_sub_epi32(dist, _mm256_set1_epi32(1)), ge)),
        negv, corner);
    const __m256i h = _mm256_blendv_epi8(negv, _mm256_setzero_si256(), corner);
    const __m256i q = _mm256_max_epi32(_mm256_add_epi32(g, ge), _mm256_add_epi32(h, go));
    *H = _mm256_blendv_epi8(negv, h, stored);
    *M = _mm256_blendv_epi8(negv, _mm256_max_epi32(h, g), stored);
    *Q = _mm256_blendv_epi8(_mm256_set1_epi32(qneg), q, stored);
}

template <bool SWAPPED> __attribute__((target("avx2"))) int64_t join_vector(const vector_join &j)
{
    const int32_t Bk = static_cast<int32_t>(j.Bk);
    const int32_t last = static_cast<int32_t>(j.last);
    const int32_t Go = static_cast<int32_t>(j.Go);
    const int32_t Ge = static_cast<int32_t>(j.Ge);
    const int32_t negX = static_cast<int32_t>(-j.X);
    const int32_t neg = static_cast<int32_t>(NEG);
    const int32_t qneg = static_cast<int32_t>(max2(NEG + j.Ge, NEG + j.Go));
    const int64_t roomA = j.roomA;
    const int64_t roomC = j.roomC;

    // Gap letters with padding (ahead[x] = a[ab + x], x up to roomA + 7;
    // fwd[y] = c[cb + y], y up to roomC + 15). Padding letters only meet
    // lanes that hold NEG.
    uint8_t ahead[JOIN_COPY_MAX + 16];
    uint8_t fwd[JOIN_COPY_MAX + 16];
    std::memcpy(ahead, j.a + j.ab, static_cast<size_t>(roomA));
    std::memset(ahead + roomA, 0, 8);
    std::memcpy(fwd, j.c + j.cb, static_cast<size_t>(roomC));
    std::memset(fwd + roomC, 0, 16);
    const __m128i reverse8 = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15);

    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Cell numbers of the lanes: arm A B - 8 .. B - 1, arm C B .. B + 15.
    const __m256i kA = _mm256_add_epi32(_mm256_set1_epi32(Bk - 8), lane);
    const __m256i kC1 = _mm256_add_epi32(_mm256_set1_epi32(Bk), lane);
    const __m256i kC2 = _mm256_add_epi32(_mm256_set1_epi32(Bk + 8), lane);
    const __m256i negv = _mm256_set1_epi32(neg);
    const __m256i qnegv = _mm256_set1_epi32(qneg);
    const __m256i farv = _mm256_set1_epi32(FAR32);
    const __m256i gov = _mm256_set1_epi32(Go);
    const __m256i ge1 = _mm256_set1_epi32(Ge);
    const __m256i ge2 = _mm256_set1_epi32(2 * Ge);
    const __m256i upper = _mm256_setr_epi32(0, 0, 0, 0, Ge, 2 * Ge, 3 * Ge, 4 * Ge);
    const __m256i lower = _mm256_setr_epi32(4 * Ge, 3 * Ge, 2 * Ge, Ge, 0, 0, 0, 0);
    const __m256i steps_up = _mm256_mullo_epi32(_mm256_add_epi32(lane, _mm256_set1_epi32(1)), ge1);
    const __m256i steps_down =
        _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_set1_epi32(8), lane), ge1);
    const __m256i negxv = _mm256_set1_epi32(negX);

    __m256i HpA, MpA, QpA, HpC1, MpC1, QpC1, HpC2, MpC2, QpC2;
    layer0(kA, Bk, last, Go, Ge, neg, qneg, &HpA, &MpA, &QpA);
    layer0(kC1, Bk, last, Go, Ge, neg, qneg, &HpC1, &MpC1, &QpC1);
    layer0(kC2, Bk, last, Go, Ge, neg, qneg, &HpC2, &MpC2, &QpC2);

    const int8_t(*const column8)[32] = j.record->score_column8;
    const int8_t(*const row8)[32] = j.record->score_row8;
    int32_t l = 1;
    int32_t v = last;
    for (int64_t t = 1; t <= j.T; t++) {
        int32_t lo = static_cast<int32_t>(max2(l, j.Bk - roomA + t));
        int32_t hi = static_cast<int32_t>(min2(v, j.Bk + roomC - t));

        // Match step. Arm A lane i (cell B - 8 + i) pairs a(ab + t + 7 - i)
        // with c(cb + t - 1); arm C lane k pairs a(ab + t - 1) with
        // c(cb + t - 1 + k - B).
        const uint8_t c_letter = fwd[t - 1];
        const uint8_t a_letter = ahead[t - 1];
        const int8_t *const table_a = SWAPPED ? row8[c_letter] : column8[c_letter];
        const int8_t *const table_c = SWAPPED ? column8[a_letter] : row8[a_letter];
        const __m128i low_a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table_a));
        const __m128i high_a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table_a + 16));
        const __m128i low_c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table_c));
        const __m128i high_c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table_c + 16));
        const __m128i letters_c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(fwd + (t - 1)));
        const __m256i sA = scores8(_mm_shuffle_epi8(load8(ahead + t), reverse8), low_a, high_a);
        const __m256i sC1 = scores8(letters_c, low_c, high_c);
        const __m256i sC2 = scores8(_mm_srli_si128(letters_c, 8), low_c, high_c);
        __m256i inA = _mm256_cmpgt_epi32(kA, _mm256_set1_epi32(lo - 1));
        __m256i inC1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi + 1), kC1);
        __m256i inC2 = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi + 1), kC2);
        __m256i HcA = _mm256_blendv_epi8(negv, _mm256_add_epi32(MpA, sA), inA);
        __m256i HcC1 = _mm256_blendv_epi8(negv, _mm256_add_epi32(MpC1, sC1), inC1);
        __m256i HcC2 = _mm256_blendv_epi8(negv, _mm256_add_epi32(MpC2, sC2), inC2);

        // X-drop trim of both edges: from l up while both H(t) and H(t - 1)
        // are below -X (never the corner), and from v down.
        const uint32_t deadA = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(
            _mm256_and_si256(_mm256_cmpgt_epi32(negxv, HcA), _mm256_cmpgt_epi32(negxv, HpA)))));
        const uint32_t deadC =
            static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(
                _mm256_cmpgt_epi32(negxv, HcC1), _mm256_cmpgt_epi32(negxv, HpC1))))) |
            (static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(
                 _mm256_cmpgt_epi32(negxv, HcC2), _mm256_cmpgt_epi32(negxv, HpC2)))))
             << 8);
        const int32_t l_before = l;
        const int32_t v_before = v;
        if (l < Bk) {
            // Bit i of deadA is cell B - 8 + i; the corner (bit 8) is never dead.
            const uint32_t alive = ~deadA | 0x100u;
            const int32_t from = l - (Bk - 8);
            l = Bk - 8 + __builtin_ctz(alive >> from << from);
        }
        if (v > Bk) {
            // Bit i of deadC is cell B + i; the corner (bit 0) counts as alive.
            const int32_t from = v - Bk;
            const uint32_t alive = (~deadC | 1u) & ((2u << from) - 1u);
            v = Bk + (31 - __builtin_clz(alive));
        }
        if (l == v) return -j.X;
        if (l != l_before || v != v_before) {
            // Trimmed cells hold NEG in H and QNEG in the previous layer's Q
            // (which the gap step reads next to them).
            const __m256i keepA = _mm256_cmpgt_epi32(kA, _mm256_set1_epi32(l - 1));
            const __m256i keepC1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(v + 1), kC1);
            const __m256i keepC2 = _mm256_cmpgt_epi32(_mm256_set1_epi32(v + 1), kC2);
            HcA = _mm256_blendv_epi8(negv, HcA, keepA);
            QpA = _mm256_blendv_epi8(qnegv, QpA, keepA);
            HcC1 = _mm256_blendv_epi8(negv, HcC1, keepC1);
            QpC1 = _mm256_blendv_epi8(qnegv, QpC1, keepC1);
            HcC2 = _mm256_blendv_epi8(negv, HcC2, keepC2);
            QpC2 = _mm256_blendv_epi8(qnegv, QpC2, keepC2);
            lo = lo > l ? lo : l;
            hi = hi < v ? hi : v;
            inA = _mm256_cmpgt_epi32(kA, _mm256_set1_epi32(lo - 1));
            inC1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi + 1), kC1);
            inC2 = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi + 1), kC2);
        }

        // Gap step, arm C with the corner: Qp(k + 1) and the carry Qp(B - 1).
        const __m256i upC1 =
            _mm256_blend_epi32(lanes_down(QpC1, QpC1), broadcast_lane(QpC2, 0), 0x80);
        const __m256i upC2 = lanes_down(QpC2, qnegv);
        const __m256i below_corner = broadcast_lane(QpA, 7);
        __m256i qC1 = _mm256_max_epi32(_mm256_add_epi32(upC1, ge1), _mm256_add_epi32(HcC1, gov));
        // The corner's q takes nothing from the scan but the carry: worked out
        // at once, arm A need not wait for arm C.
        const __m256i above =
            broadcast_lane(_mm256_max_epi32(qC1, _mm256_add_epi32(below_corner, ge1)), 0);
        qC1 = scan_up(qC1, below_corner, farv, ge1, ge2, upper, steps_up);
        const __m256i below2 = broadcast_lane(qC1, 7);
        __m256i qC2 = _mm256_max_epi32(_mm256_add_epi32(upC2, ge1), _mm256_add_epi32(HcC2, gov));
        qC2 = scan_up(qC2, below2, farv, ge1, ge2, upper, steps_up);
        const __m256i gC1 = _mm256_max_epi32(upC1, lanes_up(qC1, below_corner));
        const __m256i gC2 = _mm256_max_epi32(upC2, lanes_up(qC2, below2));
        // Arm A: Qp(k - 1) (cell B - 9 lies outside the stored band) and the
        // carry q(B).
        const __m256i downA = lanes_up(QpA, qnegv);
        __m256i qA = _mm256_max_epi32(_mm256_add_epi32(downA, ge1), _mm256_add_epi32(HcA, gov));
        qA = scan_down(qA, above, farv, ge1, ge2, lower, steps_down);
        const __m256i gA = _mm256_max_epi32(downA, lanes_down(qA, above));

        // Cells outside lo .. hi hold NEG (QNEG); M = max(H, G).
        HpA = HcA;
        HpC1 = HcC1;
        HpC2 = HcC2;
        MpA = _mm256_blendv_epi8(negv, _mm256_max_epi32(HcA, gA), inA);
        MpC1 = _mm256_blendv_epi8(negv, _mm256_max_epi32(HcC1, gC1), inC1);
        MpC2 = _mm256_blendv_epi8(negv, _mm256_max_epi32(HcC2, gC2), inC2);
        QpA = _mm256_blendv_epi8(qnegv, qA, inA);
        QpC1 = _mm256_blendv_epi8(qnegv, qC1, inC1);
        QpC2 = _mm256_blendv_epi8(qnegv, qC2, inC2);
    }
    if (j.end_cell > last) return NEG;
    int32_t arm_c[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(arm_c), MpC1);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(arm_c + 8), MpC2);
    return arm_c[j.end_cell - j.Bk];
}

#endif // DORV_VECTOR_JOIN

// The shared body. Sequence "a" is the one of arm A, "c" the one of arm C:
// query and subject for the extensions and the join, subject and query for the
// swapped join (then the score is read M[c][a] so that it stays M[query][subject]).
//
// Layer t, band cell k (corner k = B, arm A k < B, arm C k > B), direction
// dir = +1 (right, join) or -1 (left), bases ab = a0, cb = c0 (right) or
// a0 - 1, c0 - 1 (left):
//   a(t, k) = ab + dir (t - 1 + max(B - k, 0)),  c(t, k) = cb + dir (t - 1 + max(k - B, 0)).
// Cell (t, k) exists when B - k <= roomA - t and k - B <= roomC - t.
//
//   H(0, B) = 0, H(0, k != B) = NEG, G(0, B) = NEG, G(0, k != B) = Go + (|k - B| - 1) Ge
//   H(t, k) = max(H(t-1, k), G(t-1, k)) + s(a(t,k), c(t,k))      s = NEG on a self pair
//   G(t, B) = max(G(t-1, B-1) + Ge, G(t-1, B+1) + Ge, H(t-1, B-1) + Go, H(t-1, B+1) + Go)
//   k < B:  G(t, k) = max(G(t-1, k-1) + Ge, G(t, k+1) + Ge, H(t-1, k-1) + Go, H(t, k+1) + Go)
//   k > B:  G(t, k) = max(G(t-1, k+1) + Ge, G(t, k-1) + Ge, H(t-1, k+1) + Go, H(t, k-1) + Go)
// with every cell outside the live range [l, v] or not existing at t equal to NEG.
// After the match step the range shrinks from each edge while H(t, .) and
// H(t-1, .) are both below -X; when both edges reach the corner the routine stops.
//
// Buffer: four rows, cells stored at index k - l0 + 1 with one NEG pad word at
// each end, so that k - 1 and k + 1 are always readable:
//
//   row 0  H  | pad | l0 ... B ... v0 | pad |      rows 0/1 and 2/3 swap roles
//   row 1  H  | pad | l0 ... B ... v0 | pad |      (current / previous layer)
//   row 2  G  | ...                         |      after each layer
//   row 3  G  | ...                         |
//
// Returns the join score (extensions return 0 and write best and positions).
template <int R>
int64_t banded_score(const uint8_t *a,
                     int64_t a0,
                     int64_t roomA,
                     const uint8_t *c,
                     int64_t c0,
                     int64_t roomC,
                     int64_t X,
                     int64_t *best,
                     int64_t *a_best,
                     int64_t *c_best,
                     feature *record)
{
    constexpr bool is_join = R == JOIN || R == JOIN_SWAPPED;
    constexpr int64_t dir = R == EXTEND_LEFT ? -1 : 1;
    const int64_t B = gv_delta + 1;
    const int64_t Go = gv_param.gap_open;
    const int64_t Ge = gv_param.gap_extend;
    // The score table is one block of CODE_COUNT rows (int_directtable), so
    // M[x][y] is S[x * CODE_COUNT + y]: one load instead of two.
    const int64_t *const S = gp_score_table[0];

    if (roomA < 0) roomA = 0;
    if (roomC < 0) roomC = 0;
    const int64_t T = min2(roomA, roomC);
    const int64_t D = is_join ? roomC - roomA : 0;
    if (T == 0) return D == 0 ? 0 : Go + (D - 1) * Ge;

    // Stored cells. Cells further out than a room never exist at any layer.
    int64_t l0 = max2(0, B - roomA);
    int64_t v0 = min2(2 * B + D, B + roomC);
    if (is_join && Ge < 0 && X < -NEG) {
        // At layer 1, H(1, k) <= Go + (dist - 1) Ge + max_abs_score for a cell dist
        // bases from the corner, and H(0, k) = NEG: every cell further out than
        // dist_max is trimmed there in any case, so it is never stored.
        const int64_t room = X + Go + gv_max_abs_score;
        const int64_t dist_max = room < 0 ? 0 : room / (-Ge) + 1;
        l0 = max2(l0, B - dist_max);
        v0 = min2(v0, B + dist_max);
    }
    // A band wider than the buffer keeps the cells that fit around the corner;
    // the others count as outside the band.
    if (B - l0 > (ROW_CELLS - 1) / 2) l0 = B - (ROW_CELLS - 1) / 2;
    if (v0 - l0 > ROW_CELLS - 1) v0 = l0 + ROW_CELLS - 1;

    // From here on k is the stored index: cell k of the band is row[k - l0 + 1].
    const int64_t shift = 1 - l0;
    const int64_t Bk = B + shift;
    const int64_t last = v0 + shift;
    const int64_t end_cell = B + D + shift;
    const int64_t ab = R == EXTEND_LEFT ? a0 - 1 : a0;
    const int64_t cb = R == EXTEND_LEFT ? c0 - 1 : c0;
    // The one band cell (if any) that pairs a position with itself: a(t,k) and
    // c(t,k) name the same byte when dir (B - k) = (c + cb) - (a + ab).
    const int64_t self_offset = address_gap(a, ab, c, cb);
    const int64_t self_cell =
        (self_offset > -(last + 2) && self_offset < last + 2) ? Bk - dir * self_offset : -1;

#ifdef DORV_VECTOR_JOIN
    if constexpr (is_join) {
        const bool no_self_cell = self_cell < 1 || self_cell > last;
        if (gv_banded_vector && record->score_bytes && no_self_cell && Bk <= 9 && last <= Bk + 15 &&
            roomA <= JOIN_COPY_MAX && roomC <= JOIN_COPY_MAX && Go >= -VECTOR_COST_MAX &&
            Go <= VECTOR_COST_MAX && Ge >= -VECTOR_COST_MAX && Ge <= VECTOR_COST_MAX &&
            X <= (int64_t{1} << 28) && vector_layers_available()) {
            const vector_join job = {a, ab, roomA, c,    cb, roomC,    T,
                                     X, Go, Ge,    last, Bk, end_cell, record};
            record->vector_joins++;
            return join_vector<R == JOIN_SWAPPED>(job);
        }
    }
#endif
    int64_t *Hp = record->buffer01;
    const int64_t stride = last + 2 + ROW_SKEW;
    int64_t *Hc = Hp + stride;
    int64_t *Gp = Hc + stride;
    int64_t *Gc = Gp + stride;
    Hp[0] = Hc[0] = Gp[0] = Gc[0] = NEG;
    Hp[last + 1] = Hc[last + 1] = Gp[last + 1] = Gc[last + 1] = NEG;
    for (int64_t k = 1; k <= last; k++) {
        const int64_t dist = k > Bk ? k - Bk : Bk - k;
        Hp[k] = NEG;
        Gp[k] = Go + (dist - 1) * Ge;
    }
    Hp[Bk] = 0;
    Gp[Bk] = NEG;

    // Gap terms of a cell, Q(t, k) = max(G(t, k) + Ge, H(t, k) + Go): the gap
    // step of layer t reads Q(t, k + 1) (arm A) or Q(t, k - 1) (arm C) of its
    // own layer and Q(t - 1, k -+ 1) of the previous one, so each Q is worked
    // out once and kept in two more rows when the buffer holds six. Cells
    // outside the live range have H = G = NEG, hence Q = QNEG.
    const bool q_rows = 6 * stride <= ALIGNMENT_BUFFER_WORDS + 1;
    const int64_t QNEG = max2(NEG + Ge, NEG + Go);
    int64_t *Qp = Gc + stride;
    int64_t *Qc = Qp + stride;
    if (q_rows) {
        for (int64_t k = 0; k <= last + 1; k++) {
            Qp[k] = max2(Gp[k] + Ge, Hp[k] + Go);
            Qc[k] = QNEG;
        }
        Qp[0] = Qp[last + 1] = QNEG;
    }

    int64_t best_score = is_join ? 0 : *best;
    int64_t best_a = is_join ? 0 : *a_best;
    int64_t best_c = is_join ? 0 : *c_best;
    // The left extension reports a cell's positions (inclusive starts), the right
    // one the positions plus one (exclusive ends).
    constexpr int64_t report = R == EXTEND_RIGHT ? 1 : 0;
    const int64_t negX = -X;
    int64_t l = 1;
    int64_t v = last;

    for (int64_t t = 1; t <= T; t++) {
        int64_t lo = max2(l, Bk - roomA + t); // first existing live cell of the layer
        int64_t hi = min2(v, Bk + roomC - t); // last existing live cell of the layer
        for (int64_t k = l; k < lo; k++)
            Hc[k] = NEG;
        for (int64_t k = hi + 1; k <= v; k++)
            Hc[k] = NEG;

        // Match step, in increasing k. Arm A: c fixed, a moves (away from the
        // corner as k decreases); arm C: a fixed, c moves.
        const int64_t a_corner = ab + dir * (t - 1);
        const int64_t c_corner = cb + dir * (t - 1);
        {
            // M[a][cc] walks a column, M[cc][a] (swapped) a row.
            const int64_t *const line =
                R == JOIN_SWAPPED ? S + c[c_corner] * CODE_COUNT : S + c[c_corner];
            constexpr int64_t step = R == JOIN_SWAPPED ? 1 : CODE_COUNT;
            const bool has_self = self_cell >= lo && self_cell < Bk;
            if (is_join && !has_self) {
                // No cell of this arm pairs a base with itself.
                for (int64_t k = lo; k < Bk; k++)
                    Hc[k] = max2(Hp[k], Gp[k]) + line[a[a_corner + dir * (Bk - k)] * step];
            } else
                for (int64_t k = lo; k < Bk; k++) {
                    const int64_t ai = a_corner + dir * (Bk - k);
                    const int64_t s = k == self_cell ? NEG : line[a[ai] * step];
                    const int64_t h = max2(Hp[k], Gp[k]) + s;
                    Hc[k] = h;
                    if (!is_join && h > best_score) {
                        best_score = h;
                        best_a = ai + report;
                        best_c = c_corner + report;
                    }
                }
        }
        {
            const int64_t *const line =
                R == JOIN_SWAPPED ? S + a[a_corner] : S + a[a_corner] * CODE_COUNT;
            constexpr int64_t step = R == JOIN_SWAPPED ? CODE_COUNT : 1;
            const bool has_self = self_cell >= Bk && self_cell <= hi;
            if (is_join && !has_self) {
                for (int64_t k = Bk; k <= hi; k++)
                    Hc[k] = max2(Hp[k], Gp[k]) + line[c[c_corner + dir * (k - Bk)] * step];
            } else
                for (int64_t k = Bk; k <= hi; k++) {
                    const int64_t ci = c_corner + dir * (k - Bk);
                    const int64_t s = k == self_cell ? NEG : line[c[ci] * step];
                    const int64_t h = max2(Hp[k], Gp[k]) + s;
                    Hc[k] = h;
                    if (!is_join && h > best_score) {
                        best_score = h;
                        best_a = a_corner + report;
                        best_c = ci + report;
                    }
                }
        }

        // X-drop trim of both edges.
        while (l < Bk && Hc[l] < negX && Hp[l] < negX) {
            Hc[l] = Hp[l] = Gc[l] = Gp[l] = NEG;
            if (q_rows) Qc[l] = Qp[l] = QNEG;
            l++;
        }
        while (v > Bk && Hc[v] < negX && Hp[v] < negX) {
            Hc[v] = Hp[v] = Gc[v] = Gp[v] = NEG;
            if (q_rows) Qc[v] = Qp[v] = QNEG;
            v--;
        }
        if (l == v) {
            if (!is_join) {
                *best = best_score;
                *a_best = best_a;
                *c_best = best_c;
            }
            return negX;
        }

        lo = max2(lo, l);
        hi = min2(hi, v);

        // Gap step from the corner outwards. The cells just outside [l, v] are
        // NEG, so the outermost live cells need no formula of their own.
        if (q_rows) {
            // The same maxima as below, with each cell's gap terms taken once.
            Gc[Bk] = max2(Qp[Bk - 1], Qp[Bk + 1]);
            const int64_t q_corner = max2(Gc[Bk] + Ge, Hc[Bk] + Go);
            Qc[Bk] = q_corner;
            int64_t q = q_corner;
            for (int64_t k = Bk - 1; k >= lo; k--) {
                const int64_t g = max2(Qp[k - 1], q);
                Gc[k] = g;
                q = max2(g + Ge, Hc[k] + Go);
                Qc[k] = q;
            }
            for (int64_t k = lo - 1; k >= l; k--) {
                Gc[k] = NEG;
                Qc[k] = QNEG; // H is NEG there too
            }
            q = q_corner;
            for (int64_t k = Bk + 1; k <= hi; k++) {
                const int64_t g = max2(Qp[k + 1], q);
                Gc[k] = g;
                q = max2(g + Ge, Hc[k] + Go);
                Qc[k] = q;
            }
            for (int64_t k = hi + 1; k <= v; k++) {
                Gc[k] = NEG;
                Qc[k] = QNEG;
            }
            int64_t *rotate = Qp;
            Qp = Qc;
            Qc = rotate;
        } else {
            Gc[Bk] = max4(Gp[Bk - 1] + Ge, Gp[Bk + 1] + Ge, Hp[Bk - 1] + Go, Hp[Bk + 1] + Go);
            for (int64_t k = Bk - 1; k >= lo; k--)
                Gc[k] = max4(Gp[k - 1] + Ge, Gc[k + 1] + Ge, Hp[k - 1] + Go, Hc[k + 1] + Go);
            for (int64_t k = lo - 1; k >= l; k--)
                Gc[k] = NEG;
            for (int64_t k = Bk + 1; k <= hi; k++)
                Gc[k] = max4(Gp[k + 1] + Ge, Gc[k - 1] + Ge, Hp[k + 1] + Go, Hc[k - 1] + Go);
            for (int64_t k = hi + 1; k <= v; k++)
                Gc[k] = NEG;
        }

        int64_t *rotate = Hp;
        Hp = Hc;
        Hc = rotate;
        rotate = Gp;
        Gp = Gc;
        Gc = rotate;
    }

    if (!is_join) {
        *best = best_score;
        *a_best = best_a;
        *c_best = best_c;
        return 0;
    }
    // The end cell pairs the last bases of both gaps at layer T.
    if (end_cell > last) return NEG;
    return max2(Hp[end_cell], Gp[end_cell]);
}

} // namespace

void left_alignment_SG_score_Border(const uint8_t *query,
                                    int64_t qa,
                                    int64_t query_room,
                                    const uint8_t *subject,
                                    int64_t sa,
                                    int64_t subject_room,
                                    int64_t X,
                                    int64_t *best,
                                    int64_t *query_start,
                                    int64_t *subject_start,
                                    feature *record)
{
    banded_score<EXTEND_LEFT>(query, qa, query_room, subject, sa, subject_room, X, best,
                              query_start, subject_start, record);
}

void right_alignment_SG_score_Border(const uint8_t *query,
                                     int64_t qa,
                                     int64_t query_room,
                                     const uint8_t *subject,
                                     int64_t sa,
                                     int64_t subject_room,
                                     int64_t X,
                                     int64_t *best,
                                     int64_t *query_end,
                                     int64_t *subject_end,
                                     feature *record)
{
    banded_score<EXTEND_RIGHT>(query, qa, query_room, subject, sa, subject_room, X, best, query_end,
                               subject_end, record);
}

int64_t alignment_SG_score_Border(const uint8_t *query,
                                  int64_t qa,
                                  int64_t query_gap,
                                  const uint8_t *subject,
                                  int64_t sa,
                                  int64_t subject_gap,
                                  int64_t X,
                                  feature *record)
{
    // A negative gap is treated as an empty one.
    if (query_gap < 0) query_gap = 0;
    if (subject_gap < 0) subject_gap = 0;
    if (subject_gap >= query_gap)
        return banded_score<JOIN>(query, qa, query_gap, subject, sa, subject_gap, X, nullptr,
                                  nullptr, nullptr, record);
    return banded_score<JOIN_SWAPPED>(subject, sa, subject_gap, query, qa, query_gap, X, nullptr,
                                      nullptr, nullptr, record);
}

void prepare_banded_scores(feature *record)
{
    static_assert(CODE_COUNT == 32, "byte tables hold 32 codes");
    const int64_t *const S = gp_score_table[0];
    bool fits = true;
    int64_t abs_top = 0;
    for (int64_t x = 0; x < CODE_COUNT; x++)
        for (int64_t y = 0; y < CODE_COUNT; y++) {
            const int64_t score = S[x * CODE_COUNT + y];
            fits = fits && score >= INT8_MIN && score <= INT8_MAX;
            const int64_t size = score < 0 ? -score : score;
            if (fits && size > abs_top) abs_top = size;
            const int8_t byte = static_cast<int8_t>(fits ? score : 0);
            record->score_row8[x][y] = byte;
            record->score_column8[y][x] = byte;
        }
    record->score_bytes = fits;
    record->score_abs_top = fits ? abs_top : 0;
}

bool vector_layers_available()
{
#ifdef DORV_VECTOR_JOIN
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}
