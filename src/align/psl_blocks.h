#pragma once
// The block fields of a PSL line: block count (type 4), block sizes (3), query
// starts (1) and subject starts (2), written to the results stream.

#include <cstdint>

struct MA;

// Rebuilds the alignment's columns and writes the one field of list_type.
// query_offset is added to every query anchor (always 0). Returns 0.
int psl_block_list(const uint8_t *query,
                   const uint8_t *subject,
                   int64_t query_offset,
                   const MA *alignment,
                   int64_t list_type);

// Gapped pieces (left, middle, right) cut into blocks. The four accumulators
// (query block start, subject block start, block size, block count) run on
// across the pieces and tuples of one alignment; each finished block prints
// its element of list_type on the results stream. Return 0; end the process
// with the "bk" or "itable" allocation message.
int left_alignment_SG_PSL_Border(const uint8_t *seq1,
                                 int64_t x0,
                                 int64_t m,
                                 const uint8_t *seq2,
                                 int64_t y0,
                                 int64_t n,
                                 int64_t *query_block_start,
                                 int64_t *subject_block_start,
                                 int64_t *block_size,
                                 int64_t *block_count,
                                 int64_t list_type);
int alignment_SG_PSL_Border_noflush(const uint8_t *seq1,
                                    int64_t x0,
                                    int64_t m,
                                    const uint8_t *seq2,
                                    int64_t y0,
                                    int64_t n,
                                    int64_t *query_block_start,
                                    int64_t *subject_block_start,
                                    int64_t *block_size,
                                    int64_t *block_count,
                                    int64_t list_type);
int right_alignment_SG_PSL_Border(const uint8_t *seq1,
                                  int64_t x0,
                                  int64_t m,
                                  const uint8_t *seq2,
                                  int64_t y0,
                                  int64_t n,
                                  int64_t *query_block_start,
                                  int64_t *subject_block_start,
                                  int64_t *block_size,
                                  int64_t *block_count,
                                  int64_t list_type);
