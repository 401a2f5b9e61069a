#include "hits/chaining.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/params.h"
#include "seed/seed.h"
#include "stats/seed_statistics.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

int64_t *gv_delta_shift = nullptr;
int64_t gv_delta_shift_count = 0;

void initialise_deltashift()
{
    const int64_t delta = gv_delta < 0 ? 0 : gv_delta;
    const int64_t count = 2 * delta + 1;
    if (gv_delta_shift != nullptr && gv_delta_shift_count == count) return;
    std::free(gv_delta_shift);
    int64_t *shift = allocate_array<int64_t>(static_cast<size_t>(count), "gv_delta_shift",
                                             "\"initialise_deltashift\"");
    // Entry k: -(k + 1) / 2 for odd k, k / 2 for even k.
    for (int64_t k = 0; k < count; k++)
        shift[k] = (k & 1) != 0 ? -((k + 1) / 2) : k / 2;
    gv_delta_shift = shift;
    gv_delta_shift_count = count;
}

tuple_list *CreateTupleList(const char *variable)
{
    tuple_list *list = allocate_array<tuple_list>(1, variable, "CreateTupleList");
    list->next.store(nullptr, std::memory_order_relaxed);
    list->first = nullptr;
    return list;
}

// New tuples are counted per thread; every TUPLE_CHECK_PERIOD of them the run
// asks the memory budget for room for as many again, so that a search whose
// seed hits would fill the memory stops with its message. The room asked is at
// least TUPLE_CHECK_ROOM: the allocator maps its heaps for threads 64 MiB at a
// time, which an address-space limit counts whole.
constexpr int64_t TUPLE_CHECK_PERIOD = 1 << 16;
constexpr int64_t TUPLE_CHECK_ROOM = int64_t{64} << 20;
static thread_local int64_t gv_tuples_made = 0;

static void check_tuple_memory()
{
    // A tuple, the allocator's header and its place in the two pointer stacks
    // of the pools.
    const int64_t made =
        TUPLE_CHECK_PERIOD * static_cast<int64_t>(sizeof(tuple) + 16 + 2 * sizeof(tuple *));
    memory_budget_check(made > TUPLE_CHECK_ROOM ? made : TUPLE_CHECK_ROOM,
                        "the seed hits of the search",
                        "each hit kept for chaining is a tuple; a light seed (-p with few '#') "
                        "or little trimming (-t) keeps nearly every pair of positions");
}

tuple *CreateTuple(int64_t pos, int64_t diag, int64_t size)
{
    if (++gv_tuples_made % TUPLE_CHECK_PERIOD == 0) check_tuple_memory();
    tuple *t = allocate_array<tuple>(1, "_tuple_tmp", "CreateTuple");
    t->next = nullptr;
    t->pos = pos;
    t->diag = diag;
    t->size = size;
    return t;
}

// Whether the processor has PREFETCHW (fetch a line for writing). Without
// -mprfchw the compiler's write hint is a plain read fetch: a line that
// another core wrote last then arrives shared, and the first store to it waits
// once more, for that core's copy to be invalidated.
static bool has_prefetchw()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("prfchw") != 0;
#else
    return false;
#endif
}
static const bool gv_prefetchw = has_prefetchw();

// Fetches the line at p to be written by this core.
__attribute__((always_inline)) inline void prefetch_for_write(const void *p)
{
#if defined(__x86_64__) || defined(__i386__)
    if (gv_prefetchw) {
        __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
        return;
    }
#endif
    __builtin_prefetch(p, 1);
}

// The pools' tuples and lists were last read by the assembly thread, on
// another core, and lie at random in memory. The one POOL_FETCH_AHEAD below
// the top of a stack is fetched (for writing) at each take, so that it is this
// core's alone when its turn comes: a chain takes two tuples at once, so
// fetching only the next one would leave the second take waiting for its line.
// The stack's own lines (the returns' block, written by the assembly thread)
// are fetched POOL_LINES_AHEAD pointers ahead of that.
constexpr int64_t POOL_FETCH_AHEAD = 8;
constexpr int64_t POOL_LINES_AHEAD = 64;

// The top of a non-empty pool, taken off it.
template <typename T> __attribute__((always_inline)) inline T *take_pooled(pointer_stack<T> &pool)
{
    const int64_t count = pool.count - 1;
    pool.count = count;
    T *const *const items = pool.items;
    if (count >= POOL_LINES_AHEAD) __builtin_prefetch(items + count - POOL_LINES_AHEAD);
    if (count >= POOL_FETCH_AHEAD) prefetch_for_write(items[count - POOL_FETCH_AHEAD]);
    return items[count];
}

