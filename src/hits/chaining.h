#pragma once
// Diagonal chaining of seed hits into tuples and tuple lists, the neighbour
// diagonal order, the hit criterion with the single-hit extension, the closed
// test, the tuple list queue of a strand and the hand-over of closed lists to
// the assembly thread. gv_delta_shift is built on the main thread before any
// search; everything else here is used by one strand worker on its own record
// and tables (the assembly thread only receives lists already detached).

#include "hits/feature.h"

#include <cstdint>
#include <type_traits>
#if defined(__SSE2__)
#    include <emmintrin.h>
#endif

// Neighbour diagonal order 0, -1, +1, ..., -delta, +delta (2 delta + 1 entries).
// Built once by initialise_deltashift on the main thread.
extern int64_t *gv_delta_shift;
// Entries of gv_delta_shift (2 delta + 1), 0 before it is built.
extern int64_t gv_delta_shift_count;

// Builds gv_delta_shift from gv_delta; later calls with the same delta do
// nothing (a changed delta rebuilds it). Fails with "gv_delta_shift".
void initialise_deltashift();

// A new empty tuple list (next none, no tuples). `variable` is the word of the
// allocation message: "tl" for a queue sentinel, "_tl_tmp" during the scan.
tuple_list *CreateTupleList(const char *variable);

// A new tuple {next none, pos, diag, size}. Fails with "_tuple_tmp".
tuple *CreateTuple(int64_t pos, int64_t diag, int64_t size);

// A tuple from the record's pool, or a new one ("_tuple_tmp"). Worker only.
tuple *CreatePooledTuple(feature *record, int64_t pos, int64_t diag, int64_t size);

// Appends a tuple list holding `first` (from the record's pool, or new:
// "_tl_tmp") at the queue's tail. Worker only.
void append_pooled_tuple_list(feature *record, tuple *first);

// Puts the run first .. up to but excluding `end` of tuples, and a tuple list
// with its tuples, into the record's returns while record->recycle is set
// (else frees them). Called by the thread that assembles. Fails with
// "_tuple_tmp" when the returns cannot grow.
void return_tuples(feature *record, tuple *first, tuple *end);
void return_tuple_list(feature *record, tuple_list *list);

// return_tuples of the one tuple t and return_tuple_list of a list whose
// tuples all have been returned or taken, without reading the record: what
// its fields hold then does not matter (the pools set them all again).
// Fail with "_tuple_tmp" when the returns cannot grow.
void return_lone_tuple(feature *record, tuple *t);
void return_emptied_list(feature *record, tuple_list *list);

// Moves the returns into the pools (worker, with no assembly thread running).
void collect_returns(feature *record);

// Frees the pools and returns (end of a search). Cannot fail.
void free_pools(feature *record);

// Starts the record's queue with a new sentinel as head and tail ("tl").
void StartTupleQueue(feature *record);

// Appends a new tuple list holding `first` at the queue's tail ("_tl_tmp").
void append_tuple_list(feature *record, tuple *first);

// A detached list as the detach notes it: the list, its first two tuples with
// their fields, and its tuple count. The fields are 32 bits wide, so that a
// note takes 56 bytes; a list whose fields do not fit is not noted (see
// closed_lists).
struct closed_list {
    tuple_list *list;
    tuple *first;
    tuple *second; // null when the list holds one tuple
    int32_t first_pos, first_diag, first_size;
    int32_t second_pos, second_diag, second_size; // 0 without a second tuple
    int32_t tuples;                               // 1, 2, or 3 for three or more
};

// A growing array of notes, kept from one detach to the next. It holds at
// most CLOSED_NOTES_MAX notes (just under 4 MiB, the lists of a batch at 20 Mb
// against 20 Mb), so that its memory stays fixed however many lists a batch
// detaches: the lists past the limit, or from the first one whose fields do
// not fit a note on, are only linked, from `rest` on, and assembled from their
// records.
constexpr int64_t CLOSED_NOTES_MAX = (int64_t{4} << 20) / static_cast<int64_t>(sizeof(closed_list));
struct closed_lists {
    closed_list *items;
    int64_t count;
    int64_t capacity;
    tuple_list *rest; // the first detached list that has no note (null: none)
};

// Frees the notes' array (an empty array is fine). Cannot fail.
void free_closed_lists(closed_lists *notes);

// A tuple list is closed for scan position j when every tuple has
// pos < j - reach: no later seed hit can join it. Cannot fail.
bool tuple_list_closed(const tuple_list *list, int64_t j, int64_t reach);

// Frees the tuples still in `list` and the list itself. Cannot fail.
void free_tuple_list(tuple_list *list);

// Removes `list` (whose predecessor in the record's queue is `predecessor`)
// from the queue: the predecessor becomes the tail if `list` was, the tuples and
// the list are freed. Returns the predecessor's new successor. Cannot fail.
tuple_list *remove_tuple_list(feature *record, tuple_list *predecessor, tuple_list *list);

// The per-diagonal tables of a search in packed form (see
// AllocatePackedDiagonalTables), indexed by diagonal modulo their size, and for the
// general driver the diagonals written during the current subject chunk. At
// most one of the 32-bit and 64-bit forms is allocated.
constexpr int64_t DIAGONALS_RECORDED_MAX = 65535;

