#include "seed/key_list.h"

#include <cmath>
#include <cstdlib>

#include "driver/memory.h"
#include "driver/messages.h"
#include "driver/params.h"
#include "hits/feature.h"
#include "seed/seed.h"

// Markers in `first` while the lists are built.
constexpr int64_t KEY_EMPTY = -1;
constexpr int64_t KEY_EXCLUDED = -2;
constexpr int COUNT_CLASSES = 64;
constexpr int64_t CODES_AHEAD = 16;
constexpr int64_t CODE_RING = 32;

// Widths up to this need 2^w-word tables that a 64-bit size can hold.
constexpr int64_t KEY_WIDTH_MAX = 60;

// Marks the low-complexity numbers of the seed as excluded. The significant
// positions ('#', '@') are read from the last one backwards; position t takes
// value high when bit t of `pattern_bits` is set and low otherwise, and the
// first position read gives the most significant digits.
static void exclude_number(const char *pattern, int64_t span, uint64_t pattern_bits, int64_t low,
                           int64_t high, int64_t *first)
{
    uint64_t number = 0;
    int64_t t = 0;
    for (int64_t k = span - 1; k >= 0; k--) {
        const char c = pattern[k];
        if (c != '#' && c != '@')
            continue;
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
        if (pattern[k] == '#' || pattern[k] == '@')
            significant++;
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

// Class of a count: 0 for 0 or 1, else n with 2^n <= count < 2^(n+1).
static int count_class(int64_t count)
{
    int n = 0;
    while (n < COUNT_CLASSES - 1 && (count >> (n + 1)) != 0)
        n++;
    return n;
}

void CreateKeyList(const uint8_t *query, int64_t length, int64_t seed, int64_t **first_out,
                   int64_t **listcompress_out, feature *record)
{
    const int64_t width = gv_motif_bitweight[seed];
    const int64_t span = gv_motif_span[seed];
    if (width > KEY_WIDTH_MAX)
        fatal_allocation("bucklet", "CreateKeyList");
    const int64_t codes = int64_t{1} << width;
    const size_t code_count = static_cast<size_t>(codes);
    const size_t list_size = static_cast<size_t>(length < 0 ? 0 : length) + 1;

    int64_t *bucklet = allocate_zeroed<int64_t>(code_count, "bucklet", "CreateKeyList");
    int64_t *first = allocate_array<int64_t>(code_count + 1, "first", "CreateKeyList");
    for (int64_t c = 0; c < codes; c++)
        first[c] = KEY_EMPTY;
    int64_t *count = allocate_zeroed<int64_t>(code_count, "count", "CreateKeyList");
    int64_t *list = allocate_array<int64_t>(list_size, "list", "CreateKeyList");
    for (size_t p = 0; p < list_size; p++)
        list[p] = -1;

    exclude_low_complexity_codes(seed, first);

    // One pass: positions arrive in increasing order and are chained per code
    // through the tail of each chain.
    // Codes are computed CODES_AHEAD windows early and their three table
    // cells fetched then, so that the random accesses of the pass overlap.
    int64_t total = 0;
    int64_t ahead[CODE_RING];
    const int64_t windows = length - span + 1;
    auto look_ahead = [&](int64_t p) {
        const int64_t c = seed_code(seed, query + p);
        if (c >= 0) {
            __builtin_prefetch(first + c, 1);
            __builtin_prefetch(bucklet + c, 1);
            __builtin_prefetch(count + c, 1);
        }
        ahead[p & (CODE_RING - 1)] = c;
    };
    for (int64_t p = 0; p < CODES_AHEAD && p < windows; p++)
        look_ahead(p);
    for (int64_t p = 0; p < windows; p++) {
        if (p + CODES_AHEAD < windows)
            look_ahead(p + CODES_AHEAD);
        const int64_t c = ahead[p & (CODE_RING - 1)];
        if (c < 0)
            continue;
        const int64_t e = p + span;
        if (first[c] == KEY_EXCLUDED)
            continue;
        if (first[c] == KEY_EMPTY)
            first[c] = e;
        else
            list[bucklet[c]] = e;
        bucklet[c] = e;
        count[c] += 1;
        total += 1;
    }
    std::free(bucklet);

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

    for (int64_t c = 0; c < codes; c++) {
        if (first[c] < 0) {
            first[c] = KEY_EMPTY;
        } else if (count[c] > count_limit) {
            first[c] = KEY_EMPTY;
            total -= count[c];
            record->keys_removed += 1;
        }
    }
    std::free(count);

    int64_t *listcompress =
        allocate_array<int64_t>(static_cast<size_t>(total) + 1, "listcompress", "CreateKeyList");
    int64_t k = 0;
    for (int64_t c = 0; c < codes; c++) {
        // The chain of a later code starts its way from memory now.
        if (c + CODES_AHEAD < codes && first[c + CODES_AHEAD] >= 0)
            __builtin_prefetch(list + first[c + CODES_AHEAD]);
        int64_t p = first[c];
        first[c] = k;
        while (p >= 0) {
            listcompress[k++] = p;
            p = list[p];
        }
    }
    first[codes] = k;
    std::free(list);

    *first_out = first;
    *listcompress_out = listcompress;
}
