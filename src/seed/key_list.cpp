#include "seed/key_list.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/messages.h"
#include "base/params.h"
#include "seed/key_list_impl.h"
#include "seed/seed.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

constexpr int64_t CODES_AHEAD = 16;
constexpr int64_t CODE_RING = 32;
constexpr int64_t RANGES_AHEAD = 8;

// Widths up to this need 2^w-word tables that a 64-bit size can hold.
constexpr int64_t KEY_WIDTH_MAX = 60;

static pthread_mutex_t gv_key_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
static key_table *gp_key_pool = nullptr;

// Marks the low-complexity numbers of the seed as excluded. The significant
// positions ('#', '@') are read from the last one backwards; position t takes
// value high when bit t of `pattern_bits` is set and low otherwise, and the
// first position read gives the most significant digits.
static void exclude_number(const char *pattern,
                           int64_t span,
                           uint64_t pattern_bits,
                           int64_t low,
                           int64_t high,
                           uint8_t *exclude)
{
    uint64_t number = 0;
    int64_t t = 0;
    for (int64_t k = span - 1; k >= 0; k--) {
        const char c = pattern[k];
        if (c != '#' && c != '@') continue;
        const int64_t value = ((pattern_bits >> t) & 1) != 0 ? high : low;
        if (c == '#')
            number = (number << 2) | static_cast<uint64_t>(value);
        else
            number = (number << 1) | static_cast<uint64_t>(value & 1);
        t++;
    }
    exclude[number >> 3] |= static_cast<uint8_t>(1u << (number & 7));
}

static void exclude_low_complexity_codes(int64_t seed, uint8_t *exclude)
{
    const char *pattern = gp_motif[seed];
    const int64_t span = gv_motif_span[seed];
    const int64_t width = gv_motif_bitweight[seed];
    int64_t significant = 0;
    for (int64_t k = 0; k < span; k++)
        if (pattern[k] == '#' || pattern[k] == '@') significant++;
    if (width > 11)
        for (int64_t v = 0; v < 4; v++)
            exclude_number(pattern, span, 0, v, v, exclude);
    // width > 15 implies at least 8 significant positions and at most 30 here.
    if (width > 15)
        for (int64_t high = 1; high < 4; high++)
            for (int64_t low = 0; low < high; low++)
                for (uint64_t l = 0; l < (uint64_t{1} << significant); l++)
                    exclude_number(pattern, span, l, low, high, exclude);
}

static double power_of_two(int64_t width)
{
    return std::ldexp(1.0, static_cast<int>(width));
}

static int64_t bytes_of(double bytes)
{
    return bytes >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(bytes);
}

// Ends the run when `bytes` for the index of `seed` (mapping `mapped` bytes of
// address space) would not fit the memory budget; with reserve, also holds them
// until memory_budget_release.
static void budget_index(int64_t bytes,
                         int64_t mapped,
                         int64_t seed,
                         int64_t width,
                         int64_t entry_bytes,
                         int64_t length,
                         bool reserve)
{
    if (!reserve && mapped == bytes && memory_budget_fits(bytes)) return;
    char what[64];
    char why[256];
    std::snprintf(what, sizeof what, "the index of seed %ld", static_cast<long>(seed + 1));
    std::snprintf(why, sizeof why,
                  "-p: its weight gives 2^%ld codes, a table of %ld bytes per code, for a query "
                  "chunk of %ld letters; use a seed with fewer '#' or '@'",
                  static_cast<long>(width), static_cast<long>(2 * entry_bytes),
                  static_cast<long>(length));
    if (reserve)
        memory_budget_reserve(bytes, what, why);
    else
        memory_budget_check_mapped(bytes, mapped, what, why);
}

static void free_table(key_table *table)
{
    std::free(table->pattern);
    std::free(table->range);
    std::free(table->exclude);
    std::free(table->touched);
    std::free(table);
}

