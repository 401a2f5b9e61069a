#include "postproc/regroup.h"

#include "base/messages.h"
#include "base/params.h"
#include "hits/feature.h"
#include "postproc/containers.h"
#include "sequence/fasta_reader.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

// Bound of the link tests: a pair is only linked when the region between the two
// alignments (diagonal difference plus the band, times the gap) stays this small.
constexpr int64_t LINK_AREA_LIMIT = 131072;
// Areas of the tuple splice: the first candidate must stay at most SPLICE_AREA_LIMIT.
constexpr int64_t SPLICE_AREA_LIMIT = 524287;
constexpr int64_t SPLICE_NO_AREA = 524288;

static inline int64_t absolute(int64_t x)
{
    return x < 0 ? -x : x;
}

// D0: query begin - subject begin, the start diagonal of an alignment.
static inline int64_t start_diagonal(const MA *alignment)
{
    return alignment->query_begin - alignment->subject_begin;
}

static inline int64_t query_end_of(const tuple *t)
{
    return tuple_query_end(t);
}

static tuple *last_tuple(tuple *t)
{
    if (t == nullptr) return nullptr;
    while (t->next != nullptr)
        t = t->next;
    return t;
}

static int32_t saturate_32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// --- Window intake and neighbour links -------------------------------------

// Puts the alignment in Q and on its diagonal in T. The node gets cleared tables
// when with_tables is set; otherwise a node pushed onto an existing diagonal has
// none and one made by new_data has its tables released, for a caller that hands
// the node tables of its own.
static prod_and_cust *place_in_tree(MA *alignment, feature *record, bool with_tables)
{
    prod_and_cust *window_node = queue_push_and_sort_MA(&record->Q, alignment, nullptr);
    diag_data *near = avl_find_nearest(&record->T, diagonal_key(alignment));
    diag_data *diagonal = avl_insert(&record->T, diagonal_key(alignment));
    prod_and_cust *node;
    if (diagonal->queue.head != nullptr) {
        node = queue_push_and_sort_MA(&diagonal->queue, alignment, window_node);
        if (with_tables) {
            node->customer = CreateTableMA("l->customer", "\"main_regroup\"");
            node->producer = CreateTableMA("l->producer", "\"main_regroup\"");
        }
    } else {
        node = new_data(diagonal, near, window_node);
        if (!with_tables) {
            std::free(node->customer);
            std::free(node->producer);
            node->customer = nullptr;
            node->producer = nullptr;
        }
    }
    return node;
}

prod_and_cust *enter_window(MA *alignment, feature *record)
{
    prod_and_cust *node = place_in_tree(alignment, record, true);
    link_neighbours(node, record);
    return node;
}

// Tests every alignment Y on one diagonal entry as a producer of X (node l).
static void link_entry(diag_data *entry, prod_and_cust *l, int64_t lim, feature *record)
{
    MA *X = l->ma;
    const int64_t go = gv_param.gap_open;
    const int64_t ge = gv_param.gap_extend;
    const int64_t max_abs_score = gv_max_abs_score;
    const int64_t band = 2 * gv_delta + 1;
    const int64_t d0 = start_diagonal(X);
    tuple *a = X->tuples;
    for (prod_and_cust *n = entry->queue.tail; n != nullptr; n = n->prev) {
        record->grouping_tests++;
        MA *Y = n->ma;
        if (Y == X) continue;
        const int64_t ds = X->subject_begin - Y->subject_end;
        const int64_t dq = X->query_begin - Y->query_end;
        if (!(absolute(ds) < lim && absolute(dq) < lim)) continue;
        tuple *b = last_tuple(Y->tuples);
        if (a == nullptr || b == nullptr) continue;
        // gs, gq: distance from the end of Y's last block to the start of X's
        // first block in the subject and in the query.
        const int64_t gs = tuple_subject_start(a) - tuple_subject_end(b);
        const int64_t gq = gs - (a->diag - b->diag);
        int64_t area;
        if (__builtin_mul_overflow(absolute(a->diag - b->diag) + band, std::min(gs, gq), &area))
            continue;
        if (area > LINK_AREA_LIMIT) continue;
        const int64_t v = X->score + Y->score - absolute(std::min(dq, ds) * max_abs_score) + go +
                          ge * absolute(d0 - diagonal_key(Y));
        if (!(v > std::max(X->score, Y->score))) continue;
        if (n->customer == nullptr || l->producer == nullptr) continue;
        // A producer taken over in a merge is already linked to l; a second
        // entry of the same pair would outlive the first removal.
        if (table_MA_contains(n->customer, l) || table_MA_contains(l->producer, n)) continue;
        if (table_MA_insert(n->customer, l, v, n)) {
            if (!table_MA_insert(l->producer, n, v, l)) table_MA_delete(n->customer, l);
        }
    }
}

