// The packed diagonal tables of the scan against the plain reference
// (plain_chaining.h): the same stream of seed hits, hand-overs and chunk resets
// goes through chain_seed_hit_plain and through chain_seed_hit_packed, and the
// queues, the batches handed over, the counters and every diagonal's slot must agree
// at each step. Each stream runs with full words (32 or 64 bits) and with the
// form the search would choose (modular 16-bit words where they are exact).
#include "base/params.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "hits/plain_chaining.h"
#include "seed/seed.h"
#include "stats/seed_statistics.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <tuple>
#include <vector>

namespace
{

struct block {
    int64_t pos;
    int64_t diag;
    int64_t size;
    bool operator==(const block &other) const
    {
        return pos == other.pos && diag == other.diag && size == other.size;
    }
};

std::ostream &operator<<(std::ostream &out, const block &b)
{
    return out << "{" << b.pos << "," << b.diag << "," << b.size << "}";
}

using lists = std::vector<std::vector<block>>;

lists blocks_of(const tuple_list *list)
{
    lists result;
    for (; list != nullptr; list = list->next.load()) {
        std::vector<block> blocks;
        for (const tuple *t = list->first; t != nullptr; t = t->next)
            blocks.push_back({t->pos, t->diag, t->size});
        if (!blocks.empty()) result.push_back(blocks);
    }
    return result;
}

void free_lists(tuple_list *list)
{
    while (list != nullptr) {
        tuple_list *next = list->next.load();
        free_tuple_list(list);
        list = next;
    }
}

void free_record(feature *record)
{
    free_lists(record->queue_head);
    std::free(record->workspace.rows);
    std::free(record->MAcount);
    std::free(record->pair_table);
    record->~feature();
    std::free(record);
}

struct stream_case {
    const char *name;
    int64_t offset;        // diagonal offset: query length, or 0 (forward self comparison)
    int64_t hit_criterion; // 1 tries single-hit extensions
    bool wide;             // 64-bit words
    int64_t rho;
    int64_t delta;
    int64_t hits;            // seed hits in the stream
    int64_t diagonal_spread; // hits fall on diagonals base .. base + spread
    bool shortcut = false;   // as the scans: chain_lone_hit_packed first where it applies
    // Long-lived pattern (offset 0): hot blocks hit every few positions for a
    // whole chunk, words in them left untouched for longer than a modular
    // word's window, blocks revisited after gaps around the window, and
    // random lone hits; `hits` and `diagonal_spread` are not used.
    bool long_lived = false;
    int64_t chunk_length = 10000; // the stream restarts at 0 after each chunk
    int64_t chunks = 4;
};

// full: 32- or 64-bit words; chosen: what AllocatePackedDiagonalTables picks.
enum class word_form { full, chosen };
using stream_row = std::tuple<stream_case, word_form>;

std::string row_name(const ::testing::TestParamInfo<stream_row> &row)
{
    return std::string(std::get<0>(row.param).name) +
           (std::get<1>(row.param) == word_form::full ? "_full" : "_chosen");
}

constexpr int64_t QUERY_LENGTH = 3000;
constexpr int64_t SHORTEST_SPAN = 12; // the streams' spans are 12 and 15

// One seed hit of a stream: subject position j, query end i1, span.
struct stream_hit {
    int64_t j;
    int64_t i1;
    int64_t span;
};

// The long-lived pattern of one chunk, in scan order (offset 0: d = i2 - i1).
std::vector<stream_hit> long_lived_hits(int64_t length, std::mt19937 &generator)
{
    const int64_t hot[] = {34, 41, 50, 57, 200, 207};
    const int64_t dormant[] = {37, 45, 53, 61, 203};
    const int64_t near_dormant[] = {38, 44, 54, 60, 204};
    std::vector<stream_hit> hits;
    auto add = [&](int64_t j, int64_t d) {
        const int64_t span = generator() % 2 == 0 ? 12 : 15;
        hits.push_back({j, j + span - d, span});
    };
    for (int64_t j = 0; j < length - 40; j++) {
        for (int64_t d : hot)
            if (j % 4 == d % 4) add(j, d);
        for (int64_t k = 0; k < 5; k++) {
            if (j == 300 + 97 * k) add(j, dormant[k]);
            if (generator() % 40 == 0) add(j, near_dormant[k]);
        }
        // Blocks of 16 slots from diagonal 1024 on, each visited three times,
        // about a window apart (some raises just under it, most over).
        for (int64_t k = 0; k < 64; k++) {
            const int64_t g = 1024 + 16 * k + k % 13;
            const int64_t first = 1100 + 211 * k;
            for (int64_t visit = 0; visit < 3; visit++) {
                const int64_t at = first + visit * (MODULAR_WINDOW + (k - 32) * 7);
                if (j == at) add(j, g + (visit == 1 ? 2 : 0));
                if (j == at + 1) add(j, g + 1);
                if (j == at + 2) add(j, g + (visit == 2 ? 2 : 3));
            }
        }
        add(j, 2100 + static_cast<int64_t>(generator() % 15900));
    }
    return hits;
}

class PackedChainingTest : public ::testing::TestWithParam<stream_row>
{
  protected:
    void SetUp() override
    {
        InstallDefaultSeeds();
        if (gp_score_table == nullptr) AllocateScoreTable();
        build_score_table();
        const stream_case &c = std::get<0>(GetParam());
        gv_rho = c.rho;
        gv_delta = c.delta;
        gv_reach = gv_rho + gv_delta + 1;
        initialise_deltashift();
        gv_param.hit_criterion = c.hit_criterion;
        gv_param.xdrop = 25;
        // Random sequences; with a low threshold a fair share of the ungapped
        // extensions of lone hits is kept.
        std::mt19937 generator(17);
        subject.resize(static_cast<size_t>(c.chunks * c.chunk_length));
        for (uint8_t &code : subject)
            code = static_cast<uint8_t>(generator() % 4);
        query.resize(QUERY_LENGTH);
        for (uint8_t &code : query)
            code = static_cast<uint8_t>(generator() % 4);
        for (feature *&record : records) {
            record = InitFeature();
            record->diagonal_offset = c.offset;
            record->threshold.store(20, std::memory_order_relaxed);
            StartTupleQueue(record);
        }
        AllocatePlainDiagonalTables(&plain, QUERY_LENGTH);
        AllocatePackedDiagonalTables(&packed, QUERY_LENGTH, true,
                                     c.wide ? PACKED32_POSITION_MAX + 1 : c.chunks * c.chunk_length,
                                     std::get<1>(GetParam()) == word_form::chosen);
    }
    void TearDown() override
    {
        free_plain_diagonal_tables(&plain);
        free_diagonal_tables(&packed);
        for (feature *record : records)
            free_record(record);
        gv_param.hit_criterion = 2;
    }

