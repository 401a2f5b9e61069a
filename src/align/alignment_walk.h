#pragma once
// The one walk over the columns of an alignment: the left piece, each gapless
// tuple, the middle piece after it, and the right piece, in left-to-right order.
// The display, the PSL blocks, the statistics and the output formats are
// visitors of this walk. It keeps no state of its own; each piece's tables are
// owned by the engine call, so any thread may walk its own alignments.

#include "align/alignment_records.h"
#include "align/traceback.h"

#include <cstdint>

// A visitor provides, called in column order:
//   void piece_begin(int geometry, int64_t x0, int64_t m, int64_t y0, int64_t n);
//   void take(const piece_column &column);            // the columns of that piece
//   void piece_end(int geometry, int64_t x0, int64_t m, int64_t y0, int64_t n);
//   void gapless_run(int64_t query_start, int64_t subject_start, int64_t size);
// The piece arguments are those of the engine (align/traceback.h):
// anchor and lengths; a left piece is anchored at the start of the first tuple.
// A run of size 0 or less is handed over as it is (visitors add nothing for it).
//
// A tuple covers query [tuple_query_start, tuple_query_end) and subject
// [tuple_subject_start, tuple_subject_end) (align/alignment_records.h). A left or right stretch is
// walked only when both of its lengths are positive; a middle piece always.
//
// messages holds the three geometries' message words of the calling consumer.
// query_offset is added to every query anchor. Ends the process with the "bk"
// or "itable" allocation message of the engine.
template <typename Visitor>
static void walk_alignment(const uint8_t *query,
                           const uint8_t *subject,
                           const MA *alignment,
                           const piece_messages *messages,
                           Visitor &visitor,
                           int64_t query_offset = 0)
{
    const tuple *t = alignment->tuples;
    if (t == nullptr) return;
    {
        const int64_t qs = tuple_query_start(t);
        const int64_t ss = tuple_subject_start(t);
        const int64_t m = qs - alignment->query_begin;
        const int64_t n = ss - alignment->subject_begin;
        if (m > 0 && n > 0) {
            const int64_t x0 = qs + query_offset;
            visitor.piece_begin(PIECE_LEFT, x0, m, ss, n);
            align_piece<PIECE_LEFT>(query, x0, m, subject, ss, n, messages[PIECE_LEFT], visitor);
            visitor.piece_end(PIECE_LEFT, x0, m, ss, n);
        }
    }
    for (;;) {
        visitor.gapless_run(tuple_query_start(t, query_offset), tuple_subject_start(t), t->size);
        const tuple *u = t->next;
        if (u == nullptr) break;
        const int64_t x0 = tuple_query_end(t, query_offset);
        const int64_t y0 = tuple_subject_end(t);
        const int64_t m = tuple_query_start(u, query_offset) - x0;
        const int64_t n = tuple_subject_start(u) - y0;
        visitor.piece_begin(PIECE_MIDDLE, x0, m, y0, n);
        align_piece<PIECE_MIDDLE>(query, x0, m, subject, y0, n, messages[PIECE_MIDDLE], visitor);
        visitor.piece_end(PIECE_MIDDLE, x0, m, y0, n);
        t = u;
    }
    const int64_t qe = tuple_query_end(t);
    const int64_t se = tuple_subject_end(t);
    const int64_t m = alignment->query_end - qe;
    const int64_t n = alignment->subject_end - se;
    if (m > 0 && n > 0) {
        const int64_t x0 = qe + query_offset;
        visitor.piece_begin(PIECE_RIGHT, x0, m, se, n);
        align_piece<PIECE_RIGHT>(query, x0, m, subject, se, n, messages[PIECE_RIGHT], visitor);
        visitor.piece_end(PIECE_RIGHT, x0, m, se, n);
    }
}
