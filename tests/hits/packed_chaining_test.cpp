// The packed diagonal tables of the scan against the plain reference
// (plain_chaining.h): the same stream of seed hits, hand-overs and chunk resets
// goes through chain_seed_hit_plain and through chain_seed_hit_packed, and the
// queues, the batches handed over, the counters and every diagonal's slot must agree
// at each step.
#include "hits/chaining.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "base/params.h"
#include "hits/feature.h"
#include "hits/plain_chaining.h"
#include "seed/seed.h"
#include "stats/seed_statistics.h"

namespace {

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
        if (!blocks.empty())
            result.push_back(blocks);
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
    int64_t offset;         // diagonal offset: query length, or 0 (forward self comparison)
    int64_t hit_criterion;  // 1 tries single-hit extensions
    bool wide;              // 64-bit words
    int64_t rho;
    int64_t delta;
    int64_t hits;           // seed hits in the stream
    int64_t diagonal_spread; // hits fall on diagonals base .. base + spread
    bool shortcut = false;   // as the scans: chain_lone_hit_packed first where it applies
};

void PrintTo(const stream_case &row, std::ostream *out)
{
    *out << row.name;
}

constexpr int64_t QUERY_LENGTH = 3000;
constexpr int64_t SUBJECT_LENGTH = 40000;
constexpr int64_t CHUNK_LENGTH = 10000;  // the stream restarts at 0 after each chunk