// The tuple last created on each chained slot, as an open-addressing map from
// slot to tuple (linear probing, an empty entry has slot -1). Only slots whose
// chained bit is set are ever read, and those are a small part of the table at
// any time, so the map replaces a pointer per slot. An entry whose slot lost its
// chained bit is stale; stale entries are dropped when the map is half full,
// and when the live ones then fill more than a third of it, it grows to three
// times as many entries as they are (any size, not a power of two: the map
// follows the number of chains open at once rather than twice or four times it).
//
// The map is larger than the cache and its entries are taken at random, so a
// store would wait for its entry's line. A store waits instead among the
// CHAINED_PENDING latest ones, whose map lines are fetched when they are made,
// and goes into the map when CHAINED_PENDING more have come after it. A slot
// has at most one pending store, which overrides its map entry; lookups and
// erasures look at the pending stores first. A pending store without a tuple
// is an erasure that waits the same way (see chained_forget).
struct chained_entry {
    int64_t slot;
    tuple *t;
};
constexpr int64_t CHAINED_PENDING = 16;
static_assert((CHAINED_PENDING & (CHAINED_PENDING - 1)) == 0 && CHAINED_PENDING <= 32,
              "a power of two, one bit of a 32-bit mask each");
struct chained_tuples {
    chained_entry *entries;
    int64_t capacity;
    int64_t count; // entries in use, stale ones included
    // The pending stores, slot -1 for none; the next store takes the one at
    // pending_added mod CHAINED_PENDING, the oldest.
    int64_t pending_added;
    int64_t pending_slot[CHAINED_PENDING];
    // The low byte of each pending slot (any value for none): one vector
    // compare finds the few pending stores that may be a slot's.
    uint8_t pending_tag[CHAINED_PENDING];
    tuple *pending_t[CHAINED_PENDING];
};
// Small: a group of many short query chunks has a map per chunk, which then
// stay in cache together; a long chunk's map grows to what it needs.
constexpr int64_t CHAINED_TUPLES_INITIAL = 1 << 8;

struct diagonal_tables {
    int64_t slots;                 // a multiple of the block size
    int64_t *last_chunk_diag_used; // null unless recording
    int64_t diag_used_count;
    int32_t *packed32;
    int32_t *block_max32;
    int64_t *packed64;
    int64_t *block_max64;
    // Modular words (see MODULAR_WINDOW), in place of packed32 or packed64
    // (which are then null), with block_max32 or block_max64 as their bounds.
    uint16_t *packed16;
    chained_tuples chained; // the tuples of the chained slots
    int64_t blocks;         // slots >> DIAGONAL_BLOCK_SHIFT
};

// Slot count - 1: the smallest 2^m - 1 greater than
// query length + 16388 + rho + delta. Cannot fail.
int64_t diagonal_table_mask(int64_t query_length, int64_t rho, int64_t delta);

// Slot counts are multiples of this (and so of the block size below).
constexpr int64_t DIAGONAL_SLOT_MULTIPLE = 32;

// Slot count of the packed tables: the smallest multiple of 32 greater than
// query length + 16388 + rho + delta + 1, the slots of the table above without
// its rounding to a power of two. A diagonal d goes to slot d mod that count:
// the diagonals that a hit may reach all lie within fewer consecutive
// diagonals, so they still get distinct slots. Cannot fail.
int64_t diagonal_table_slots(int64_t query_length, int64_t rho, int64_t delta);

// The slot of diagonal d (any sign) in a table of `slots` slots.
inline int64_t diagonal_slot(int64_t d, int64_t slots)
{
    const int64_t slot = d % slots;
    return slot < 0 ? slot + slots : slot;
}

// The slot of diagonal `target`, `step` diagonals away from the one in `slot`.
inline int64_t moved_slot(int64_t slot, int64_t step, int64_t target, int64_t slots)
{
    const int64_t moved = slot + step;
    if (moved >= 0 && moved < slots) return moved;
    if (moved < 0 && moved + slots >= 0) return moved + slots;
    if (moved >= slots && moved - slots < slots) return moved - slots;
    return diagonal_slot(target, slots);
}

// Clears the slots written since the last reset (all slots when the list of
// used diagonals filled up) and empties that list. Cannot fail.
void reset_diagonal_tables(diagonal_tables *tables);

// Frees the tables. Cannot fail.
void free_diagonal_tables(diagonal_tables *tables);

// Hand-over to the assembly thread at scan position j, run by the worker right
// after the hits at j are chained (no assembly thread is running then). Walks
// the queue from the head to the tail (the tail is never taken): lists without
// tuples are stepped over, open lists too, but the fifth open list ends the
// walk; each closed list is unlinked from the queue and appended to the
// returned batch (linked through next, in queue order). Table entries that
// point at tuples of the batch are cleared, so the worker never reaches a tuple
// the assembly thread works on. Cannot fail.
//
// With `notes`, the detach also notes each detached list in notes->items, in
// batch order (notes->count of them): what the assembly thread reads of the
// list's first two tuples, in one contiguous array, so that it need not
// follow the lists and tuples the worker wrote. Fails with "_tuple_tmp" when
// the notes cannot grow.
tuple_list *DetachClosedTupleLists(feature *record,
                                   int64_t j,
                                   int64_t reach,
                                   diagonal_tables *tables,
                                   closed_lists *notes = nullptr);

