#include "seed/key_build.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "seed/key_list.h"
#include "seed/key_list_impl.h"
#include "seed/seed.h"

#include <cstdlib>
#include <pthread.h>

// The build in parts, for each seed whose list has 32-bit entries:
//   0 slices: the kept (code, window) pairs of slice i's windows, grouped by
//     code part (the code's top PART_BITS bits), in window order within each
//     part;
//   1 parts: for code part p, the count of each code over every slice in
//     order; the codes in order of first appearance with the position where
//     each first appears, and the histogram of the part's count classes;
//   (then the trimming limit, from the histogram of every part)
//   2 parts: per code first seen in slice i, its entries when the code stays
//     and the removed codes;
//   (then where the ranges and touched codes first seen in each slice start)
//   3 slices: the ranges of the codes first seen in slice i, in order of
//     their first windows: the order of the one-builder's touched codes, in
//     which it lays out the ranges;
//   4 parts: every kept position of part p into its code's range, slice by
//     slice, which keeps the positions of a code increasing; the removed codes'
//     ranges emptied.
// A code belongs to one code part and is first seen in one slice, so no two
// parts write the same range cell. A pair is one 32-bit word, the code's bits
// below its part above SLICE_BITS bits of the window's offset in the slice
// (the part and the slice are those of the pair's bucket), so seeds of up to
// PART_BITS + 32 - SLICE_BITS bits are made in parts. Any other list (64-bit
// entries or wider codes) is made whole by CreateKeyList, as one part of the
// first stage.

constexpr int PART_BITS = 6;
constexpr int SLICE_BITS = 15;
constexpr int64_t SLICE_WINDOWS = int64_t{1} << SLICE_BITS;
constexpr int64_t CODES_AHEAD = 16;
constexpr int64_t CODE_RING = 32;
constexpr int64_t ENTRIES_AHEAD = 16;
constexpr int STAGES = 5;

struct seed_parts {
    key_list *list;
    int64_t removed;
    bool whole; // made by CreateKeyList
    int64_t span;
    int64_t codes;
    int part_shift; // code >> part_shift is the code part
    int64_t parts;
    int64_t windows;
    int64_t slices;
    uint32_t *pairs;       // windows: slice i's from i * SLICE_WINDOWS on, by code part
    int64_t *bucket_start; // slices x parts: where slice i's pairs of part p are
    int64_t *bucket_size;  // slices x parts
    // Part p's codes in order of first appearance from first_offset[p] on, the
    // first_count[p] of them; those first seen in slice i are its
    // slice_first[p (slices + 1) + i] .. slice_first[p (slices + 1) + i + 1).
    int32_t *first_code;
    int32_t *first_position;
    int64_t *first_offset; // parts + 1
    int64_t *first_count;  // parts
    int64_t *slice_first;  // parts x (slices + 1)
    int64_t *histogram;    // parts x COUNT_CLASSES
    int64_t count_limit;
    int64_t *part_removed;  // parts
    int64_t *slice_kept;    // parts x slices: entries of the kept codes first seen in i
    int64_t *range_start;   // slices: the first range of the codes first seen in i
    int64_t *touched_start; // slices
    int64_t kept;
    int64_t distinct;
    int32_t *positions;
};

struct key_list_build {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    const uint8_t *query;
    int64_t length;
    bool narrow;
    int64_t seeds;
    seed_parts seed[MAX_SEEDS];
    int stage;        // 0 to STAGES - 1 as above, STAGES when complete
    int64_t pieces;   // of the stage, over every seed
    int64_t next;     // first piece not yet taken
    int64_t finished; // pieces done
};

static int64_t seed_pieces(const seed_parts &sp, int stage)
{
    if (sp.whole) return stage == 0 ? 1 : 0;
    return stage == 0 || stage == 3 ? sp.slices : sp.parts;
}

static int64_t stage_pieces(const key_list_build &build, int stage)
{
    int64_t pieces = 0;
    for (int64_t s = 0; s < build.seeds; s++)
        pieces += seed_pieces(build.seed[s], stage);
    return pieces;
}

