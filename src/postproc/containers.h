#pragma once
// Ordered containers of the regrouping: the window queue of alignments kept in
// subject-end order, the AVL tree of diagonals whose payloads are also chained in
// key order, and the bounded link tables of the best producers and customers of
// an alignment. All of them belong to one strand worker, the only thread that
// calls these functions; nothing here is shared. Every node is one heap block
// from the checked allocators, released with std::free.

#include "hits/feature.h"

#include <cstdint>

constexpr int64_t TABLE_MA_SLOTS = 4;

// Link table: entries 0 .. count - 1 are valid, ordered by value, highest first;
// node[0] is the best link. Made all zero.
struct table_MA {
    int64_t count;
    int64_t value[TABLE_MA_SLOTS];
    prod_and_cust *node[TABLE_MA_SLOTS];
};

// One alignment in a queue. In Q the window node and both tables are null; in a
// diagonal's queue window_node is the node of the same alignment in Q and the
// two tables are owned by the node.
struct prod_and_cust {
    MA *ma;
    prod_and_cust *next;
    prod_and_cust *prev;
    prod_and_cust *window_node;
    table_MA *customer;
    table_MA *producer;
};

// Payload of one tree node: a diagonal and the window's alignments on it, with
// the neighbouring diagonals in key order.
struct diag_data {
    int64_t key;
    queue_MA queue;
    diag_data *prev_diag;
    diag_data *next_diag;
};

// balance = height(right) - height(left), always -1, 0 or +1 between calls.
struct avl_node {
    int8_t balance;
    avl_node *left;
    avl_node *right;
    diag_data data;
};

// The key of an alignment's diagonal entry: query end - subject end.
inline int64_t diagonal_key(const MA *alignment)
{
    return alignment->query_end - alignment->subject_end;
}

// --- Tree of diagonals -----------------------------------------------------

// The payload with the key; else the one with the largest key below it; else
// the one with the smallest key; null for an empty tree. Cannot fail.
diag_data *avl_find_nearest(avl_tree *tree, int64_t key);

// The payload of the key, made (empty queue, null chain links) when absent.
// Fails with "n" / "new_avl_node" or with the insertion height error.
diag_data *avl_insert(avl_tree *tree, int64_t key);

// The payload of the key or null; records the search path and the found node
// for avl_delete_found. Fails with the search height error.
diag_data *avl_find_for_delete(avl_tree *tree, int64_t key);

// Removes and frees the node found by the last avl_find_for_delete (nothing when
// none was found). Fails only with the search height error.
void avl_delete_found(avl_tree *tree);

// Takes the payload out of the key-order chain, joining its neighbours.
void unlink_diag(diag_data *data);

// Fills a payload fresh from avl_insert with the first node of its queue (for
// the window node's alignment, with two cleared tables) and links it into the
// chain next to neighbour (the nearest entry found before the insertion, or
// null). Returns that node. Fails with "first", "first->customer" or
// "first->producer" / "new_data()".
prod_and_cust *new_data(diag_data *p, diag_data *neighbour, prod_and_cust *window_node);

// Removes the alignment's node from the queue of its diagonal and returns it
// (null, with a warning, when absent); drops the diagonal when its queue empties.
prod_and_cust *tree_q_delete(avl_tree *tree, MA *alignment);

// --- Queues ----------------------------------------------------------------

// A new node for the alignment, placed after every node whose subject end is not
// greater (so equal ends keep their order of arrival). Tables null.
// Fails with "new_list_MA" / "queue_push_and_sort_MA".
prod_and_cust *queue_push_and_sort_MA(queue_MA *queue, MA *alignment, prod_and_cust *window_node);

// The node that holds the alignment, unlinked; null and a warning when absent.
prod_and_cust *queue_extract_MA(queue_MA *queue, MA *alignment);

// The head node, unlinked; null for an empty queue.
prod_and_cust *queue_pop(queue_MA *queue);

// Unlinks a node that is in the queue. Cannot fail.
void queue_unlink(queue_MA *queue, prod_and_cust *node);

// --- Link tables -----------------------------------------------------------

// A new cleared table. Fails with the given allocation words.
table_MA *CreateTableMA(const char *variable, const char *function);

// count 0, every value 0, every node null.
void table_MA_init(table_MA *table);

// Takes the entry (1) or refuses it (0) when the table is full and value is not
// above the last one. A full table evicts its last entry and removes the
// evicted node's reverse link to owner (the node whose table this is).
int table_MA_insert(table_MA *table, prod_and_cust *node, int64_t value, prod_and_cust *owner);

// Removes the entry of the node. When the node is absent: a warning, and the
// last valid entry is dropped.
void table_MA_delete(table_MA *table, prod_and_cust *node);

// True when a valid entry names the node.
bool table_MA_contains(const table_MA *table, const prod_and_cust *node);

// Removes the entry of the node if there is one, silently; true when removed.
// Used where a link is known to be stale (a node that is about to be freed).
bool table_MA_drop(table_MA *table, const prod_and_cust *node);

// Frees a diagonal-queue node and its two tables.
void free_prod_and_cust(prod_and_cust *node);