// DetachClosedTupleLists for the records of a batch, which share `tables`:
// batches[b] gets what DetachClosedTupleLists(records[b], ...) would return,
// with the same queues and tables after it. The walks of the records take
// their steps in turn, so that the fetches of one overlap with the others'
// steps. Cannot fail.
void DetachClosedTupleListsOfBatch(feature *const *records,
                                   int64_t count,
                                   int64_t j,
                                   int64_t reach,
                                   diagonal_tables *tables,
                                   tuple_list **batches);

// Everything one seed hit needs, copied into the state at the start of a search.
struct chain_state {
    diagonal_tables *tables;    // for the list of used diagonals
    const int64_t *delta_shift; // gv_delta_shift
    int64_t shift_count;        // 2 delta + 1
    int64_t rho;
    int64_t offset;   // diagonal offset L
    int64_t min_span; // gv_motif_min_span
    int64_t hit_criterion;
    // Single-hit extension (hit_criterion 1).
    const uint8_t *query;
    int64_t query_length;
    const uint8_t *subject;
    int64_t subject_length;
    int64_t xdrop;
    // Score threshold as taken by the worker at fixed points (search start,
    // after each join of the assembly thread), never while an assembly thread
    // may raise the record's own value.
    int64_t threshold;
    feature *record;
};

// Fills a state from the parameters, the seed table, the tables and the
// record (threshold read now). Cannot fail.
void InitChainState(chain_state *state,
                    diagonal_tables *tables,
                    feature *record,
                    const uint8_t *query,
                    int64_t query_length,
                    const uint8_t *subject,
                    int64_t subject_length);

// Result of the ungapped extension of a lone seed hit.
struct single_hit_result {
    int64_t left_best;
    int64_t right_best;
    int64_t left_start; // subject position of the first base
    int64_t right_end;  // subject position one past the last base
};
// Right pass from (i1, i2) on, left pass from (i1 - 1, i2 - 1) down; X-drop
// stop when the running score falls below -X - best. Cannot fail.
single_hit_result single_hit_extension(const uint8_t *query,
                                       int64_t query_length,
                                       const uint8_t *subject,
                                       int64_t subject_length,
                                       int64_t i1,
                                       int64_t i2,
                                       int64_t X);

// Records diagonal d as written in this subject chunk, while there is room.
inline void note_diagonal_used(diagonal_tables *tables, int64_t d)
{
    int64_t *const used = tables->last_chunk_diag_used;
    if (used != nullptr && tables->diag_used_count < DIAGONALS_RECORDED_MAX)
        used[tables->diag_used_count++] = d;
}

// Packed diagonal tables of the scan, a slot per diagonal modulo their size
// (see diagonal_table_slots). Each slot holds one word: -1 when nothing
// was recorded, otherwise (pos << 1) | chained, pos being the subject end of
// the last hit on the slot's diagonal and the chained bit telling whether a
// tuple was last created there (the chained map has it then; with the bit
// clear its entry is stale and never read). A hit that is not
// chained writes one word and leaves the map alone. For each block of
// 2^DIAGONAL_BLOCK_SHIFT slots, the block maximum bounds from above the
// positions recorded in the block: when no block under the neighbour range
// d - delta .. d + delta of a hit reaches i2 - rho, no neighbour can be
// accepted and the probe is skipped. Words are 32 bits wide when every position
// fits (subjects of at most PACKED32_POSITION_MAX bases), else 64, unless they
// are modular (16 bits, see MODULAR_WINDOW), which most searches use.
// Blocks of 16 slots: of 8, 16 and 32 the fastest scan (the maxima of
// 32 slots let through more probes, those of 8 take more cache).
constexpr int64_t DIAGONAL_BLOCK_SHIFT = 4;
static_assert(DIAGONAL_SLOT_MULTIPLE % (int64_t{1} << DIAGONAL_BLOCK_SHIFT) == 0,
              "slots of whole blocks");
constexpr int64_t PACKED32_POSITION_MAX = (int64_t{1} << 30) - 1;

// Modular words: 16 bits a slot, ((pos mod MODULAR_WINDOW) << 1) | chained,
// with the block maxima (32 or 64 bits) as the high part: a word w of a block
// whose maximum is B stands for pos = B - ((B - (w >> 1)) mod MODULAR_WINDOW).
// That is exact because every word of the block keeps its position in
// [B - MODULAR_WINDOW + 1, B]: each write that raises B rewrites the words the
// raise would push out of that window as "cleared" ones, not chained, at
// distance MODULAR_WINDOW - 1 from the new maximum (cleared again at every later
// raise). The block's 16 words are 32 bytes on the line the write touches, so
// one vector pass does it. A cleared word's position and the one it replaces
// both lie below the floor i2 - rho of every later hit while rho plus the spread
// of the seeds' spans stays well below the window (MODULAR_REACH_MAX); a chained
// bit cleared with it leaves a stale entry in the chained map, which the map
// allows (only chained slots are looked up; a stale entry is overwritten by the
// slot's next store and dropped by the next rebuild). No word needs an "empty"
// code: in a block whose maximum is -1 every word stands for a negative
// position, which no hit accepts. The single-hit extension (hit criterion 1)
// writes right ends beyond i2, which would break the bound on B, and a
// neighbour range that may wrap over the whole table (no block maxima) leaves
// nothing to decode with: those searches keep full words.
constexpr int64_t MODULAR_WINDOW = int64_t{1} << 15;
constexpr int64_t MODULAR_REACH_MAX = int64_t{1} << 13;

