#include "align/xdrop_walk.h"

#include "align/banded_xdrop.h"
#include "align/vector_layers_impl.h"
#include "base/params.h"

#include <cstdint>
#include <cstring>

namespace
{

// Steps of a diagonal walked as one block (see diagonal_walker). Of 2, 3 and 4
// the fastest in bench/walk_bench.cpp: most diagonals stop within 20 steps,
// and the block that stops is walked again step by step.
constexpr int64_t WALK_BLOCK = 2;

inline int64_t min2(int64_t x, int64_t y)
{
    return x < y ? x : y;
}

inline int64_t clamp_byte(int64_t x)
{
    return x < -128 ? -128 : x > 127 ? 127 : x;
}

// The diagonal walk of one direction. Step g, shift sh: cell (qa - g, sa - g -
// sh) on the left, (qa + g, sa + g + sh) on the right. Shifts come in the
// order 0, +1, -1, ..., +delta, -delta; a new diagonal starts from the best so
// far, paying Go + |sh - lb| Ge for the move, at the step after the best
// (left) or at the best's own step (right). The walk is split into its
// diagonals so that both directions of a group can share their first
// look-over (both_xdrop_walks).
// What the costs, X and the byte tables allow both walks of a call, worked
// out once for them.
struct walk_means {
    bool look_over;   // the 16-bit look-over, within a walk's own limits
    bool block_steps; // steps walked 16 at a time (diagonal_block_*_avx2)
};

__attribute__((always_inline)) inline walk_means
choose_means(int64_t X, const banded_costs &costs, const banded_workspace *bytes)
{
    walk_means means = {false, false};
#ifdef DORV_VECTOR_LAYERS
    if (bytes == nullptr || !bytes->score_bytes || !vector_layers_available()) return means;
    const int64_t delta = costs.delta, Go = costs.gap_open, Ge = costs.gap_extend;
    means.look_over = delta >= 1 && delta <= LOOK_OVER_SHIFTS && X <= LOOK_OVER_LIMIT &&
                      Go >= -LOOK_OVER_LIMIT / 4 && Go <= 0 && Ge >= -LOOK_OVER_LIMIT / 64 &&
                      Ge <= 0;
    means.block_steps = bytes->score_abs_top <= DIAGONAL_BLOCK_TOP;
#else
    (void)X;
    (void)costs;
    (void)bytes;
#endif
    return means;
}

template <bool LEFT> struct diagonal_walker {
    const uint8_t *query;
    int64_t qa;
    const uint8_t *subject;
    int64_t sa;
    int64_t lim;
    int64_t delta;
    int64_t Go;
    int64_t Ge;
    int64_t negX;
    const int64_t *M; // M[x * CODE_COUNT + y], x the query code
    const banded_workspace *bytes;
    bool look_over;
    bool block_steps;
    int64_t best_score;
    int64_t next;
    int64_t lb;

    diagonal_walker(const uint8_t *query_,
                    int64_t qa_,
                    int64_t query_room,
                    const uint8_t *subject_,
                    int64_t sa_,
                    int64_t subject_room,
                    int64_t X,
                    int64_t best,
                    const banded_costs &costs,
                    const banded_workspace *bytes_,
                    const walk_means &means)
        : query(query_), qa(qa_), subject(subject_), sa(sa_),
          lim(min2(query_room, subject_room) - costs.delta), delta(costs.delta), Go(costs.gap_open),
          Ge(costs.gap_extend), negX(-X), M(costs.score), bytes(bytes_), look_over(means.look_over),
          block_steps(means.block_steps), best_score(best), next(LEFT ? 1 : 0), lb(0)
    {
#ifdef DORV_VECTOR_LAYERS
        // The look-over holds 16-bit values: the scores of up to lim steps on
        // top of any start, best or -X within the limit.
        look_over =
            look_over && lim <= LOOK_OVER_STEPS && lim * bytes->score_abs_top <= LOOK_OVER_LIMIT;
#endif
    }

    // Walks diagonal sh from step next with running score h. Returns true when
    // it walked up to lim, which ends the walk.
    bool walk_diagonal(int64_t sh, int64_t h)
    {
        // The loop works on locals (the record's fields would go through memory).
        int64_t top = best_score;
        int64_t from = next;
        int64_t g = from;
        // Both cells of a step move by the same amount along a diagonal, so a
        // diagonal pairs a base with itself at every step or at none: that is
        // known before walking it (address difference of the two step-0 cells).
        const uint64_t query_cell = reinterpret_cast<uintptr_t>(query) + static_cast<uint64_t>(qa);
        const uint64_t subject_cell =
            LEFT ? reinterpret_cast<uintptr_t>(subject) + static_cast<uint64_t>(sa - sh)
                 : reinterpret_cast<uintptr_t>(subject) + static_cast<uint64_t>(sa + sh);
        // The first step of a self diagonal ends it (its score is never used).
        if (query_cell == subject_cell) return g >= lim;
        const uint8_t *const qp = query + qa;
        const uint8_t *const sp = LEFT ? subject + (sa - sh) : subject + (sa + sh);
        const int64_t best_before = top;
#ifdef DORV_VECTOR_LAYERS
        // Blocks of 16 steps walked at once (diagonal_block_*_avx2): the same
        // stop and the same new best as step by step. A block with a code
        // outside the pair table, and the steps of the last block before
        // lim, go on below.
        if (block_steps) {
            for (; g + 16 <= lim; g += 16) {
                const int64_t o = LEFT ? -g : g;
                const diagonal_block block =
                    (LEFT ? diagonal_block_left_avx2 : diagonal_block_right_avx2)(
                        qp + o, sp + o, *bytes, clamp_byte(negX - h), clamp_byte(top - h));
                if (block.stop < 0) break;
                if (block.best_step >= 0) {
                    top = h + block.best_sum;
                    from = LEFT ? g + block.best_step + 1 : g + block.best_step;
                }
                if (block.stop < 16) {
                    end_diagonal(sh, top, from, best_before);
                    return false; // stopped before lim
                }
                h += block.end_sum;
            }
        }
#endif
        return walk_steps(sh, g, h, top, from, best_before);
    }

    // The rest of diagonal sh step by step from step g with running score h,
    // best top (reached at the step before from on the left, at from on the
    // right; best_before on entering the diagonal). As walk_diagonal.
    bool
    walk_steps(int64_t sh, int64_t g, int64_t h, int64_t top, int64_t from, int64_t best_before)
    {
        const uint8_t *const qp = query + qa;
        const uint8_t *const sp = LEFT ? subject + (sa - sh) : subject + (sa + sh);
        // WALK_BLOCK steps at a time while none of them stops: the scores of
        // the block, one stop test for all, and the new bests by moves of
        // values rather than jumps. The block that stops, and the last steps
        // before lim, go one by one.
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
                const bool better = sums[k] > top;
                from = better ? (LEFT ? g + k + 1 : g + k) : from;
                top = better ? sums[k] : top;
            }
            h = running;
        }
        for (; g < lim; g++) {
            const int64_t o = LEFT ? -g : g;
            h += M[qp[o] * CODE_COUNT + sp[o]];
            if (h < negX) break;
            const bool better = h > top;
            from = better ? (LEFT ? g + 1 : g) : from;
            top = better ? h : top;
        }
        end_diagonal(sh, top, from, best_before);
        return g >= lim;
    }

    // The walk after diagonal sh, which ended with best top before step from.
    void end_diagonal(int64_t sh, int64_t top, int64_t from, int64_t best_before)
    {
        if (top > best_before) lb = sh;
        best_score = top;
        next = from;
    }

    // Whether the look-over may take the diagonals after the current one.
    bool may_look_over() const
    {
        return look_over && best_score >= -LOOK_OVER_LIMIT / 4 && best_score <= LOOK_OVER_LIMIT;
    }

    int64_t start_score(int64_t sh) const
    {
        return best_score + Go + (sh > lb ? sh - lb : lb - sh) * Ge;
    }

    // The rest of the walk after diagonal sh.
    void walk_on(int64_t sh)
    {
        for (;;) {
            sh = (sh <= 0 ? 1 : 0) - sh;
            if (sh > delta) return;
#ifdef DORV_VECTOR_LAYERS
            if (may_look_over()) {
                // Pass over the diagonals that would change nothing.
                const int64_t k =
                    (LEFT ? first_changing_diagonal_left_avx2 : first_changing_diagonal_right_avx2)(
                        query, qa, subject, sa, lim, delta, shift_order(sh), best_score, lb, next,
                        negX, Go, Ge, bytes->score_row8);
                if (k > 2 * delta) return;
                sh = order_shift(k);
            }
#endif
            if (walk_diagonal(sh, start_score(sh))) return;
        }
    }

    // The rest of the walk from the diagonal of order k, which a look-over
    // found to be the first that changes the walk (2 delta + 1: none does).
    void walk_from_order(int64_t k)
    {
        if (k > 2 * delta) return;
        const int64_t sh = order_shift(k);
        if (walk_diagonal(sh, start_score(sh))) return;
        walk_on(sh);
    }

    // The walk's result; the positions change only on a better score.
    void finish(int64_t *best, int64_t *query_position, int64_t *subject_position) const
    {
        // The best cell is the last step before next on diagonal lb. Whether
        // the walk found a better score is data that no branch predicts: the
        // positions are selected rather than jumped to.
        const bool better = best_score > *best;
        const int64_t g = LEFT ? next - 1 : next;
        const int64_t query_end = LEFT ? qa - g : qa + g + 1;
        const int64_t subject_end = LEFT ? sa - g - lb : sa + g + lb + 1;
        *query_position = better ? query_end : *query_position;
        *subject_position = better ? subject_end : *subject_position;
        *best = best_score;
    }
};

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
    diagonal_walker<LEFT> walk(query, qa, query_room, subject, sa, subject_room, X, *best, costs,
                               bytes, choose_means(X, costs, bytes));
    if (walk.lim <= 0) return;
    if (!walk.walk_diagonal(0, 0)) walk.walk_on(0);
    walk.finish(best, query_position, subject_position);
}

