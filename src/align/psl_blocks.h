#pragma once
// The block fields of a PSL line: block count (type 4), block sizes (3), query
// starts (1) and subject starts (2), written to the results stream.

#include <cstdint>

struct MA;

// Rebuilds the alignment's columns and writes the one field of list_type.
// query_offset is added to every query anchor (always 0). Returns 0.
int psl_block_list(const uint8_t *query, const uint8_t *subject, int64_t query_offset,
                   const MA *alignment, int64_t list_type);
