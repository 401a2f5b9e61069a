// AVX2 body of the diagonal walks' look-over (see xdrop_walk.cpp for the walk
// and vector_layers_impl.h for when it is taken).

#include "align/vector_layers_impl.h"

#include <cstdint>
#include <cstring>

#ifdef DORV_VECTOR_LAYERS

namespace
{

// The diagonals of orders k0 .. 2 delta walked all at once, one 16-bit lane
// per shift in NV vectors of sixteen lanes (NV = 2 once delta passes 7), as if
// none of them changed the walk: each from `next` with h = best + Go +
// |sh - lb| Ge, a lane ending at its first step below -X. A diagonal changes
// the walk when it passes best before ending (then lb, next and best move) or
// walks up to lim (then the walk ends); a self diagonal, or one that ends
// first, leaves everything as it was. Returns the order of the first diagonal
// that changes the walk, or 2 delta + 1 when none does.
template <bool LEFT, int NV>
__attribute__((target("avx2"))) int64_t first_changing_diagonal(const uint8_t *query,
                                                                int64_t qa,
                                                                const uint8_t *subject,
                                                                int64_t sa,
                                                                int64_t lim,
                                                                int64_t delta,
                                                                int64_t k0,
                                                                int64_t best,
                                                                int64_t lb,
                                                                int64_t next,
                                                                int64_t negX,
                                                                int64_t Go,
                                                                int64_t Ge,
                                                                const int8_t (*rows)[32])
{
    static_assert(2 * LOOK_OVER_SHIFTS + 1 <= 32, "two vectors hold every shift");
    if (next >= lim) return k0; // the next diagonal ends the walk at once
    // Subject bases of lane j at step g: sa + g - delta + j (right, shift
    // j - delta) or sa - g - delta + j (left, shift delta - j), copied with
    // padding so that all lanes read inside the copy.
    uint8_t window[LOOK_OVER_STEPS + 2 * LOOK_OVER_SHIFTS + 32];
    // Bases the steps read: 0 .. lim - 1 on the right, 1 .. lim - 1 on the left.
    const int64_t span = LEFT ? lim - 1 + 2 * delta : lim + 2 * delta;
    const int64_t base = LEFT ? sa - (lim - 1) - delta : sa - delta;
    std::memcpy(window, subject + base, static_cast<size_t>(span));
    std::memset(window + span, 0, 32);
    // The self diagonal (if any) pairs each base with itself: never a change.
    const int64_t self_shift =
        LEFT ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(subject) +
                                    static_cast<uint64_t>(sa) - reinterpret_cast<uintptr_t>(query) -
                                    static_cast<uint64_t>(qa))
             : static_cast<int64_t>(reinterpret_cast<uintptr_t>(query) + static_cast<uint64_t>(qa) -
                                    reinterpret_cast<uintptr_t>(subject) -
                                    static_cast<uint64_t>(sa));
    // Lane j of vector i (j counted over all vectors) walks shift delta - j
    // (left) or j - delta (right); lanes past 2 delta are never live and
    // start at 0. The starts lie within 16 bits (the look-over limits), so
    // 16-bit arithmetic gives them exactly. A self shift outside the band
    // matches no lane.
    const int64_t self_in_band = self_shift >= -delta && self_shift <= delta ? self_shift : 0x4000;
    const __m256i lane_numbers =
        _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i delta_v = _mm256_set1_epi16(static_cast<int16_t>(delta));
    const __m256i band_end = _mm256_set1_epi16(static_cast<int16_t>(2 * delta + 1));
    const __m256i first_order = _mm256_set1_epi16(static_cast<int16_t>(k0));
    const __m256i self_v = _mm256_set1_epi16(static_cast<int16_t>(self_in_band));
    const __m256i lb_v = _mm256_set1_epi16(static_cast<int16_t>(lb));
    const __m256i from_v = _mm256_set1_epi16(static_cast<int16_t>(best + Go));
    const __m256i ge_v = _mm256_set1_epi16(static_cast<int16_t>(Ge));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi16(1);
    __m256i h[NV], alive[NV], changed[NV];
#    pragma GCC unroll 2
    for (int i = 0; i < NV; i++) {
        const __m256i j =
            _mm256_add_epi16(lane_numbers, _mm256_set1_epi16(static_cast<int16_t>(16 * i)));
        const __m256i sh = LEFT ? _mm256_sub_epi16(delta_v, j) : _mm256_sub_epi16(j, delta_v);
        const __m256i in_band = _mm256_cmpgt_epi16(band_end, j);
        // shift_order: 2 sh - 1 for a positive shift, -2 sh otherwise.
        const __m256i twice = _mm256_add_epi16(sh, sh);
        const __m256i order =
            _mm256_blendv_epi8(_mm256_sub_epi16(zero, twice), _mm256_sub_epi16(twice, one),
                               _mm256_cmpgt_epi16(sh, zero));
        const __m256i excluded = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi16(sh, zero), _mm256_cmpgt_epi16(first_order, order)),
            _mm256_cmpeq_epi16(sh, self_v));
        alive[i] = _mm256_andnot_si256(excluded, in_band);
        const __m256i moves = _mm256_abs_epi16(_mm256_sub_epi16(sh, lb_v));
        h[i] = _mm256_and_si256(in_band, _mm256_add_epi16(from_v, _mm256_mullo_epi16(moves, ge_v)));
        changed[i] = zero;
    }
    const __m256i stop_below = _mm256_set1_epi16(static_cast<int16_t>(negX));
    const __m256i best_v = _mm256_set1_epi16(static_cast<int16_t>(best));
    int64_t g = next;
    for (; g < lim; g++) {
        const int8_t *const row = rows[LEFT ? query[qa - g] : query[qa + g]];
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 16));
        const uint8_t *const letters_at = window + (LEFT ? lim - 1 - g : g);
        __m256i any = _mm256_setzero_si256();