void link_neighbours(prod_and_cust *l, feature *record)
{
    MA *X = l->ma;
    const int64_t go = gv_param.gap_open;
    const int64_t ge = gv_param.gap_extend;
    const int64_t lim = LINK_AREA_LIMIT / (2 * gv_delta + 1);
    // L: the diagonal distance the score of X could pay for in gap extensions.
    // Without an extension cost the distance tests alone bound the pairs: they
    // keep |D0(X) - K(Y)| = |dq - ds| below 2 lim.
    const int64_t L = ge != 0 ? X->score / (-ge) + go / ge : 2 * lim;
    const int64_t d0 = start_diagonal(X);
    const int64_t lo = d0 - L - 1;
    const int64_t hi = d0 + L + 1;

    // Walk outwards from X's own diagonal, nearest to D0 first, inside [lo, hi].
    diag_data *down = avl_find_nearest(&record->T, diagonal_key(X));
    if (down == nullptr) return;
    diag_data *up = down->next_diag;
    diag_data *visit = down;
    while (visit != nullptr) {
        link_entry(visit, l, lim, record);
        if (visit == down)
            down = down->prev_diag;
        else
            up = up->next_diag;
        if (down != nullptr && down->key < lo) down = nullptr;
        if (up != nullptr && up->key > hi) up = nullptr;
        if (down != nullptr && up != nullptr)
            visit = up->key - d0 < d0 - down->key ? up : down;
        else
            visit = down != nullptr ? down : up;
    }
}

// --- Tuple splice ----------------------------------------------------------

// x ends at or after y's end in both sequences.
static inline bool ends_at_or_after(const tuple *x, const tuple *y)
{
    return x->pos >= y->pos && query_end_of(x) >= query_end_of(y);
}

// x ends at or before y's end in both sequences.
static inline bool ends_at_or_before(const tuple *x, const tuple *y)
{
    return x->pos <= y->pos && query_end_of(x) <= query_end_of(y);
}

// Area of the pair (a, b), b ending at or after a: 0 when the gap between a's
// end and b's start is empty in a sequence, else gS × gQ (LLONG_MAX on overflow).
static int64_t splice_area(const tuple *a, const tuple *b)
{
    const int64_t gS = (b->pos - a->pos) - b->size;
    const int64_t gQ = (query_end_of(b) - query_end_of(a)) - b->size;
    if (gS <= 0 || gQ <= 0) return 0;
    int64_t area;
    if (__builtin_mul_overflow(gS, gQ, &area)) return LLONG_MAX;
    return area;
}

