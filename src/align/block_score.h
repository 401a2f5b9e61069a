#pragma once
// Ungapped score of a block of pairs (the score of a tuple), summed 32 pairs
// at a time where the letters and the processor allow, with the result of
// the pair-by-pair sum.

#include "align/banded_xdrop.h"

#include <cstdint>

// Sum of the scores of the `size` pairs query[qs + i], subject[ss + i], read
// from `table` (CODE_COUNT rows) as table[subject code * CODE_COUNT + query
// code]. With `bytes`, a workspace whose byte tables are made from that
// table (prepare_banded_scores), blocks whose codes are all below 4 are
// summed in AVX2 lanes, where the 32-byte reads at both starts stay inside
// [0, query_length) and [0, subject_length); the others are summed pair by
// pair. Cannot fail.
int64_t block_score_of(const uint8_t *query,
                       int64_t qs,
                       int64_t query_length,
                       const uint8_t *subject,
                       int64_t ss,
                       int64_t subject_length,
                       int64_t size,
                       const int64_t *table,
                       const banded_workspace *bytes);