// Tables made for another seed pattern are freed on the way.
key_table *take_key_table(int64_t seed, int64_t width, bool narrow, int64_t length)
{
    const char *pattern = gp_motif[seed];
    key_table *found = nullptr;
    pthread_mutex_lock(&gv_key_pool_mutex);
    key_table **link = &gp_key_pool;
    while (*link != nullptr) {
        key_table *table = *link;
        const bool current = table->seed < gv_motif_count &&
                             std::strcmp(table->pattern, gp_motif[table->seed]) == 0 &&
                             table->width == gv_motif_bitweight[table->seed];
        if (!current) {
            *link = table->next;
            free_table(table);
            continue;
        }
        if (found == nullptr && table->seed == seed && table->narrow == narrow) {
            *link = table->next;
            found = table;
            continue;
        }
        link = &table->next;
    }
    pthread_mutex_unlock(&gv_key_pool_mutex);
    if (found != nullptr) return found;

    const int64_t entry = narrow ? 4 : 8;
    const int64_t range_bytes = bytes_of(2.0 * static_cast<double>(entry) * power_of_two(width));
    const int64_t exclude_bytes = bytes_of(power_of_two(width) / 8.0 + 1.0);
    const bool sparse = range_bytes >= SPARSE_TABLE_BYTES;
    // A dense table is reserved until its zeroing has made the pages resident;
    // the pages of a sparse one are budgeted by each build that writes them.
    const int64_t table_bytes = (sparse ? 0 : range_bytes) + exclude_bytes;
    if (sparse) budget_index(exclude_bytes, range_bytes, seed, width, entry, length, false);
    budget_index(table_bytes, table_bytes, seed, width, entry, length, true);
    if (width > KEY_WIDTH_MAX) fatal_allocation("bucklet", "CreateKeyList");
    key_table *table = allocate_zeroed<key_table>(1, "first", "CreateKeyList");
    table->seed = seed;
    table->width = width;
    table->narrow = narrow;
    const size_t pattern_length = std::strlen(pattern);
    table->pattern = allocate_array<char>(pattern_length + 1, "first", "CreateKeyList");
    std::memcpy(table->pattern, pattern, pattern_length + 1);
    const size_t codes = size_t{1} << width;
    table->sparse = sparse;
    table->range =
        sparse
            ? checked_sparse_calloc(2 * codes, static_cast<size_t>(entry), "first", "CreateKeyList")
            : checked_calloc(2 * codes, static_cast<size_t>(entry), "first", "CreateKeyList");
    table->exclude = allocate_zeroed<uint8_t>(codes / 8 + 1, "bucklet", "CreateKeyList");
    exclude_low_complexity_codes(seed, table->exclude);
    memory_budget_release(table_bytes);
    return table;
}

void prepare_key_build(
    key_table *table, int64_t windows, int64_t entry_bytes, int64_t length, bool codes_only)
{
    const int64_t seed = table->seed;
    const int64_t width = table->width;
    const int64_t codes = int64_t{1} << width;
    // The touched codes (at most one per window and one per code) and the
    // positions (at most one per window), beside the table already held; for a
    // sparse table, also at most a page per window that it may newly write.
    const int64_t touched_needed = (windows < codes ? windows : codes) + 1;
    double needed =
        8.0 * static_cast<double>(touched_needed) +
        (codes_only ? 0.0 : static_cast<double>(entry_bytes)) * static_cast<double>(windows + 1);
    if (table->sparse) {
        const double pages = static_cast<double>(PAGE_BYTES) * static_cast<double>(windows);
        const double whole = 2.0 * static_cast<double>(entry_bytes) * power_of_two(width);
        needed += pages < whole ? pages : whole;
    }
    budget_index(bytes_of(needed), bytes_of(needed), seed, width, entry_bytes, length, false);
    if (table->touched_capacity < touched_needed) {
        std::free(table->touched);
        table->touched = allocate_sequential<int64_t>(static_cast<size_t>(touched_needed), "count",
                                                      "CreateKeyList");
        table->touched_capacity = touched_needed;
    }
}

int64_t key_count_limit(const int64_t *histogram, int64_t codes)
{
    // Lowest class above which fewer than about T sqrt(N) codes lie.
    const double N = static_cast<double>(codes);
    const double S = std::sqrt(N);
    const double T = gv_param.trim_threshold + 1e-32;
    int trim_class = -1;
    double running = 0.0;
    for (int n = 0; n < COUNT_CLASSES; n++) {
        running += static_cast<double>(histogram[n]);
        if (running > (1.0 - T / S) * N) {
            trim_class = n;
            break;
        }
    }
    return trim_class < 0 || trim_class >= 62 ? INT64_MAX : (int64_t{1} << (trim_class + 1)) - 1;
}

