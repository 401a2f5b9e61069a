/*
 * Turns an alignment into fixed-width text by pushing it, one column at a time, through the shared
 * buffer gv_display. Ungapped runs and gapped pieces take separate routes, but both end in
 * display_column, which fills the rulers and the three text lines and writes a block out as soon
 * as it is full. Columns must therefore arrive in alignment order, and a piece may begin in the
 * middle of a block that an earlier run started. The closing display_flush in display_alignment_MA
 * writes the partly filled last block and leaves the buffer empty for the next alignment.
 */
#include "align/display.h"

#include "align/alignment_walk.h"
#include "align/traceback.h"
#include "base/params.h"
#include "sequence/fasta_reader.h"

#include <cstdio>
#include <cstring>

display_buffer gv_display = {};

char display_marker(uint8_t query_code, uint8_t subject_code)
{
    // Only the low four bits count. Code 7 is folded onto 3 first, so 7 against 3 gives '|' and 7
    // against 1 gives ':' (3 ^ 1 = 2), while 0 against 1 gives '.'.
    int a = query_code & 15;
    int b = subject_code & 15;
    if (a == 7) a = 3;
    if (b == 7) b = 3;
    if (a == b) return '|';
    return (a ^ b) == 2 ? ':' : '.';
}

// Writes "|<position>" at column c when the character is a letter, the position
// a multiple of 10 and the label ends by column 79; otherwise an empty column
// becomes a space (a column holding digits of an earlier label keeps them).
static void ruler_column(char *ruler, int64_t c, char character, int64_t position)
{
    if (character != '-' && position % 10 == 0) {
        const int digits = std::snprintf(nullptr, 0, "%ld", static_cast<long>(position));
        // The bar sits at c and the digits end at c + digits. Position 120 fits from column 76 (76
        // + 3 = 79) but not from 77, where the column just gets a space.
        if (c + digits <= DISPLAY_WIDTH - 1) {
            std::snprintf(ruler + c, static_cast<size_t>(DISPLAY_WIDTH + 1 - c), "|%ld",
                          static_cast<long>(position));
            return;
        }
    }
    // A terminator left in a column already passed would end the printed ruler there, so each
    // column without a label needs a space.
    if (ruler[c] == '\0') ruler[c] = ' ';
}

void display_column(char query_character,
                    int64_t query_position,
                    char marker,
                    char subject_character,
                    int64_t subject_position)
{
    // Stays below DISPLAY_WIDTH on entry, because the call that fills the last column also flushes
    // and resets the count.
    const int64_t c = gv_display.column_count;
    ruler_column(gv_display.query_ruler, c, query_character, query_position);
    ruler_column(gv_display.subject_ruler, c, subject_character, subject_position);
    gv_display.query_line[c] = query_character;
    gv_display.marker_line[c] = marker;
    gv_display.subject_line[c] = subject_character;
    gv_display.column_count = c + 1;
    if (gv_display.column_count == DISPLAY_WIDTH) display_flush();
}

// A label that runs past the last column c is dropped whole: the ruler is cut
// at the last space before it (or at 0).
static void cut_ruler(char *ruler, int64_t c)
{
    // Column c is the first one not held. Text there can only come from a label that started
    // earlier and ran on, so a terminator means there is nothing to cut.
    if (ruler[c] == '\0') return;
    if (ruler[c] == ' ') {
        ruler[c] = '\0';
        return;
    }
    // With 12 columns held and "|100" starting at column 10, ruler[12] is a digit; the scan passes
    // columns 11 and 10 and cuts at the space in column 9. If no space is found, the ruler becomes
    // an empty line.
    int64_t cut = 0;
    for (int64_t i = c - 1; i >= 1; i--) {
        if (ruler[i] == ' ') {
            cut = i;
            break;
        }
    }
    ruler[cut] = '\0';
}

void display_flush()
{
    const int64_t c = gv_display.column_count;
    // Keeps an alignment whose length is a multiple of 80 from ending in an empty block.
    if (c == 0) return;
    // Must run before the loop below stores its terminators at c, since cut_ruler reads that
    // column to detect an overrunning label.
    cut_ruler(gv_display.query_ruler, c);
    cut_ruler(gv_display.subject_ruler, c);
    char *const lines[5] = {gv_display.query_ruler, gv_display.query_line, gv_display.marker_line,
                            gv_display.subject_line, gv_display.subject_ruler};
    FILE *out = results_stream();
    for (char *line : lines) {
        line[c] = '\0';
        std::fprintf(out, "%s\n", line);
    }
    std::fprintf(out, "\n");
    // The zeroed rulers matter as much as the count: ruler_column treats any character other than
    // the terminator as part of an earlier label.
    gv_display = display_buffer{};
}

// 1-based label of a query position: forward x + 1; on the reverse strand the
// forward position of the reverse-complement position x.
static inline int64_t query_label(uint8_t reverse, int64_t chunk_length, int64_t x)
{
    // For a chunk of length 100, reverse x = 0 is labelled 100 and x = 99 is labelled 1, so labels
    // fall along a reverse-strand line.
    return reverse ? chunk_length - x : x + 1;
}

static int64_t reverse_chunk_length(int64_t query_chunk, uint8_t reverse)
{
    // The forward strand gets 0 because query_label ignores the length there.
    return reverse ? gp_store1->chunksize[query_chunk] : 0;
}