static int32_t *range_of(const seed_parts &sp)
{
    return static_cast<int32_t *>(sp.list->table->range);
}

// Whether the seed's list is made in parts: 32-bit entries, codes that fit a
// pair, at least one window, and room for the pairs and first codes beside
// the list.
static bool parted_seed(int64_t seed, int64_t windows, bool narrow)
{
    const int64_t width = gv_motif_bitweight[seed];
    if (!narrow || width > PART_BITS + 32 - SLICE_BITS || windows < 1) return false;
    const int64_t codes = int64_t{1} << width;
    const int64_t firsts = windows < codes ? windows : codes;
    return memory_budget_fits(4 * windows + 8 * firsts);
}

// The code and the window of a pair of part p, slice i.
static inline int64_t pair_code(const seed_parts &sp, uint32_t pair, int64_t p)
{
    return (p << sp.part_shift) | static_cast<int64_t>(pair >> SLICE_BITS);
}
static inline int64_t pair_window(uint32_t pair, int64_t i)
{
    return i * SLICE_WINDOWS + static_cast<int64_t>(pair & (SLICE_WINDOWS - 1));
}

static void advance_stage(key_list_build &build);

key_list_build *StartKeyListBuild(const uint8_t *query, int64_t length, bool narrow)
{
    key_list_build *build = allocate_zeroed<key_list_build>(1, "first", "CreateKeyList");
    pthread_mutex_init(&build->mutex, nullptr);
    pthread_cond_init(&build->changed, nullptr);
    build->query = query;
    build->length = length;
    build->narrow = narrow;
    build->seeds = gv_motif_count;
    for (int64_t s = 0; s < build->seeds; s++) {
        seed_parts &sp = build->seed[s];
        sp.span = gv_motif_span[s];
        sp.windows = length - sp.span + 1 > 0 ? length - sp.span + 1 : 0;
        sp.whole = !parted_seed(s, sp.windows, narrow);
        if (sp.whole) continue;
        const int64_t width = gv_motif_bitweight[s];
        sp.codes = int64_t{1} << width;
        // Seeds narrower than PART_BITS have a part per code.
        sp.part_shift = width > PART_BITS ? static_cast<int>(width) - PART_BITS : 0;
        sp.parts = sp.codes >> sp.part_shift;
        sp.slices = (sp.windows + SLICE_WINDOWS - 1) / SLICE_WINDOWS;

        // The list, its table and its memory check, as CreateKeyList makes them.
        key_list *list = allocate_zeroed<key_list>(1, "first", "CreateKeyList");
        list->seed = s;
        list->narrow = true;
        list->table = take_key_table(s, width, true, length);
        prepare_key_build(list->table, sp.windows, 4, length, false);
        sp.list = list;

        const size_t windows = static_cast<size_t>(sp.windows);
        const size_t buckets = static_cast<size_t>(sp.slices * sp.parts);
        const size_t parts = static_cast<size_t>(sp.parts);
        sp.pairs = allocate_array<uint32_t>(windows, "list", "CreateKeyList");
        sp.bucket_start = allocate_zeroed<int64_t>(buckets, "count", "CreateKeyList");
        sp.bucket_size = allocate_zeroed<int64_t>(buckets, "count", "CreateKeyList");
        sp.first_offset = allocate_zeroed<int64_t>(parts + 1, "count", "CreateKeyList");
        sp.first_count = allocate_zeroed<int64_t>(parts, "count", "CreateKeyList");
        sp.slice_first = allocate_zeroed<int64_t>(parts * static_cast<size_t>(sp.slices + 1),
                                                  "count", "CreateKeyList");
        sp.histogram = allocate_zeroed<int64_t>(parts * COUNT_CLASSES, "count", "CreateKeyList");
        sp.part_removed = allocate_zeroed<int64_t>(parts, "count", "CreateKeyList");
        sp.slice_kept = allocate_zeroed<int64_t>(buckets, "count", "CreateKeyList");
        sp.range_start =
            allocate_zeroed<int64_t>(static_cast<size_t>(sp.slices), "count", "CreateKeyList");
        sp.touched_start =
            allocate_zeroed<int64_t>(static_cast<size_t>(sp.slices), "count", "CreateKeyList");
    }
    build->stage = 0;
    build->pieces = stage_pieces(*build, 0);
    build->next = 0;
    build->finished = 0;
    // Without seeds there is nothing to make.
    if (build->pieces == 0) advance_stage(*build);
    return build;
}