void finish_key_table(key_table *table, int64_t distinct, int64_t windows)
{
    table->touched_count = distinct;
    if (!table->sparse && 2 * (int64_t{1} << table->width) <= CLEAR_ALL_WORDS * distinct) {
        table->touched_count = 0;
        table->clear_all = true;
        // Nothing reads the list again before the next build. It stays for that
        // build after a short chunk: at a fresh mapping per build, the pages it
        // faults in would cost more than the build's own work (a group makes one
        // for each chunk and seed). After a long one those faults are nothing
        // beside the build, and the list would stay resident through the scan.
        if (windows >= TOUCHED_FREE_WINDOWS * table->touched_capacity) {
            std::free(table->touched);
            table->touched = nullptr;
            table->touched_capacity = 0;
        }
    }
}

// Built in two linear passes over the windows, touching only the codes that
// occur: the first computes the code of every window and counts the codes, the
// second (after the trimming and the ranges) computes the codes again and drops
// each kept position into its code's range in increasing position order.
// Computing a code costs less than keeping it: a list of the codes would take
// as much memory as the positions, and with both strands and all seeds indexed
// at once those lists would set the peak of the whole run. The counts and fill
// cursors (`bucklet`) live in the second word of each range.
// With `codes_only`, the list keeps no positions: the ranges only tell which
// codes it keeps (a kept code's range has its count of entries, every other
// range is empty), which is what the index of a batch needs of each chunk.
template <typename Entry>
static void BuildKeyList(key_list *out,
                         const uint8_t *query,
                         int64_t length,
                         int64_t *keys_removed,
                         bool codes_only = false)
{
    key_table *const table = out->table;
    const int64_t seed = out->seed;
    const int64_t width = table->width;
    const int64_t span = gv_motif_span[seed];
    const int64_t codes = int64_t{1} << width;
    Entry *const range = static_cast<Entry *>(table->range);
    const uint8_t *const exclude = table->exclude;
    const int64_t windows = length - span + 1 > 0 ? length - span + 1 : 0;

    prepare_key_build(table, windows, static_cast<int64_t>(sizeof(Entry)), length, codes_only);
    int64_t *const touched = table->touched;
    int64_t distinct = 0;

    // The code of each window, -1 without a code or for an excluded code. Codes
    // are computed CODES_AHEAD windows early, and their range cells and
    // exclusion bits fetched then, so that the cache misses overlap. Windows are
    // read in increasing order, so the rolling reader serves them.
    const bool rolling = gv_seed_roller[seed].usable;
    int64_t ahead[CODE_RING];
    seed_reader reader;
    auto look_ahead = [&](int64_t p) __attribute__((always_inline))
    {
        int64_t c = rolling ? rolling_seed_code(seed, reader) : seed_code(seed, query + p);
        advance_seed_reader(reader);
        if (c >= 0) {
            __builtin_prefetch(exclude + (c >> 3));
            __builtin_prefetch(range + 2 * c, 1);
        }
        ahead[p & (CODE_RING - 1)] = c;
    };
    auto code_at = [&](int64_t p) __attribute__((always_inline))
    {
        const int64_t c = ahead[p & (CODE_RING - 1)];
        return c >= 0 && ((exclude[c >> 3] >> (c & 7)) & 1) != 0 ? int64_t{-1} : c;
    };

    // Pass 1: the count of each code.
    int64_t total = 0;
    StartSeedReader(reader, query, length);
    for (int64_t p = 0; p < CODES_AHEAD && p < windows; p++)
        look_ahead(p);
    for (int64_t p = 0; p < windows; p++) {
        if (p + CODES_AHEAD < windows) look_ahead(p + CODES_AHEAD);
        const int64_t c = code_at(p);
        if (c < 0) continue;
        if (range[2 * c + 1] == 0) touched[distinct++] = c;
        range[2 * c + 1] += 1;
        total += 1;
    }

    // Codes without a window are in class 0 with those of one window.
    int64_t histogram[COUNT_CLASSES] = {};
    histogram[0] = codes - distinct;
    for (int64_t t = 0; t < distinct; t++)
        histogram[key_count_class(range[2 * touched[t] + 1])] += 1;
    const int64_t count_limit = key_count_limit(histogram, codes);

    // Removal and ranges: a removed code keeps an empty range and its windows
    // are not placed (its start is marked with -1 until pass 2 is over). The
    // limit is at least 1, so only touched codes can go.
    int64_t k = 0;
    for (int64_t t = 0; t < distinct; t++) {
        const int64_t c = touched[t];
        const int64_t count = range[2 * c + 1];
        if (count > count_limit) {
            total -= count;
            *keys_removed += 1;
            range[2 * c] = -1;
        } else {
            range[2 * c] = static_cast<Entry>(k);
            range[2 * c + 1] = static_cast<Entry>(codes_only ? k + count : k);
            k += count;
        }
    }

    // Pass 2: positions in increasing order into their code's range. The codes
    // and their cursors are fetched CODES_AHEAD windows ahead, the target cells
    // RANGES_AHEAD windows ahead (their cursor has arrived by then).
    Entry *positions = nullptr;
    if (!codes_only) {
        positions =
            allocate_array<Entry>(static_cast<size_t>(total) + 1, "listcompress", "CreateKeyList");
        StartSeedReader(reader, query, length);
        for (int64_t p = 0; p < CODES_AHEAD && p < windows; p++)
            look_ahead(p);
        for (int64_t p = 0; p < windows; p++) {
            if (p + CODES_AHEAD < windows) look_ahead(p + CODES_AHEAD);
            if (p + RANGES_AHEAD < windows) {
                const int64_t next = code_at(p + RANGES_AHEAD);
                if (next >= 0 && range[2 * next] >= 0)
                    __builtin_prefetch(positions + range[2 * next + 1], 1);
            }
            const int64_t c = code_at(p);
            if (c < 0) continue;
            if (range[2 * c] < 0) continue;
            const Entry at = range[2 * c + 1];
            positions[at] = static_cast<Entry>(p + span);
            range[2 * c + 1] = static_cast<Entry>(at + 1);
        }
    }
    for (int64_t t = 0; t < distinct; t++) {
        const int64_t c = touched[t];
        if (range[2 * c] < 0) range[2 * c] = range[2 * c + 1] = 0;
    }
    finish_key_table(table, distinct, windows);

    out->kept = total;
    if constexpr (sizeof(Entry) == sizeof(int32_t)) {
        out->range32 = range;
        out->positions32 = positions;
    } else {
        out->range64 = range;
        out->positions64 = positions;
    }
}

