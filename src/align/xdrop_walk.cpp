#include "align/xdrop_walk.h"

#include "align/banded_xdrop.h"
#include "align/vector_layers_impl.h"
#include "base/params.h"

#include <cstdint>
#include <cstring>

namespace
{

// Steps of a diagonal walked as one block (see xdrop_walk). Of 2, 3 and 4 the
// fastest in bench/walk_bench.cpp: most diagonals stop within 20 steps, and the
// block that stops is walked again step by step.
constexpr int64_t WALK_BLOCK = 2;

inline int64_t min2(int64_t x, int64_t y)
{
    return x < y ? x : y;
}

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
                const banded_costs &costs,
                const banded_workspace *bytes)
{
    const int64_t delta = costs.delta;
    const int64_t Go = costs.gap_open;
    const int64_t Ge = costs.gap_extend;
    const int64_t lim = min2(query_room, subject_room) - delta;
    if (lim <= 0) return;
#ifdef DORV_VECTOR_LAYERS
    // The look-over holds 16-bit values: the scores of up to lim steps on top
    // of any start, best or -X within the limit.
    const bool look_over = bytes != nullptr && bytes->score_bytes && delta >= 1 &&
                           delta <= LOOK_OVER_SHIFTS && lim <= LOOK_OVER_STEPS &&
                           lim * bytes->score_abs_top <= LOOK_OVER_LIMIT && X <= LOOK_OVER_LIMIT &&
                           Go >= -LOOK_OVER_LIMIT / 4 && Go <= 0 && Ge >= -LOOK_OVER_LIMIT / 64 &&
                           Ge <= 0 && vector_layers_available();
#else
    (void)bytes;
#endif
    // M[x][y] is M[x * CODE_COUNT + y], x the query code.
    const int64_t *const M = costs.score;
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
            const int64_t best_before = best_score;
            // WALK_BLOCK steps at a time while none of them stops: the scores
            // of the block, one stop test for all, and the new bests by moves
            // of values rather than jumps. The block that stops, and the last
            // steps before lim, go one by one.
            for (; g + WALK_BLOCK <= lim; g += WALK_BLOCK) {
                int64_t sums[WALK_BLOCK];
                int64_t running = h;
                bool stops = false;
#pragma GCC unroll 4
                for (int64_t k = 0; k < WALK_BLOCK; k++) {
                    const int64_t o = LEFT ? -(g + k) : g + k;
                    running += M[qp[o] * CODE_COUNT + sp[o]];
                    sums[k] = running;
                    stops |= running < negX;
                }
                if (stops) break;
#pragma GCC unroll 4
                for (int64_t k = 0; k < WALK_BLOCK; k++) {
                    const bool better = sums[k] > best_score;
                    next = better ? (LEFT ? g + k + 1 : g + k) : next;
                    best_score = better ? sums[k] : best_score;
                }
                h = running;
            }
            for (; g < lim; g++) {
                const int64_t o = LEFT ? -g : g;
                h += M[qp[o] * CODE_COUNT + sp[o]];
                if (h < negX) break;
                const bool better = h > best_score;
                next = better ? (LEFT ? g + 1 : g) : next;
                best_score = better ? h : best_score;
            }
            if (best_score > best_before) lb = sh;
            if (g >= lim) break;
        }
        sh = (sh <= 0 ? 1 : 0) - sh;
        if (sh > delta) break;
#ifdef DORV_VECTOR_LAYERS
        if (look_over && best_score >= -LOOK_OVER_LIMIT / 4 && best_score <= LOOK_OVER_LIMIT) {
            // Pass over the diagonals that would change nothing.
            const int64_t k =
                (LEFT ? first_changing_diagonal_left_avx2 : first_changing_diagonal_right_avx2)(
                    query, qa, subject, sa, lim, delta, shift_order(sh), best_score, lb, next, negX,
                    Go, Ge, bytes->score_row8);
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
                     const banded_costs &costs,
                     const banded_workspace *bytes)
{
    xdrop_walk<true>(query, qa, query_room, subject, sa, subject_room, X, best, query_position,
                     subject_position, costs, bytes);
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
                      const banded_costs &costs,
                      const banded_workspace *bytes)
{
    xdrop_walk<false>(query, qa, query_room, subject, sa, subject_room, X, best, query_position,
                      subject_position, costs, bytes);
}
