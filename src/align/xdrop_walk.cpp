#include "align/xdrop_walk.h"

#include "align/banded_xdrop.h"
#include "base/params.h"
#include "hits/feature.h"
#include "stats/seed_statistics.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#    include <immintrin.h>
#    define DORV_VECTOR_WALK 1
#endif

namespace
{

inline int64_t min2(int64_t x, int64_t y)
{
    return x < y ? x : y;
}

// Order of the diagonal of shift sh in a walk (0, +1, -1, +2, -2, ...) and back.
inline int64_t shift_order(int64_t sh)
{
    return sh > 0 ? 2 * sh - 1 : -2 * sh;
}
inline int64_t order_shift(int64_t k)
{
    return (k & 1) != 0 ? (k + 1) / 2 : -(k / 2);
}

#ifdef DORV_VECTOR_WALK

// Whether every value a look-over can hold fits in 16 bits with room to spare.
constexpr int64_t LOOK_OVER_LIMIT = 16000;
constexpr int64_t LOOK_OVER_SHIFTS = 7;  // largest delta the 16 lanes hold
constexpr int64_t LOOK_OVER_STEPS = 160; // longest walk (lim) the look-over copies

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
        // Codes are below 32: bit 4 picks the upper half of the row.
        const __m128i scores =
            _mm_blendv_epi8(_mm_shuffle_epi8(low, letters), _mm_shuffle_epi8(high, letters),
                            _mm_slli_epi16(letters, 3));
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

#endif // DORV_VECTOR_WALK

// The diagonal walk of both directions. Step g, shift sh: cell
// (qa - g, sa - g - sh) on the left, (qa + g, sa + g + sh) on the right.
// Shifts come in the order 0, +1, -1, ..., +delta, -delta; a new diagonal
// starts from the best so far, paying Go + |sh - lb| Ge for the move, at the
// step after the best (left) or at the best's own step (right).
template <bool LEFT>
void xdrop_walk(const uint8_t *query,
                int64_t qa,
                int64_t query_room,
                const uint8_t *subject,
                int64_t sa,
                int64_t subject_room,
                int64_t X,
                int64_t *best,
                int64_t *query_position,
                int64_t *subject_position,
                const feature *bytes)
{
    const int64_t delta = gv_delta;
    const int64_t lim = min2(query_room, subject_room) - delta;
    if (lim <= 0) return;
#ifdef DORV_VECTOR_WALK
    // The look-over holds 16-bit values: the scores of up to lim steps on top
    // of any start, best or -X within the limit.
    const bool look_over = bytes != nullptr && bytes->score_bytes && delta >= 1 &&
                           delta <= LOOK_OVER_SHIFTS && lim <= LOOK_OVER_STEPS &&
                           lim * bytes->score_abs_top <= LOOK_OVER_LIMIT && X <= LOOK_OVER_LIMIT &&
                           gv_param.gap_open >= -LOOK_OVER_LIMIT / 4 && gv_param.gap_open <= 0 &&
                           gv_param.gap_extend >= -LOOK_OVER_LIMIT / 64 &&
                           gv_param.gap_extend <= 0 && vector_layers_available();
#else
    (void)bytes;
#endif
    const int64_t Go = gv_param.gap_open;
    const int64_t Ge = gv_param.gap_extend;
    // The score table is one block of CODE_COUNT rows (int_directtable).
    const int64_t *const M = gp_score_table[0];
    const int64_t negX = -X;

    int64_t best_score = *best;
    int64_t best_q = *query_position;
    int64_t best_s = *subject_position;
    int64_t h = 0;
    int64_t sh = 0;
    int64_t lb = 0;
    int64_t next = LEFT ? 1 : 0;
    // Both cells of a step move by the same amount along a diagonal, so a
    // diagonal pairs a base with itself at every step or at none: that is
    // known before walking it (address difference of the two step-0 cells).
    const uint64_t query_base = reinterpret_cast<uintptr_t>(query) + static_cast<uint64_t>(qa);
    const uint64_t subject_base = reinterpret_cast<uintptr_t>(subject) + static_cast<uint64_t>(sa);
    for (;;) {
        int64_t g = next;
        const uint64_t subject_cell = LEFT ? subject_base - static_cast<uint64_t>(sh)
                                           : subject_base + static_cast<uint64_t>(sh);
        if (query_base == subject_cell) {
            // The first step of a self diagonal ends it (its score is never used).
            if (g >= lim) break;
        } else {
            const uint8_t *const qp = query + qa;
            const uint8_t *const sp = LEFT ? subject + (sa - sh) : subject + (sa + sh);
            for (; g < lim; g++) {
                const int64_t o = LEFT ? -g : g;
                h += M[qp[o] * CODE_COUNT + sp[o]];
                if (h < negX) break;
                if (h > best_score) {
                    best_score = h;
                    lb = sh;
                    next = LEFT ? g + 1 : g;
                }
            }
            if (g >= lim) break;
        }
        sh = (sh <= 0 ? 1 : 0) - sh;
        if (sh > delta) break;
#ifdef DORV_VECTOR_WALK
        if (look_over && best_score >= -LOOK_OVER_LIMIT / 4 && best_score <= LOOK_OVER_LIMIT) {
            // Pass over the diagonals that would change nothing.
            const int64_t k = first_changing_diagonal<LEFT>(query, qa, subject, sa, lim, delta,
                                                            shift_order(sh), best_score, lb, next,
                                                            negX, Go, Ge, bytes->score_row8);
            if (k > 2 * delta) break;
            sh = order_shift(k);
        }
#endif
        h = best_score + Go + (sh > lb ? sh - lb : lb - sh) * Ge;
    }
    if (best_score > *best) {
        // The best cell is the last step before next on diagonal lb.
        const int64_t g = LEFT ? next - 1 : next;
        best_q = LEFT ? qa - g : qa + g + 1;
        best_s = LEFT ? sa - g - lb : sa + g + lb + 1;
    }
    *best = best_score;
    *query_position = best_q;
    *subject_position = best_s;
}

} // namespace

void left_xdrop_walk(const uint8_t *query,
                     int64_t qa,
                     int64_t query_room,
                     const uint8_t *subject,
                     int64_t sa,
                     int64_t subject_room,
                     int64_t X,
                     int64_t *best,
                     int64_t *query_position,
                     int64_t *subject_position,
                     const feature *bytes)
{
    xdrop_walk<true>(query, qa, query_room, subject, sa, subject_room, X, best, query_position,
                     subject_position, bytes);
}

void right_xdrop_walk(const uint8_t *query,
                      int64_t qa,
                      int64_t query_room,
                      const uint8_t *subject,
                      int64_t sa,
                      int64_t subject_room,
                      int64_t X,
                      int64_t *best,
                      int64_t *query_position,
                      int64_t *subject_position,
                      const feature *bytes)
{
    xdrop_walk<false>(query, qa, query_room, subject, sa, subject_room, X, best, query_position,
                      subject_position, bytes);
}
