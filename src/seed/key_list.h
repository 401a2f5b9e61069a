#pragma once
// The key list: for one seed and one query chunk, the seed end positions of
// every seed code, in increasing code and position order, packed into two flat
// arrays. Built by the strand's search driver before the scan, read-only during
// it and freed (std::free) by that driver; nothing in it is shared.

#include <cstdint>

// Indexes query[0 .. length) with seed `seed`. *first gets 2^w + 1 entries
// (positions of code c are listcompress[first[c] .. first[c+1])), *listcompress
// the positions. Adds the number of removed codes to *keys_removed. Ends the
// process with the "bucklet", "first", "count", "list" or "listcompress"
// allocation message.
void CreateKeyList(const uint8_t *query,
                   int64_t length,
                   int64_t seed,
                   int64_t **first,
                   int64_t **listcompress,
                   int64_t *keys_removed);