    template <typename Entry, typename Word> void run_stream()
    {
        const stream_case &c = std::get<0>(GetParam());
        chain_state state;
        packed_chain_state<Entry, Word> packed_state;
        std::mt19937 generator(5);
        const int64_t length = c.chunk_length;
        for (int64_t chunk = 0; chunk < c.chunks; chunk++) {
            const uint8_t *chunk_subject = subject.data() + chunk * length;
            // The plain reference keeps its own list of used diagonals.
            InitChainState(&state, nullptr, records[0], query.data(), QUERY_LENGTH, chunk_subject,
                           length);
            InitPackedChainState(&packed_state, &packed, records[1], query.data(), QUERY_LENGTH,
                                 chunk_subject, length);
            std::vector<stream_hit> hits;
            if (c.long_lived) {
                hits = long_lived_hits(length, generator);
            } else {
                const int64_t per_chunk = c.hits / c.chunks;
                for (int64_t h = 0; h < per_chunk; h++) {
                    // Scan order: j grows, several hits at each j.
                    const int64_t j = h * (length - 40) / per_chunk;
                    const int64_t span = generator() % 2 == 0 ? 12 : 15;
                    const int64_t i2 = j + span;
                    const int64_t spread = static_cast<int64_t>(generator() % c.diagonal_spread);
                    // Offset 0: i1 up to i2 + 5, so that d = i2 - i1 goes negative.
                    hits.push_back(
                        {j, c.offset == 0 ? i2 + 5 - spread : QUERY_LENGTH - spread, span});
                }
            }
            // The long streams hold many more hits: their tables are compared less often.
            const int64_t compare_period = c.long_lived ? 4999 : 211;
            for (int64_t h = 0; h < static_cast<int64_t>(hits.size()); h++) {
                const int64_t j = hits[h].j;
                const int64_t i1 = hits[h].i1;
                const int64_t span = hits[h].span;
                const int64_t i2 = j + span;
                if (i1 < span) continue;
                // Neighbour clamps of the drivers: [i2, L + j] in general, [0, j] in
                // the forward self comparison (where d may fall outside it).
                const int64_t lo = c.offset == 0 ? 0 : i2;
                const int64_t hi = c.offset == 0 ? j : c.offset + j;
                chain_seed_hit_plain(state, &plain, i1, i2, span, lo, hi);
                const int64_t d = i2 - i1 + c.offset;
                const int64_t slot = diagonal_slot(d, packed.slots);
                if (c.shortcut && packed_state.use_blocks && packed_state.two_blocks &&
                    c.hit_criterion != 1 && d >= lo && d <= hi &&
                    chain_lone_hit_packed(packed_state.word, packed_state.block_max, &packed,
                                          packed.slots, packed_state.delta, slot, d, i2, i2 - c.rho,
                                          j + SHORTEST_SPAN - c.rho)) {
                    packed_state.hits += 1;
                    lone_hits += 1;
                } else {
                    chain_seed_hit_packed_at(packed_state, i1, i2, span, lo, hi, slot, 0);
                }
                if (h % 997 == 0) {
                    state.threshold = records[0]->threshold.load();
                    packed_state.common.threshold = records[1]->threshold.load();
                    tuple_list *plain_batch = detach_closed_plain(records[0], j, gv_reach, &plain);
                    tuple_list *packed_batch =
                        DetachClosedTupleLists(records[1], j, gv_reach, &packed);
                    ASSERT_EQ(blocks_of(plain_batch), blocks_of(packed_batch)) << "hit " << h;
                    free_lists(plain_batch);
                    free_lists(packed_batch);
                }
                if (h % compare_period == 0)
                    compare_tables<Entry, Word>(h, j + SHORTEST_SPAN - c.rho);
            }
            records[1]->single_hit += packed_state.hits;
            compare_tables<Entry, Word>(-1, INT64_MAX);
            ASSERT_EQ(blocks_of(records[0]->queue_head), blocks_of(records[1]->queue_head));
            for (feature *record : records) {
                free_lists(record->queue_head->next.load());
                record->queue_head->next.store(nullptr);
                record->queue_tail.store(record->queue_head);
            }
            EXPECT_EQ(plain.diag_used_count, packed.diag_used_count);
            reset_plain_diagonal_tables(&plain);
            reset_diagonal_tables(&packed);
            compare_tables<Entry, Word>(-2, INT64_MAX);
        }
        EXPECT_EQ(records[0]->single_hit, records[1]->single_hit);
        EXPECT_EQ(records[0]->chains_built, records[1]->chains_built);
        EXPECT_EQ(records[0]->single_hit_tests, records[1]->single_hit_tests);
        EXPECT_EQ(records[0]->single_hit_exts, records[1]->single_hit_exts);
        chains_built = records[0]->chains_built;
        single_hit_exts = records[0]->single_hit_exts;
    }