tuple *CreatePooledTuple(feature *record, int64_t pos, int64_t diag, int64_t size)
{
    if (record->tuple_pool.count == 0) return CreateTuple(pos, diag, size);
    tuple *t = take_pooled(record->tuple_pool);
    t->next = nullptr;
    t->pos = pos;
    t->diag = diag;
    t->size = size;
    return t;
}

void append_pooled_tuple_list(feature *record, tuple *first)
{
    tuple_list *list;
    if (record->list_pool.count == 0) {
        list = CreateTupleList("_tl_tmp");
    } else {
        list = take_pooled(record->list_pool);
        list->next.store(nullptr, std::memory_order_relaxed);
    }
    list->first = first;
    tuple_list *tail = record->queue_tail.load(std::memory_order_relaxed);
    tail->next.store(list, std::memory_order_relaxed);
    record->queue_tail.store(list, std::memory_order_relaxed);
}

// Makes room for `more` pointers on the stack: a new block of twice the size
// needed when it is full. Fails with "_tuple_tmp".
template <typename T> static void reserve_pointers(pointer_stack<T> &stack, int64_t more)
{
    if (stack.count + more <= stack.capacity) return;
    int64_t wanted = stack.capacity > 0 ? stack.capacity : 1024;
    while (wanted < stack.count + more)
        wanted *= 2;
    T **grown =
        allocate_sequential<T *>(static_cast<size_t>(wanted), "_tuple_tmp", "return_tuples");
    if (stack.count > 0)
        std::memcpy(grown, stack.items, static_cast<size_t>(stack.count) * sizeof(T *));
    std::free(stack.items);
    stack.items = grown;
    stack.capacity = wanted;
}

template <typename T> static inline void push_pointer(pointer_stack<T> &stack, T *item)
{
    if (stack.count == stack.capacity) reserve_pointers(stack, 1);
    stack.items[stack.count++] = item;
}

void return_tuples(feature *record, tuple *first, tuple *end)
{
    if (!record->recycle) {
        while (first != end) {
            tuple *next = first->next;
            std::free(first);
            first = next;
        }
        return;
    }
    // Only read: the tuple's line is left unwritten.
    while (first != end) {
        tuple *next = first->next;
        push_pointer(record->tuple_returns, first);
        first = next;
    }
}

void return_tuple_list(feature *record, tuple_list *list)
{
    if (!record->recycle) {
        free_tuple_list(list);
        return;
    }
    return_tuples(record, list->first, nullptr);
    push_pointer(record->list_returns, list);
}

void return_lone_tuple(feature *record, tuple *t)
{
    if (!record->recycle) {
        std::free(t);
        return;
    }
    push_pointer(record->tuple_returns, t);
}

void return_emptied_list(feature *record, tuple_list *list)
{
    if (!record->recycle) {
        std::free(list);
        return;
    }
    push_pointer(record->list_returns, list);
}

// The returns go on top of the pool; when the pool is empty, the two swap
// blocks instead.
template <typename T> static void collect_stack(pointer_stack<T> &pool, pointer_stack<T> &returns)
{
    if (returns.count == 0) return;
    if (pool.count == 0 && returns.capacity >= pool.capacity) {
        const pointer_stack<T> empty = pool;
        pool = returns;
        returns = empty;
    } else {
        reserve_pointers(pool, returns.count);
        std::memcpy(pool.items + pool.count, returns.items,
                    static_cast<size_t>(returns.count) * sizeof(T *));
        pool.count += returns.count;
        returns.count = 0;
    }
}

void collect_returns(feature *record)
{
    collect_stack(record->tuple_pool, record->tuple_returns);
    collect_stack(record->list_pool, record->list_returns);
}

// Frees what the stack points at, and its block.
template <typename T> static void free_stack(pointer_stack<T> &stack)
{
    for (int64_t k = 0; k < stack.count; k++)
        std::free(stack.items[k]);
    std::free(stack.items);
    stack = pointer_stack<T>{};
}

void free_pools(feature *record)
{
    collect_returns(record);
    free_stack(record->tuple_pool);
    free_stack(record->list_pool);
    free_stack(record->tuple_returns);
    free_stack(record->list_returns);
}

