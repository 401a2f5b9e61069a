#pragma once
// Diagonal chaining of seed hits into tuples and tuple lists, the neighbour
// diagonal order, the hit criterion with the single-hit extension, the closed
// test and the overlap trimming between two tuples.

#include <cstdint>

// Neighbour diagonal order 0, -1, +1, ..., -delta, +delta (2 delta + 1 entries).
// Built once by initialise_deltashift on the main thread.
extern int64_t *gv_delta_shift;

// Builds gv_delta_shift from gv_delta; later calls do nothing.
// Fails with "gv_delta_shift".
void initialise_deltashift();
