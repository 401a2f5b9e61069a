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
// when the stored band fits a window of NA = 1 or 2 vectors on arm A (up to
// JOIN_ARM_A_MAX = 16 cells: every delta up to 15, wider ones when a short gap
// or the first layer's trim narrows the band) and NC = 1 .. 4 vectors on
// the corner and arm C (up to JOIN_ARM_C_MAX = 32 cells), the band holds no
// self pair, the score table fits in bytes and the costs, gaps and X are
// within the limits the caller tests. Every value of the recurrence then
// fits in 32 bits, whatever the window:
// - a finite value is the score of a path from the corner of layer 0 (or a
//   layer-0 gap value) through at most roomA + roomC bases, each step adding
//   a score, Go or Ge: |value| <= (roomA + roomC) max(|S|, |Go|, |Ge|)
//   <= 4096 * 65536 = 2^28 (S fits a byte, JOIN_COPY_MAX and
//   VECTOR_COST_MAX bound the rest); the layer-0 gap values Go + (|k - B| - 1)
//   Ge are such paths too, as |k - B| never exceeds a room;
// - a value made from NEG (-0x3f000000) is NEG plus such a path sum, so it
//   lies within 2^28 of NEG, above INT32_MIN + 2^29, and two values made from
//   NEG are never added (each step adds a score or a cost to one value);
// - the scan's shifted-in lanes start at FAR32 = INT32_MIN + 2^20 and move by
//   at most 4 |Ge| <= 2^18 before a maximum drops them: above INT32_MIN and
//   below every value above;
// - -X >= -2^28 and the trim compares values, never sums.
// The values, comparisons and result are then those of banded_score, and the
// window only changes how many vectors hold them.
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
// With LOW_CODES every letter is a code below 16 and the low half of the
// table gives its score in one shuffle.
template <bool LOW_CODES>
__attribute__((target("avx2"))) inline __m256i scores8(__m128i letters, __m128i low, __m128i high)
{
    if (LOW_CODES) return _mm256_cvtepi8_epi32(_mm_shuffle_epi8(low, letters));
    return _mm256_cvtepi8_epi32(byte_scores(letters, low, high));
}

// Whether every one of the n bytes at p is below 16.
__attribute__((target("avx2"))) inline bool codes_below_16(const uint8_t *p, int64_t n)
{
    __m256i any = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32)
        any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i)));
    uint8_t rest = 0;
    for (; i < n; i++)
        rest |= p[i];
    return _mm256_testz_si256(any, _mm256_set1_epi8(static_cast<char>(0xF0))) && rest < 16;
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
// two steps shift within each half of the vector, taking FAR32 from farv (a
// broadcast) into the lanes left empty, in one instruction each; the third
// carries the lower half's top into the upper half with one lane permutation
// that leaves the lower half in place (`upper` holds (i - 3) ge in lanes
// 4 .. 7 and 0 below, so the lower lanes compare with themselves); `steps`
// holds (i + 1) ge.
__attribute__((target("avx2"))) inline __m256i scan_up(
    __m256i x, __m256i below, __m256i farv, __m256i ge1, __m256i ge2, __m256i upper, __m256i steps)
{
    __m256i moved = _mm256_alignr_epi8(x, farv, 12);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, ge1));
    moved = _mm256_alignr_epi8(x, farv, 8);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, ge2));
    moved = _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 1, 2, 3, 3, 3, 3, 3));
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, upper));
    return _mm256_max_epi32(x, _mm256_add_epi32(below, steps));
}

// The same towards lower lanes, `above` being the value over lane 7; `lower`
// holds (4 - i) ge in lanes 0 .. 3 and 0 above.
__attribute__((target("avx2"))) inline __m256i scan_down(
    __m256i x, __m256i above, __m256i farv, __m256i ge1, __m256i ge2, __m256i lower, __m256i steps)
{
    __m256i moved = _mm256_alignr_epi8(farv, x, 4);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, ge1));
    moved = _mm256_alignr_epi8(farv, x, 8);
    x = _mm256_max_epi32(x, _mm256_add_epi32(moved, ge2));
    moved = _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(4, 4, 4, 4, 4, 5, 6, 7));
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