// A reader at window start `start`, as if advanced there from 0.
static void start_reader_at(seed_reader &reader, const uint8_t *data, int64_t length, int64_t start)
{
    reader.data = data;
    reader.length = length;
    reader.start = start;
    reader.values = 0;
    reader.masks = 0;
    for (int64_t k = 0; k < ROLLING_SPAN_MAX; k++)
        seed_reader_take(reader, start + k);
}

// Stage 0: slice i's kept pairs grouped by code part.
static void list_slice(const key_list_build &build, seed_parts &sp, int64_t seed, int64_t i)
{
    const int64_t begin = i * SLICE_WINDOWS;
    const int64_t end = begin + SLICE_WINDOWS < sp.windows ? begin + SLICE_WINDOWS : sp.windows;
    const int64_t count = end - begin;
    const uint8_t *const exclude = sp.list->table->exclude;
    int32_t *code_of = allocate_array<int32_t>(static_cast<size_t>(count), "list", "CreateKeyList");
    int64_t *const size = sp.bucket_size + i * sp.parts;
    int64_t *const start = sp.bucket_start + i * sp.parts;

    // The code of each window, -1 without a code or for an excluded code, as
    // the one-builder computes it, CODES_AHEAD windows early so that the
    // exclusion bits are fetched in time.
    const uint8_t *const query = build.query;
    const bool rolling = gv_seed_roller[seed].usable;
    int64_t ahead[CODE_RING];
    seed_reader reader;
    start_reader_at(reader, query, build.length, begin);
    auto look_ahead = [&](int64_t p) __attribute__((always_inline))
    {
        int64_t c = rolling ? rolling_seed_code(seed, reader) : seed_code(seed, query + p);
        advance_seed_reader(reader);
        if (c >= 0) __builtin_prefetch(exclude + (c >> 3));
        ahead[p & (CODE_RING - 1)] = c;
    };
    for (int64_t p = begin; p < begin + CODES_AHEAD && p < end; p++)
        look_ahead(p);
    for (int64_t p = begin; p < end; p++) {
        if (p + CODES_AHEAD < end) look_ahead(p + CODES_AHEAD);
        int64_t c = ahead[p & (CODE_RING - 1)];
        if (c >= 0 && ((exclude[c >> 3] >> (c & 7)) & 1) != 0) c = -1;
        code_of[p - begin] = static_cast<int32_t>(c);
        if (c >= 0) size[c >> sp.part_shift] += 1;
    }

    int64_t fill[int64_t{1} << PART_BITS];
    int64_t at = begin;
    for (int64_t p = 0; p < sp.parts; p++) {
        start[p] = at;
        fill[p] = at;
        at += size[p];
    }
    const uint32_t low = static_cast<uint32_t>((int64_t{1} << sp.part_shift) - 1);
    for (int64_t w = 0; w < count; w++) {
        const int32_t c = code_of[w];
        if (c < 0) continue;
        const int64_t to = fill[c >> sp.part_shift]++;
        sp.pairs[to] = ((static_cast<uint32_t>(c) & low) << SLICE_BITS) | static_cast<uint32_t>(w);
    }
    std::free(code_of);
}