void StartTupleQueue(feature *record)
{
    tuple_list *sentinel = CreateTupleList("tl");
    record->queue_head = sentinel;
    record->queue_tail.store(sentinel, std::memory_order_relaxed);
}

// The queue links are only touched by the worker while an assembly thread runs
// (the thread gets detached lists), and thread start and join order everything
// else, so relaxed accesses suffice throughout.
void append_tuple_list(feature *record, tuple *first)
{
    tuple_list *list = CreateTupleList("_tl_tmp");
    list->first = first;
    tuple_list *tail = record->queue_tail.load(std::memory_order_relaxed);
    tail->next.store(list, std::memory_order_relaxed);
    record->queue_tail.store(list, std::memory_order_relaxed);
}

bool tuple_list_closed(const tuple_list *list, int64_t j, int64_t reach)
{
    const int64_t limit = j - reach;
    for (const tuple *t = list->first; t != nullptr; t = t->next)
        if (t->pos >= limit) return false;
    return true;
}

void free_tuple_list(tuple_list *list)
{
    free_tuples(list->first);
    std::free(list);
}

tuple_list *remove_tuple_list(feature *record, tuple_list *predecessor, tuple_list *list)
{
    tuple_list *next = list->next.load(std::memory_order_relaxed);
    if (record->queue_tail.load(std::memory_order_relaxed) == list)
        record->queue_tail.store(predecessor, std::memory_order_relaxed);
    predecessor->next.store(next, std::memory_order_relaxed);
    free_tuple_list(list);
    return next;
}

int64_t diagonal_table_mask(int64_t query_length, int64_t rho, int64_t delta)
{
    const int64_t bound = query_length + 16388 + rho + delta;
    int64_t slots = 1;
    while (slots - 1 <= bound)
        slots <<= 1;
    return slots - 1;
}

static void allocate_used_list(diagonal_tables *tables, bool record_used)
{
    tables->last_chunk_diag_used = nullptr;
    tables->diag_used_count = 0;
    if (record_used)
        tables->last_chunk_diag_used =
            allocate_array<int64_t>(DIAGONALS_RECORDED_MAX, "last_chunk_diag_used", "\"Assemble\"");
}

static void allocate_chained(chained_tuples *map, int64_t capacity)
{
    map->entries = allocate_array<chained_entry>(static_cast<size_t>(capacity),
                                                 "last_tuple_ptr_with_diag", "errmessage");
    for (int64_t k = 0; k < capacity; k++)
        map->entries[k].slot = -1;
    map->capacity = capacity;
    map->count = 0;
}

static void clear_pending(chained_tuples *map)
{
    map->pending_added = 0;
    for (int64_t k = 0; k < CHAINED_PENDING; k++) {
        map->pending_slot[k] = -1;
        map->pending_tag[k] = 0;
        map->pending_t[k] = nullptr;
    }
}

template <typename Entry> void chained_rebuild(chained_tuples *map, const Entry *words)
{
    const chained_entry *const old = map->entries;
    const int64_t old_capacity = map->capacity;
    int64_t live = 0;
    for (int64_t k = 0; k < old_capacity; k++)
        if (old[k].slot >= 0 && packed_chained(words[old[k].slot])) live++;
    // Filled to a third at most, the map takes at least a sixth of its entries
    // in new ones before the next rebuild.
    const int64_t capacity = 3 * (live + 1) > old_capacity ? 3 * (live + 1) : old_capacity;
    if (capacity > old_capacity)
        memory_budget_check(capacity * static_cast<int64_t>(sizeof(chained_entry)),
                            "the diagonal tables of the search",
                            "the chains open at once on distinct diagonals");
    allocate_chained(map, capacity);
    for (int64_t k = 0; k < old_capacity; k++) {
        if (old[k].slot < 0 || !packed_chained(words[old[k].slot])) continue;
        int64_t at = chained_home(map, old[k].slot);
        while (map->entries[at].slot >= 0)
            at = chained_next(map, at);
        map->entries[at] = old[k];
        map->count += 1;
    }
    std::free(const_cast<chained_entry *>(old));
}

template void chained_rebuild<int32_t>(chained_tuples *map, const int32_t *words);
template void chained_rebuild<int64_t>(chained_tuples *map, const int64_t *words);
template void chained_rebuild<uint16_t>(chained_tuples *map, const uint16_t *words);

// Words of nothing recorded: -1, or 0 for modular words (under the maximum -1
// of a block that holds nothing, every modular word is negative).
template <typename Entry> static void fill_packed(Entry *words, int64_t count)
{
    const Entry none = std::is_same_v<Entry, uint16_t> ? Entry{0} : static_cast<Entry>(-1);
    for (int64_t slot = 0; slot < count; slot++)
        words[slot] = none;
}