// Whether modular words are exact for a table of `slots` slots under the
// current rho, delta, seeds and hit criterion. Cannot fail.
bool modular_words_usable(int64_t slots);

// Allocates the packed tables (words -1, block maxima -1, an empty chained map) for subjects of at
// most max_subject_length bases and, when `record_used`, the list of used diagonals. The words
// are modular when `allow_modular` and modular_words_usable hold (their words 0: every one is
// negative under the block maximum -1). Fails with "last_tuple_pos_with_diag",
// "last_tuple_ptr_with_diag" or "last_chunk_diag_used". reset_diagonal_tables,
// free_diagonal_tables and DetachClosedTupleLists handle every form.
void AllocatePackedDiagonalTables(diagonal_tables *tables,
                                  int64_t query_length,
                                  bool record_used,
                                  int64_t max_subject_length,
                                  bool allow_modular = true);

// Entry: the positions' type (of the block maxima and of the key lists); Word:
// the words' (Entry, or uint16_t for modular words).
template <typename Entry, typename Word = Entry>
inline Word *packed_words(const diagonal_tables *tables)
{
    if constexpr (std::is_same_v<Word, uint16_t>)
        return tables->packed16;
    else if constexpr (sizeof(Entry) == sizeof(int32_t))
        return tables->packed32;
    else
        return tables->packed64;
}
template <typename Entry> inline Entry *packed_block_max(const diagonal_tables *tables)
{
    if constexpr (sizeof(Entry) == sizeof(int32_t))
        return tables->block_max32;
    else
        return tables->block_max64;
}

template <typename Word> inline bool packed_chained(Word word)
{
    if constexpr (std::is_same_v<Word, uint16_t>)
        return (word & 1) != 0;
    else
        return word >= 0 && (word & 1) != 0;
}

// The position a word stands for (-1 or below when nothing was recorded),
// `bound` being its block maximum (read only for modular words).
template <typename Word, typename Entry> inline int64_t packed_position(Word word, Entry bound)
{
    if constexpr (std::is_same_v<Word, uint16_t>) {
        const int64_t high = bound;
        return high - ((high - (word >> 1)) & (MODULAR_WINDOW - 1));
    } else {
        (void)bound;
        return static_cast<int64_t>(word) >> 1;
    }
}

// The word of a position (its low bits for modular words).
template <typename Word> inline Word packed_word(int64_t pos, bool chained)
{
    if constexpr (std::is_same_v<Word, uint16_t>)
        return static_cast<uint16_t>(((pos & (MODULAR_WINDOW - 1)) << 1) | (chained ? 1 : 0));
    else
        return static_cast<Word>((pos << 1) | (chained ? 1 : 0));
}

// Raises the maximum of the modular block that holds `slot` from `bound` to
// `pos` and clears all its words (the caller writes the slot's own after this).
template <typename Entry>
__attribute__((always_inline)) inline void
clear_modular_block(uint16_t *words, Entry &bound, int64_t slot, int64_t pos)
{
    const uint16_t cleared = static_cast<uint16_t>(((pos + 1) & (MODULAR_WINDOW - 1)) << 1);
    uint16_t *const block = words + (slot & ~((int64_t{1} << DIAGONAL_BLOCK_SHIFT) - 1));
#if defined(__SSE2__)
    const __m128i all = _mm_set1_epi16(static_cast<short>(cleared));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block), all);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8), all);
#else
    for (int k = 0; k < (1 << DIAGONAL_BLOCK_SHIFT); k++)
        block[k] = cleared;
#endif
    bound = static_cast<Entry>(pos);
}

// Raises the maximum of the modular block that holds `slot` from `bound` to
// `pos` (> bound) and clears the words that the raise pushes out of the window
// (see MODULAR_WINDOW). The caller writes the slot's own word after this.
template <typename Entry>
__attribute__((always_inline)) inline void
raise_modular_block(uint16_t *words, Entry &bound, int64_t slot, int64_t pos)
{
    const int64_t old = bound;
    const int64_t raise = pos - old;
    // A word at distance e from the old maximum is cleared when
    // e + raise >= MODULAR_WINDOW, i.e. e > limit (every word when limit is -1).
    const int64_t limit = raise >= MODULAR_WINDOW ? -1 : MODULAR_WINDOW - 1 - raise;
    const uint16_t cleared = static_cast<uint16_t>(((pos + 1) & (MODULAR_WINDOW - 1)) << 1);
    uint16_t *const block = words + (slot & ~((int64_t{1} << DIAGONAL_BLOCK_SHIFT) - 1));
    static_assert(DIAGONAL_BLOCK_SHIFT == 4, "two vectors of eight words a block");
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi16(static_cast<short>(old));
    const __m128i low_bits = _mm_set1_epi16(static_cast<short>(MODULAR_WINDOW - 1));
    const __m128i limits = _mm_set1_epi16(static_cast<short>(limit));
    const __m128i clear_word = _mm_set1_epi16(static_cast<short>(cleared));
    for (int half = 0; half < 2; half++) {
        __m128i *const at = reinterpret_cast<__m128i *>(block + 8 * half);
        const __m128i w = _mm_loadu_si128(at);
        const __m128i distance = _mm_and_si128(_mm_sub_epi16(high, _mm_srli_epi16(w, 1)), low_bits);
        const __m128i out = _mm_cmpgt_epi16(distance, limits);
        _mm_storeu_si128(at,
                         _mm_or_si128(_mm_andnot_si128(out, w), _mm_and_si128(out, clear_word)));
    }
#else
    for (int k = 0; k < (1 << DIAGONAL_BLOCK_SHIFT); k++) {
        const int64_t distance = (old - (block[k] >> 1)) & (MODULAR_WINDOW - 1);
        if (distance > limit) block[k] = cleared;
    }
#endif
    bound = static_cast<Entry>(pos);
}

