#pragma once
// The six output formats, written to the results stream on the main thread
// after the last query chunk.

#include <cstdint>

struct MA;

// Writes the header of the format and at most max_alignments entries.
void write_results(const MA *head);

// N! / (c1! c2! c3! 3^N), N = c1 + c2 + c3; 1.0 when N = 0.
double triplet_probability(int64_t c1, int64_t c2, int64_t c3);