    // Each diagonal: its packed word holds the plain position and says
    // "chained" exactly when the plain pointer is set, to a tuple of the same
    // block; each block maximum bounds the positions of its slots. The packed
    // table has fewer slots than the plain one (no rounding to a power of two);
    // the streams' diagonals all lie in one window of as many diagonals as it
    // has slots, which both tables map to distinct slots. A modular word may
    // instead be cleared: not chained, at the window's far end from its block
    // maximum, and then the plain position lies below `lowest_floor`, the
    // floor of every later hit of the chunk (or nothing was recorded).
    template <typename Entry, typename Word> void compare_tables(int64_t h, int64_t lowest_floor)
    {
        const Word *words = packed_words<Entry, Word>(&packed);
        const Entry *block_max = packed_block_max<Entry>(&packed);
        ASSERT_LT(packed.slots, plain.mask + 1);
        ASSERT_EQ(packed.slots % (int64_t{1} << DIAGONAL_BLOCK_SHIFT), 0);
        for (int64_t d = -64; d < packed.slots - 64; d++) {
            const int64_t plain_slot = d & plain.mask;
            const int64_t slot = diagonal_slot(d, packed.slots);
            const int64_t bound = block_max[slot >> DIAGONAL_BLOCK_SHIFT];
            const int64_t decoded = packed_position(words[slot], bound);
            const int64_t position = decoded < 0 ? -1 : decoded;
            const int64_t plain_position = plain.last_tuple_pos_with_diag[plain_slot];
            const tuple *plain_tuple = plain.last_tuple_ptr_with_diag[plain_slot];
            // (A cleared word may stand for its old position by chance.)
            const bool same = position == plain_position &&
                              packed_chained(words[slot]) == (plain_tuple != nullptr);
            if (std::is_same_v<Word, uint16_t> && !same) {
                ASSERT_EQ(decoded, bound - (MODULAR_WINDOW - 1))
                    << "diagonal " << d << " hit " << h;
                ASSERT_LT(plain_position, lowest_floor) << "diagonal " << d << " hit " << h;
                ASSERT_FALSE(packed_chained(words[slot])) << "diagonal " << d;
                cleared_seen += plain_position >= 0;
                cleared_chained += plain_tuple != nullptr;
                continue;
            }
            ASSERT_EQ(position, plain_position) << "diagonal " << d << " hit " << h;
            ASSERT_EQ(packed_chained(words[slot]), plain_tuple != nullptr) << "diagonal " << d;
            if (plain_tuple != nullptr) {
                const tuple *packed_tuple = chained_find(&packed.chained, slot);
                ASSERT_NE(packed_tuple, nullptr) << "diagonal " << d;
                ASSERT_EQ((block{packed_tuple->pos, packed_tuple->diag, packed_tuple->size}),
                          (block{plain_tuple->pos, plain_tuple->diag, plain_tuple->size}));
            }
            ASSERT_LE(position, bound) << "diagonal " << d;
        }
    }