// The first entry probed for `slot`: its hash scaled to the capacity (the high
// word of the 128-bit product).
__extension__ typedef unsigned __int128 chained_product;
inline int64_t chained_home(const chained_tuples *map, int64_t slot)
{
    const uint64_t hash = static_cast<uint64_t>(slot) * 0x9E3779B97F4A7C15ull;
    return static_cast<int64_t>(
        (static_cast<chained_product>(hash) * static_cast<uint64_t>(map->capacity)) >> 64);
}

// The entry after k, the last one followed by the first.
inline int64_t chained_next(const chained_tuples *map, int64_t k)
{
    return k + 1 == map->capacity ? 0 : k + 1;
}

// The pending store of `slot`, -1 when it has none.
inline int64_t chained_pending(const chained_tuples *map, int64_t slot)
{
#if defined(__SSE2__)
    static_assert(CHAINED_PENDING == 16, "one vector of tags");
    const __m128i tags = _mm_loadu_si128(reinterpret_cast<const __m128i *>(map->pending_tag));
    uint32_t found = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(slot)))));
    for (; found != 0; found &= found - 1) {
        const int k = __builtin_ctz(found);
        if (map->pending_slot[k] == slot) return k;
    }
    return -1;
#else
    uint32_t found = 0;
    for (int64_t k = 0; k < CHAINED_PENDING; k++)
        found |= static_cast<uint32_t>(map->pending_slot[k] == slot) << k;
    return found == 0 ? -1 : __builtin_ctz(found);
#endif
}

// The tuple recorded for `slot` in the map proper, null when there is none.
inline tuple *chained_map_find(const chained_tuples *map, int64_t slot)
{
    for (int64_t k = chained_home(map, slot);; k = chained_next(map, k)) {
        const chained_entry &entry = map->entries[k];
        if (entry.slot == slot) return entry.t;
        if (entry.slot < 0) return nullptr;
    }
}

// The tuple recorded for `slot`, null when there is none. Cannot fail.
inline tuple *chained_find(const chained_tuples *map, int64_t slot)
{
    const int64_t k = chained_pending(map, slot);
    return k >= 0 ? map->pending_t[k] : chained_map_find(map, slot);
}

// Removes the map entry of `slot`, if any, moving back the entries after it
// that probed past it. With `only` set, the entry is removed only when its
// tuple is `only`; returns whether an entry was removed.
inline bool chained_map_erase(chained_tuples *map, int64_t slot, const tuple *only)
{
    chained_entry *const entries = map->entries;
    const int64_t capacity = map->capacity;
    // Distance from a forward to b, going round the end.
    auto distance = [capacity](int64_t a, int64_t b) { return b >= a ? b - a : b - a + capacity; };
    int64_t hole = chained_home(map, slot);
    for (;; hole = chained_next(map, hole)) {
        if (entries[hole].slot == slot) break;
        if (entries[hole].slot < 0) return false;
    }
    if (only != nullptr && entries[hole].t != only) return false;
    for (int64_t k = chained_next(map, hole); entries[k].slot >= 0; k = chained_next(map, k)) {
        // The entry at k may fill the hole unless its home lies after the hole
        // (cyclically) and not after k.
        const int64_t home = chained_home(map, entries[k].slot);
        if (distance(home, k) >= distance(hole, k)) {
            entries[hole] = entries[k];
            hole = k;
        }
    }
    entries[hole].slot = -1;
    map->count -= 1;
    return true;
}

// Removes the record of `slot`, if any. Called when the slot loses its chained
// bit, so that the map holds about the chained slots only. Cannot fail.
// With `only` set, the record is removed only when its tuple is `only`; returns
// whether it was removed.
inline bool chained_erase(chained_tuples *map, int64_t slot, const tuple *only = nullptr)
{
    const int64_t k = chained_pending(map, slot);
    if (k < 0) return chained_map_erase(map, slot, only);
    if (only != nullptr && map->pending_t[k] != only) return false;
    map->pending_slot[k] = -1;
    // An entry the pending store overrode.
    chained_map_erase(map, slot, nullptr);
    return true;
}

