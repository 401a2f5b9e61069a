#pragma once
// The key list of a batch of query chunks: for one seed, the seed end
// positions of every seed code in every chunk of the batch, so that one scan of
// the subject serves all of them. Each chunk keeps exactly what its own key
// list keeps (the same excluded codes and the same trimming, counted in that
// chunk's keys-removed counter); within a code the entries come chunk by chunk
// in batch order, and within a chunk in increasing position, which is the
// order in which each chunk's own key list gives them.
//
// An entry packs the chunk's index in the batch above `shift` bits and the
// position below them: entry = (index << shift) | position. Built by the search
// driver of the batch before the scan, read-only during it, freed by that
// driver with FreeBatchKeys.

#include <cstdint>

struct batch_keys {
    int64_t seed;
    int64_t width;
    int shift; // bits of the position in an entry
    // Code c lists entries[range[2c] .. range[2c + 1]); empty for a code no
    // chunk of the batch keeps.
    int32_t *range;
    int32_t *entries;
    int64_t kept;     // entries listed
    int64_t *touched; // codes with a nonempty range, to empty the table after use
    int64_t touched_count;
};

// Whether `count` chunks whose longest is `longest` letters can share 32-bit
// entries, and with how many position bits (*shift). Cannot fail.
bool batch_keys_fit(int64_t count, int64_t longest, int *shift);

// Indexes queries[b][0 .. lengths[b]) for b = 0 .. count - 1 with seed `seed`,
// with `shift` position bits (from batch_keys_fit); adds the codes that chunk
// b's trimming removes to *keys_removed[b]. Ends the process with the memory
// error or an allocation message of CreateKeyList.
batch_keys *CreateBatchKeys(const uint8_t *const *queries,
                            const int64_t *lengths,
                            int64_t count,
                            int64_t seed,
                            int shift,
                            int64_t *const *keys_removed);

// The same lists made by several threads together: the build is cut into
// parts (per chunk, then per range of codes, per chunk and per range of codes
// again, for every seed at once) that any thread joining the build takes in
// turn, so that the searches that need the lists all make them instead of
// waiting for one of them. Each list is the one CreateBatchKeys makes for the
// same chunks, byte for byte (ranges, entries, touched codes, removed counts),
// whichever thread ran which part.
struct batch_key_build;

// A build of every seed's list for queries[b][0 .. lengths[b]), b < count (the
// arrays are copied; the queries must stay until the build is complete). Ends
// the process as CreateBatchKeys when the lists would not fit the memory
// budget. Nothing is built until a thread joins.
batch_key_build *
StartBatchKeyBuild(const uint8_t *const *queries, const int64_t *lengths, int64_t count, int shift);

// Runs parts of the build until every part is done, waiting while the last
// ones run on other threads; any number of threads may join, at any time.
// Then keys[s] (s < the seed count) are the lists, which the caller owns and
// frees with FreeBatchKeys, and removed[b] is the count of codes that chunk b's
// trimming removed, over every seed. Ends the process as CreateBatchKeys.
void JoinBatchKeyBuild(batch_key_build *build, batch_keys **keys, int64_t *removed);

// Frees a complete build (not its lists). No thread may still be in
// JoinBatchKeyBuild. A null build is ignored. Cannot fail.
void FreeBatchKeyBuild(batch_key_build *build);

// Frees a batch key list; its code table, emptied, is kept for the next list
// of the same width. A null list is ignored. Cannot fail.
void FreeBatchKeys(batch_keys *keys);

// Frees the code tables kept for later lists (tests; the run keeps them until
// it ends). No list may be in use. Cannot fail.
void ReleaseBatchKeyTables();