// After stage 0: room for each part's first codes, at most one per code of the
// part and one per pair.
static void place_first_lists(seed_parts &sp)
{
    const int64_t part_codes = int64_t{1} << sp.part_shift;
    int64_t at = 0;
    for (int64_t p = 0; p < sp.parts; p++) {
        int64_t pairs = 0;
        for (int64_t i = 0; i < sp.slices; i++)
            pairs += sp.bucket_size[i * sp.parts + p];
        sp.first_offset[p] = at;
        at += pairs < part_codes ? pairs : part_codes;
    }
    sp.first_offset[sp.parts] = at;
    const size_t room = static_cast<size_t>(at) + 1;
    sp.first_code = allocate_array<int32_t>(room, "count", "CreateKeyList");
    sp.first_position = allocate_array<int32_t>(room, "count", "CreateKeyList");
}

// Stage 1: the counts of part p's codes and its codes in order of first
// appearance.
static void count_part(seed_parts &sp, int64_t p)
{
    int32_t *const range = range_of(sp);
    int32_t *const first_code = sp.first_code + sp.first_offset[p];
    int32_t *const first_position = sp.first_position + sp.first_offset[p];
    int64_t *const slice_first = sp.slice_first + p * (sp.slices + 1);
    int64_t n = 0;
    for (int64_t i = 0; i < sp.slices; i++) {
        slice_first[i] = n;
        const int64_t begin = sp.bucket_start[i * sp.parts + p];
        const int64_t end = begin + sp.bucket_size[i * sp.parts + p];
        for (int64_t j = begin; j < end; j++) {
            if (j + ENTRIES_AHEAD < end)
                __builtin_prefetch(range + 2 * pair_code(sp, sp.pairs[j + ENTRIES_AHEAD], p) + 1,
                                   1);
            const int64_t c = pair_code(sp, sp.pairs[j], p);
            if (range[2 * c + 1] == 0) {
                first_code[n] = static_cast<int32_t>(c);
                first_position[n] = static_cast<int32_t>(pair_window(sp.pairs[j], i) + sp.span);
                n++;
            }
            range[2 * c + 1] += 1;
        }
    }
    slice_first[sp.slices] = n;
    sp.first_count[p] = n;
    int64_t *const histogram = sp.histogram + p * COUNT_CLASSES;
    for (int64_t t = 0; t < n; t++)
        histogram[key_count_class(range[2 * first_code[t] + 1])] += 1;
}

// After stage 1: the trimming limit from every code's count, as the
// one-builder decides it.
static void decide_trimming(seed_parts &sp)
{
    int64_t histogram[COUNT_CLASSES] = {};
    int64_t distinct = 0;
    for (int64_t p = 0; p < sp.parts; p++) {
        distinct += sp.first_count[p];
        for (int n = 0; n < COUNT_CLASSES; n++)
            histogram[n] += sp.histogram[p * COUNT_CLASSES + n];
    }
    // Codes without a window are in class 0 with those of one window.
    histogram[0] += sp.codes - distinct;
    sp.count_limit = key_count_limit(histogram, sp.codes);
    sp.distinct = distinct;
}

// Stage 2: the entries of part p's kept codes per slice of first appearance,
// and its removed codes.
static void weigh_part(seed_parts &sp, int64_t p)
{
    const int32_t *const range = range_of(sp);
    const int32_t *const first_code = sp.first_code + sp.first_offset[p];
    const int64_t *const slice_first = sp.slice_first + p * (sp.slices + 1);
    for (int64_t i = 0; i < sp.slices; i++) {
        int64_t kept = 0;
        for (int64_t t = slice_first[i]; t < slice_first[i + 1]; t++) {
            const int64_t count = range[2 * first_code[t] + 1];
            if (count > sp.count_limit)
                sp.part_removed[p] += 1;
            else
                kept += count;
        }
        sp.slice_kept[p * sp.slices + i] = kept;
    }
}