// Drops the entries whose slot in `words` is no longer chained and, when the
// live ones fill more than a third of the map, makes it three times their
// number. Fails with "last_tuple_ptr_with_diag".
template <typename Entry> void chained_rebuild(chained_tuples *map, const Entry *words);

// Records t as the tuple of `slot` in the map proper. Fails as chained_rebuild.
template <typename Entry>
inline void chained_map_store(chained_tuples *map, const Entry *words, int64_t slot, tuple *t)
{
    for (;;) {
        int64_t k = chained_home(map, slot);
        for (;; k = chained_next(map, k)) {
            chained_entry &entry = map->entries[k];
            if (entry.slot == slot) {
                entry.t = t;
                return;
            }
            if (entry.slot < 0) break;
        }
        if (2 * (map->count + 1) <= map->capacity) {
            map->entries[k].slot = slot;
            map->entries[k].t = t;
            map->count += 1;
            return;
        }
        chained_rebuild(map, words);
    }
}

// Records t as the tuple of `slot` (words: the packed words, to tell stale
// entries when the map fills up): as a pending store, the oldest one going
// into the map. Fails as chained_rebuild.
template <typename Entry>
inline void chained_store(chained_tuples *map, const Entry *words, int64_t slot, tuple *t)
{
    const int64_t pending = chained_pending(map, slot);
    if (pending >= 0) {
        map->pending_t[pending] = t;
        return;
    }
    // The store probes from the home on, into the next line about one time in
    // four: both lines are fetched.
    const chained_entry *const home = &map->entries[chained_home(map, slot)];
    __builtin_prefetch(home, 1);
    __builtin_prefetch(home + 3, 1);
    const int64_t k = map->pending_added & (CHAINED_PENDING - 1);
    map->pending_added += 1;
    const int64_t oldest = map->pending_slot[k];
    tuple *const oldest_t = map->pending_t[k];
    map->pending_slot[k] = slot;
    map->pending_tag[k] = static_cast<uint8_t>(slot);
    map->pending_t[k] = t;
    if (oldest < 0) return;
    if (oldest_t != nullptr)
        chained_map_store(map, words, oldest, oldest_t);
    else
        chained_map_erase(map, oldest, nullptr);
}

// Removes the record of `slot` as chained_erase does, but later: the removal
// waits as a pending store without a tuple (whose map lines are fetched now)
// and erases the map entry when CHAINED_PENDING more stores have come after
// it. Only for a slot whose chained bit is cleared with it: such a slot is
// never looked up, and the next store of the slot overrides the pending one.
// Fails as chained_rebuild.
template <typename Entry>
inline void chained_forget(chained_tuples *map, const Entry *words, int64_t slot)
{
    chained_store(map, words, slot, nullptr);
}

// The chaining state of the scan over packed tables: the classic state for the
// parameters, plus the packed tables and a local count of chaining steps.
template <typename Entry, typename Word = Entry> struct packed_chain_state {
    chain_state common;
    Word *word;
    Entry *block_max;
    chained_tuples *chained;
    int64_t slots;
    int64_t blocks;
    int64_t delta;   // neighbours lie within d - delta .. d + delta
    bool use_blocks; // false when the neighbour range may wrap over the whole table
    bool two_blocks; // the range d - delta .. d + delta covers at most two blocks
    // Slot of diagonal base_i2 + offset (query position 0) for the last i2 seen:
    // the hits of one subject position then find their slots without a division.
    int64_t base_i2;
    int64_t base_slot;
    int64_t hits; // chaining steps not yet added to "single hit"
};

// Fills a packed state (threshold read now). Cannot fail.
template <typename Entry, typename Word>
void InitPackedChainState(packed_chain_state<Entry, Word> *state,
                          diagonal_tables *tables,
                          feature *record,
                          const uint8_t *query,
                          int64_t query_length,
                          const uint8_t *subject,
                          int64_t subject_length)
{
    InitChainState(&state->common, tables, record, query, query_length, subject, subject_length);
    state->word = packed_words<Entry, Word>(tables);
    state->block_max = packed_block_max<Entry>(tables);
    state->chained = &tables->chained;
    state->slots = tables->slots;
    state->blocks = tables->blocks;
    state->delta = (state->common.shift_count - 1) / 2;
    state->use_blocks =
        2 * state->delta + 2 * (int64_t{1} << DIAGONAL_BLOCK_SHIFT) < tables->slots - 1;
    state->two_blocks = 2 * state->delta <= (int64_t{1} << DIAGONAL_BLOCK_SHIFT);
    state->base_i2 = INT64_MIN;
    state->base_slot = 0;
    state->hits = 0;
}

// Records position `pos` (chained bit `chained`) for diagonal slot `slot`.
template <typename Entry, typename Word>
inline void
packed_record(packed_chain_state<Entry, Word> &state, int64_t slot, int64_t pos, bool chained)
{
    Entry &bound = state.block_max[slot >> DIAGONAL_BLOCK_SHIFT];
    if constexpr (std::is_same_v<Word, uint16_t>) {
        if (bound < pos) raise_modular_block(state.word, bound, slot, pos);
    } else {
        if (bound < pos) bound = static_cast<Entry>(pos);
    }
    state.word[slot] = packed_word<Word>(pos, chained);
}