bool modular_words_usable(int64_t slots)
{
    if (gv_param.hit_criterion == 1) return false;
    const int64_t delta = gv_delta < 0 ? 0 : gv_delta;
    // As InitPackedChainState's use_blocks.
    if (!(2 * delta + 2 * (int64_t{1} << DIAGONAL_BLOCK_SHIFT) < slots - 1)) return false;
    int64_t shortest = INT64_MAX;
    int64_t longest = 0;
    for (int64_t s = 0; s < gv_motif_count; s++) {
        shortest = gv_motif_span[s] < shortest ? gv_motif_span[s] : shortest;
        longest = gv_motif_span[s] > longest ? gv_motif_span[s] : longest;
    }
    // The lone hit's clearing of a whole block takes rho above the longest span.
    if (gv_motif_count <= 0 || shortest < 0 || gv_rho <= longest + 1) return false;
    return gv_rho < MODULAR_REACH_MAX && longest - shortest < MODULAR_REACH_MAX &&
           delta < MODULAR_REACH_MAX && gv_rho + (longest - shortest) + delta < MODULAR_REACH_MAX;
}

int64_t diagonal_table_slots(int64_t query_length, int64_t rho, int64_t delta)
{
    const int64_t least = query_length + 16388 + rho + delta + 2;
    return (least + DIAGONAL_SLOT_MULTIPLE - 1) / DIAGONAL_SLOT_MULTIPLE * DIAGONAL_SLOT_MULTIPLE;
}

void AllocatePackedDiagonalTables(diagonal_tables *tables,
                                  int64_t query_length,
                                  bool record_used,
                                  int64_t max_subject_length,
                                  bool allow_modular)
{
    const int64_t slots = diagonal_table_slots(query_length, gv_rho, gv_delta);
    const int64_t blocks = slots >> DIAGONAL_BLOCK_SHIFT;
    tables->slots = slots;
    tables->blocks = blocks;
    tables->packed32 = nullptr;
    tables->block_max32 = nullptr;
    tables->packed64 = nullptr;
    tables->block_max64 = nullptr;
    tables->packed16 = nullptr;
    const bool modular = allow_modular && modular_words_usable(slots);
    if (modular) {
        tables->packed16 = allocate_array<uint16_t>(static_cast<size_t>(slots),
                                                    "last_tuple_pos_with_diag", "errmessage");
        fill_packed(tables->packed16, slots);
    }
    if (max_subject_length <= PACKED32_POSITION_MAX) {
        if (!modular) {
            tables->packed32 = allocate_array<int32_t>(static_cast<size_t>(slots),
                                                       "last_tuple_pos_with_diag", "errmessage");
            fill_packed(tables->packed32, slots);
        }
        tables->block_max32 = allocate_array<int32_t>(static_cast<size_t>(blocks),
                                                      "last_tuple_pos_with_diag", "errmessage");
        fill_packed(tables->block_max32, blocks);
    } else {
        if (!modular) {
            tables->packed64 = allocate_array<int64_t>(static_cast<size_t>(slots),
                                                       "last_tuple_pos_with_diag", "errmessage");
            fill_packed(tables->packed64, slots);
        }
        tables->block_max64 = allocate_array<int64_t>(static_cast<size_t>(blocks),
                                                      "last_tuple_pos_with_diag", "errmessage");
        fill_packed(tables->block_max64, blocks);
    }
    allocate_chained(&tables->chained, CHAINED_TUPLES_INITIAL);
    clear_pending(&tables->chained);
    allocate_used_list(tables, record_used);
}

template <typename Word, typename Entry>
static void reset_packed(diagonal_tables *tables, Word *words, Entry *block_max)
{
    const int64_t slots = tables->slots;
    if (tables->last_chunk_diag_used == nullptr ||
        tables->diag_used_count >= DIAGONALS_RECORDED_MAX) {
        fill_packed(words, slots);
        fill_packed(block_max, tables->blocks);
    } else {
        // Every word written since the last reset is on the list, so the blocks
        // of the listed diagonals hold nothing else afterwards. (The raises of
        // modular blocks also rewrote words that are not listed, as cleared,
        // not chained ones: those are negative under the maximum -1 too.)
        for (int64_t k = tables->diag_used_count - 1; k >= 0; k--) {
            const int64_t slot = diagonal_slot(tables->last_chunk_diag_used[k], slots);
            words[slot] = std::is_same_v<Word, uint16_t> ? Word{0} : static_cast<Word>(-1);
            block_max[slot >> DIAGONAL_BLOCK_SHIFT] = -1;
        }
    }
    tables->diag_used_count = 0;
}