// Window of the join: NA vectors on arm A (cells B - 8 NA .. B - 1) and NC
// vectors on the corner and arm C (cells B .. B + 8 NC - 1); the call is made
// only when the stored band, cells 1 .. last, lies within it.
template <bool SWAPPED, int NA, int NC, bool LOW_CODES>
__attribute__((target("avx2"))) int64_t join_vector(const vector_join &j)
{
    constexpr int WA = 8 * NA; // lanes of arm A; the corner is bit WA of its masks
    constexpr int WC = 8 * NC; // lanes of the corner and arm C
    static_assert(WA + 1 < 32 && WC <= 64, "masks hold every lane");
    const int32_t Bk = static_cast<int32_t>(j.Bk);
    const int32_t last = static_cast<int32_t>(j.last);
    const int32_t Go = static_cast<int32_t>(j.Go);
    const int32_t Ge = static_cast<int32_t>(j.Ge);
    const int32_t negX = static_cast<int32_t>(-j.X);
    const int32_t neg = static_cast<int32_t>(NEG);
    const int32_t qneg = static_cast<int32_t>(max2(NEG + j.Ge, NEG + j.Go));
    const int64_t roomA = j.roomA;
    const int64_t roomC = j.roomC;

    // Gap letters with padding (ahead[x] = a[ab + x], x up to roomA + WA - 1;
    // fwd[y] = c[cb + y], y up to roomC + WC - 1). Padding letters only meet
    // lanes that hold NEG.
    uint8_t ahead[JOIN_COPY_MAX + WA];
    uint8_t fwd[JOIN_COPY_MAX + WC];
    std::memcpy(ahead, j.a + j.ab, static_cast<size_t>(roomA));
    std::memset(ahead + roomA, 0, WA);
    std::memcpy(fwd, j.c + j.cb, static_cast<size_t>(roomC));
    std::memset(fwd + roomC, 0, WC);
    const __m128i reverse8 = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15);

    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Cell numbers of the lanes.
    __m256i kA[NA], kC[NC];
#    pragma GCC unroll 4
    for (int i = 0; i < NA; i++)
        kA[i] = _mm256_add_epi32(_mm256_set1_epi32(Bk - WA + 8 * i), lane);
#    pragma GCC unroll 4
    for (int i = 0; i < NC; i++)
        kC[i] = _mm256_add_epi32(_mm256_set1_epi32(Bk + 8 * i), lane);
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

    __m256i HpA[NA], MpA[NA], QpA[NA], HpC[NC], MpC[NC], QpC[NC];
#    pragma GCC unroll 4
    for (int i = 0; i < NA; i++)
        layer0(kA[i], Bk, last, Go, Ge, neg, qneg, &HpA[i], &MpA[i], &QpA[i]);
#    pragma GCC unroll 4
    for (int i = 0; i < NC; i++)
        layer0(kC[i], Bk, last, Go, Ge, neg, qneg, &HpC[i], &MpC[i], &QpC[i]);

    const int8_t(*const column8)[32] = j.work->score_column8;
    const int8_t(*const row8)[32] = j.work->score_row8;
    int32_t l = 1;
    int32_t v = last;
    for (int64_t t = 1; t <= j.T; t++) {
        int32_t lo = static_cast<int32_t>(max2(l, j.Bk - roomA + t));
        int32_t hi = static_cast<int32_t>(min2(v, j.Bk + roomC - t));

        // Match step. Arm A vector i, lane x (cell B - WA + 8 i + x) pairs
        // a(ab + t - 1 + WA - 8 i - x) with c(cb + t - 1); arm C lane k pairs
        // a(ab + t - 1) with c(cb + t - 1 + k - B).
        const uint8_t c_letter = fwd[t - 1];
        const uint8_t a_letter = ahead[t - 1];
        const int8_t *const table_a = SWAPPED ? row8[c_letter] : column8[c_letter];
        const int8_t *const table_c = SWAPPED ? column8[a_letter] : row8[a_letter];
        const __m128i low_a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table_a));
        const __m128i high_a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table_a + 16));
        const __m128i low_c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table_c));
        const __m128i high_c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table_c + 16));
        __m256i HcA[NA], HcC[NC], inA[NA], inC[NC];
        uint32_t deadA = 0; // bit i: cell B - WA + i
        uint64_t deadC = 0; // bit i: cell B + i