// The lone-hit branch under hit_criterion 1: the ungapped extension of the hit
// is tested against the threshold; when kept, its tuple list is made and the
// slot records the right end (chained); else nothing is written (the caller
// records i2, not chained). Cannot fail but with the tuple allocation messages.
template <typename Entry, typename Word>
bool chain_single_hit_packed(
    packed_chain_state<Entry, Word> &state, int64_t i1, int64_t i2, int64_t d, int64_t slot)
{
    const chain_state &common = state.common;
    feature *const record = common.record;
    record->single_hit_tests += 1;
    const single_hit_result ext =
        single_hit_extension(common.query, common.query_length, common.subject,
                             common.subject_length, i1, i2, common.xdrop);
    if (ext.left_best + ext.right_best <= common.threshold) return false;
    record->single_hit_exts += 1;
    record->chains_built += 1;
    tuple *t = CreatePooledTuple(record, ext.right_end, d, ext.right_end - ext.left_start);
    append_pooled_tuple_list(record, t);
    chained_store(state.chained, state.word, slot, t);
    packed_record(state, slot, ext.right_end, true);
    note_diagonal_used(common.tables, d);
    return true;
}

// The scans' shortcut for the commonest seed hit: one whose diagonal d lies in
// [lo, hi] (the caller tests that), whose neighbour blocks (at most two) are
// all older than subject_floor = i2 - rho and whose own slot is not chained,
// under a hit criterion without single-hit extensions. chain_seed_hit_packed_at
// would then record i2 on the slot, not chained, and nothing else: this does
// the same and returns true; else it writes nothing and returns false (the
// caller takes the full step). The caller counts the hit. Only for a state
// with use_blocks and two_blocks set, whose tables, slot count and delta are
// given. For modular words, `lowest_floor` is the lowest floor i2 - rho of
// this hit and every later one (j + the shortest span - rho): a block whose
// maximum lies below it holds only words that no later hit can accept, which
// are all cleared at once (chained bits included: the growth of a tuple
// through another's list, the one reader of a slot's chained bit besides an
// accepted neighbour, needs a position within rho of the hit, and rho exceeds
// the longest span).
template <typename Entry, typename Word>
__attribute__((always_inline)) inline bool chain_lone_hit_packed(Word *word,
                                                                 Entry *block_max,
                                                                 diagonal_tables *tables,
                                                                 int64_t slots,
                                                                 int64_t delta,
                                                                 int64_t slot,
                                                                 int64_t d,
                                                                 int64_t i2,
                                                                 int64_t subject_floor,
                                                                 int64_t lowest_floor = INT64_MIN)
{
    int64_t first = slot - delta;
    if (first < 0) first += slots;
    int64_t last = slot + delta;
    if (last >= slots) last -= slots;
    const Entry first_bound = block_max[first >> DIAGONAL_BLOCK_SHIFT];
    const Entry last_bound = block_max[last >> DIAGONAL_BLOCK_SHIFT];
    const Word own = word[slot];
    if ((first_bound > last_bound ? first_bound : last_bound) >= subject_floor ||
        packed_chained(own))
        return false;
    Entry &bound = block_max[slot >> DIAGONAL_BLOCK_SHIFT];
    if constexpr (std::is_same_v<Word, uint16_t>) {
        // The own block is the first or the last of the range: its maximum is
        // below subject_floor, so this is a raise.
        if (bound < lowest_floor)
            clear_modular_block(word, bound, slot, i2);
        else
            raise_modular_block(word, bound, slot, i2);
    } else {
        if (bound < i2) bound = static_cast<Entry>(i2);
    }
    word[slot] = packed_word<Word>(i2, false);
    note_diagonal_used(tables, d);
    return true;
}

