#pragma once
// Many banded joins at once: the joins of a batch that fit the lane limits run
// sixteen at a time, one join per 16-bit lane of an AVX2 vector, each lane with
// its own gaps, band, X and layer count; a lane that finishes takes the next
// join. The others take the single join. Every score is the single join's.
// Runs in the thread that owns the workspace (its byte tables must be
// prepared); the costs are read only.

#include "align/banded_xdrop.h"

#include <cstdint>

// One join of a batch: the arguments of alignment_SG_score_Border_above
// (floor INT64_MIN asks for the plain join's score).
struct join_request {
    int64_t qa;          // query position after the first tuple
    int64_t query_gap;   // query bases of the gap
    int64_t sa;          // subject position after the first tuple
    int64_t subject_gap; // subject bases of the gap
    int64_t X;           // X-drop of the join
    int64_t floor;       // scores at most this one need not be exact
};

// scores[i] = alignment_SG_score_Border_above(query, requests[i].qa, ...,
// requests[i].X, requests[i].floor, costs, work) for i < count. The joins
// that take the lanes are counted in work->lane_joins; work->plain_only sends
// every join through the single join. Cannot fail.
void alignment_SG_score_Border_batch(const uint8_t *query,
                                     const uint8_t *subject,
                                     const join_request *requests,
                                     int64_t count,
                                     int64_t *scores,
                                     const banded_costs &costs,
                                     banded_workspace *work);