void reset_diagonal_tables(diagonal_tables *tables)
{
    if (tables->packed16 != nullptr) {
        if (tables->block_max32 != nullptr)
            return reset_packed(tables, tables->packed16, tables->block_max32);
        return reset_packed(tables, tables->packed16, tables->block_max64);
    }
    if (tables->packed32 != nullptr)
        return reset_packed(tables, tables->packed32, tables->block_max32);
    if (tables->packed64 != nullptr)
        return reset_packed(tables, tables->packed64, tables->block_max64);
}

void free_diagonal_tables(diagonal_tables *tables)
{
    std::free(tables->last_chunk_diag_used);
    std::free(tables->packed32);
    std::free(tables->block_max32);
    std::free(tables->packed64);
    std::free(tables->block_max64);
    std::free(tables->packed16);
    std::free(tables->chained.entries);
    tables->packed32 = nullptr;
    tables->block_max32 = nullptr;
    tables->packed64 = nullptr;
    tables->block_max64 = nullptr;
    tables->packed16 = nullptr;
    tables->chained.entries = nullptr;
    tables->chained.count = 0;
    clear_pending(&tables->chained);
    tables->last_chunk_diag_used = nullptr;
    tables->diag_used_count = 0;
}

// A detached list's tuples are the assembly thread's from now on. A table slot
// only ever holds a tuple of that slot's diagonal, so clearing the slot of each
// tuple that is still recorded removes every way back to the list.
//
// The slot's word and its map entry were last touched thousands of positions
// ago and are mostly out of cache: each tuple's word and map entry (with the
// entry after it, which the erasure reads to close the gap) are fetched when
// its list is detached, and the tuple is forgotten FORGET_LAG tuples later, so
// that the fetches of several tuples overlap instead of each waiting for its
// own. The tuples are forgotten in detach order, as they would be one by one.
constexpr int64_t FORGET_LAG = 16;
constexpr int64_t FORGET_RING = 32; // a power of two above FORGET_LAG
static_assert((FORGET_RING & (FORGET_RING - 1)) == 0 && FORGET_RING > FORGET_LAG, "ring size");

template <typename Entry> struct forget_ring {
    Entry *words;
    chained_tuples *chained;
    int64_t slots;
    int64_t added;
    int64_t done;
    int64_t slot[FORGET_RING];
    const tuple *t[FORGET_RING];
};

template <typename Entry> static void forget_next(forget_ring<Entry> &ring)
{
    const int64_t k = ring.done & (FORGET_RING - 1);
    const int64_t slot = ring.slot[k];
    Entry &word = ring.words[slot];
    if constexpr (std::is_same_v<Entry, uint16_t>) {
        // A modular word may have lost its chained bit to a block's clearing
        // while its entry stayed: the entry is erased all the same when it is
        // still the tuple's, so that the map does not fill with stale entries
        // (each rebuild reads the word of every entry).
        if (chained_erase(ring.chained, slot, ring.t[k]))
            word = static_cast<Entry>(word & ~Entry{1});
    } else {
        if (packed_chained(word) && chained_erase(ring.chained, slot, ring.t[k]))
            word = static_cast<Entry>(word & ~Entry{1});
    }
    ring.done += 1;
}

template <typename Entry>
__attribute__((always_inline)) inline void forget_list(forget_ring<Entry> &ring,
                                                       const tuple_list *list)
{
    for (const tuple *t = list->first; t != nullptr; t = t->next) {
        const int64_t slot = diagonal_slot(t->diag, ring.slots);
        __builtin_prefetch(&ring.words[slot], 1);
        const chained_entry *const home = &ring.chained->entries[chained_home(ring.chained, slot)];
        __builtin_prefetch(home, 1);
        __builtin_prefetch(home + 1, 1);
        const int64_t k = ring.added & (FORGET_RING - 1);
        ring.slot[k] = slot;
        ring.t[k] = t;
        ring.added += 1;
        if (ring.added - ring.done > FORGET_LAG) forget_next(ring);
    }
}