#    pragma GCC unroll 4
        for (int i = 0; i < NA; i++) {
            const __m128i letters = load8(ahead + t + 8 * (NA - 1 - i));
            const __m256i s =
                scores8<LOW_CODES>(_mm_shuffle_epi8(letters, reverse8), low_a, high_a);
            inA[i] = _mm256_cmpgt_epi32(kA[i], _mm256_set1_epi32(lo - 1));
            HcA[i] = _mm256_blendv_epi8(negv, _mm256_add_epi32(MpA[i], s), inA[i]);
            // X-drop trim of both edges: from l up while both H(t) and H(t - 1)
            // are below -X (never the corner), and from v down.
            const __m256i dead = _mm256_and_si256(_mm256_cmpgt_epi32(negxv, HcA[i]),
                                                  _mm256_cmpgt_epi32(negxv, HpA[i]));
            deadA |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(dead)))
                     << (8 * i);
        }
#    pragma GCC unroll 4
        for (int i = 0; i < NC; i++) {
            const __m256i s = scores8<LOW_CODES>(load8(fwd + (t - 1) + 8 * i), low_c, high_c);
            inC[i] = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi + 1), kC[i]);
            HcC[i] = _mm256_blendv_epi8(negv, _mm256_add_epi32(MpC[i], s), inC[i]);
            const __m256i dead = _mm256_and_si256(_mm256_cmpgt_epi32(negxv, HcC[i]),
                                                  _mm256_cmpgt_epi32(negxv, HpC[i]));
            deadC |= static_cast<uint64_t>(_mm256_movemask_ps(_mm256_castsi256_ps(dead)))
                     << (8 * i);
        }
        const int32_t l_before = l;
        const int32_t v_before = v;
        if (l < Bk) {
            // The corner (bit WA) is never dead; cells below the stored band
            // lie under l, which is at least 1 >= B - WA.
            const uint32_t alive = ~deadA | (1u << WA);
            const int32_t from = l - (Bk - WA);
            l = Bk - WA + __builtin_ctz(alive >> from << from);
        }
        if (v > Bk) {
            // The corner (bit 0) counts as alive; v - B < WC.
            const int32_t from = v - Bk;
            const uint64_t alive = (~deadC | 1u) & ((uint64_t{2} << from) - 1u);
            v = Bk + (63 - __builtin_clzll(alive));
        }
        if (l == v) return -j.X;
        if (j.stop_unreachable && v < j.end_cell) return NEG;
        if (l != l_before || v != v_before) {
            // Trimmed cells hold NEG in H and QNEG in the previous layer's Q
            // (which the gap step reads next to them).
            lo = lo > l ? lo : l;
            hi = hi < v ? hi : v;
#    pragma GCC unroll 4
            for (int i = 0; i < NA; i++) {
                const __m256i keep = _mm256_cmpgt_epi32(kA[i], _mm256_set1_epi32(l - 1));
                HcA[i] = _mm256_blendv_epi8(negv, HcA[i], keep);
                QpA[i] = _mm256_blendv_epi8(qnegv, QpA[i], keep);
                inA[i] = _mm256_cmpgt_epi32(kA[i], _mm256_set1_epi32(lo - 1));
            }
#    pragma GCC unroll 4
            for (int i = 0; i < NC; i++) {
                const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(v + 1), kC[i]);
                HcC[i] = _mm256_blendv_epi8(negv, HcC[i], keep);
                QpC[i] = _mm256_blendv_epi8(qnegv, QpC[i], keep);
                inC[i] = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi + 1), kC[i]);
            }
        }

        // Gap step, arm C with the corner: Qp(k + 1) (the cell past the
        // window lies outside the stored band) and the carry Qp(B - 1).
        __m256i upC[NC], qC[NC], gC[NC];
#    pragma GCC unroll 4
        for (int i = 0; i < NC; i++)
            upC[i] = lanes_down(QpC[i], i + 1 < NC ? broadcast_lane(QpC[i + 1], 0) : qnegv);
        const __m256i below_corner = broadcast_lane(QpA[NA - 1], 7);
        qC[0] = _mm256_max_epi32(_mm256_add_epi32(upC[0], ge1), _mm256_add_epi32(HcC[0], gov));
        // The corner's q takes nothing from the scan but the carry: worked out
        // at once, arm A need not wait for arm C.
        const __m256i above =
            broadcast_lane(_mm256_max_epi32(qC[0], _mm256_add_epi32(below_corner, ge1)), 0);
        __m256i below = below_corner;
