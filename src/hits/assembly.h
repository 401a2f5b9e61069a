#pragma once
// Assembly of one finished tuple list into zero or more alignments (MA): joins
// tuples with the banded join, skips weak tuples, extends each group left and
// right, filters by score, by the -O limit and by trinucleotide entropy, and
// appends the survivors to the record's MA list. Runs in the strand's assembly
// thread or, for the end-of-chunk flush, in the strand worker.

#include <cstdint>

struct feature;
struct tuple;
struct tuple_list;

// Assembles `list` (tuples still in it afterwards belong to the caller).
void AssembleTupleList(tuple_list *list, const uint8_t *query, int64_t query_length,
                       const uint8_t *subject, int64_t subject_length, feature *record);

// Trims the overlap of tuples a before b (diagonal offset L); warns and leaves
// both unchanged when b lies before a.
void RESOLVE_OVERLAPS(tuple *a, tuple *b, int64_t L);

// Writes one tuple to standard output in the tuple format.
void print_tuple(const tuple *t);

// Unlinks and frees the run first..last of list (before is the tuple before the
// run, or null when the run starts the list).
void remove_tuple_run(tuple_list *list, tuple *before, tuple *first, tuple *last);
