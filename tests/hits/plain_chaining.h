#pragma once
// The plain chaining: the slow, obviously correct reference of the packed
// chaining of the scan (hits/chaining.h). Two tables per diagonal slot, the
// subject end of the last hit and the tuple last created, written exactly as
// the chaining rule says, with no block bounds and no packed words. The
// packed chaining must give the same tuples, queue, counters and positions.

#include "base/params.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "stats/seed_statistics.h"

#include <cstdint>
#include <cstdlib>

// The plain tables, indexed by diagonal AND mask, and the list of diagonals
// written during the current subject chunk.
struct plain_diagonal_tables {
    int64_t *last_tuple_pos_with_diag; // subject end of the last hit per slot, -1
    tuple **last_tuple_ptr_with_diag;  // tuple last created per slot, or none
    int64_t mask;
    int64_t *last_chunk_diag_used;
    int64_t diag_used_count;
};

inline void AllocatePlainDiagonalTables(plain_diagonal_tables *tables, int64_t query_length)
{
    tables->mask = diagonal_table_mask(query_length, gv_rho, gv_delta);
    const size_t slots = static_cast<size_t>(tables->mask) + 1;
    tables->last_tuple_pos_with_diag = static_cast<int64_t *>(std::malloc(slots * sizeof(int64_t)));
    tables->last_tuple_ptr_with_diag = static_cast<tuple **>(std::malloc(slots * sizeof(tuple *)));
    for (size_t slot = 0; slot < slots; slot++) {
        tables->last_tuple_pos_with_diag[slot] = -1;
        tables->last_tuple_ptr_with_diag[slot] = nullptr;
    }
    tables->last_chunk_diag_used =
        static_cast<int64_t *>(std::malloc(DIAGONALS_RECORDED_MAX * sizeof(int64_t)));
    tables->diag_used_count = 0;
}

inline void free_plain_diagonal_tables(plain_diagonal_tables *tables)
{
    std::free(tables->last_tuple_pos_with_diag);
    std::free(tables->last_tuple_ptr_with_diag);
    std::free(tables->last_chunk_diag_used);
    *tables = plain_diagonal_tables{};
}

// Clears the slots written since the last reset (every slot once the list of
// used diagonals filled up).
inline void reset_plain_diagonal_tables(plain_diagonal_tables *tables)
{
    const int64_t mask = tables->mask;
    if (tables->diag_used_count >= DIAGONALS_RECORDED_MAX) {
        for (int64_t slot = 0; slot <= mask; slot++) {
            tables->last_tuple_pos_with_diag[slot] = -1;
            tables->last_tuple_ptr_with_diag[slot] = nullptr;
        }
    } else {
        for (int64_t k = 0; k < tables->diag_used_count; k++) {
            const int64_t slot = tables->last_chunk_diag_used[k] & mask;
            tables->last_tuple_pos_with_diag[slot] = -1;
            tables->last_tuple_ptr_with_diag[slot] = nullptr;
        }
    }
    tables->diag_used_count = 0;
}

inline void note_plain_diagonal_used(plain_diagonal_tables *tables, int64_t d)
{
    if (tables->diag_used_count < DIAGONALS_RECORDED_MAX)
        tables->last_chunk_diag_used[tables->diag_used_count++] = d;
}

// The single-hit branch: the ungapped extension of the lone hit is kept as a
// new tuple list when its score passes the threshold.
inline bool chain_single_hit_plain(
    const chain_state &state, plain_diagonal_tables *tables, int64_t i1, int64_t i2, int64_t d)
{
    feature *const record = state.record;
    record->single_hit_tests += 1;
    const single_hit_result ext = single_hit_extension(
        state.query, state.query_length, state.subject, state.subject_length, i1, i2, state.xdrop);
    const int64_t slot = d & tables->mask;
    if (ext.left_best + ext.right_best > state.threshold) {
        record->single_hit_exts += 1;
        record->chains_built += 1;
        tuple *t = CreateTuple(ext.right_end, d, ext.right_end - ext.left_start);
        append_tuple_list(record, t);
        tables->last_tuple_ptr_with_diag[slot] = t;
        tables->last_tuple_pos_with_diag[slot] = ext.right_end;
        note_plain_diagonal_used(tables, d);
        return true;
    }
    tables->last_tuple_ptr_with_diag[slot] = nullptr;
    return false;
}