// Both lines a tuple may lie on (a 32-byte record 16-byte aligned). Inlined by
// force: a function of nothing but fetches counts as one without effects, and
// its calls are dropped.
__attribute__((always_inline)) inline void prefetch_tuple(const tuple *t)
{
    __builtin_prefetch(t);
    __builtin_prefetch(&t->size);
}

constexpr int OPEN_LISTS_ENDING_WALK = 5;
constexpr int SCOUT_FAR = 8; // lists ahead of the walk
constexpr int SCOUT_NEAR = 4;

void free_closed_lists(closed_lists *notes)
{
    std::free(notes->items);
    notes->items = nullptr;
    notes->count = 0;
    notes->capacity = 0;
    notes->rest = nullptr;
}

static bool fits_note(int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

// Whether the fields of the list's first two tuples fit a note (positions of
// subjects or queries past 2^31 bases do not).
static bool notable(const tuple_list *list)
{
    const tuple *const P = list->first;
    const tuple *const C = P->next;
    return fits_note(P->pos) && fits_note(P->diag) && fits_note(P->size) &&
           (C == nullptr || (fits_note(C->pos) && fits_note(C->diag) && fits_note(C->size)));
}

// Notes a detached list (its first two tuples are in cache: the scouts fetched
// them and forget_list has just read them).
static void note_closed(closed_lists &notes, tuple_list *list)
{
    if (notes.count == notes.capacity) {
        const int64_t doubled = notes.capacity > 0 ? 2 * notes.capacity : 4096;
        const int64_t wanted = doubled < CLOSED_NOTES_MAX ? doubled : CLOSED_NOTES_MAX;
        closed_list *grown = allocate_array<closed_list>(static_cast<size_t>(wanted), "_tuple_tmp",
                                                         "DetachClosedTupleLists");
        if (notes.count > 0)
            std::memcpy(grown, notes.items, static_cast<size_t>(notes.count) * sizeof(closed_list));
        std::free(notes.items);
        notes.items = grown;
        notes.capacity = wanted;
    }
    closed_list &note = notes.items[notes.count++];
    tuple *const P = list->first;
    tuple *const C = P->next;
    note.list = list;
    note.first = P;
    note.second = C;
    note.first_pos = static_cast<int32_t>(P->pos);
    note.first_diag = static_cast<int32_t>(P->diag);
    note.first_size = static_cast<int32_t>(P->size);
    note.second_pos = C != nullptr ? static_cast<int32_t>(C->pos) : 0;
    note.second_diag = C != nullptr ? static_cast<int32_t>(C->diag) : 0;
    note.second_size = C != nullptr ? static_cast<int32_t>(C->size) : 0;
    note.tuples = C == nullptr ? 1 : C->next == nullptr ? 2 : 3;
}

template <typename Entry>
static tuple_list *detach_closed(
    feature *record, int64_t j, int64_t reach, forget_ring<Entry> &ring, closed_lists *notes)
{
    tuple_list *const tail = record->queue_tail.load(std::memory_order_relaxed);
    tuple_list *batch_head = nullptr;
    tuple_list *batch_tail = nullptr;
    tuple_list *predecessor = nullptr;
    tuple_list *list = record->queue_head;
    int open_lists = 0;
    // Two scouts run ahead in the queue: the far one fetches its list's first
    // tuple, the near one (whose first tuple is in cache by then) the second.
    const tuple_list *far = list;
    const tuple_list *near = list;
    for (int k = 0; k < SCOUT_FAR && far != nullptr && far != tail; k++) {
        if (far->first != nullptr) prefetch_tuple(far->first);
        far = far->next.load(std::memory_order_relaxed);
    }
    for (int k = 0; k < SCOUT_NEAR && near != nullptr && near != tail; k++)
        near = near->next.load(std::memory_order_relaxed);
    while (list != nullptr && list != tail) {
        if (far != nullptr && far != tail) {
            if (far->first != nullptr) prefetch_tuple(far->first);
            far = far->next.load(std::memory_order_relaxed);
        }
        if (near != nullptr && near != tail) {
            const tuple *first = near->first;
            if (first != nullptr && first->next != nullptr) prefetch_tuple(first->next);
            near = near->next.load(std::memory_order_relaxed);
        }
        tuple_list *next = list->next.load(std::memory_order_relaxed);
        if (list->first == nullptr) {
            predecessor = list;
            list = next;
            continue;
        }
        if (!tuple_list_closed(list, j, reach)) {
            if (++open_lists == OPEN_LISTS_ENDING_WALK) break;
            predecessor = list;
            list = next;
            continue;
        }
        if (predecessor != nullptr)
            predecessor->next.store(next, std::memory_order_relaxed);
        else
            record->queue_head = next;
        if (ring.words != nullptr) forget_list(ring, list);
        if (notes != nullptr) {
            if (notes->rest == nullptr && notes->count < CLOSED_NOTES_MAX && notable(list))
                note_closed(*notes, list);
            else if (notes->rest == nullptr)
                notes->rest = list;
        }
        list->next.store(nullptr, std::memory_order_relaxed);
        if (batch_tail != nullptr)
            batch_tail->next.store(list, std::memory_order_relaxed);
        else
            batch_head = list;
        batch_tail = list;
        list = next;
    }
    while (ring.done < ring.added)
        forget_next(ring);
    return batch_head;
}

// A forget ring for the tables' words of width Entry (null words: no tables,
// nothing to forget).
template <typename Entry>
static forget_ring<Entry> start_forget_ring(Entry *words, diagonal_tables *tables)
{
    forget_ring<Entry> ring;
    ring.words = words;
    ring.chained = &tables->chained;
    ring.slots = tables->slots;
    ring.added = 0;
    ring.done = 0;
    return ring;
}

tuple_list *DetachClosedTupleLists(
    feature *record, int64_t j, int64_t reach, diagonal_tables *tables, closed_lists *notes)
{
    if (notes != nullptr) {
        notes->count = 0;
        notes->rest = nullptr;
    }
    if (tables->packed16 != nullptr) {
        forget_ring<uint16_t> ring = start_forget_ring(tables->packed16, tables);
        return detach_closed(record, j, reach, ring, notes);
    }
    if (tables->packed64 != nullptr) {
        forget_ring<int64_t> ring = start_forget_ring(tables->packed64, tables);
        return detach_closed(record, j, reach, ring, notes);
    }
    forget_ring<int32_t> ring = start_forget_ring(tables->packed32, tables);
    return detach_closed(record, j, reach, ring, notes);
}

// One record's walk in DetachClosedTupleListsOfBatch: the walk of
// detach_closed, whose next lists are fetched in stages as the walks of the
// other records take their steps: s2's list record, then s1's first tuple,
// then s0's second one, so that the list in hand (s0 after the step) has
// arrived with its first two tuples.
struct batch_walk {
    feature *record;
    tuple_list *tail;
    tuple_list *predecessor;
    tuple_list *s0, *s1, *s2;
    int open_lists;
    tuple_list *batch_head;
    tuple_list *batch_tail;
};

static tuple_list *walk_next(const batch_walk &w, const tuple_list *list)
{
    return list == nullptr || list == w.tail ? nullptr : list->next.load(std::memory_order_relaxed);
}

// One step of a walk: the list in hand as detach_closed treats it. False when
// the walk has ended.
template <typename Entry>
static bool batch_walk_step(batch_walk &w, int64_t j, int64_t reach, forget_ring<Entry> &ring)
{
    tuple_list *const list = w.s0;
    if (list == nullptr || list == w.tail) return false;
    tuple_list *const next = list->next.load(std::memory_order_relaxed);
    w.s0 = w.s1;
    w.s1 = w.s2;
    w.s2 = walk_next(w, w.s2);
    if (w.s2 != nullptr) __builtin_prefetch(w.s2);
    if (w.s1 != nullptr && w.s1 != w.tail && w.s1->first != nullptr) prefetch_tuple(w.s1->first);
    if (w.s0 != nullptr && w.s0 != w.tail && w.s0->first != nullptr && w.s0->first->next != nullptr)
        prefetch_tuple(w.s0->first->next);
    if (list->first == nullptr) {
        w.predecessor = list;
        return true;
    }
    if (!tuple_list_closed(list, j, reach)) {
        if (++w.open_lists == OPEN_LISTS_ENDING_WALK) return false;
        w.predecessor = list;
        return true;
    }
    if (w.predecessor != nullptr)
        w.predecessor->next.store(next, std::memory_order_relaxed);
    else
        w.record->queue_head = next;
    if (ring.words != nullptr) forget_list(ring, list);
    list->next.store(nullptr, std::memory_order_relaxed);
    if (w.batch_tail != nullptr)
        w.batch_tail->next.store(list, std::memory_order_relaxed);
    else
        w.batch_head = list;
    w.batch_tail = list;
    return true;
}

template <typename Entry>
static void detach_closed_batch(feature *const *records,
                                int64_t count,
                                int64_t j,
                                int64_t reach,
                                forget_ring<Entry> &ring,
                                tuple_list **batches)
{
    constexpr int64_t WALKS = 64;
    for (int64_t first = 0; first < count; first += WALKS) {
        const int64_t n = count - first < WALKS ? count - first : WALKS;
        batch_walk walks[WALKS];
        int64_t active[WALKS];
        int64_t running = 0;
        for (int64_t k = 0; k < n; k++) {
            batch_walk &w = walks[k];
            w.record = records[first + k];
            w.tail = w.record->queue_tail.load(std::memory_order_relaxed);
            w.predecessor = nullptr;
            w.s0 = w.record->queue_head;
            w.s1 = walk_next(w, w.s0);
            w.s2 = walk_next(w, w.s1);
            if (w.s2 != nullptr) __builtin_prefetch(w.s2);
            w.open_lists = 0;
            w.batch_head = nullptr;
            w.batch_tail = nullptr;
            active[running++] = k;
        }
        while (running > 0) {
            int64_t kept = 0;
            for (int64_t a = 0; a < running; a++)
                if (batch_walk_step(walks[active[a]], j, reach, ring)) active[kept++] = active[a];
            running = kept;
        }
        for (int64_t k = 0; k < n; k++)
            batches[first + k] = walks[k].batch_head;
    }
    while (ring.done < ring.added)
        forget_next(ring);
}

void DetachClosedTupleListsOfBatch(feature *const *records,
                                   int64_t count,
                                   int64_t j,
                                   int64_t reach,
                                   diagonal_tables *tables,
                                   tuple_list **batches)
{
    if (tables->packed16 != nullptr) {
        forget_ring<uint16_t> ring = start_forget_ring(tables->packed16, tables);
        detach_closed_batch(records, count, j, reach, ring, batches);
        return;
    }
    if (tables->packed64 != nullptr) {
        forget_ring<int64_t> ring = start_forget_ring(tables->packed64, tables);
        detach_closed_batch(records, count, j, reach, ring, batches);
        return;
    }
    forget_ring<int32_t> ring = start_forget_ring(tables->packed32, tables);
    detach_closed_batch(records, count, j, reach, ring, batches);
}

void InitChainState(chain_state *state,
                    diagonal_tables *tables,
                    feature *record,
                    const uint8_t *query,
                    int64_t query_length,
                    const uint8_t *subject,
                    int64_t subject_length)
{
    state->tables = tables;
    state->delta_shift = gv_delta_shift;
    state->shift_count = gv_delta_shift != nullptr ? gv_delta_shift_count : 1;
    state->rho = gv_rho;
    state->offset = record->diagonal_offset;
    state->min_span = gv_motif_min_span;
    state->hit_criterion = gv_param.hit_criterion;
    state->query = query;
    state->query_length = query_length;
    state->subject = subject;
    state->subject_length = subject_length;
    state->xdrop = gv_param.xdrop;
    state->threshold = record->threshold.load(std::memory_order_relaxed);
    state->record = record;
}

single_hit_result single_hit_extension(const uint8_t *query,
                                       int64_t query_length,
                                       const uint8_t *subject,
                                       int64_t subject_length,
                                       int64_t i1,
                                       int64_t i2,
                                       int64_t X)
{
    const int64_t *const *const score = gp_score_table;
    single_hit_result result{0, 0, i2, i2};
    if (i2 < subject_length && i1 < query_length && i1 >= 0 && i2 >= 0) {
        int64_t running = 0;
        int64_t best = 0;
        for (int64_t k = 0;; k++) {
            running += score[query[i1 + k]][subject[i2 + k]];
            if (running > best) {
                best = running;
                result.right_end = i2 + k + 1;
            } else if (running < -X - best) {
                break;
            }
            if (i1 + k + 1 >= query_length || i2 + k + 1 >= subject_length) break;
        }
        result.right_best = best;
    }
    if (i1 > 0 && i2 > 0 && i1 <= query_length && i2 <= subject_length) {
        int64_t running = 0;
        int64_t best = 0;
        for (int64_t k = 0;; k++) {
            running += score[query[i1 - 1 - k]][subject[i2 - 1 - k]];
            if (running > best) {
                best = running;
                result.left_start = i2 - 1 - k;
            } else if (running < -X - best) {
                break;
            }
            if (i1 - 1 - k <= 0 || i2 - 1 - k <= 0) break;
        }
        result.left_best = best;
    }
    return result;
}
