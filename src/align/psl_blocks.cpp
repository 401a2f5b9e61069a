#include "align/psl_blocks.h"

#include "align/alignment_walk.h"
#include "align/traceback.h"
#include "base/params.h"

#include <cstdio>

namespace
{

struct psl_accumulators {
    int64_t *query_block_start;
    int64_t *subject_block_start;
    int64_t *block_size;
    int64_t *block_count;
    int64_t list_type;
};

// Prints the current block's element of the list type (types 1 to 3) and
// opens the next block. A block without columns (a gap run right after another,
// across an empty tuple) is not a block: nothing is printed and the next block
// takes its place, so readers never meet a block of size 0.
void emit_block(const psl_accumulators &a)
{
    if (*a.block_size == 0) return;
    FILE *out = results_stream();
    switch (a.list_type) {
    case 1: std::fprintf(out, "%ld,", static_cast<long>(*a.query_block_start)); break;
    case 2: std::fprintf(out, "%ld,", static_cast<long>(*a.subject_block_start)); break;
    case 3: std::fprintf(out, "%ld,", static_cast<long>(*a.block_size)); break;
    default: break;
    }
    *a.block_count += 1;
    *a.block_size = 0;
}

// Middle and right pieces: the anchor (the preceding tuple) is on the left, so
// a gap run's first column carries the opening code 3/4 and the aligned column
// after a run carries code 2.
struct psl_forward_consumer {
    psl_accumulators a;
    bool last_was_gap;

    void take(const piece_column &column)
    {
        switch (column.code) {
        case 1: *a.block_size += 1; break;
        case 2:
            *a.query_block_start = column.position1;
            *a.subject_block_start = column.position2;
            *a.block_size += 1;
            break;
        case 3:
        case 4: emit_block(a); break;
        default: break;
        }
        last_was_gap = column.kind != COLUMN_PAIR;
    }
};

// Left pieces: the anchor (the first tuple) is on the right, so the last column
// of a gap run carries code 3/4; the next block starts right after it.
struct psl_left_consumer {
    psl_accumulators a;

    void take(const piece_column &column)
    {
        if (column.kind == COLUMN_PAIR) {
            *a.block_size += 1;
            return;
        }
        if (column.code == 3 || column.code == 4) {
            emit_block(a);
            *a.query_block_start = column.position1 + (column.kind == COLUMN_SEQ1_GAP ? 1 : 0);
            *a.subject_block_start = column.position2 + (column.kind == COLUMN_SEQ2_GAP ? 1 : 0);
        }
    }
};

} // namespace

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
                                 int64_t list_type)
{
    psl_left_consumer consumer{
        {query_block_start, subject_block_start, block_size, block_count, list_type}};
    align_piece<PIECE_LEFT>(seq1, x0, m, seq2, y0, n, gv_piece_messages[CONSUMER_PSL][PIECE_LEFT],
                            consumer);
    return 0;
}

template <int Geometry>
static void psl_forward_piece(const uint8_t *seq1,
                              int64_t x0,
                              int64_t m,
                              const uint8_t *seq2,
                              int64_t y0,
                              int64_t n,
                              const psl_accumulators &a)
{
    psl_forward_consumer consumer{a, false};
    align_piece<Geometry>(seq1, x0, m, seq2, y0, n, gv_piece_messages[CONSUMER_PSL][Geometry],
                          consumer);
    // A piece that ends in a gap: the next block begins with the next tuple.
    if (Geometry == PIECE_MIDDLE && consumer.last_was_gap) {
        *a.query_block_start = x0 + m;
        *a.subject_block_start = y0 + n;
    }
}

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
                                    int64_t list_type)
{
    psl_forward_piece<PIECE_MIDDLE>(
        seq1, x0, m, seq2, y0, n,
        {query_block_start, subject_block_start, block_size, block_count, list_type});
    return 0;
}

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
                                  int64_t list_type)
{
    psl_forward_piece<PIECE_RIGHT>(
        seq1, x0, m, seq2, y0, n,
        {query_block_start, subject_block_start, block_size, block_count, list_type});
    return 0;
}

namespace
{

// The block cutting as a visitor of the alignment walk: each piece's columns go
// to the consumer of its geometry; a tuple's columns extend the current block.
struct psl_walk {
    psl_accumulators a;
    int geometry;
    psl_forward_consumer forward;
    psl_left_consumer left;

    void piece_begin(int piece, int64_t, int64_t, int64_t, int64_t)
    {
        geometry = piece;
        forward.last_was_gap = false;
    }
    void take(const piece_column &column)
    {
        if (geometry == PIECE_LEFT)
            left.take(column);
        else
            forward.take(column);
    }
    void piece_end(int piece, int64_t x0, int64_t m, int64_t y0, int64_t n)
    {
        // A middle piece that ends in a gap: the next block begins with the next tuple.
        if (piece == PIECE_MIDDLE && forward.last_was_gap) {
            *a.query_block_start = x0 + m;
            *a.subject_block_start = y0 + n;
        }
    }
    void gapless_run(int64_t, int64_t, int64_t size)
    {
        if (size > 0) *a.block_size += size;
    }
};

} // namespace

int psl_block_list(const uint8_t *query,
                   const uint8_t *subject,
                   int64_t query_offset,
                   const MA *alignment,
                   int64_t list_type)
{
    int64_t query_block_start = alignment->query_begin;
    int64_t subject_block_start = alignment->subject_begin;
    int64_t block_size = 0;
    int64_t block_count = 1;
    const psl_accumulators a{&query_block_start, &subject_block_start, &block_size, &block_count,
                             list_type};
    psl_walk visitor{a, PIECE_MIDDLE, {a, false}, {a}};
    walk_alignment(query, subject, alignment, gv_piece_messages[CONSUMER_PSL], visitor,
                   query_offset);
    // An alignment that ends in a gap run (a right piece ending in a gap) leaves an
    // empty last block: it is neither printed nor counted.
    FILE *out = results_stream();
    if (block_size == 0) {
        if (list_type == 4) std::fprintf(out, "%ld", static_cast<long>(block_count - 1));
        return 0;
    }
    switch (list_type) {
    case 1: std::fprintf(out, "%ld,", static_cast<long>(query_block_start)); break;
    case 2: std::fprintf(out, "%ld,", static_cast<long>(subject_block_start)); break;
    case 3: std::fprintf(out, "%ld,", static_cast<long>(block_size)); break;
    case 4: std::fprintf(out, "%ld", static_cast<long>(block_count)); break;
    default: break;
    }
    return 0;
}