// After stage 2: where the ranges and touched codes first seen in each slice
// start, and the positions.
static void place_slices(seed_parts &sp)
{
    int64_t entries = 0;
    int64_t touched = 0;
    for (int64_t i = 0; i < sp.slices; i++) {
        sp.range_start[i] = entries;
        sp.touched_start[i] = touched;
        for (int64_t p = 0; p < sp.parts; p++) {
            entries += sp.slice_kept[p * sp.slices + i];
            const int64_t *const slice_first = sp.slice_first + p * (sp.slices + 1);
            touched += slice_first[i + 1] - slice_first[i];
        }
    }
    sp.kept = entries;
    sp.positions =
        allocate_array<int32_t>(static_cast<size_t>(entries) + 1, "listcompress", "CreateKeyList");
}

// Stage 3: the ranges of the codes first seen in slice i, in window order; a
// removed code's start is marked with -1 until stage 4 is over.
static void place_ranges(seed_parts &sp, int64_t i)
{
    const int64_t begin = i * SLICE_WINDOWS;
    const int64_t end = begin + SLICE_WINDOWS < sp.windows ? begin + SLICE_WINDOWS : sp.windows;
    int32_t *first_at =
        allocate_array<int32_t>(static_cast<size_t>(end - begin), "count", "CreateKeyList");
    for (int64_t w = 0; w < end - begin; w++)
        first_at[w] = -1;
    for (int64_t p = 0; p < sp.parts; p++) {
        const int32_t *const first_code = sp.first_code + sp.first_offset[p];
        const int32_t *const first_position = sp.first_position + sp.first_offset[p];
        const int64_t *const slice_first = sp.slice_first + p * (sp.slices + 1);
        for (int64_t t = slice_first[i]; t < slice_first[i + 1]; t++)
            first_at[first_position[t] - sp.span - begin] = first_code[t];
    }
    int32_t *const range = range_of(sp);
    int64_t *const touched = sp.list->table->touched;
    int64_t k = sp.range_start[i];
    int64_t t = sp.touched_start[i];
    for (int64_t w = 0; w < end - begin; w++) {
        const int64_t c = first_at[w];
        if (c < 0) continue;
        touched[t++] = c;
        const int64_t count = range[2 * c + 1];
        if (count > sp.count_limit) {
            range[2 * c] = -1;
        } else {
            range[2 * c] = static_cast<int32_t>(k);
            range[2 * c + 1] = static_cast<int32_t>(k);
            k += count;
        }
    }
    std::free(first_at);
}

// Stage 4: part p's kept positions into their ranges, then its removed codes'
// ranges emptied.
static void place_positions(seed_parts &sp, int64_t p)
{
    int32_t *const range = range_of(sp);
    int32_t *const positions = sp.positions;
    for (int64_t i = 0; i < sp.slices; i++) {
        const int64_t begin = sp.bucket_start[i * sp.parts + p];
        const int64_t end = begin + sp.bucket_size[i * sp.parts + p];
        for (int64_t j = begin; j < end; j++) {
            // The range cell of pair j + 2 ENTRIES_AHEAD and the place of pair
            // j + ENTRIES_AHEAD (its cell has arrived by then) are fetched early.
            if (j + 2 * ENTRIES_AHEAD < end)
                __builtin_prefetch(range + 2 * pair_code(sp, sp.pairs[j + 2 * ENTRIES_AHEAD], p),
                                   1);
            if (j + ENTRIES_AHEAD < end) {
                const int64_t next = pair_code(sp, sp.pairs[j + ENTRIES_AHEAD], p);
                if (range[2 * next] >= 0) __builtin_prefetch(positions + range[2 * next + 1], 1);
            }
            const int64_t c = pair_code(sp, sp.pairs[j], p);
            if (range[2 * c] < 0) continue;
            positions[range[2 * c + 1]++] =
                static_cast<int32_t>(pair_window(sp.pairs[j], i) + sp.span);
        }
    }
    const int32_t *const first_code = sp.first_code + sp.first_offset[p];
    for (int64_t t = 0; t < sp.first_count[p]; t++) {
        const int64_t c = first_code[t];
        if (range[2 * c] < 0) range[2 * c] = range[2 * c + 1] = 0;
    }
}

