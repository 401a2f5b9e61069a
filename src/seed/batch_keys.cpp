#include "seed/batch_keys.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "seed/key_list.h"
#include "seed/seed.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

// Code tables from this size on are left to the kernel to clear page by page,
// as the chunks' own tables are.
constexpr int64_t SPARSE_TABLE_BYTES = int64_t{64} << 20;
// Look-ahead distances of the index build (windows, entries).
constexpr int64_t CODES_AHEAD = 16;
constexpr int64_t CODE_RING = 32;
constexpr int64_t ENTRIES_AHEAD = 16;

// Code tables of freed batch lists, every range emptied, kept for the next
// batch of the same width: a batch then costs what its chunks write rather
// than a fresh table. Locked; a table belongs to one list while in use.
struct spare_table {
    int32_t *range;
    int64_t width;
    spare_table *next;
};
static pthread_mutex_t gv_spare_mutex = PTHREAD_MUTEX_INITIALIZER;
static spare_table *gp_spare_tables = nullptr;

static int32_t *take_spare_table(int64_t width)
{
    pthread_mutex_lock(&gv_spare_mutex);
    int32_t *range = nullptr;
    for (spare_table **link = &gp_spare_tables; *link != nullptr; link = &(*link)->next) {
        if ((*link)->width != width) continue;
        spare_table *found = *link;
        *link = found->next;
        range = found->range;
        std::free(found);
        break;
    }
    pthread_mutex_unlock(&gv_spare_mutex);
    return range;
}

bool batch_keys_fit(int64_t count, int64_t longest, int *shift)
{
    if (count < 1 || longest < 0) return false;
    int bits = 1;
    while (bits < 31 && (int64_t{1} << bits) <= longest)
        bits++;
    if ((int64_t{1} << bits) <= longest) return false;
    // The largest entry, ((count - 1) << bits) | longest, must stay below 2^31.
    if (bits >= 31 || count - 1 > ((int64_t{1} << (31 - bits)) - 1)) return false;
    *shift = bits;
    return true;
}

