#pragma once
// The reverse complement of the query store and the progress-dot budget of each
// query chunk. Both are built on the main thread during preparation and are
// read-only afterwards.

#include <cstdint>

// Reverse complement of store 1, chunk by chunk at the same offsets; null when
// the reverse strand is not searched. Written by the run driver.
extern uint8_t *gp_data_rev;
// Dots per query chunk and strand worker. Written by the run driver.
extern int64_t *gp_dots;

// Returns a new array of `size` codes: for every chunk, the complement of its
// codes in reverse order at the chunk's own offsets. Fails with "data_rev".
uint8_t *CreateDataReverseComplement(const uint8_t *data,
                                     int64_t size,
                                     int64_t nbchunks,
                                     const int64_t *chunksize,
                                     const int64_t *chunkstart);

// Returns the dots of each chunk, adding up to 40 with both strands and 80
// otherwise (read from the parameter record). Fails with "dots".
int64_t *ComputeDotsTable(int64_t nbchunks, const int64_t *chunksize);