    std::vector<uint8_t> query;
    std::vector<uint8_t> subject;
    feature *records[2] = {nullptr, nullptr};
    plain_diagonal_tables plain{};
    diagonal_tables packed{};
    int64_t chains_built = 0;
    int64_t single_hit_exts = 0;
    int64_t lone_hits = 0; // hits that took the shortcut
    // Modular words seen cleared by compare_tables, and those of them whose
    // plain slot still had a tuple.
    int64_t cleared_seen = 0;
    int64_t cleared_chained = 0;
};

TEST_P(PackedChainingTest, same_tuples_queue_counters_and_slots_as_the_plain_tables)
{
    const stream_case &c = std::get<0>(GetParam());
    // Modular words wherever the search may use them: not with single-hit
    // extensions (all these rho and delta are far below the window).
    const bool modular = std::get<1>(GetParam()) == word_form::chosen && c.hit_criterion != 1;
    ASSERT_EQ(packed.packed16 != nullptr, modular);
    ASSERT_EQ(packed.block_max32 != nullptr, !c.wide);
    ASSERT_EQ(packed.packed32 != nullptr, !c.wide && !modular);
    if (modular && c.wide)
        run_stream<int64_t, uint16_t>();
    else if (modular)
        run_stream<int32_t, uint16_t>();
    else if (c.wide)
        run_stream<int64_t, int64_t>();
    else
        run_stream<int32_t, int32_t>();
    // The stream must exercise chaining, not only lone hits.
    EXPECT_GT(chains_built, 50);
    if (c.hit_criterion == 1) {
        EXPECT_GT(single_hit_exts, 0);
    }
    if (c.shortcut) {
        EXPECT_GT(lone_hits, 1000);
    }
    // The long streams must leave words beyond the window, chained ones among
    // them (the hot lists at the head of the queue keep the later lists from
    // being detached).
    if (modular && c.long_lived) {
        EXPECT_GT(cleared_seen, 100);
        EXPECT_GT(cleared_chained, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams,
    PackedChainingTest,
    ::testing::Combine(
        ::testing::Values(
            stream_case{"general_narrow", QUERY_LENGTH, 2, false, 20, 2, 40000, 300},
            stream_case{"general_default_rho_delta", QUERY_LENGTH, 2, false, 135, 6, 40000, 2000},
            stream_case{"general_wide_words", QUERY_LENGTH, 2, true, 135, 6, 40000, 2000},
            stream_case{"single_hit_extensions", QUERY_LENGTH, 1, false, 20, 2, 40000, 2000},
            stream_case{"single_hit_wide_words", QUERY_LENGTH, 1, true, 20, 2, 40000, 2000},
            // Offset 0 with query positions up to i2: d may fall below the clamp
            // range [0, j] (negative tandem distances), where the probe is never skipped.
            stream_case{"self_forward_clamped", 0, 2, false, 30, 3, 40000, 400},
            // More than 65535 diagonals recorded in a chunk: the full reset.
            stream_case{"used_list_overflow", QUERY_LENGTH, 2, false, 20, 2, 400000, 2900},
            stream_case{"zero_delta", QUERY_LENGTH, 2, false, 20, 0, 40000, 200},
            // delta above half a block: the neighbour range may cover three blocks.
            stream_case{"delta_over_two_blocks", QUERY_LENGTH, 2, false, 40, 12, 40000, 600},
            stream_case{"delta_just_over_two_blocks", QUERY_LENGTH, 2, false, 40, 9, 40000, 600},
            // The widest range of at most two blocks, through the shortcut.
            stream_case{"shortcut_delta_half_a_block", QUERY_LENGTH, 2, false, 40, 8, 40000, 600,
                        true},
            // The scans' shortcut for lone hits, then the full step for the rest.
            stream_case{"shortcut_default_rho_delta", QUERY_LENGTH, 2, false, 135, 6, 40000, 2000,
                        true},
            stream_case{"shortcut_narrow", QUERY_LENGTH, 2, false, 20, 2, 40000, 300, true},
            stream_case{"shortcut_wide_words", QUERY_LENGTH, 2, true, 135, 6, 40000, 2000, true},
            stream_case{"shortcut_self_forward", 0, 2, false, 30, 3, 40000, 400, true},
            stream_case{"shortcut_used_list_overflow", QUERY_LENGTH, 2, false, 20, 2, 400000, 2900,
                        true},
            // Chunks of 100,000 positions: words older than the window of a
            // modular word, in hot blocks and after long gaps.
            stream_case{"long_lived", 0, 2, false, 30, 3, 0, 1, false, true, 100000, 2},
            stream_case{"long_lived_shortcut", 0, 2, false, 30, 3, 0, 1, true, true, 100000, 2},
            stream_case{"long_lived_wide_shortcut", 0, 2, true, 135, 6, 0, 1, true, true, 100000,
                        2}),
        ::testing::Values(word_form::full, word_form::chosen)),
    row_name);

} // namespace