void display_gapless_run(int64_t query_chunk,
                         uint8_t reverse,
                         const uint8_t *query,
                         int64_t x0,
                         const uint8_t *subject,
                         int64_t y0,
                         int64_t size)
{
    if (size <= 0) return;
    const int64_t chunk_length = reverse_chunk_length(query_chunk, reverse);
    for (int64_t i = 0; i < size; i++) {
        const uint8_t a = query[x0 + i];
        const uint8_t b = subject[y0 + i];
        // Letters come straight from the text passed in, already reverse-complemented for a
        // reverse strand; only the query label is converted.
        display_column(gv_alphabet[a], query_label(reverse, chunk_length, x0 + i),
                       display_marker(a, b), gv_alphabet[b], y0 + i + 1);
    }
}

namespace
{

// Turns the engine's columns into display columns.
struct display_consumer {
    const uint8_t *seq1;
    const uint8_t *seq2;
    uint8_t reverse;
    int64_t chunk_length;

    // Positions are 0-based indexes into seq1 and seq2. In the gap cases the label beside the '-'
    // is passed on too, but ruler_column never prints it.
    void take(const piece_column &column)
    {
        const int64_t label1 = query_label(reverse, chunk_length, column.position1);
        const int64_t label2 = column.position2 + 1;
        switch (column.kind) {
        case COLUMN_PAIR: {
            const uint8_t a = seq1[column.position1];
            const uint8_t b = seq2[column.position2];
            display_column(gv_alphabet[a], label1, display_marker(a, b), gv_alphabet[b], label2);
            break;
        }
        // This kind shows a letter of seq1 against a '-' in the subject line; COLUMN_SEQ2_GAP is
        // the mirror image.
        case COLUMN_SEQ1_GAP:
            display_column(gv_alphabet[seq1[column.position1]], label1, ' ', '-', label2);
            break;
        case COLUMN_SEQ2_GAP:
            display_column('-', label1, ' ', gv_alphabet[seq2[column.position2]], label2);
            break;
        default: break;
        }
    }
};

} // namespace

// Geometry selects both the align_piece instance and the matching message entry, so the two cannot
// disagree.
template <int Geometry>
static int display_piece(int64_t query_chunk,
                         uint8_t reverse,
                         const uint8_t *seq1,
                         int64_t x0,
                         int64_t m,
                         const uint8_t *seq2,
                         int64_t y0,
                         int64_t n)
{
    display_consumer consumer{seq1, seq2, reverse, reverse_chunk_length(query_chunk, reverse)};
    align_piece<Geometry>(seq1, x0, m, seq2, y0, n, gv_piece_messages[CONSUMER_DISPLAY][Geometry],
                          consumer);
    return 0;
}

int display_alignment_SG_Border_noflush(int64_t query_chunk,
                                        uint8_t reverse,
                                        const uint8_t *seq1,
                                        int64_t x0,
                                        int64_t m,
                                        const uint8_t *seq2,
                                        int64_t y0,
                                        int64_t n)
{
    return display_piece<PIECE_MIDDLE>(query_chunk, reverse, seq1, x0, m, seq2, y0, n);
}

int display_right_alignment_SG_Border_noflush(int64_t query_chunk,
                                              uint8_t reverse,
                                              const uint8_t *seq1,
                                              int64_t x0,
                                              int64_t m,
                                              const uint8_t *seq2,
                                              int64_t y0,
                                              int64_t n)
{
    return display_piece<PIECE_RIGHT>(query_chunk, reverse, seq1, x0, m, seq2, y0, n);
}

int display_left_alignment_SG_Border_noflush(int64_t query_chunk,
                                             uint8_t reverse,
                                             const uint8_t *seq1,
                                             int64_t x0,
                                             int64_t m,
                                             const uint8_t *seq2,
                                             int64_t y0,
                                             int64_t n)
{
    return display_piece<PIECE_LEFT>(query_chunk, reverse, seq1, x0, m, seq2, y0, n);
}

namespace
{

// The display as a visitor of the alignment walk: tuples through
// display_gapless_run, piece columns through the display consumer.
struct display_walk {
    display_consumer consumer;
    int64_t query_chunk;
    const uint8_t *query;
    const uint8_t *subject;

    // Piece boundaries leave no trace in the output: columns of neighbouring pieces and runs
    // simply follow one another.
    void piece_begin(int, int64_t, int64_t, int64_t, int64_t) {}
    void piece_end(int, int64_t, int64_t, int64_t, int64_t) {}
    void take(const piece_column &column)
    {
        consumer.take(column);
    }
    void gapless_run(int64_t query_start, int64_t subject_start, int64_t size)
    {
        display_gapless_run(query_chunk, consumer.reverse, query, query_start, subject,
                            subject_start, size);
    }
};

} // namespace

int display_alignment_MA(const uint8_t *query, const uint8_t *subject, const MA *alignment)
{
    const int64_t chunk = alignment->query_chunk;
    const uint8_t reverse = alignment->reverse;
    // The query and subject pointers are given twice, once as the consumer's sequences for gapped
    // columns and once for gapless runs, and must stay the same texts so that both routes index
    // and label alike.
    display_walk visitor{
        {query, subject, reverse, reverse_chunk_length(chunk, reverse)}, chunk, query, subject};
    walk_alignment(query, subject, alignment, gv_piece_messages[CONSUMER_DISPLAY], visitor);
    display_flush();
    return 0;
}
