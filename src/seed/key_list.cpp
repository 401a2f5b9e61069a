#include "seed/key_list.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/messages.h"
#include "base/params.h"
#include "hits/feature.h"
#include "seed/seed.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// Markers in `first` while the lists are built.
constexpr int64_t KEY_EMPTY = -1;
constexpr int64_t KEY_EXCLUDED = -2;
constexpr int COUNT_CLASSES = 64;
constexpr int64_t CODES_AHEAD = 16;
constexpr int64_t CODE_RING = 32;
constexpr int64_t RANGES_AHEAD = 8;

// Widths up to this need 2^w-word tables that a 64-bit size can hold.
constexpr int64_t KEY_WIDTH_MAX = 60;

// Marks the low-complexity numbers of the seed as excluded. The significant
// positions ('#', '@') are read from the last one backwards; position t takes
// value high when bit t of `pattern_bits` is set and low otherwise, and the
// first position read gives the most significant digits.
static void exclude_number(const char *pattern,
                           int64_t span,
                           uint64_t pattern_bits,
                           int64_t low,
                           int64_t high,
                           int64_t *first)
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
    first[number] = KEY_EXCLUDED;
}

static void exclude_low_complexity_codes(int64_t seed, int64_t *first)
{
    const char *pattern = gp_motif[seed];
    const int64_t span = gv_motif_span[seed];
    const int64_t width = gv_motif_bitweight[seed];
    int64_t significant = 0;
    for (int64_t k = 0; k < span; k++)
        if (pattern[k] == '#' || pattern[k] == '@') significant++;
    if (width > 11)
        for (int64_t v = 0; v < 4; v++)
            exclude_number(pattern, span, 0, v, v, first);
    // width > 15 implies at least 8 significant positions and at most 30 here.
    if (width > 15)
        for (int64_t high = 1; high < 4; high++)
            for (int64_t low = 0; low < high; low++)
                for (uint64_t l = 0; l < (uint64_t{1} << significant); l++)
                    exclude_number(pattern, span, l, low, high, first);
}

// Reserves the memory of the index of `seed` (three tables of 2^width words, a
// word per window, and a word per kept position), or stops the run before it is
// built when that would not fit the memory budget. `positions` is the number of
// windows before the trimming, an upper bound of the kept positions. Returns
// the bytes reserved, given back once the tables are filled (resident).
static int64_t reserve_index_memory(int64_t seed, int64_t width, int64_t length, int64_t positions)
{
    // 2^width words of 8 bytes, three tables: beyond 2^58 the size alone overflows.
    const double tables = 3.0 * 8.0 * std::ldexp(1.0, static_cast<int>(width));
    const double lists = 8.0 * (static_cast<double>(length) + static_cast<double>(positions) + 2.0);
    const double total = tables + lists;
    const int64_t bytes = total >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(total);
    char what[64];
    char why[256];
    std::snprintf(what, sizeof what, "the index of seed %ld", static_cast<long>(seed + 1));
    std::snprintf(why, sizeof why,
                  "-p: its weight gives 2^%ld codes, three tables of 8 bytes per code, for a "
                  "query chunk of %ld letters; use a seed with fewer '#' or '@'",
                  static_cast<long>(width), static_cast<long>(length));
    memory_budget_reserve(bytes, what, why);
    return bytes;
}

// Class of a count: 0 for 0 or 1, else n with 2^n <= count < 2^(n+1).
static int count_class(int64_t count)
{
    int n = 0;
    while (n < COUNT_CLASSES - 1 && (count >> (n + 1)) != 0)
        n++;
    return n;
}