// The chaining rule for the seed hit (i1, i2) of span `span`, neighbours
// clamped into [lo, hi] (see chain_seed_hit_packed):
//   neighbour search: d' = d, then d + shift[k] clamped, k = 1 .. 2 delta;
//     accept the first d' whose last hit p = pos[d'] has p >= 0, p >= i2 - rho
//     and p - d' >= i2 - d - rho;
//   accepted: t = ptr[d'] (a tuple {p, d', min_span} in a new list if none);
//     walk t .. end of its list for u on d with i2 - u.pos <= span + 1:
//       negative -> drop the hit; else u grows to end at i2;
//     no such u -> new tuple {i2, d, span} after the last one, ptr[d] = it;
//   not accepted: ptr[d] = none, or the single-hit extension (criterion 1);
//   then pos[d] = i2 (the kept extension writes its right end instead).
inline void chain_seed_hit_plain(const chain_state &state,
                                 plain_diagonal_tables *tables,
                                 int64_t i1,
                                 int64_t i2,
                                 int64_t span,
                                 int64_t lo,
                                 int64_t hi)
{
    int64_t *const pos_table = tables->last_tuple_pos_with_diag;
    tuple **const ptr_table = tables->last_tuple_ptr_with_diag;
    const int64_t mask = tables->mask;
    feature *const record = state.record;
    const int64_t d = i2 - i1 + state.offset;
    record->single_hit += 1;

    int64_t accepted = -1;
    int64_t p = -1;
    for (int64_t k = 0; accepted < 0 && k < state.shift_count; k++) {
        int64_t neighbour = d;
        if (k > 0) {
            neighbour = d + state.delta_shift[k];
            neighbour = neighbour < lo ? lo : (neighbour > hi ? hi : neighbour);
        }
        const int64_t candidate = pos_table[neighbour & mask];
        if (candidate >= 0 && candidate >= i2 - state.rho &&
            candidate - neighbour >= i2 - d - state.rho) {
            accepted = neighbour;
            p = candidate;
        }
    }

    if (accepted >= 0) {
        tuple *t = ptr_table[accepted & mask];
        if (t == nullptr) {
            record->chains_built += 1;
            t = CreateTuple(p, accepted, state.min_span);
            append_tuple_list(record, t);
            ptr_table[accepted & mask] = t;
        }
        for (tuple *u = t;; u = u->next) {
            if (u->diag == d && i2 - u->pos <= span + 1) {
                if (i2 - u->pos < 0) return;
                u->size += i2 - u->pos;
                u->pos = i2;
                break;
            }
            if (u->next == nullptr) {
                tuple *added = CreateTuple(i2, d, span);
                u->next = added;
                ptr_table[d & mask] = added;
                break;
            }
        }
    } else if (state.hit_criterion == 1) {
        if (chain_single_hit_plain(state, tables, i1, i2, d)) return;
    } else {
        ptr_table[d & mask] = nullptr;
    }
    pos_table[d & mask] = i2;
    note_plain_diagonal_used(tables, d);
}

// The hand-over over the plain tables (see DetachClosedTupleLists): closed
// lists before the fifth open one leave the queue for the batch, and every
// pointer slot that names one of their tuples is cleared.
inline tuple_list *
detach_closed_plain(feature *record, int64_t j, int64_t reach, plain_diagonal_tables *tables)
{
    tuple_list *const tail = record->queue_tail.load(std::memory_order_relaxed);
    tuple_list *batch_head = nullptr;
    tuple_list *batch_tail = nullptr;
    tuple_list *predecessor = nullptr;
    int open_lists = 0;
    for (tuple_list *list = record->queue_head; list != nullptr && list != tail;) {
        tuple_list *next = list->next.load(std::memory_order_relaxed);
        const bool closed = list->first != nullptr && tuple_list_closed(list, j, reach);
        if (!closed) {
            if (list->first != nullptr && ++open_lists == 5) break;
            predecessor = list;
            list = next;
            continue;
        }
        if (predecessor != nullptr)
            predecessor->next.store(next, std::memory_order_relaxed);
        else
            record->queue_head = next;
        for (const tuple *t = list->first; t != nullptr; t = t->next) {
            tuple **slot = &tables->last_tuple_ptr_with_diag[t->diag & tables->mask];
            if (*slot == t) *slot = nullptr;
        }
        list->next.store(nullptr, std::memory_order_relaxed);
        if (batch_tail != nullptr)
            batch_tail->next.store(list, std::memory_order_relaxed);
        else
            batch_head = list;
        batch_tail = list;
        list = next;
    }
    return batch_head;
}
