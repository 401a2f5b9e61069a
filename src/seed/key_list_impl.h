#pragma once
// What the key list's two builders share (key_list.cpp makes a list on one
// thread, key_build.cpp makes the same lists in parts on several): the code
// table of a seed kept between chunks, its pool, the memory checks of a build
// and the trimming decision. Private to the seed module.

#include <cstdint>

constexpr int COUNT_CLASSES = 64;
// Code tables from this size on are left to the kernel to clear page by page:
// a chunk writes the ranges of its own codes only, so such a table costs about
// a page per distinct code of the chunks rather than its whole size. Smaller
// tables are cleared at once and kept on huge pages, which the scan's random
// reads need.
constexpr int64_t SPARSE_TABLE_BYTES = int64_t{64} << 20;
constexpr int64_t PAGE_BYTES = 4096;
// Range words per touched code up to which a dense table is emptied whole.
constexpr int64_t CLEAR_ALL_WORDS = 16;
// Windows per entry of its touched list from which a build that empties its
// table whole frees the list.
constexpr int64_t TOUCHED_FREE_WINDOWS = 16;

// The code table of one seed, kept between chunks. Between uses every range is
// empty (both words 0); during a build, range[2c + 1] first counts the windows
// of code c, then is the fill cursor, then the end of its range. `touched` lists
// the codes that got a window, in order of first appearance, so that the
// build's sparse steps and the emptying afterwards visit only those.
struct key_table {
    int64_t seed;
    int64_t width;
    bool narrow;
    char *pattern;    // the seed pattern the table was made for
    void *range;      // 2^width pairs of int32_t (narrow) or int64_t
    uint8_t *exclude; // 2^width bits: the low-complexity codes of the seed
    int64_t *touched;
    int64_t touched_count;
    int64_t touched_capacity;
    // Set when a build touched so many codes that emptying the whole table
    // costs little more than visiting them: the table is then emptied whole,
    // and the list (which the scan never reads) is freed after a long build.
    bool clear_all;
    bool sparse;     // its pages become resident as the chunks write them
    key_table *next; // in the pool
};

// A table of the pool made for this seed and width, or a new one (all ranges
// empty), for a query chunk of `length` letters. Ends the process with the
// memory error or the "bucklet" or "first" allocation message.
key_table *take_key_table(int64_t seed, int64_t width, bool narrow, int64_t length);

// The memory check of a build of `windows` windows into `table` with entries of
// `entry_bytes` (no positions with codes_only), then the touched list made
// large enough. Ends the process with the memory error or the "count"
// allocation message.
void prepare_key_build(
    key_table *table, int64_t windows, int64_t entry_bytes, int64_t length, bool codes_only);

// Class of a count: 0 for 0 or 1, else n with 2^n <= count < 2^(n+1).
static inline int key_count_class(int64_t count)
{
    int n = 0;
    while (n < COUNT_CLASSES - 1 && (count >> (n + 1)) != 0)
        n++;
    return n;
}

// The trimming: the largest count a code of a table of `codes` codes may have
// and stay, from the histogram of the classes of every code's count (codes
// without a window in class 0). Cannot fail.
int64_t key_count_limit(const int64_t *histogram, int64_t codes);

// After a build of `windows` windows that touched `distinct` codes: a dense
// table of at most CLEAR_ALL_WORDS range words per touched code is marked to be
// emptied whole, and its touched list freed when the build had at least
// TOUCHED_FREE_WINDOWS windows per entry of the list; else the list is kept for
// the emptying. Cannot fail.
void finish_key_table(key_table *table, int64_t distinct, int64_t windows);
