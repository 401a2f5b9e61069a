#pragma once
// Alignment statistics and the filter: every alignment of a strand's list gets
// its mismatch, gap, entropy and mutual-information statistics; those not above
// the threshold or below min_entropy are removed. Runs in the strand worker with
// the record's own working tables.

#include <cstdint>

struct feature;
struct MA;

// query is the strand's query chunk text; subject_data the subject store's
// codes, subject_chunkstart its chunk starts.
void FilterMAList(feature *record, const uint8_t *query, const uint8_t *subject_data,
                  const int64_t *subject_chunkstart);
