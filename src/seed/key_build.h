#pragma once
// The key lists of one query chunk made by several threads together: the
// searches of the chunk's subject ranges all need the same lists, so rather
// than one of them making them while the others wait, every search that asks
// joins the build and takes parts of it in turn (per slice of query windows,
// then per range of codes, for every seed at once). Each list is the one
// CreateKeyList makes for the chunk, byte for byte (ranges, positions, kept
// count, removed codes and the table's touched codes), whichever thread ran
// which part. Any thread may start, join or free a build.

#include <cstdint>

struct key_list;
struct key_list_build;

// A build of every seed's key list for query[0 .. length), as
// CreateKeyList(query, length, seed, narrow) makes them (the query must stay
// until the build is complete). Ends the process as CreateKeyList when a list
// would not fit the memory budget. Nothing is built until a thread joins.
key_list_build *StartKeyListBuild(const uint8_t *query, int64_t length, bool narrow);

// Runs parts of the build until every part is done, waiting while the last
// ones run on other threads; any number of threads may join, at any time.
// Then keys[s] (s < the seed count) are the lists, which the caller owns and
// frees with FreeKeyList, and *removed is the count of codes the trimming
// removed, over every seed. Ends the process as CreateKeyList.
void JoinKeyListBuild(key_list_build *build, key_list **keys, int64_t *removed);

// Frees a complete build (not its lists). No thread may still be in
// JoinKeyListBuild. A null build is ignored. Cannot fail.
void FreeKeyListBuild(key_list_build *build);
