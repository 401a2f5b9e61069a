// AVX2 body of the banded join (see banded_xdrop.cpp for the recurrence it
// computes and vector_layers_impl.h for when it is taken).

#include "align/traceback.h"
#include "align/vector_layers_impl.h"

#include <cstdint>
#include <cstring>

#ifdef DORV_VECTOR_LAYERS

namespace
{

constexpr int64_t NEG = NEG_INF;                 // minus infinity of the banded recurrence
constexpr int32_t FAR32 = INT32_MIN + (1 << 20); // shifted-in lanes: below every value

inline int64_t max2(int64_t x, int64_t y)
{
    return x > y ? x : y;
}
inline int64_t min2(int64_t x, int64_t y)
{
    return x < y ? x : y;
}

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
// Scores of eight letters through a 32-entry byte table, as 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i scores8(__m128i letters, __m128i low, __m128i high)
{
    return _mm256_cvtepi8_epi32(byte_scores(letters, low, high));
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

    const int8_t(*const column8)[32] = j.work->score_column8;
    const int8_t(*const row8)[32] = j.work->score_row8;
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

} // namespace

int64_t join_vector_avx2(const vector_join &job)
{
    return join_vector<false>(job);
}

int64_t join_vector_swapped_avx2(const vector_join &job)
{
    return join_vector<true>(job);
}

#endif // DORV_VECTOR_LAYERS