// Built in two linear passes instead of per-code chains: the first computes the
// code of every window and counts the codes, the second (after the trimming
// and a prefix sum over the counts) drops each kept position into its code's
// range in increasing position order. The packed result is the one of the
// chained build: codes in increasing order, positions increasing in each.
// The working arrays keep the chained build's names, order and sizes:
// `bucklet` is the fill cursor of each code, `list` the code of each window.
void CreateKeyList(const uint8_t *query,
                   int64_t length,
                   int64_t seed,
                   int64_t **first_out,
                   int64_t **listcompress_out,
                   feature *record)
{
    const int64_t width = gv_motif_bitweight[seed];
    const int64_t span = gv_motif_span[seed];
    const int64_t reserved =
        reserve_index_memory(seed, width, length, length - span + 1 > 0 ? length - span + 1 : 0);
    if (width > KEY_WIDTH_MAX) fatal_allocation("bucklet", "CreateKeyList");
    const int64_t codes = int64_t{1} << width;
    const size_t code_count = static_cast<size_t>(codes);
    const size_t list_size = static_cast<size_t>(length < 0 ? 0 : length) + 1;

    int64_t *bucklet = allocate_array<int64_t>(code_count, "bucklet", "CreateKeyList");
    int64_t *first = allocate_array<int64_t>(code_count + 1, "first", "CreateKeyList");
    for (int64_t c = 0; c < codes; c++)
        first[c] = KEY_EMPTY;
    int64_t *count = allocate_zeroed<int64_t>(code_count, "count", "CreateKeyList");
    int64_t *list = allocate_array<int64_t>(list_size, "list", "CreateKeyList");

    exclude_low_complexity_codes(seed, first);

    // Pass 1: the code of each window (-1 without a code or for an excluded
    // code) and the count of each code. Count cells are fetched CODES_AHEAD
    // windows early so that their cache misses overlap.
    int64_t total = 0;
    const int64_t windows = length - span + 1;
    int64_t ahead[CODE_RING];
    // Windows are read in increasing order, so the rolling reader serves them.
    const bool rolling = gv_seed_roller[seed].usable;
    seed_reader reader;
    StartSeedReader(reader, query, length);
    auto look_ahead = [&](int64_t p) __attribute__((always_inline))
    {
        int64_t c = rolling ? rolling_seed_code(seed, reader) : seed_code(seed, query + p);
        advance_seed_reader(reader);
        if (c >= 0) {
            __builtin_prefetch(first + c);
            __builtin_prefetch(count + c, 1);
        }
        ahead[p & (CODE_RING - 1)] = c;
    };
    for (int64_t p = 0; p < CODES_AHEAD && p < windows; p++)
        look_ahead(p);
    for (int64_t p = 0; p < windows; p++) {
        if (p + CODES_AHEAD < windows) look_ahead(p + CODES_AHEAD);
        int64_t c = ahead[p & (CODE_RING - 1)];
        if (c >= 0 && first[c] == KEY_EXCLUDED) c = -1;
        list[p] = c;
        if (c < 0) continue;
        count[c] += 1;
        total += 1;
    }

    int64_t histogram[COUNT_CLASSES] = {};
    for (int64_t c = 0; c < codes; c++)
        histogram[count_class(count[c])] += 1;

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
    const int64_t count_limit =
        trim_class < 0 || trim_class >= 62 ? INT64_MAX : (int64_t{1} << (trim_class + 1)) - 1;

    // Removal and ranges: a removed code keeps an empty range and its windows
    // are not placed (its cursor is marked with -1).
    int64_t k = 0;
    for (int64_t c = 0; c < codes; c++) {
        first[c] = k;
        if (count[c] > count_limit) {
            total -= count[c];
            record->keys_removed += 1;
            bucklet[c] = -1;
        } else {
            bucklet[c] = k;
            k += count[c];
        }
    }
    first[codes] = k;
    std::free(count);

    // Pass 2: positions in increasing order into their code's range.
    int64_t *listcompress =
        allocate_array<int64_t>(static_cast<size_t>(total) + 1, "listcompress", "CreateKeyList");
    // Cursors are fetched CODES_AHEAD windows ahead, the target cells
    // RANGES_AHEAD windows ahead (their cursor has arrived by then).
    for (int64_t p = 0; p < windows; p++) {
        if (p + CODES_AHEAD < windows && list[p + CODES_AHEAD] >= 0)
            __builtin_prefetch(bucklet + list[p + CODES_AHEAD], 1);
        if (p + RANGES_AHEAD < windows && list[p + RANGES_AHEAD] >= 0 &&
            bucklet[list[p + RANGES_AHEAD]] >= 0)
            __builtin_prefetch(listcompress + bucklet[list[p + RANGES_AHEAD]], 1);
        const int64_t c = list[p];
        if (c < 0) continue;
        const int64_t at = bucklet[c];
        if (at < 0) continue;
        listcompress[at] = p + span;
        bucklet[c] = at + 1;
    }
    std::free(list);
    std::free(bucklet);

    memory_budget_release(reserved);
    *first_out = first;
    *listcompress_out = listcompress;
}
