// AVX2 body of the diagonal walks' look-over (see xdrop_walk.cpp for the walk
// and vector_layers_impl.h for when it is taken).

#include "align/vector_layers_impl.h"

#include <cstdint>
#include <cstring>

#ifdef DORV_VECTOR_LAYERS

namespace
{

// The diagonals of orders k0 .. 2 delta walked all at once, one 16-bit lane
// per shift, as if none of them changed the walk: each from `next` with
// h = best + Go + |sh - lb| Ge, a lane ending at its first step below -X. A
// diagonal changes the walk when it passes best before ending (then lb, next
// and best move) or walks up to lim (then the walk ends); a self diagonal, or
// one that ends first, leaves everything as it was. Returns the order of the
// first diagonal that changes the walk, or 2 delta + 1 when none does.
template <bool LEFT>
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
    if (next >= lim) return k0; // the next diagonal ends the walk at once
    // Subject bases of lane j at step g: sa + g - delta + j (right, shift
    // j - delta) or sa - g - delta + j (left, shift delta - j), copied with
    // padding so that all 16 lanes read inside the copy.
    uint8_t window[LOOK_OVER_STEPS + 2 * LOOK_OVER_SHIFTS + 16];
    // Bases the steps read: 0 .. lim - 1 on the right, 1 .. lim - 1 on the left.
    const int64_t span = LEFT ? lim - 1 + 2 * delta : lim + 2 * delta;
    const int64_t base = LEFT ? sa - (lim - 1) - delta : sa - delta;
    std::memcpy(window, subject + base, static_cast<size_t>(span));
    std::memset(window + span, 0, 16);
    // The self diagonal (if any) pairs each base with itself: never a change.
    const int64_t self_shift =
        LEFT ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(subject) +
                                    static_cast<uint64_t>(sa) - reinterpret_cast<uintptr_t>(query) -
                                    static_cast<uint64_t>(qa))
             : static_cast<int64_t>(reinterpret_cast<uintptr_t>(query) + static_cast<uint64_t>(qa) -
                                    reinterpret_cast<uintptr_t>(subject) -
                                    static_cast<uint64_t>(sa));
    alignas(32) int16_t start[16];
    alignas(32) int16_t active[16];
    for (int64_t j = 0; j < 16; j++) {
        const int64_t sh = LEFT ? delta - j : j - delta;
        const bool live = j <= 2 * delta && sh != 0 && shift_order(sh) >= k0 && sh != self_shift;
        active[j] = live ? -1 : 0;
        start[j] = static_cast<int16_t>(best + Go + (sh > lb ? sh - lb : lb - sh) * Ge);
    }
    __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i *>(start));
    __m256i alive = _mm256_load_si256(reinterpret_cast<const __m256i *>(active));
    __m256i changed = _mm256_setzero_si256();
    const __m256i stop_below = _mm256_set1_epi16(static_cast<int16_t>(negX));
    const __m256i best_v = _mm256_set1_epi16(static_cast<int16_t>(best));
    int64_t g = next;
    for (; g < lim; g++) {
        const int8_t *const row = rows[LEFT ? query[qa - g] : query[qa + g]];
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 16));
        const __m128i letters =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + (LEFT ? lim - 1 - g : g)));
        const __m128i scores = byte_scores(letters, low, high);
        h = _mm256_add_epi16(h, _mm256_cvtepi8_epi16(scores));
        alive = _mm256_andnot_si256(_mm256_cmpgt_epi16(stop_below, h), alive);
        const __m256i passed = _mm256_and_si256(alive, _mm256_cmpgt_epi16(h, best_v));
        changed = _mm256_or_si256(changed, passed);
        alive = _mm256_andnot_si256(passed, alive);
        if (_mm256_testz_si256(alive, alive)) break;
    }
    if (g >= lim) changed = _mm256_or_si256(changed, alive); // walked up to lim
    uint32_t lanes = static_cast<uint32_t>(_mm256_movemask_epi8(changed));
    int64_t first = 2 * delta + 1;
    while (lanes != 0) {
        const int64_t j = __builtin_ctz(lanes) / 2;
        lanes &= ~(3u << (2 * j));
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
    return first_changing_diagonal<true>(query, qa, subject, sa, lim, delta, k0, best, lb, next,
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
    return first_changing_diagonal<false>(query, qa, subject, sa, lim, delta, k0, best, lb, next,
                                          negX, Go, Ge, rows);
}

#endif // DORV_VECTOR_LAYERS
