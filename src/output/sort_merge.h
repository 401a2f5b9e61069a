#pragma once
// Sorting and merging of alignment lists by the -s criteria. sort_strand_list
// runs in a strand worker on its own list; the merges run on the main thread.

#include <cstdint>

struct MA;
struct feature;

// The sort key (larger first) and the chunk key chosen by -s.
int64_t ma_sort_key(const MA *alignment);
int64_t ma_chunk_key(const MA *alignment);

void sort_ma_list(MA **head, MA **tail, int64_t mask);
void sort_strand_list(feature *record);
void merge_strand_lists(feature *forward, feature *reverse, MA **head, MA **tail);
void sort_chunk_groups(MA **head, MA **tail, int64_t mask);
// Merges head..tail into the result list *result_head..*result_tail.
void MergeSort_MALists(MA **result_head, MA **result_tail, MA *head, MA *tail);
