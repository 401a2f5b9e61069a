#pragma once
// Sorting and merging of alignment lists by the -s criteria. sort_strand_list
// runs in a strand worker on its own list; the merges run on the main thread.

#include <cstdint>

struct MA;
struct feature;

// The sort key (larger first) and the chunk key chosen by -s.
int64_t ma_sort_key(const MA *alignment);
int64_t ma_chunk_key(const MA *alignment);

// Sorts the records *head .. *tail in place by sort key, larger first, ties in
// their order (radix on the key bits from `mask` down); what followed *tail
// follows the new tail. An empty list sets *tail to null. Cannot fail.
void sort_ma_list(MA **head, MA **tail, int64_t mask);
// Sorts a strand's MA list: whole (-s below 20) or each run of one subject
// chunk in its place. Cannot fail.
void sort_strand_list(feature *record);
// Merges the sorted lists of both strands (either record may be null or
// empty) into *head .. *tail; on equal keys the reverse strand comes first.
// The records' own head and tail are left as they were. Cannot fail.
void merge_strand_lists(feature *forward, feature *reverse, MA **head, MA **tail);
// sort_ma_list over groups: each maximal run of one chunk key moves as a
// whole, ordered by its first record's key. Cannot fail.
// merge_strand_lists on two lists given by head and tail (null heads for empty lists).
void merge_strand_chains(
    MA *forward_head, MA *forward_tail, MA *reverse_head, MA *reverse_tail, MA **head, MA **tail);
// Joins the sorted list of a strand's next subject range (next_head..next_tail,
// later subject chunks) to the sorted list of its earlier ranges, in the order
// sort_strand_list gives the search of all of them at once.
void merge_subject_ranges(MA **head, MA **tail, MA *next_head, MA *next_tail);
void sort_chunk_groups(MA **head, MA **tail, int64_t mask);
// Merges head..tail into the result list *result_head..*result_tail.
void MergeSort_MALists(MA **result_head, MA **result_tail, MA *head, MA *tail);