key_list *CreateKeyList(
    const uint8_t *query, int64_t length, int64_t seed, bool narrow, int64_t *keys_removed)
{
    const int64_t width = gv_motif_bitweight[seed];
    key_list *list = allocate_zeroed<key_list>(1, "first", "CreateKeyList");
    list->seed = seed;
    list->narrow = narrow;
    list->table = take_key_table(seed, width, narrow, length);
    if (narrow)
        BuildKeyList<int32_t>(list, query, length, keys_removed);
    else
        BuildKeyList<int64_t>(list, query, length, keys_removed);
    return list;
}

key_list *CreateKeyCodes(const uint8_t *query, int64_t length, int64_t seed, int64_t *keys_removed)
{
    const int64_t width = gv_motif_bitweight[seed];
    key_list *list = allocate_zeroed<key_list>(1, "first", "CreateKeyList");
    list->seed = seed;
    list->narrow = true;
    list->table = take_key_table(seed, width, true, length);
    BuildKeyList<int32_t>(list, query, length, keys_removed, true);
    return list;
}

template <typename Entry> static void empty_ranges(key_table *table)
{
    Entry *const range = static_cast<Entry *>(table->range);
    if (table->clear_all) {
        std::memset(range, 0, sizeof(Entry) * 2 * (size_t{1} << table->width));
        table->clear_all = false;
        return;
    }
    for (int64_t t = 0; t < table->touched_count; t++) {
        const int64_t c = table->touched[t];
        range[2 * c] = 0;
        range[2 * c + 1] = 0;
    }
    table->touched_count = 0;
}

void FreeKeyList(key_list *list)
{
    if (list == nullptr) return;
    key_table *table = list->table;
    std::free(const_cast<int32_t *>(list->positions32));
    std::free(const_cast<int64_t *>(list->positions64));
    std::free(list);
    if (table->narrow)
        empty_ranges<int32_t>(table);
    else
        empty_ranges<int64_t>(table);
    pthread_mutex_lock(&gv_key_pool_mutex);
    table->next = gp_key_pool;
    gp_key_pool = table;
    pthread_mutex_unlock(&gv_key_pool_mutex);
}

int64_t key_list_touched(const key_list *list, const int64_t **codes, bool *whole)
{
    *codes = list->table->touched;
    *whole = list->table->clear_all;
    return list->table->touched_count;
}

void ReleaseKeyTables()
{
    pthread_mutex_lock(&gv_key_pool_mutex);
    key_table *table = gp_key_pool;
    gp_key_pool = nullptr;
    pthread_mutex_unlock(&gv_key_pool_mutex);
    while (table != nullptr) {
        key_table *next = table->next;
        free_table(table);
        table = next;
    }
}