#    pragma GCC unroll 4
        for (int i = 0; i < NC; i++) {
            if (i > 0)
                qC[i] =
                    _mm256_max_epi32(_mm256_add_epi32(upC[i], ge1), _mm256_add_epi32(HcC[i], gov));
            qC[i] = scan_up(qC[i], below, farv, ge1, ge2, upper, steps_up);
            gC[i] = _mm256_max_epi32(upC[i], lanes_up(qC[i], below));
            below = broadcast_lane(qC[i], 7);
        }
        // Arm A from the corner down: Qp(k - 1) (the cell under the window
        // lies outside the stored band) and the carry q(B).
        __m256i qA[NA], gA[NA];
        __m256i over = above;
#    pragma GCC unroll 4
        for (int i = NA - 1; i >= 0; i--) {
            const __m256i downA = lanes_up(QpA[i], i > 0 ? broadcast_lane(QpA[i - 1], 7) : qnegv);
            qA[i] = _mm256_max_epi32(_mm256_add_epi32(downA, ge1), _mm256_add_epi32(HcA[i], gov));
            qA[i] = scan_down(qA[i], over, farv, ge1, ge2, lower, steps_down);
            gA[i] = _mm256_max_epi32(downA, lanes_down(qA[i], over));
            over = broadcast_lane(qA[i], 0);
        }

// Cells outside lo .. hi hold NEG (QNEG); M = max(H, G).
#    pragma GCC unroll 4
        for (int i = 0; i < NA; i++) {
            HpA[i] = HcA[i];
            MpA[i] = _mm256_blendv_epi8(negv, _mm256_max_epi32(HcA[i], gA[i]), inA[i]);
            QpA[i] = _mm256_blendv_epi8(qnegv, qA[i], inA[i]);
        }
#    pragma GCC unroll 4
        for (int i = 0; i < NC; i++) {
            HpC[i] = HcC[i];
            MpC[i] = _mm256_blendv_epi8(negv, _mm256_max_epi32(HcC[i], gC[i]), inC[i]);
            QpC[i] = _mm256_blendv_epi8(qnegv, qC[i], inC[i]);
        }
    }
    if (j.end_cell > last) return NEG;
    int32_t arm_c[WC];
#    pragma GCC unroll 4
    for (int i = 0; i < NC; i++)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(arm_c + 8 * i), MpC[i]);
    return arm_c[j.end_cell - j.Bk];
}

// The smallest window that holds the stored band.
template <bool SWAPPED, int NA, bool LOW_CODES>
__attribute__((target("avx2"))) int64_t join_vector_arm_c(const vector_join &job)
{
    static_assert(JOIN_ARM_C_MAX == 32 && JOIN_ARM_A_MAX == 16, "the windows below");
    const int64_t arm_c = job.last - job.Bk + 1;
    if (arm_c <= 8) return join_vector<SWAPPED, NA, 1, LOW_CODES>(job);
    if (arm_c <= 16) return join_vector<SWAPPED, NA, 2, LOW_CODES>(job);
    if (arm_c <= 24) return join_vector<SWAPPED, NA, 3, LOW_CODES>(job);
    return join_vector<SWAPPED, NA, 4, LOW_CODES>(job);
}

template <bool SWAPPED, bool LOW_CODES>
__attribute__((target("avx2"))) int64_t join_vector_codes(const vector_join &job)
{
    if (job.Bk - 1 <= 8) return join_vector_arm_c<SWAPPED, 1, LOW_CODES>(job);
    return join_vector_arm_c<SWAPPED, 2, LOW_CODES>(job);
}

// The smallest window that holds the stored band, with one shuffle per
// score lookup when both gaps hold only codes below 16 (upper-case letters).
template <bool SWAPPED>
__attribute__((target("avx2"))) int64_t join_vector_window(const vector_join &job)
{
    if (codes_below_16(job.a + job.ab, job.roomA) && codes_below_16(job.c + job.cb, job.roomC))
        return join_vector_codes<SWAPPED, true>(job);
    return join_vector_codes<SWAPPED, false>(job);
}

} // namespace

int64_t join_vector_avx2(const vector_join &job)
{
    return join_vector_window<false>(job);
}

int64_t join_vector_swapped_avx2(const vector_join &job)
{
    return join_vector_window<true>(job);
}

#endif // DORV_VECTOR_LAYERS