// Joins A's tuples up to a splice point a with B's tuples from a splice point b
// on; b loses bases at its start until it starts at or after a's end in both
// sequences. The tuples of A after a and of B before b are freed. Returns false,
// changing nothing, when no splice point exists.
static bool splice_tuples(MA *A, MA *B)
{
    tuple *a1 = A->tuples;
    tuple *b1 = B->tuples;
    if (a1 == nullptr || b1 == nullptr) return false;
    tuple *a = nullptr;
    tuple *b = nullptr;
    if (ends_at_or_after(b1, a1)) {
        tuple *a_star = a1;
        while (a_star->next != nullptr && ends_at_or_before(a_star->next, b1))
            a_star = a_star->next;
        int64_t best = SPLICE_NO_AREA;
        const bool ahead =
            b1->pos - a_star->pos >= 0 && query_end_of(b1) - query_end_of(a_star) >= 0;
        if (ahead) {
            int64_t area = splice_area(a_star, b1);
            if (area <= SPLICE_AREA_LIMIT) {
                a = a_star;
                b = b1;
                best = area;
            }
        }
        tuple *pointer = b1;
        for (tuple *x = a_star; x != nullptr; x = x->next) {
            while (pointer != nullptr && !ends_at_or_after(pointer, x))
                pointer = pointer->next;
            if (pointer == nullptr) break;
            int64_t area = splice_area(x, pointer);
            if (area == 0 || area < best) {
                a = x;
                b = pointer;
                best = area;
            }
        }
    } else {
        tuple *x = b1;
        while (x != nullptr && !ends_at_or_after(x, a1))
            x = x->next;
        a = a1;
        b = x;
    }
    if (a == nullptr || b == nullptr) return false;

    const int64_t room = std::min(b->pos - a->pos, query_end_of(b) - query_end_of(a));
    if (b->size > room) b->size = std::max<int64_t>(room, 0);
    for (tuple *t = a->next; t != nullptr;) {
        tuple *next = t->next;
        std::free(t);
        t = next;
    }
    for (tuple *t = b1; t != b;) {
        tuple *next = t->next;
        std::free(t);
        t = next;
    }
    a->next = b;
    return true;
}

// --- Leaving the window ----------------------------------------------------

// Frees a node that leaves the window unmerged, after removing every link that
// names it: the producer side of its customers and the customer side of its
// producers, so that no table names a freed node.
static void retire_node(prod_and_cust *lA, bool unlink_customers)
{
    if (unlink_customers && lA->customer != nullptr)
        for (int64_t i = 0; i < lA->customer->count; i++)
            table_MA_delete(lA->customer->node[i]->producer, lA);
    if (lA->producer != nullptr)
        for (int64_t i = 0; i < lA->producer->count; i++)
            table_MA_drop(lA->producer->node[i]->customer, lA);
    free_prod_and_cust(lA);
}

// Unlinks a node from the queue of entry and drops the entry if it empties.
static void remove_from_entry(avl_tree *T, diag_data *entry, prod_and_cust *node)
{
    queue_unlink(&entry->queue, node);
    if (entry->queue.head == nullptr && avl_find_for_delete(T, entry->key) == entry) {
        unlink_diag(entry);
        avl_delete_found(T);
    }
}

// Takes a node out of whichever diagonal queue holds it, for a node whose
// alignment's key no longer leads to it; drops the diagonal if it empties.
static void remove_from_tree(avl_tree *T, prod_and_cust *node)
{
    avl_node *first = T->root;
    if (first == nullptr) return;
    while (first->left != nullptr)
        first = first->left;
    for (diag_data *d = &first->data; d != nullptr; d = d->next_diag) {
        for (prod_and_cust *n = d->queue.head; n != nullptr; n = n->next) {
            if (n != node) continue;
            remove_from_entry(T, d, n);
            return;
        }
    }
}

// Drops every entry of the table that names one of the nodes.
static void
drop_stale(table_MA *table, const prod_and_cust *x, const prod_and_cust *y, const prod_and_cust *z)
{
    table_MA_drop(table, x);
    table_MA_drop(table, y);
    table_MA_drop(table, z);
}

