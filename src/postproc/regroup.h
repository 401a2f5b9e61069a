#pragma once
// Regrouping: joins alignments of one strand that follow each other on nearby
// diagonals, in sliding windows of growing width, one subject chunk at a time.
// Runs in the strand worker on its own list and containers (record->Q and
// record->T with their link tables); nothing here is shared between threads.

#include <cstdint>

struct feature;
struct MA;
struct prod_and_cust;

// Rewrites record's MA list in place; does nothing when window_coefficient <= 1.
void regroup(feature *record);

// One pass over the group of consecutive alignments that share first's subject
// chunk, with the window width in record->window_width: places each alignment in
// the window, links it to its neighbours, merges pairs that leave the window,
// then drops the merged-away records from the list. Returns the first alignment
// after the group, or null. Fails only with the allocation and tree messages.
MA *main_regroup(MA *first, feature *record);

// Places the alignment in Q and in T and links it to its neighbours; returns its
// node in the diagonal's queue. Fails with "l->customer" or "l->producer" /
// "main_regroup" and the container messages.
prod_and_cust *enter_window(MA *alignment, feature *record);

// Records, for the newly placed node l, the neighbours in T that could precede
// it (l becomes their customer, they become its producers). Cannot fail.
void link_neighbours(prod_and_cust *l, feature *record);

// Retires or merges every alignment of Q whose subject end is below limit.
void window_deleter(int64_t limit, feature *record);

// Empties T and Q, freeing every node and table; alignments are not changed.
void clear_tree(feature *record);
