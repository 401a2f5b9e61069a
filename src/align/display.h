#pragma once
// The text display of format 1: an alignment as blocks of five 80-column lines
// (query ruler, query, markers, subject, subject ruler) on the results stream.
// Main thread only (the line buffer is process-wide).

#include <cstdint>

struct MA;

// Writes the blocks of one alignment. query is the query chunk's text from its
// first position (reverse complement for a reverse-strand MA), subject the
// subject chunk's text. Returns 0.
int display_alignment_MA(const uint8_t *query, const uint8_t *subject, const MA *alignment);
