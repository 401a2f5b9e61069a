#pragma once
// The diagonal walks: fast estimates of the left and right extensions of a
// group of tuples, which the assembly takes before deciding whether the exact
// banded extension is worth it. They take the costs of the banded routines
// and, optionally, a workspace whose byte tables they read; they keep no state.

#include "align/banded_xdrop.h"

#include <cstdint>

// Fast estimates of the left and right extensions: walks along the diagonals
// of shift 0, +1, -1, ..., +delta, -delta (subject ahead for a positive shift).
// best and the positions are in/out: they change only on a better score (left:
// inclusive starts, right: exclusive ends). The rooms bound the walk, but a
// shifted diagonal also reads up to delta subject bases on the other side of sa
// (inside the tuple the walk starts from); the caller keeps them in the
// sequence. With `bytes`, a workspace whose byte tables are made (score_bytes),
// the diagonals after the first may be looked over all at once where the
// processor allows; the results are the same. Cannot fail.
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
                     const banded_workspace *bytes = nullptr);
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
                      const banded_workspace *bytes = nullptr);

// Both walks of a group at once: the results of left_xdrop_walk from `left`
// and right_xdrop_walk from `right` (same X, costs and byte tables), each
// walk's best and positions in and out as there. Their first look-overs share
// one pass where the processor and the values allow. Cannot fail.
struct xdrop_walk_start {
    int64_t qa;
    int64_t query_room;
    int64_t sa;
    int64_t subject_room;
};
struct xdrop_walk_end {
    int64_t best;
    int64_t query_position;
    int64_t subject_position;
};
void both_xdrop_walks(const uint8_t *query,
                      const uint8_t *subject,
                      const xdrop_walk_start &left,
                      const xdrop_walk_start &right,
                      int64_t X,
                      xdrop_walk_end *left_end,
                      xdrop_walk_end *right_end,
                      const banded_costs &costs,
                      const banded_workspace *bytes = nullptr);
