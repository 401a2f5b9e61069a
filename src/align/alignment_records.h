#pragma once
// The plain records that the search hands to the alignment engine and its
// consumers: `tuple` (an ungapped block), `tuple_list` (a chain of blocks in
// the queue of a strand) and `MA` (an alignment), with the helpers that name a
// tuple's ends. A leaf: it includes nothing of the project, so that every
// layer from the engine upwards can share the records. It owns no table; who
// may touch a record is said where the record is used (hits/feature.h).

#include <atomic>
#include <cstdint>

// An ungapped block: subject [pos - size, pos), query [pos - size - diag + offset,
// pos - diag + offset), where offset is the diagonal offset of the search while
// the tuple is in a tuple list and 0 once it belongs to an MA.
struct tuple {
    tuple *next;
    int64_t pos;
    int64_t diag;
    int64_t size;
};

// A chain of tuples in the queue of a strand. The sentinel has no tuples.
// `next` is written by the worker (append at the tail) and by the assembly
// thread (unlinking a finished list before the tail it was handed).
struct tuple_list {
    std::atomic<tuple_list *> next;
    tuple *first;
};

// An alignment. Positions are 0-based in the strand's query text and in the
// subject chunk; ends are exclusive.
struct MA {
    MA *next;
    tuple *tuples; // chain order, diag already reduced by the diagonal offset
    int64_t query_begin;
    int64_t subject_begin;
    int64_t query_end;
    int64_t subject_end;
    int64_t score;
    // Statistics block, written by the alignment statistics.
    float entropy;
    float mutual_information;
    int64_t mutations_q[3];
    int64_t transitions;
    int64_t transversions;
    int64_t gap_columns;
    int64_t gap_columns_q;
    int64_t gap_columns_s;
    int64_t gap_opens_q;
    int64_t gap_opens_s;
    int64_t mutations_s[3];
    int64_t query_chunk;
    int64_t subject_chunk;
    uint8_t reverse;
};

// Ends of a tuple (0-based, ends exclusive). `offset` is the diagonal offset of
// the search for a tuple still in a tuple list, 0 for a tuple of an MA.
inline int64_t tuple_subject_start(const tuple *t)
{
    return t->pos - t->size;
}
inline int64_t tuple_subject_end(const tuple *t)
{
    return t->pos;
}
inline int64_t tuple_query_start(const tuple *t, int64_t offset = 0)
{
    return t->pos - t->size - t->diag + offset;
}
inline int64_t tuple_query_end(const tuple *t, int64_t offset = 0)
{
    return t->pos - t->diag + offset;
}
