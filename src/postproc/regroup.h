#pragma once
// Regrouping: joins alignments of one strand that follow each other on nearby
// diagonals, in sliding windows of growing width, one subject chunk at a time.
// Runs in the strand worker on its own list and containers.

struct feature;

// Rewrites record's MA list in place; does nothing when window_coefficient <= 1.
void regroup(feature *record);
