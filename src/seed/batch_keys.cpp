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

// The batch index of `seed` with its range table (a spare one of the width
// if there is one, else a zeroed one), after the budget check of its table and
// 16 bytes a window (the listed codes and entries). Fails on the budget or an
// allocation.
static batch_keys *
new_batch_keys(int64_t seed, int shift, int64_t width, int64_t count, int64_t windows)
{
    const size_t codes = size_t{1} << width;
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
    return keys;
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

    batch_keys *keys = new_batch_keys(seed, shift, width, count, windows);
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

// ---------------------------------------------------------------------------
// The build in parts. For each seed:
//   chunk parts: chunk b's kept (code, entry) pairs, as pass 1 above lists
//     them, grouped by code part (the code's top PART_BITS bits), in position
//     order within each code part; each window's first_code is set to -1;
//   code parts: for code part p, the count of each code over every chunk in
//     batch order; the window where a code is listed first gets the code in
//     first_code, and the chunk of that window counts the code (its touched
//     codes) and its entries (where its ranges start) for p;
//   (between them, by the thread finishing the last code part: where each
//     chunk's ranges and touched codes start, from those counts)
//   chunk parts: the ranges of the codes listed first in chunk b, in the
//     order of their first windows, which is the order of the touched codes
//     of the one-builder pass;
//   code parts: every entry of code part p into its code's range, chunk by
//     chunk in batch order.
// A code belongs to one code part, and the range of a code is first listed in
// one chunk, so no two parts write the same cell.

constexpr int PART_BITS = 5;

struct seed_build {
    batch_keys *keys;
    int64_t span;
    int part_shift; // code >> part_shift is the code part
    int64_t parts;
    int64_t windows;        // of every chunk
    int64_t *window_offset; // count + 1: chunk b's windows start there
    int32_t *codes;         // the kept pairs, chunk b's from window_offset[b]
    int32_t *items;         //   on, grouped by code part
    int32_t *first_code;    // per window
    int64_t *part_start;    // count x parts: where chunk b's pairs of part p are
    int64_t *part_size;     // count x parts
    int64_t *first_entries; // parts x count: entries of the codes first in b
    int64_t *first_codes;   // parts x count: codes first listed in chunk b
    int64_t *range_start;   // count: the first range of chunk b's first codes
    int64_t *touched_start; // count
    int64_t *removed;       // count
};

struct batch_key_build {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int64_t count;
    int shift;
    int64_t seeds;
    const uint8_t **queries;
    int64_t *lengths;
    int64_t *removed; // per chunk, over every seed, once complete
    seed_build seed[MAX_SEEDS];
    int stage;        // 0 to 3 as above, 4 when complete
    int64_t pieces;   // of the stage, over every seed
    int64_t next;     // first piece not yet taken
    int64_t finished; // pieces done
};

static int64_t stage_pieces(const batch_key_build &build, int stage)
{
    const int64_t per_seed = stage % 2 == 0 ? build.count : build.seed[0].parts;
    return per_seed * build.seeds;
}

batch_key_build *
StartBatchKeyBuild(const uint8_t *const *queries, const int64_t *lengths, int64_t count, int shift)
{
    batch_key_build *build = allocate_zeroed<batch_key_build>(1, "first", "CreateKeyList");
    pthread_mutex_init(&build->mutex, nullptr);
    pthread_cond_init(&build->changed, nullptr);
    build->count = count;
    build->shift = shift;
    build->seeds = gv_motif_count;
    const size_t n = static_cast<size_t>(count);
    build->queries = allocate_array<const uint8_t *>(n, "first", "CreateKeyList");
    build->lengths = allocate_array<int64_t>(n, "first", "CreateKeyList");
    build->removed = allocate_zeroed<int64_t>(n, "first", "CreateKeyList");
    for (int64_t b = 0; b < count; b++) {
        build->queries[b] = queries[b];
        build->lengths[b] = lengths[b];
    }
    for (int64_t s = 0; s < build->seeds; s++) {
        seed_build &sb = build->seed[s];
        const int64_t width = gv_motif_bitweight[s];
        sb.span = gv_motif_span[s];
        // Every seed has PART_BITS code parts, the last ones empty when its
        // codes are fewer.
        sb.part_shift = width > PART_BITS ? static_cast<int>(width) - PART_BITS : 0;
        sb.parts = int64_t{1} << PART_BITS;
        sb.window_offset = allocate_array<int64_t>(n + 1, "list", "CreateKeyList");
        sb.window_offset[0] = 0;
        for (int64_t b = 0; b < count; b++) {
            const int64_t windows = lengths[b] - sb.span + 1 > 0 ? lengths[b] - sb.span + 1 : 0;
            sb.window_offset[b + 1] = sb.window_offset[b] + windows;
        }
        sb.windows = sb.window_offset[count];

        // The same check as the one-builder pass: its table and 16 bytes a
        // window (the pairs, the first codes and the entries here).
        batch_keys *keys = new_batch_keys(s, shift, width, count, sb.windows);
        sb.keys = keys;
        const size_t listed = static_cast<size_t>(sb.windows) + 1;
        sb.codes = allocate_array<int32_t>(listed, "list", "CreateKeyList");
        sb.items = allocate_array<int32_t>(listed, "list", "CreateKeyList");
        sb.first_code = allocate_array<int32_t>(listed, "list", "CreateKeyList");
        const size_t cells = n * static_cast<size_t>(sb.parts);
        sb.part_start = allocate_zeroed<int64_t>(cells, "count", "CreateKeyList");
        sb.part_size = allocate_zeroed<int64_t>(cells, "count", "CreateKeyList");
        sb.first_entries = allocate_zeroed<int64_t>(cells, "count", "CreateKeyList");
        sb.first_codes = allocate_zeroed<int64_t>(cells, "count", "CreateKeyList");
        sb.range_start = allocate_zeroed<int64_t>(n, "count", "CreateKeyList");
        sb.touched_start = allocate_zeroed<int64_t>(n, "count", "CreateKeyList");
        sb.removed = allocate_zeroed<int64_t>(n, "count", "CreateKeyList");
    }
    build->stage = 0;
    build->pieces = stage_pieces(*build, 0);
    build->next = 0;
    build->finished = 0;
    return build;
}

// Chunk b's kept pairs grouped by code part (first chunk parts).
static void list_chunk(batch_key_build &build, seed_build &sb, int64_t seed, int64_t b)
{
    const int64_t begin = sb.window_offset[b];
    const int64_t windows = sb.window_offset[b + 1] - begin;
    for (int64_t w = 0; w < windows; w++)
        sb.first_code[begin + w] = -1;
    int64_t *const size = sb.part_size + b * sb.parts;
    int64_t *const start = sb.part_start + b * sb.parts;
    for (int64_t p = 0; p < sb.parts; p++)
        start[p] = begin;
    const uint8_t *const query = build.queries[b];
    const int64_t length = build.lengths[b];
    if (length < sb.span) return;
    key_list *own = CreateKeyCodes(query, length, seed, &sb.removed[b]);
    if (own->kept > 0) {
        const size_t listed = static_cast<size_t>(windows);
        int32_t *code_of = allocate_array<int32_t>(listed, "list", "CreateKeyList");
        int32_t *entry_of = allocate_array<int32_t>(listed, "list", "CreateKeyList");
        const int32_t *const own_range = own->range32;
        int32_t ahead[CODE_RING];
        seed_reader reader;
        StartSeedReader(reader, query, length);
        const bool rolling = gv_seed_roller[seed].usable;
        const int64_t last = length - sb.span;
        auto look_ahead = [&](int64_t p) __attribute__((always_inline))
        {
            const int64_t c =
                rolling ? rolling_seed_code(seed, reader) : seed_code(seed, query + p);
            advance_seed_reader(reader);
            if (c >= 0) __builtin_prefetch(own_range + 2 * c);
            ahead[p & (CODE_RING - 1)] = static_cast<int32_t>(c);
        };
        for (int64_t p = 0; p < CODES_AHEAD && p <= last; p++)
            look_ahead(p);
        int64_t n = 0;
        for (int64_t p = 0; p <= last; p++) {
            if (p + CODES_AHEAD <= last) look_ahead(p + CODES_AHEAD);
            const int64_t c = ahead[p & (CODE_RING - 1)];
            if (c < 0 || own_range[2 * c] == own_range[2 * c + 1]) continue;
            code_of[n] = static_cast<int32_t>(c);
            entry_of[n] = static_cast<int32_t>((b << build.shift) | (p + sb.span));
            n++;
            size[c >> sb.part_shift] += 1;
        }
        int64_t at = begin;
        for (int64_t p = 0; p < sb.parts; p++) {
            start[p] = at;
            at += size[p];
        }
        int64_t fill[int64_t{1} << PART_BITS];
        for (int64_t p = 0; p < sb.parts; p++)
            fill[p] = start[p];
        for (int64_t i = 0; i < n; i++) {
            const int64_t to = fill[code_of[i] >> sb.part_shift]++;
            sb.codes[to] = code_of[i];
            sb.items[to] = entry_of[i];
        }
        std::free(code_of);
        std::free(entry_of);
    }
    FreeKeyList(own);
}

// The counts of code part p's codes (first code parts).
static void count_part(batch_key_build &build, seed_build &sb, int64_t p)
{
    int32_t *const range = sb.keys->range;
    int64_t *const first_entries = sb.first_entries + p * build.count;
    int64_t *const first_codes = sb.first_codes + p * build.count;
    const int32_t mask = static_cast<int32_t>((int64_t{1} << build.shift) - 1);
    for (int64_t b = 0; b < build.count; b++) {
        const int64_t begin = sb.part_start[b * sb.parts + p];
        const int64_t end = begin + sb.part_size[b * sb.parts + p];
        const int64_t window_base = sb.window_offset[b] - sb.span;
        for (int64_t i = begin; i < end; i++) {
            if (i + ENTRIES_AHEAD < end)
                __builtin_prefetch(range + 2 * sb.codes[i + ENTRIES_AHEAD], 1);
            const int64_t c = sb.codes[i];
            if (range[2 * c + 1] == 0) {
                // Its first window: range[2c] holds the chunk until the ranges.
                range[2 * c] = static_cast<int32_t>(b);
                sb.first_code[window_base + (sb.items[i] & mask)] = static_cast<int32_t>(c);
                first_codes[b] += 1;
            }
            range[2 * c + 1] += 1;
            first_entries[range[2 * c]] += 1;
        }
    }
}

// Where each chunk's ranges and touched codes start, and the entries and
// touched tables (between the code parts and the second chunk parts).
static void place_chunks(batch_key_build &build, seed_build &sb)
{
    int64_t entries = 0;
    int64_t touched = 0;
    for (int64_t b = 0; b < build.count; b++) {
        sb.range_start[b] = entries;
        sb.touched_start[b] = touched;
        for (int64_t p = 0; p < sb.parts; p++) {
            entries += sb.first_entries[p * build.count + b];
            touched += sb.first_codes[p * build.count + b];
        }
    }
    batch_keys *keys = sb.keys;
    const size_t listed = static_cast<size_t>(sb.windows) + 1;
    const size_t codes = size_t{1} << keys->width;
    keys->touched =
        allocate_array<int64_t>(listed < codes ? listed : codes, "count", "CreateKeyList");
    keys->touched_count = touched;
    keys->entries =
        allocate_array<int32_t>(static_cast<size_t>(entries) + 1, "listcompress", "CreateKeyList");
    keys->kept = entries;
}

// The ranges of the codes listed first in chunk b (second chunk parts).
static void place_ranges(seed_build &sb, int64_t b)
{
    int32_t *const range = sb.keys->range;
    int64_t k = sb.range_start[b];
    int64_t t = sb.touched_start[b];
    for (int64_t w = sb.window_offset[b]; w < sb.window_offset[b + 1]; w++) {
        const int64_t c = sb.first_code[w];
        if (c < 0) continue;
        const int32_t size = range[2 * c + 1];
        range[2 * c] = static_cast<int32_t>(k);
        range[2 * c + 1] = static_cast<int32_t>(k);
        k += size;
        sb.keys->touched[t++] = c;
    }
}

// Code part p's entries into their ranges (second code parts).
static void place_entries(batch_key_build &build, seed_build &sb, int64_t p)
{
    int32_t *const range = sb.keys->range;
    int32_t *const entries = sb.keys->entries;
    for (int64_t b = 0; b < build.count; b++) {
        const int64_t begin = sb.part_start[b * sb.parts + p];
        const int64_t end = begin + sb.part_size[b * sb.parts + p];
        for (int64_t i = begin; i < end; i++) {
            if (i + 2 * ENTRIES_AHEAD < end)
                __builtin_prefetch(range + 2 * sb.codes[i + 2 * ENTRIES_AHEAD] + 1);
            if (i + ENTRIES_AHEAD < end)
                __builtin_prefetch(entries + range[2 * sb.codes[i + ENTRIES_AHEAD] + 1], 1);
            const int64_t c = sb.codes[i];
            entries[range[2 * c + 1]++] = sb.items[i];
        }
    }
}

static void run_piece(batch_key_build &build, int stage, int64_t piece)
{
    const int64_t per_seed = stage % 2 == 0 ? build.count : build.seed[0].parts;
    const int64_t s = piece / per_seed;
    const int64_t item = piece % per_seed;
    seed_build &sb = build.seed[s];
    switch (stage) {
    case 0: list_chunk(build, sb, s, item); break;
    case 1: count_part(build, sb, item); break;
    case 2: place_ranges(sb, item); break;
    default: place_entries(build, sb, item); break;
    }
}

static void free_seed_parts(seed_build &sb)
{
    std::free(sb.window_offset);
    std::free(sb.codes);
    std::free(sb.items);
    std::free(sb.first_code);
    std::free(sb.part_start);
    std::free(sb.part_size);
    std::free(sb.first_entries);
    std::free(sb.first_codes);
    std::free(sb.range_start);
    std::free(sb.touched_start);
    std::free(sb.removed);
    seed_build done{};
    done.keys = sb.keys;
    sb = done;
}

// The stage after the one whose last piece has just finished (mutex held).
static void advance_stage(batch_key_build &build)
{
    if (build.stage == 1)
        for (int64_t s = 0; s < build.seeds; s++)
            place_chunks(build, build.seed[s]);
    build.stage += 1;
    build.next = 0;
    build.finished = 0;
    build.pieces = build.stage < 4 ? stage_pieces(build, build.stage) : 0;
    pthread_cond_broadcast(&build.changed);
}

void JoinBatchKeyBuild(batch_key_build *build, batch_keys **keys, int64_t *removed)
{
    pthread_mutex_lock(&build->mutex);
    while (build->stage < 4) {
        if (build->next < build->pieces) {
            const int stage = build->stage;
            const int64_t piece = build->next++;
            pthread_mutex_unlock(&build->mutex);
            run_piece(*build, stage, piece);
            pthread_mutex_lock(&build->mutex);
            if (++build->finished == build->pieces) {
                if (build->stage == 3) {
                    // The removed counts are kept past the parts.
                    for (int64_t b = 0; b < build->count; b++)
                        for (int64_t s = 0; s < build->seeds; s++)
                            build->removed[b] += build->seed[s].removed[b];
                    for (int64_t s = 0; s < build->seeds; s++)
                        free_seed_parts(build->seed[s]);
                }
                advance_stage(*build);
            }
        } else {
            pthread_cond_wait(&build->changed, &build->mutex);
        }
    }
    pthread_mutex_unlock(&build->mutex);
    for (int64_t s = 0; s < build->seeds; s++)
        keys[s] = build->seed[s].keys;
    for (int64_t b = 0; b < build->count; b++)
        removed[b] = build->removed[b];
}

void FreeBatchKeyBuild(batch_key_build *build)
{
    if (build == nullptr) return;
    pthread_mutex_destroy(&build->mutex);
    pthread_cond_destroy(&build->changed);
    std::free(build->queries);
    std::free(build->lengths);
    std::free(build->removed);
    std::free(build);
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