#    pragma GCC unroll 2
        for (int i = 0; i < NV; i++) {
            const __m128i letters =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(letters_at + 16 * i));
            const __m128i scores = byte_scores(letters, low, high);
            h[i] = _mm256_add_epi16(h[i], _mm256_cvtepi8_epi16(scores));
            alive[i] = _mm256_andnot_si256(_mm256_cmpgt_epi16(stop_below, h[i]), alive[i]);
            const __m256i passed = _mm256_and_si256(alive[i], _mm256_cmpgt_epi16(h[i], best_v));
            changed[i] = _mm256_or_si256(changed[i], passed);
            alive[i] = _mm256_andnot_si256(passed, alive[i]);
            any = _mm256_or_si256(any, alive[i]);
        }
        if (_mm256_testz_si256(any, any)) break;
    }
    uint64_t lanes = 0; // two bits per lane
#    pragma GCC unroll 2
    for (int i = 0; i < NV; i++) {
        if (g >= lim) changed[i] = _mm256_or_si256(changed[i], alive[i]); // walked up to lim
        lanes |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(changed[i])))
                 << (32 * i);
    }
    int64_t first = 2 * delta + 1;
    while (lanes != 0) {
        const int64_t j = __builtin_ctzll(lanes) / 2;
        lanes &= ~(uint64_t{3} << (2 * j));
        const int64_t order = shift_order(LEFT ? delta - j : j - delta);
        first = order < first ? order : first;
    }
    return first;
}

} // namespace

int64_t first_changing_diagonal_left_avx2(const uint8_t *query,
                                          int64_t qa,
                                          const uint8_t *subject,
                                          int64_t sa,
                                          int64_t lim,
                                          int64_t delta,
                                          int64_t k0,
                                          int64_t best,
                                          int64_t lb,
                                          int64_t next,
                                          int64_t negX,
                                          int64_t Go,
                                          int64_t Ge,
                                          const int8_t (*rows)[32])
{
    if (delta <= 7)
        return first_changing_diagonal<true, 1>(query, qa, subject, sa, lim, delta, k0, best, lb,
                                                next, negX, Go, Ge, rows);
    return first_changing_diagonal<true, 2>(query, qa, subject, sa, lim, delta, k0, best, lb, next,
                                            negX, Go, Ge, rows);
}

int64_t first_changing_diagonal_right_avx2(const uint8_t *query,
                                           int64_t qa,
                                           const uint8_t *subject,
                                           int64_t sa,
                                           int64_t lim,
                                           int64_t delta,
                                           int64_t k0,
                                           int64_t best,
                                           int64_t lb,
                                           int64_t next,
                                           int64_t negX,
                                           int64_t Go,
                                           int64_t Ge,
                                           const int8_t (*rows)[32])
{
    if (delta <= 7)
        return first_changing_diagonal<false, 1>(query, qa, subject, sa, lim, delta, k0, best, lb,
                                                 next, negX, Go, Ge, rows);
    return first_changing_diagonal<false, 2>(query, qa, subject, sa, lim, delta, k0, best, lb, next,
                                             negX, Go, Ge, rows);
}

#endif // DORV_VECTOR_LAYERS
