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

// The 80-column line buffer: five lines of 80 characters plus a terminator,
// empty (all terminators) between alignments.
constexpr int64_t DISPLAY_WIDTH = 80;
struct display_buffer {
    int64_t column_count; // columns held, 0 to 80
    char query_ruler[DISPLAY_WIDTH + 1];
    char query_line[DISPLAY_WIDTH + 1];
    char marker_line[DISPLAY_WIDTH + 1];
    char subject_line[DISPLAY_WIDTH + 1];
    char subject_ruler[DISPLAY_WIDTH + 1];
};
extern display_buffer gv_display;

// Marker of an aligned pair of codes: "|" same nucleotide (case ignored, U as
// T), ":" transition, "." otherwise. Cannot fail.
char display_marker(uint8_t query_code, uint8_t subject_code);

// Appends one column; positions are 1-based labels (ignored beside a "-").
// Writes the block out when the 80th column arrives. Cannot fail.
void display_column(char query_character,
                    int64_t query_position,
                    char marker,
                    char subject_character,
                    int64_t subject_position);

// Writes the buffered block (five lines and an empty line), if any, and
// empties the buffer. Cannot fail.
void display_flush();

// Appends the aligned pairs query[x0 + i] / subject[y0 + i], i < size; nothing
// when size <= 0. A reverse-strand run labels the query with the forward
// position chunksize[query_chunk] - x of store 1. Cannot fail.
void display_gapless_run(int64_t query_chunk,
                         uint8_t reverse,
                         const uint8_t *query,
                         int64_t x0,
                         const uint8_t *subject,
                         int64_t y0,
                         int64_t size);

// Gapped pieces (middle, right, left) of an alignment as display columns;
// never flush. Return 0; end the process with the "bk" or "itable" message.
int display_alignment_SG_Border_noflush(int64_t query_chunk,
                                        uint8_t reverse,
                                        const uint8_t *seq1,
                                        int64_t x0,
                                        int64_t m,
                                        const uint8_t *seq2,
                                        int64_t y0,
                                        int64_t n);
int display_right_alignment_SG_Border_noflush(int64_t query_chunk,
                                              uint8_t reverse,
                                              const uint8_t *seq1,
                                              int64_t x0,
                                              int64_t m,
                                              const uint8_t *seq2,
                                              int64_t y0,
                                              int64_t n);
int display_left_alignment_SG_Border_noflush(int64_t query_chunk,
                                             uint8_t reverse,
                                             const uint8_t *seq1,
                                             int64_t x0,
                                             int64_t m,
                                             const uint8_t *seq2,
                                             int64_t y0,
                                             int64_t n);