// Chains the seed hit (i1, i2) of a seed of span `span`: query end i1, subject
// end i2, neighbour diagonals clamped into [lo, hi]. Diagonal d = i2 - i1 + L;
// pos[d'] and ptr[d'] are the position and the tuple (when chained) of a slot.
//
//   neighbour search: d' = d, then d + shift[k] clamped, k = 1 .. 2 delta;
//     accept the first d' whose last hit p = pos[d'] has p >= 0, p >= i2 - rho
//     (subject side) and p - d' >= i2 - d - rho (query side);
//   accepted: t = ptr[d'] (a tuple {p, d', min_span} in a new list if none);
//     walk t .. end of its list for u on d with i2 - u.pos <= span + 1:
//       negative -> drop the hit (tables untouched); else u grows to end at i2;
//     no such u -> new tuple {i2, d, span} after the last one, ptr[d] = it;
//   not accepted: d not chained, or the single-hit extension (criterion 1);
//   then pos[d] = i2 (the kept extension writes its right end instead).
//
// A hit whose neighbour blocks are all older than i2 - rho goes straight to
// the branch of an unaccepted hit. When the query is one of several laid out
// in one coordinate (a batch), i1 counts from the coordinate's start and the
// query from query_start: the single-hit extension reads the query at
// i1 - query_start. "single hit" is counted in state.hits. The
// plain two-table form of the rule is the reference of the tests.
template <typename Entry, typename Word>
__attribute__((always_inline)) inline void
chain_seed_hit_packed_at(packed_chain_state<Entry, Word> &state,
                         int64_t i1,
                         int64_t i2,
                         int64_t span,
                         int64_t lo,
                         int64_t hi,
                         int64_t slot,
                         int64_t query_start)
{
    const chain_state &common = state.common;
    Word *const word = state.word;
    const int64_t slots = state.slots;
    const int64_t d = i2 - i1 + common.offset;
    const int64_t subject_floor = i2 - common.rho;
    state.hits += 1;

    bool probe = true;
    // Every neighbour of d lies in d - delta .. d + delta once d itself is in
    // [lo, hi] (clamping only moves a neighbour towards d).
    if (state.use_blocks && d >= lo && d <= hi) {
        const Entry *const block_max = state.block_max;
        const int64_t last_block =
            moved_slot(slot, state.delta, d + state.delta, slots) >> DIAGONAL_BLOCK_SHIFT;
        int64_t block =
            moved_slot(slot, -state.delta, d - state.delta, slots) >> DIAGONAL_BLOCK_SHIFT;
        if (state.two_blocks) {
            // The range covers one block or two neighbouring ones: both bounds
            // are read and tested at once, with no branch on how many there are.
            const Entry first = block_max[block];
            const Entry last = block_max[last_block];
            probe = (first > last ? first : last) >= subject_floor;
        } else {
            probe = false;
            for (;;) {
                if (block_max[block] >= subject_floor) {
                    probe = true;
                    break;
                }
                if (block == last_block) break;
                block = block + 1 == state.blocks ? 0 : block + 1;
            }
        }
    }

    if (probe) {
        feature *const record = common.record;
        const int64_t *const shift = common.delta_shift;
        const int64_t shift_count = common.shift_count;
        const int64_t query_floor = i2 - d - common.rho;
        int64_t accepted = -1;
        int64_t accepted_slot = -1;
        int64_t p = -1;
        {
            const int64_t candidate =
                packed_position(word[slot], state.block_max[slot >> DIAGONAL_BLOCK_SHIFT]);
            if (candidate >= 0 && candidate >= subject_floor && candidate - d >= query_floor) {
                accepted = d;
                accepted_slot = slot;
                p = candidate;
            }
        }
        for (int64_t k = 1; accepted < 0 && k < shift_count; k++) {
            int64_t neighbour = d + shift[k];
            neighbour = neighbour < lo ? lo : (neighbour > hi ? hi : neighbour);
            const int64_t neighbour_slot = moved_slot(slot, neighbour - d, neighbour, slots);
            // A neighbour whose block holds nothing as recent as the floor
            // cannot be accepted: its word, often on a line that was not
            // fetched (only the hit's own one is), is not read.
            const Entry bound = state.block_max[neighbour_slot >> DIAGONAL_BLOCK_SHIFT];
            if (bound < subject_floor) continue;
            const int64_t candidate = packed_position(word[neighbour_slot], bound);
            if (candidate >= 0 && candidate >= subject_floor &&
                candidate - neighbour >= query_floor) {
                accepted = neighbour;
                accepted_slot = neighbour_slot;
                p = candidate;
            }
        }
        if (accepted >= 0) {
            const Word accepted_word = word[accepted_slot];
            tuple *t;
            if (packed_chained(accepted_word)) {
                t = chained_find(state.chained, accepted_slot);
            } else {
                record->chains_built += 1;
                t = CreatePooledTuple(record, p, accepted, common.min_span);
                append_pooled_tuple_list(record, t);
                chained_store(state.chained, word, accepted_slot, t);
                word[accepted_slot] = static_cast<Word>(accepted_word | 1);
            }
            bool chained;
            tuple *u = t;
            for (;;) {
                if (u->diag == d && i2 - u->pos <= span + 1) {
                    if (i2 - u->pos < 0) return;
                    u->size += i2 - u->pos;
                    u->pos = i2;
                    chained = packed_chained(word[slot]);
                    break;
                }
                if (u->next == nullptr) {
                    tuple *added = CreatePooledTuple(record, i2, d, span);
                    u->next = added;
                    chained_store(state.chained, word, slot, added);
                    chained = true;
                    break;
                }
                u = u->next;
            }
            packed_record(state, slot, i2, chained);
            note_diagonal_used(common.tables, d);
            return;
        }
    }
    if (common.hit_criterion == 1 && chain_single_hit_packed(state, i1 - query_start, i2, d, slot))
        return;
    if (packed_chained(word[slot])) chained_forget(state.chained, word, slot);
    packed_record(state, slot, i2, false);
    note_diagonal_used(common.tables, d);
}

// The same step, the slot of d found from i2 and i1.
template <typename Entry, typename Word>
__attribute__((always_inline)) inline void
chain_seed_hit_packed(packed_chain_state<Entry, Word> &state,
                      int64_t i1,
                      int64_t i2,
                      int64_t span,
                      int64_t lo,
                      int64_t hi,
                      int64_t query_start = 0)
{
    const int64_t d = i2 - i1 + state.common.offset;
    if (i2 != state.base_i2) {
        state.base_i2 = i2;
        state.base_slot = diagonal_slot(i2 + state.common.offset, state.slots);
    }
    const int64_t slot = moved_slot(state.base_slot, -i1, d, state.slots);
    chain_seed_hit_packed_at(state, i1, i2, span, lo, hi, slot, query_start);
}