static void free_seed_parts(seed_parts &sp)
{
    std::free(sp.pairs);
    std::free(sp.bucket_start);
    std::free(sp.bucket_size);
    std::free(sp.first_code);
    std::free(sp.first_position);
    std::free(sp.first_offset);
    std::free(sp.first_count);
    std::free(sp.slice_first);
    std::free(sp.histogram);
    std::free(sp.part_removed);
    std::free(sp.slice_kept);
    std::free(sp.range_start);
    std::free(sp.touched_start);
    seed_parts done{};
    done.list = sp.list;
    done.removed = sp.removed;
    done.whole = sp.whole;
    sp = done;
}

// After stage 4: the list and its table as the one-builder leaves them.
static void finish_seed(seed_parts &sp)
{
    key_list *const list = sp.list;
    finish_key_table(list->table, sp.distinct, sp.windows);
    list->kept = sp.kept;
    list->range32 = range_of(sp);
    list->positions32 = sp.positions;
    for (int64_t p = 0; p < sp.parts; p++)
        sp.removed += sp.part_removed[p];
    free_seed_parts(sp);
}

static void run_piece(key_list_build &build, int stage, int64_t piece)
{
    int64_t s = 0;
    while (piece >= seed_pieces(build.seed[s], stage)) {
        piece -= seed_pieces(build.seed[s], stage);
        s++;
    }
    seed_parts &sp = build.seed[s];
    if (sp.whole) {
        sp.list = CreateKeyList(build.query, build.length, s, build.narrow, &sp.removed);
        return;
    }
    switch (stage) {
    case 0: list_slice(build, sp, s, piece); break;
    case 1: count_part(sp, piece); break;
    case 2: weigh_part(sp, piece); break;
    case 3: place_ranges(sp, piece); break;
    default: place_positions(sp, piece); break;
    }
}

// The steps between stage `stage`, just over, and the next (mutex held).
static void end_stage(key_list_build &build, int stage)
{
    for (int64_t s = 0; s < build.seeds; s++) {
        seed_parts &sp = build.seed[s];
        if (sp.whole) continue;
        switch (stage) {
        case 0: place_first_lists(sp); break;
        case 1: decide_trimming(sp); break;
        case 2: place_slices(sp); break;
        case 3: break;
        default: finish_seed(sp); break;
        }
    }
}

// The stage after the one whose last piece has just finished (mutex held);
// stages without pieces (every list made whole) are passed at once.
static void advance_stage(key_list_build &build)
{
    do {
        end_stage(build, build.stage);
        build.stage += 1;
        build.next = 0;
        build.finished = 0;
        build.pieces = build.stage < STAGES ? stage_pieces(build, build.stage) : 0;
    } while (build.stage < STAGES && build.pieces == 0);
    pthread_cond_broadcast(&build.changed);
}

void JoinKeyListBuild(key_list_build *build, key_list **keys, int64_t *removed)
{
    pthread_mutex_lock(&build->mutex);
    while (build->stage < STAGES) {
        if (build->next < build->pieces) {
            const int stage = build->stage;
            const int64_t piece = build->next++;
            pthread_mutex_unlock(&build->mutex);
            run_piece(*build, stage, piece);
            pthread_mutex_lock(&build->mutex);
            if (++build->finished == build->pieces) advance_stage(*build);
        } else {
            pthread_cond_wait(&build->changed, &build->mutex);
        }
    }
    pthread_mutex_unlock(&build->mutex);
    *removed = 0;
    for (int64_t s = 0; s < build->seeds; s++) {
        keys[s] = build->seed[s].list;
        *removed += build->seed[s].removed;
    }
}

void FreeKeyListBuild(key_list_build *build)
{
    if (build == nullptr) return;
    pthread_mutex_destroy(&build->mutex);
    pthread_cond_destroy(&build->changed);
    std::free(build);
}