// Merges B (whose node in T is C, lA's best customer) into A, whose node lA has
// already left T and Q; join is the cost of the stretch between them.
static void merge_alignments(prod_and_cust *lA, prod_and_cust *C, int64_t join, feature *record)
{
    record->align_linked++;
    MA *A = lA->ma;
    MA *B = C->ma;
    // Every node named by a table is in T, so this finds C itself.
    prod_and_cust *lB = tree_q_delete(&record->T, B);
    if (lB == nullptr) {
        remove_from_tree(&record->T, C);
        lB = C;
    }
    prod_and_cust *window = queue_extract_MA(&record->Q, B);
    if (window != nullptr) {
        if (window->customer != nullptr)
            warning("window_deleter : list_MA_pac->customer is not empty");
        std::free(window);
    }
    B->tuples = nullptr;
    A->score = A->score + join + B->score;
    A->query_end = B->query_end;
    A->subject_end = B->subject_end;

    // Links that do not pass to the merged node: A's other customers and B's
    // other producers.
    for (int64_t i = 1; i < lA->customer->count; i++)
        table_MA_delete(lA->customer->node[i]->producer, lA);
    for (int64_t i = 1; i < lB->producer->count; i++)
        table_MA_delete(lB->producer->node[i]->customer, lB);
    std::free(lA->customer);
    std::free(lB->producer);
    lA->customer = nullptr;
    lB->producer = nullptr;

    prod_and_cust *l = place_in_tree(A, record, false);
    l->customer = lB->customer;
    l->producer = lA->producer;
    lB->customer = nullptr;
    lA->producer = nullptr;
    // When A was also a customer of B, the inherited tables name lA and lB.
    drop_stale(l->customer, lA, lB, l);
    drop_stale(l->producer, lA, lB, l);
    // A's producers still name lA in their customer tables: they now name l.
    for (int64_t i = 0; i < l->producer->count;) {
        table_MA *side = l->producer->node[i]->customer;
        int64_t slot = -1;
        for (int64_t s = 0; side != nullptr && s < side->count; s++)
            if (side->node[s] == lA) slot = s;
        if (slot < 0) {
            table_MA_drop(l->producer, l->producer->node[i]);
            continue;
        }
        side->node[slot] = l;
        i++;
    }
    // B's customers: their producer entry for lB becomes one for l, valued at
    // the merged score.
    prod_and_cust *customers[TABLE_MA_SLOTS];
    const int64_t customer_count = l->customer->count;
    std::copy(l->customer->node, l->customer->node + customer_count, customers);
    for (int64_t i = 0; i < customer_count; i++) {
        prod_and_cust *e = customers[i];
        table_MA_delete(e->producer, lB);
        if (!table_MA_insert(e->producer, l, A->score, e)) table_MA_drop(l->customer, e);
    }
    link_neighbours(l, record);
    std::free(lA);
    std::free(lB);
}

void window_deleter(int64_t limit, feature *record)
{
    const int64_t go = gv_param.gap_open;
    const int64_t ge = gv_param.gap_extend;
    const int64_t max_abs_score = gv_max_abs_score;
    queue_MA *Q = &record->Q;
    while (Q->head != nullptr && Q->head->ma->subject_end < limit) {
        MA *A = Q->head->ma;
        diag_data *data = avl_find_for_delete(&record->T, diagonal_key(A));
        if (data == nullptr) {
            warning("tree_q_delete() searched element not found : data empty");
            std::free(queue_pop(Q));
            warning("window_deleter : missing list_MA_left in T ");
            continue;
        }
        prod_and_cust *lA = queue_extract_MA(&data->queue, A);
        if (data->queue.head == nullptr) {
            unlink_diag(data);
            avl_delete_found(&record->T);
        }
        std::free(queue_pop(Q));
        if (lA == nullptr) {
            warning("window_deleter : missing list_MA_left in T ");
            continue;
        }
        for (;;) {
            if (lA->customer == nullptr || lA->customer->count == 0) {
                retire_node(lA, false);
                break;
            }
            prod_and_cust *C = lA->customer->node[0];
            MA *B = C->ma;
            if (C->producer == nullptr || C->producer->count == 0 || C->producer->node[0] != lA) {
                retire_node(lA, true);
                break;
            }
            // A and B are each other's best partner.
            const int64_t join = go -
                                 absolute(std::min(B->query_begin - A->query_end,
                                                   B->subject_begin - A->subject_end) *
                                          max_abs_score) +
                                 ge * absolute(start_diagonal(B) - diagonal_key(A));
            if (!splice_tuples(A, B)) {
                table_MA_delete(lA->customer, C);
                table_MA_delete(C->producer, lA);
                continue;
            }
            merge_alignments(lA, C, join, record);
            break;
        }
    }
}

// --- Emptying the containers -----------------------------------------------