// Whether the first look-overs of both walks can take the shared byte lanes
// (vector_layers_impl.h gives the limits).
bool byte_look_over_fits(const diagonal_walker<true> &left,
                         const diagonal_walker<false> &right,
                         int64_t X)
{
#ifdef DORV_VECTOR_LAYERS
    return left.may_look_over() && right.may_look_over() && left.delta <= LOOK_OVER_BYTE_SHIFTS &&
           X + left.bytes->score_abs_top <= 127 && left.best_score >= LOOK_OVER_BYTE_BEST_MIN &&
           left.best_score <= LOOK_OVER_BYTE_BEST_MAX &&
           right.best_score >= LOOK_OVER_BYTE_BEST_MIN &&
           right.best_score <= LOOK_OVER_BYTE_BEST_MAX;
#else
    (void)left;
    (void)right;
    (void)X;
    return false;
#endif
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

void both_xdrop_walks(const uint8_t *query,
                      const uint8_t *subject,
                      const xdrop_walk_start &left,
                      const xdrop_walk_start &right,
                      int64_t X,
                      xdrop_walk_end *left_end,
                      xdrop_walk_end *right_end,
                      const banded_costs &costs,
                      const banded_workspace *bytes)
{
    const walk_means means = choose_means(X, costs, bytes);
    diagonal_walker<true> l(query, left.qa, left.query_room, subject, left.sa, left.subject_room, X,
                            left_end->best, costs, bytes, means);
    diagonal_walker<false> r(query, right.qa, right.query_room, subject, right.sa,
                             right.subject_room, X, right_end->best, costs, bytes, means);
    // Diagonal 0 of each side, then the diagonals after it: looked over
    // together where both sides go on and the byte lanes hold them.
    bool left_on = false, right_on = false;
#ifdef DORV_VECTOR_LAYERS
    if (means.block_steps && l.lim > 0 && r.lim > 0 && query + l.qa != subject + l.sa &&
        query + r.qa != subject + r.sa) {
        // Both diagonals 0 in the blocks of both sides at once, then each on
        // by itself from where its blocks ended.
        diagonal_run lr = {query + l.qa, subject + l.sa, l.lim, l.next, 0,
                           l.best_score, l.next,         false};
        diagonal_run rr = {query + r.qa, subject + r.sa, r.lim, r.next, 0,
                           r.best_score, r.next,         false};
        diagonal_blocks_both_avx2(lr, rr, -X, *bytes);
        left_on = lr.stopped ? (l.end_diagonal(0, lr.top, lr.from, l.best_score), true)
                             : !l.walk_steps(0, lr.g, lr.h, lr.top, lr.from, l.best_score);
        right_on = rr.stopped ? (r.end_diagonal(0, rr.top, rr.from, r.best_score), true)
                              : !r.walk_steps(0, rr.g, rr.h, rr.top, rr.from, r.best_score);
    } else
#endif
    {
        left_on = l.lim > 0 && !l.walk_diagonal(0, 0);
        right_on = r.lim > 0 && !r.walk_diagonal(0, 0);
    }
#ifdef DORV_VECTOR_LAYERS
    if (left_on && right_on && byte_look_over_fits(l, r, X)) {
        // The next shift after diagonal 0 is +1, of order 1.
        const look_over_side ls = {query, l.qa,         subject, l.sa,  l.lim,
                                   1,     l.best_score, l.lb,    l.next};
        const look_over_side rs = {query, r.qa,         subject, r.sa,  r.lim,
                                   1,     r.best_score, r.lb,    r.next};
        int64_t kl = 0, kr = 0;
        first_changing_diagonals_both_avx2(ls, rs, costs.delta, -X, costs.gap_open,
                                           costs.gap_extend, bytes->score_row8, bytes->case_blind,
                                           &kl, &kr);
        l.walk_from_order(kl);
        r.walk_from_order(kr);
    } else
#endif
    {
        if (left_on) l.walk_on(0);
        if (right_on) r.walk_on(0);
    }
    if (l.lim > 0)
        l.finish(&left_end->best, &left_end->query_position, &left_end->subject_position);
    if (r.lim > 0)
        r.finish(&right_end->best, &right_end->query_position, &right_end->subject_position);
}