// The codes each chunk keeps are read back from its own key list: a window
// whose code has a nonempty range there is one of its positions. The entries
// are first listed in chunk and position order with their codes, then counted
// into the ranges and placed by a stable pass, which keeps that order within
// each code.
batch_keys *CreateBatchKeys(const uint8_t *const *queries,
                            const int64_t *lengths,
                            int64_t count,
                            int64_t seed,
                            int shift,
                            int64_t *const *keys_removed)
{
    const int64_t width = gv_motif_bitweight[seed];
    const int64_t span = gv_motif_span[seed];
    const size_t codes = size_t{1} << width;
    int64_t windows = 0;
    for (int64_t b = 0; b < count; b++)
        windows += lengths[b] - span + 1 > 0 ? lengths[b] - span + 1 : 0;

    const double table_bytes = 8.0 * static_cast<double>(codes);
    const double list_bytes = 16.0 * static_cast<double>(windows + 1);
    char why[160];
    std::snprintf(why, sizeof why, "%ld query chunks of %ld windows searched together",
                  static_cast<long>(count), static_cast<long>(windows));
    memory_budget_check(static_cast<int64_t>(table_bytes + list_bytes), "the index of a batch",
                        why);

    batch_keys *keys = allocate_zeroed<batch_keys>(1, "first", "CreateKeyList");
    keys->seed = seed;
    keys->shift = shift;
    keys->width = width;
    keys->range = take_spare_table(width);
    if (keys->range == nullptr)
        keys->range = static_cast<int32_t *>(
            table_bytes >= static_cast<double>(SPARSE_TABLE_BYTES)
                ? checked_sparse_calloc(2 * codes, sizeof(int32_t), "first", "CreateKeyList")
                : checked_calloc(2 * codes, sizeof(int32_t), "first", "CreateKeyList"));
    const size_t listed = static_cast<size_t>(windows) + 1;
    int32_t *code_of = allocate_array<int32_t>(listed, "list", "CreateKeyList");
    int32_t *entry_of = allocate_array<int32_t>(listed, "list", "CreateKeyList");
    // At most one touched code per window and per code.
    const size_t touched = listed < codes ? listed : codes;
    keys->touched = allocate_array<int64_t>(touched, "count", "CreateKeyList");
    int32_t *const range = keys->range;

    // Pass 1: each chunk's kept positions, in chunk and position order, and the
    // count of each code in range[2c + 1].
    int64_t n = 0;
    for (int64_t b = 0; b < count; b++) {
        const uint8_t *const query = queries[b];
        const int64_t length = lengths[b];
        if (length < span) {
            // Too short for a window: its own key list would be empty; it
            // still trims nothing.
            continue;
        }
        key_list *own = CreateKeyCodes(query, length, seed, keys_removed[b]);
        if (own->kept > 0) {
            const int32_t *const own_range = own->range32;
            // The code of each window is computed CODES_AHEAD windows early and
            // the cells of both tables that it reads fetched then, so that
            // their cache misses overlap.
            int32_t ahead[CODE_RING];
            seed_reader reader;
            StartSeedReader(reader, query, length);
            const bool rolling = gv_seed_roller[seed].usable;
            const int64_t last = length - span;
            auto look_ahead = [&](int64_t p) __attribute__((always_inline))
            {
                const int64_t c =
                    rolling ? rolling_seed_code(seed, reader) : seed_code(seed, query + p);
                advance_seed_reader(reader);
                if (c >= 0) {
                    __builtin_prefetch(own_range + 2 * c);
                    __builtin_prefetch(range + 2 * c, 1);
                }
                ahead[p & (CODE_RING - 1)] = static_cast<int32_t>(c);
            };
            for (int64_t p = 0; p < CODES_AHEAD && p <= last; p++)
                look_ahead(p);
            for (int64_t p = 0; p <= last; p++) {
                if (p + CODES_AHEAD <= last) look_ahead(p + CODES_AHEAD);
                const int64_t c = ahead[p & (CODE_RING - 1)];
                if (c < 0 || own_range[2 * c] == own_range[2 * c + 1]) continue;
                code_of[n] = static_cast<int32_t>(c);
                entry_of[n] = static_cast<int32_t>((b << shift) | (p + span));
                n++;
                if (range[2 * c + 1] == 0) keys->touched[keys->touched_count++] = c;
                range[2 * c + 1] += 1;
            }
        }
        FreeKeyList(own);
    }

    // Ranges, then pass 2: every entry into its code's range, in list order.
    int64_t k = 0;
    for (int64_t t = 0; t < keys->touched_count; t++) {
        const int64_t c = keys->touched[t];
        const int32_t size = range[2 * c + 1];
        range[2 * c] = static_cast<int32_t>(k);
        range[2 * c + 1] = static_cast<int32_t>(k);
        k += size;
    }
    keys->entries =
        allocate_array<int32_t>(static_cast<size_t>(n) + 1, "listcompress", "CreateKeyList");
    // The range cell of entry i + 2 * ENTRIES_AHEAD and the place of entry
    // i + ENTRIES_AHEAD (its cell has arrived by then; a cell that entries in
    // between move on only moves within the same few lines) are fetched early.
    int32_t *const entries = keys->entries;
    for (int64_t i = 0; i < n; i++) {
        if (i + 2 * ENTRIES_AHEAD < n)
            __builtin_prefetch(range + 2 * code_of[i + 2 * ENTRIES_AHEAD] + 1);
        if (i + ENTRIES_AHEAD < n)
            __builtin_prefetch(entries + range[2 * code_of[i + ENTRIES_AHEAD] + 1], 1);
        const int64_t c = code_of[i];
        entries[range[2 * c + 1]++] = entry_of[i];
    }
    keys->kept = n;
    std::free(code_of);
    std::free(entry_of);
    return keys;
}

void FreeBatchKeys(batch_keys *keys)
{
    if (keys == nullptr) return;
    for (int64_t t = 0; t < keys->touched_count; t++) {
        const int64_t c = keys->touched[t];
        keys->range[2 * c] = keys->range[2 * c + 1] = 0;
    }
    spare_table *spare = static_cast<spare_table *>(std::malloc(sizeof(spare_table)));
    if (spare != nullptr) {
        spare->range = keys->range;
        spare->width = keys->width;
        pthread_mutex_lock(&gv_spare_mutex);
        spare->next = gp_spare_tables;
        gp_spare_tables = spare;
        pthread_mutex_unlock(&gv_spare_mutex);
    } else {
        std::free(keys->range);
    }
    std::free(keys->entries);
    std::free(keys->touched);
    std::free(keys);
}

void ReleaseBatchKeyTables()
{
    pthread_mutex_lock(&gv_spare_mutex);
    spare_table *spare = gp_spare_tables;
    gp_spare_tables = nullptr;
    pthread_mutex_unlock(&gv_spare_mutex);
    while (spare != nullptr) {
        spare_table *next = spare->next;
        std::free(spare->range);
        std::free(spare);
        spare = next;
    }
}
