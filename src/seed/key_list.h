#pragma once
// The key list: for one seed and one query chunk, the seed end positions of
// every seed code, each code's positions increasing and contiguous. Built by the
// strand's search driver (or its key-list helper, or the searches that share
// the list, key_build.h) before the scan, read-only during it, and given back
// by its owner with FreeKeyList. The code table (2^w ranges) outlives the
// chunk: it goes back to a pool of the process with every range emptied again,
// so the next chunk of the same seed starts from it at a cost that follows the
// chunk rather than 2^w. The pool is locked; each list belongs to its builder
// until it is freed.

#include <cstdint>

struct key_table;

struct key_list {
    int64_t seed;
    bool narrow; // ranges and positions are int32_t (every position fits), else int64_t
    // Code c lists positions[range[2c] .. range[2c + 1]); an empty range for a
    // code without positions (none in the chunk, excluded or trimmed).
    const int32_t *range32;
    const int32_t *positions32;
    const int64_t *range64;
    const int64_t *positions64;
    int64_t kept; // positions listed
    key_table *table;
};

// Indexes query[0 .. length) with seed `seed`; narrow asks for 32-bit entries
// (every position and count must then be below 2^31). Adds the codes removed by
// the trimming to *keys_removed. Ends the process with the memory error when the
// index would not fit the memory budget, or with the "bucklet", "first" or
// "listcompress" allocation message.
key_list *CreateKeyList(
    const uint8_t *query, int64_t length, int64_t seed, bool narrow, int64_t *keys_removed);

// CreateKeyList with 32-bit entries but without the positions (positions32 is
// null): code c is kept exactly when range32[2c] < range32[2c + 1], the range
// then holding as many entries as the full list would. Fails as CreateKeyList.
key_list *CreateKeyCodes(const uint8_t *query, int64_t length, int64_t seed, int64_t *keys_removed);

// Gives the list back: its positions are freed and its code table, emptied,
// returns to the pool. A null list is ignored. Cannot fail.
void FreeKeyList(key_list *list);

// The codes the list's table empties one by one when the list is freed, in
// order of first appearance: *codes gets them and their count is returned; 0
// when the whole table is emptied instead (*whole then set). For tests. Cannot
// fail.
int64_t key_list_touched(const key_list *list, const int64_t **codes, bool *whole);

// Frees the tables held in the pool (tests and the fuzz harness; the run keeps
// them until it ends). No list may be in use. Cannot fail.
void ReleaseKeyTables();