class PackedChainingTest : public ::testing::TestWithParam<stream_case> {
protected:
    void SetUp() override
    {
        InstallDefaultSeeds();
        if (gp_score_table == nullptr)
            AllocateScoreTable();
        build_score_table();
        const stream_case &c = GetParam();
        gv_rho = c.rho;
        gv_delta = c.delta;
        gv_reach = gv_rho + gv_delta + 1;
        initialise_deltashift();
        gv_param.hit_criterion = c.hit_criterion;
        gv_param.xdrop = 25;
        // Random sequences; with a low threshold a fair share of the ungapped
        // extensions of lone hits is kept.
        std::mt19937 generator(17);
        subject.resize(SUBJECT_LENGTH);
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
                                     c.wide ? PACKED32_POSITION_MAX + 1 : SUBJECT_LENGTH);
    }
    void TearDown() override
    {
        free_plain_diagonal_tables(&plain);
        free_diagonal_tables(&packed);
        for (feature *record : records)
            free_record(record);
        gv_param.hit_criterion = 2;
    }

    template <typename Entry>
    void run_stream()
    {
        const stream_case &c = GetParam();
        chain_state state;
        packed_chain_state<Entry> packed_state;
        std::mt19937 generator(5);
        const int64_t per_chunk = c.hits / (SUBJECT_LENGTH / CHUNK_LENGTH);
        for (int64_t chunk = 0; chunk * CHUNK_LENGTH < SUBJECT_LENGTH; chunk++) {
            const uint8_t *chunk_subject = subject.data() + chunk * CHUNK_LENGTH;
            // The plain reference keeps its own list of used diagonals.
            InitChainState(&state, nullptr, records[0], query.data(), QUERY_LENGTH, chunk_subject,
                           CHUNK_LENGTH);
            InitPackedChainState(&packed_state, &packed, records[1], query.data(), QUERY_LENGTH,
                                 chunk_subject, CHUNK_LENGTH);
            for (int64_t h = 0; h < per_chunk; h++) {
                // Scan order: j grows, several hits at each j.
                const int64_t j = h * (CHUNK_LENGTH - 40) / per_chunk;
                const int64_t span = generator() % 2 == 0 ? 12 : 15;
                const int64_t i2 = j + span;
                const int64_t spread = static_cast<int64_t>(generator() % c.diagonal_spread);
                // Offset 0: i1 up to i2 + 5, so that d = i2 - i1 goes negative.
                const int64_t i1 = c.offset == 0 ? i2 + 5 - spread : QUERY_LENGTH - spread;
                if (i1 < span)
                    continue;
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
                                          packed.slots, packed_state.delta, slot, d, i2,
                                          i2 - c.rho)) {
                    packed_state.hits += 1;
                    lone_hits += 1;
                } else {
                    chain_seed_hit_packed_at(packed_state, i1, i2, span, lo, hi, slot, 0);
                }
                if (h % 997 == 0) {
                    state.threshold = records[0]->threshold.load();
                    packed_state.common.threshold = records[1]->threshold.load();
                    tuple_list *plain_batch =
                        detach_closed_plain(records[0], j, gv_reach, &plain);
                    tuple_list *packed_batch =
                        DetachClosedTupleLists(records[1], j, gv_reach, &packed);
                    ASSERT_EQ(blocks_of(plain_batch), blocks_of(packed_batch)) << "hit " << h;
                    free_lists(plain_batch);
                    free_lists(packed_batch);
                }
                if (h % 211 == 0)
                    compare_tables<Entry>(h);
            }
            records[1]->single_hit += packed_state.hits;
            compare_tables<Entry>(-1);
            ASSERT_EQ(blocks_of(records[0]->queue_head), blocks_of(records[1]->queue_head));
            for (feature *record : records) {
                free_lists(record->queue_head->next.load());
                record->queue_head->next.store(nullptr);
                record->queue_tail.store(record->queue_head);
            }
            EXPECT_EQ(plain.diag_used_count, packed.diag_used_count);
            reset_plain_diagonal_tables(&plain);
            reset_diagonal_tables(&packed);
            compare_tables<Entry>(-2);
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
    // has slots, which both tables map to distinct slots.
    template <typename Entry>
    void compare_tables(int64_t h)
    {
        const Entry *words = packed_words<Entry>(&packed);
        const Entry *block_max = packed_block_max<Entry>(&packed);
        ASSERT_LT(packed.slots, plain.mask + 1);
        ASSERT_EQ(packed.slots % (int64_t{1} << DIAGONAL_BLOCK_SHIFT), 0);
        for (int64_t d = -64; d < packed.slots - 64; d++) {
            const int64_t plain_slot = d & plain.mask;
            const int64_t slot = diagonal_slot(d, packed.slots);
            const int64_t word = words[slot];
            ASSERT_EQ(word >> 1, plain.last_tuple_pos_with_diag[plain_slot]) << "diagonal " << d << " hit " << h;
            const tuple *plain_tuple = plain.last_tuple_ptr_with_diag[plain_slot];
            ASSERT_EQ(packed_chained(words[slot]), plain_tuple != nullptr) << "diagonal " << d;
            if (plain_tuple != nullptr) {
                const tuple *packed_tuple = chained_find(&packed.chained, slot);
                ASSERT_NE(packed_tuple, nullptr) << "diagonal " << d;
                ASSERT_EQ((block{packed_tuple->pos, packed_tuple->diag, packed_tuple->size}),
                          (block{plain_tuple->pos, plain_tuple->diag, plain_tuple->size}));
            }
            ASSERT_LE(word >> 1, block_max[slot >> DIAGONAL_BLOCK_SHIFT]) << "diagonal " << d;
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
};

TEST_P(PackedChainingTest, same_tuples_queue_counters_and_slots_as_the_plain_tables)
{
    const stream_case &c = GetParam();
    ASSERT_EQ(packed.packed32 != nullptr, !c.wide);
    if (c.wide)
        run_stream<int64_t>();
    else
        run_stream<int32_t>();
    // The stream must exercise chaining, not only lone hits.
    EXPECT_GT(chains_built, 50);
    if (c.hit_criterion == 1) {
        EXPECT_GT(single_hit_exts, 0);
    }
    if (c.shortcut) {
        EXPECT_GT(lone_hits, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams,
    PackedChainingTest,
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
        stream_case{"shortcut_delta_half_a_block", QUERY_LENGTH, 2, false, 40, 8, 40000, 600, true},
        // The scans' shortcut for lone hits, then the full step for the rest.
        stream_case{"shortcut_default_rho_delta", QUERY_LENGTH, 2, false, 135, 6, 40000, 2000, true},
        stream_case{"shortcut_narrow", QUERY_LENGTH, 2, false, 20, 2, 40000, 300, true},
        stream_case{"shortcut_wide_words", QUERY_LENGTH, 2, true, 135, 6, 40000, 2000, true},
        stream_case{"shortcut_self_forward", 0, 2, false, 30, 3, 40000, 400, true},
        stream_case{"shortcut_used_list_overflow", QUERY_LENGTH, 2, false, 20, 2, 400000, 2900, true}),
    [](const ::testing::TestParamInfo<stream_case> &row) { return std::string(row.param.name); });

}  // namespace