void clear_tree(feature *record)
{
    avl_tree *T = &record->T;
    while (T->root != nullptr) {
        diag_data *entry = &T->root->data;
        prod_and_cust *lA = entry->queue.head;
        if (lA == nullptr) {
            // A diagonal without alignments: drop it so that the tree empties.
            avl_find_for_delete(T, entry->key);
            unlink_diag(entry);
            avl_delete_found(T);
            continue;
        }
        MA *A = lA->ma;
        prod_and_cust *window = queue_extract_MA(&record->Q, A);
        if (window != nullptr)
            std::free(window);
        else
            warning("clear_tree() : missing prod_and_cust in Q ");
        prod_and_cust *removed = tree_q_delete(T, A);
        if (removed != lA) {
            warning("clear_tree() : missing prod_and_cust in T ");
            if (removed != nullptr) free_prod_and_cust(removed);
            // The alignment's key no longer leads to its node: take the node out
            // of the root entry directly so that the loop makes progress.
            remove_from_entry(T, entry, lA);
        }
        free_prod_and_cust(lA);
    }
    // Window nodes without a diagonal entry, left by an inconsistency.
    while (prod_and_cust *node = queue_pop(&record->Q))
        std::free(node);
}

// --- Passes ------------------------------------------------------------------

// The alignment before target in the list, or null when target is the head.
// found is false when target is not in the list.
static MA *list_predecessor(feature *record, MA *target, bool *found)
{
    *found = true;
    if (record->ma_head == target) return nullptr;
    for (MA *x = record->ma_head; x != nullptr; x = x->next)
        if (x->next == target) return x;
    *found = false;
    return nullptr;
}

MA *main_regroup(MA *first, feature *record)
{
    if (first == nullptr) return nullptr;
    clear_tree(record);
    const int64_t width = record->window_width;
    const int64_t chunk = first->subject_chunk;
    int64_t flush_limit = 0;
    record->flush_limit = 0;

    MA *after = first;
    for (; after != nullptr && after->subject_chunk == chunk; after = after->next) {
        enter_window(after, record);
        if (flush_limit < after->subject_begin - width) {
            flush_limit = after->subject_begin - width;
            record->flush_limit = saturate_32(flush_limit);
            window_deleter(flush_limit, record);
        }
        record->align_postpros++;
    }
    // Every remaining alignment leaves the window.
    const int64_t n = gp_store2 != nullptr ? gp_store2->size : INT64_MAX;
    record->flush_limit = saturate_32(n);
    window_deleter(n, record);
    clear_tree(record);

    // Drop the merged-away records (tuple list null) from the list.
    MA *kept = nullptr; // the last record kept before the current one
    MA *current = first;
    if (first->tuples == nullptr) {
        warning("main_regroup() : prev_MA undefined");
        bool found;
        kept = list_predecessor(record, first, &found);
        if (!found) return after;
    }
    while (current != after) {
        MA *next = current->next;
        if (current->tuples == nullptr) {
            if (kept != nullptr)
                kept->next = next;
            else
                record->ma_head = next;
            std::free(current);
        } else {
            kept = current;
        }
        current = next;
    }
    if (after == nullptr) record->ma_tail = kept;
    return after;
}

void regroup(feature *record)
{
    const double coefficient = gv_param.window_coefficient;
    if (!(coefficient > 1.0)) return;
    // Widths grow strictly (floor(W × c) + 1 > W for c > 1) and stop before they
    // leave the 32-bit range, so the passes of a group always end; a range with
    // its minimum above its maximum runs none.
    const int64_t window_min = std::max<int64_t>(gv_param.window_min, 0);
    const int64_t window_max = std::min<int64_t>(gv_param.window_max, INT32_MAX);
    if (window_min > window_max) return;

    MA *before = nullptr; // last alignment of the previous group
    MA *group = record->ma_head;
    while (group != nullptr) {
        MA *after = nullptr;
        int64_t width = window_min;
        for (;;) {
            record->window_width = static_cast<int32_t>(width);
            after = main_regroup(group, record);
            // The group's first alignment may have been merged away.
            group = before != nullptr ? before->next : record->ma_head;
            const double next = std::floor(static_cast<double>(width) * coefficient) + 1.0;
            if (!(next <= static_cast<double>(window_max))) break;
            width = static_cast<int64_t>(next);
        }
        if (group != after) {
            MA *last = group;
            while (last->next != after)
                last = last->next;
            before = last;
        }
        group = after;
    }
    if (record->ma_tail != nullptr) record->ma_tail->next = nullptr;
}
