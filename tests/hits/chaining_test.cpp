#include "hits/chaining.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/params.h"
#include "hits/feature.h"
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

std::vector<block> blocks_of(const tuple_list *list)
{
    std::vector<block> blocks;
    for (const tuple *t = list->first; t != nullptr; t = t->next)
        blocks.push_back({t->pos, t->diag, t->size});
    return blocks;
}

void free_record(feature *record)
{
    std::free(record->workspace.rows);
    std::free(record->MAcount);
    std::free(record->pair_table);
    record->~feature();
    std::free(record);
}

std::vector<uint8_t> codes_of(const std::string &letters)
{
    std::vector<uint8_t> codes;
    for (char letter : letters)
        codes.push_back(static_cast<uint8_t>(gv_letter_code[static_cast<unsigned char>(letter)]));
    return codes;
}

constexpr int64_t QUERY_LENGTH = 1000;  // diagonal offset of the general search
constexpr int64_t SPAN = 12;
constexpr int64_t SUBJECT_LIMIT = 1 << 20;  // 32-bit table words

// A general search (offset = query length) with rho 20 and delta 2: a hit
// (i1, i2) lies on diagonal i2 - i1 + 1000.
class ChainingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallDefaultSeeds();
        if (gp_score_table == nullptr)
            AllocateScoreTable();
        build_score_table();
        gv_rho = 20;
        gv_delta = 2;
        gv_reach = gv_rho + gv_delta + 1;
        initialise_deltashift();
        gv_param.hit_criterion = 2;
        gv_param.xdrop = 25;
        record = InitFeature();
        record->diagonal_offset = QUERY_LENGTH;
        record->threshold.store(1000, std::memory_order_relaxed);
        StartTupleQueue(record);
        // These tests read the 32-bit words (the modular ones are checked
        // against the plain tables in packed_chaining_test).
        AllocatePackedDiagonalTables(&tables, QUERY_LENGTH, true, SUBJECT_LIMIT, false);
        InitPackedChainState(&state, &tables, record, nullptr, QUERY_LENGTH, nullptr,
                             SUBJECT_LIMIT);
    }
    void TearDown() override
    {
        tuple_list *list = record->queue_head;
        while (list != nullptr) {
            tuple_list *next = list->next.load();
            free_tuple_list(list);
            list = next;
        }
        free_diagonal_tables(&tables);
        free_record(record);
        gv_param.hit_criterion = 2;
    }
    // A hit of the general search: neighbours clamped into [i2, L + j].
    void hit(int64_t i1, int64_t i2, int64_t span = SPAN)
    {
        chain_seed_hit_packed(state, i1, i2, span, i2, QUERY_LENGTH + i2 - span);
    }
    // "single hit" as the scan reports it once the subject is done.
    int64_t single_hits() const
    {
        return record->single_hit + state.hits;
    }
    std::vector<std::vector<block>> queue() const
    {
        std::vector<std::vector<block>> lists;
        for (const tuple_list *l = record->queue_head->next.load(); l != nullptr; l = l->next.load())
            lists.push_back(blocks_of(l));
        return lists;
    }
    // The slot of diagonal d: the subject end of its last hit (-1 for none)
    // and the tuple last created on it (none unless chained).
    int64_t pos_at(int64_t d) const
    {
        return tables.packed32[diagonal_slot(d, tables.slots)] >> 1;
    }
    tuple *ptr_at(int64_t d) const
    {
        const int64_t slot = diagonal_slot(d, tables.slots);
        return packed_chained(tables.packed32[slot]) ? chained_find(&tables.chained, slot) : nullptr;
    }
    // Writes a slot as a hit or a new tuple would, outside the chaining rule.
    void set_slot(int64_t d, int64_t pos, tuple *t)
    {
        const int64_t slot = diagonal_slot(d, tables.slots);
        if (t != nullptr) chained_store(&tables.chained, tables.packed32, slot, t);
        packed_record(state, slot, pos, t != nullptr);
    }
    feature *record = nullptr;
    diagonal_tables tables{};
    packed_chain_state<int32_t> state{};
};

TEST_F(ChainingTest, delta_shift_order_and_table_size)
{
    ASSERT_EQ(gv_delta_shift_count, 5);
    EXPECT_EQ(std::vector<int64_t>(gv_delta_shift, gv_delta_shift + 5),
              (std::vector<int64_t>{0, -1, 1, -2, 2}));
    // Smallest 2^m - 1 above 1000 + 16388 + 20 + 2 = 17410; the packed tables
    // take the smallest multiple of 32 above 17410 + 1.
    EXPECT_EQ(diagonal_table_mask(1000, 20, 2), 32767);
    EXPECT_EQ(tables.slots, 17440);
    EXPECT_EQ(diagonal_table_slots(1000, 20, 2), 17440);
    EXPECT_EQ(diagonal_table_slots(1000, 20, 30), 17440); // 17438 + 2
    EXPECT_EQ(diagonal_table_slots(1000, 20, 31), 17472); // 17439 + 2 rounded up
    EXPECT_EQ(diagonal_table_mask(0, 0, 0), 32767);      // 16388 < 32767
    EXPECT_EQ(diagonal_table_mask(16378, 0, 0), 32767);  // bound 32766
    EXPECT_EQ(diagonal_table_mask(16379, 0, 0), 65535);  // bound 32767
}

TEST_F(ChainingTest, isolated_hit_makes_no_tuple_list)
{
    hit(100, 300);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(pos_at(1200), 300);
    EXPECT_EQ(ptr_at(1200), nullptr);
    EXPECT_EQ(single_hits(), 1);
    EXPECT_EQ(record->chains_built, 0);
}

// First hit (100, 300) on diagonal 1200, then a second hit.
TEST_F(ChainingTest, second_hit_joins_or_starts_tuples)
{
    struct row {
        const char *name;
        int64_t i1;
        int64_t i2;
        std::vector<std::vector<block>> lists;
    };
    const std::vector<row> rows = {
        {"s_s + 1 further merges into one tuple", 113, 313, {{{313, 1200, 25}}}},
        {"s_s + 2 further gives two tuples", 114, 314, {{{300, 1200, 12}, {314, 1200, 12}}}},
        {"subject gap rho still chains", 120, 320, {{{300, 1200, 12}, {320, 1200, 12}}}},
        {"subject gap rho + 1 does not", 121, 321, {}},
        // Diagonal 1202: 1201 and 1203 are tried before 1200.
        {"neighbour diagonal adds a tuple", 108, 310, {{{300, 1200, 12}, {310, 1202, 12}}}},
        // Diagonal 1198, subject gap 19 but query gap 21 > rho.
        {"query gap above rho does not chain", 121, 319, {}},
        {"diagonal delta + 1 away does not chain", 103, 306, {}},  // 1203
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        hit(100, 300);
        hit(r.i1, r.i2);
        EXPECT_EQ(queue(), r.lists);
        EXPECT_EQ(record->chains_built, r.lists.empty() ? 0 : 1);
        EXPECT_EQ(single_hits(), 2);
        EXPECT_EQ(pos_at(r.i2 - r.i1 + QUERY_LENGTH), r.i2);
    }
}

// Neighbours are tried in the order d, d - 1, d + 1, d - 2, d + 2: with earlier
// hits on both 1198 and 1202, a hit on 1200 joins the one on 1198.
TEST_F(ChainingTest, nearer_lower_neighbour_wins)
{
    hit(102, 300);  // 1198
    hit(98, 300);   // 1202, four diagonals away: no chain
    ASSERT_TRUE(queue().empty());
    hit(106, 306);  // 1200
    EXPECT_EQ(queue(), (std::vector<std::vector<block>>{{{300, 1198, 12}, {306, 1200, 12}}}));
    EXPECT_EQ(ptr_at(1202), nullptr);
}

// With spans 12 and 15 a later hit may end before the tuple on its diagonal.
TEST_F(ChainingTest, hit_ending_before_its_tuple_is_counted_and_ignored)
{
    hit(100, 300);
    hit(113, 313);
    const std::vector<std::vector<block>> before = queue();
    hit(110, 310, 15);
    EXPECT_EQ(queue(), before);
    EXPECT_EQ(pos_at(1200), 313);
    EXPECT_EQ(single_hits(), 3);
}

// Subject S of 200 bases; the query holds S[50, 110) at offset 20, flanked by
// bases that mismatch S, so the ungapped extension of any hit inside covers
// exactly subject [50, 110) with score 5 x 60 = 300. A second variant puts the
// block at the start of both sequences to run the left pass down to position 0.
TEST_F(ChainingTest, single_hit_extension_kept_only_above_threshold)
{
    std::mt19937 generator(3);
    std::string subject_letters;
    for (int k = 0; k < 200; k++)
        subject_letters.push_back("ACGT"[generator() % 4]);
    auto other = [](char c) { return c == 'A' ? 'C' : (c == 'C' ? 'A' : (c == 'G' ? 'T' : 'G')); };
    struct row {
        const char *name;
        int64_t block_start;  // in the subject; the query shows it at query_start
        int64_t query_start;
        int64_t threshold;
        bool kept;
    };
    const std::vector<row> rows = {
        {"score 300 above 299", 50, 20, 299, true},
        {"score 300 not above 300", 50, 20, 300, false},
        {"block at both starts", 0, 0, 100, true},
    };
    gv_param.hit_criterion = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        gv_param.hit_criterion = 1;
        std::string query_letters;
        for (int64_t q = 0; q < 140; q++) {
            const int64_t s = q - r.query_start + r.block_start;
            const bool inside = s >= r.block_start && s < r.block_start + 60;
            const char c = s >= 0 && s < 200 ? subject_letters[static_cast<size_t>(s)] : 'A';
            query_letters.push_back(inside ? c : other(c));
        }
        const std::vector<uint8_t> query = codes_of(query_letters);
        const std::vector<uint8_t> subject = codes_of(subject_letters);
        record->threshold.store(r.threshold);
        InitPackedChainState(&state, &tables, record, query.data(), 140, subject.data(), 200);
        const int64_t i2 = r.block_start + 30;
        const int64_t i1 = i2 - r.block_start + r.query_start;
        const int64_t d = i2 - i1 + QUERY_LENGTH;
        hit(i1, i2);
        EXPECT_EQ(record->single_hit_tests, 1);
        EXPECT_EQ(single_hits(), 1);
        if (r.kept) {
            EXPECT_EQ(queue(), (std::vector<std::vector<block>>{{{r.block_start + 60, d, 60}}}));
            EXPECT_EQ(record->single_hit_exts, 1);
            EXPECT_EQ(record->chains_built, 1);
            EXPECT_EQ(pos_at(d), r.block_start + 60);
        } else {
            EXPECT_TRUE(queue().empty());
            EXPECT_EQ(record->single_hit_exts, 0);
            EXPECT_EQ(pos_at(d), i2);
            EXPECT_EQ(ptr_at(d), nullptr);
        }
    }
}

TEST_F(ChainingTest, closed_when_every_tuple_ends_before_j_minus_reach)
{
    struct row {
        const char *name;
        std::vector<int64_t> positions;
        int64_t j;
        bool closed;
    };
    // reach = 23
    const std::vector<row> rows = {
        {"last tuple at j - reach is open", {100, 140}, 163, false},
        {"all below j - reach", {100, 140}, 164, true},
        {"an early tuple still open", {150, 100}, 170, false},
        {"sentinel-like empty list", {}, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tuple_list *list = CreateTupleList("tl");
        tuple **link = &list->first;
        for (int64_t pos : r.positions) {
            *link = CreateTuple(pos, 1000, 12);
            link = &(*link)->next;
        }
        EXPECT_EQ(tuple_list_closed(list, r.j, gv_reach), r.closed);
        free_tuple_list(list);
    }
}

// Only the slots written since the last reset are cleared, unless the record of
// used diagonals filled up, in which case every slot is.
TEST_F(ChainingTest, reset_between_subject_chunks_clears_written_slots)
{
    hit(100, 300);
    hit(113, 313);
    hit(400, 900);
    ASSERT_NE(ptr_at(1200), nullptr);
    const int64_t unrelated = 5000;
    set_slot(unrelated, 7, nullptr);
    reset_diagonal_tables(&tables);
    EXPECT_EQ(pos_at(1200), -1);
    EXPECT_EQ(ptr_at(1200), nullptr);
    EXPECT_EQ(pos_at(1500), -1);
    EXPECT_EQ(pos_at(unrelated), 7) << "a slot nobody wrote through chaining is left alone";
    EXPECT_EQ(tables.diag_used_count, 0);

    // 65535 isolated hits, each on a diagonal 25 beyond the last.
    for (int64_t k = 0; k < DIAGONALS_RECORDED_MAX; k++)
        hit(500, 600 + 25 * k);
    EXPECT_EQ(tables.diag_used_count, DIAGONALS_RECORDED_MAX);
    hit(500, 600 + 25 * DIAGONALS_RECORDED_MAX);
    EXPECT_EQ(tables.diag_used_count, DIAGONALS_RECORDED_MAX);
    reset_diagonal_tables(&tables);
    int64_t written = 0;
    for (int64_t slot = 0; slot < tables.slots; slot++)
        written += tables.packed32[slot] != -1;
    EXPECT_EQ(written, 0);
    EXPECT_EQ(tables.diag_used_count, 0);
}

// Queue: C1 O1 O2 O3 C2 O4 C3 O5 C4 T, C closed and O open for j = 500
// (reach 23), T the tail (closed, but never taken). The walk takes C1, C2, C3
// and ends at the fifth open list, so C4 waits. C1 holds one tuple, C2 two
// and C3 three: the notes of the detach hold each taken list's first two
// tuples as they are, in batch order, and start again at every detach.
TEST_F(ChainingTest, hand_over_takes_closed_lists_until_fifth_open_one)
{
    const char *layout = "COOOCOCOCT";
    std::vector<tuple *> tuples;
    for (int k = 0; layout[k] != '\0'; k++) {
        const bool open = layout[k] == 'O';
        const int64_t diag = 2000 + 10 * k;
        tuple *first = CreateTuple(100 + k, diag, 12);
        if (open)  // a closed tuple first, the open one behind it
            first->next = CreateTuple(480 + k, diag + 1, 12);
        if (k == 4 || k == 6) first->next = CreateTuple(130 + k, diag + 2, 9 + k);
        if (k == 6) first->next->next = CreateTuple(160 + k, diag + 3, 5);
        append_tuple_list(record, first);
        set_slot(diag, first->pos, first);
        tuples.push_back(first);
    }
    closed_lists notes{nullptr, 0, 0, nullptr};
    tuple_list *batch = DetachClosedTupleLists(record, 500, gv_reach, &tables, &notes);
    std::vector<int64_t> taken;
    for (tuple_list *l = batch; l != nullptr; l = l->next.load())
        taken.push_back(l->first->pos - 100);
    EXPECT_EQ(taken, (std::vector<int64_t>{0, 4, 6}));
    ASSERT_EQ(notes.count, 3);
    int64_t n = 0;
    for (tuple_list *l = batch; l != nullptr; l = l->next.load(), n++) {
        const closed_list &note = notes.items[n];
        const tuple *P = l->first;
        const tuple *C = P->next;
        EXPECT_EQ(note.list, l);
        EXPECT_EQ(note.first, P);
        EXPECT_EQ(note.second, C);
        EXPECT_EQ(note.first_pos, P->pos);
        EXPECT_EQ(note.first_diag, P->diag);
        EXPECT_EQ(note.first_size, P->size);
        EXPECT_EQ(note.second_pos, C != nullptr ? C->pos : 0);
        EXPECT_EQ(note.second_diag, C != nullptr ? C->diag : 0);
        EXPECT_EQ(note.second_size, C != nullptr ? C->size : 0);
        EXPECT_EQ(note.tuples, n + 1) << "list " << n;
    }
    // Nothing more is closed before the fifth open list.
    EXPECT_EQ(DetachClosedTupleLists(record, 500, gv_reach, &tables, &notes), nullptr);
    EXPECT_EQ(notes.count, 0);
    free_closed_lists(&notes);
    EXPECT_EQ(notes.items, nullptr);
    std::vector<int64_t> left;
    for (tuple_list *l = record->queue_head->next.load(); l != nullptr; l = l->next.load())
        left.push_back(l->first->pos - 100);
    EXPECT_EQ(left, (std::vector<int64_t>{1, 2, 3, 5, 7, 8, 9}));
    EXPECT_EQ(record->queue_tail.load()->first->pos, 109);
    for (int k = 0; layout[k] != '\0'; k++) {
        const bool detached = k == 0 || k == 4 || k == 6;
        EXPECT_EQ(ptr_at(2000 + 10 * k), detached ? nullptr : tuples[static_cast<size_t>(k)])
            << "list " << k;
    }
    while (batch != nullptr) {
        tuple_list *next = batch->next.load();
        free_tuple_list(batch);
        batch = next;
    }
}

// A batch longer than the notes' limit: its first CLOSED_NOTES_MAX lists are
// noted in order, `rest` is the first list past them, and the batch goes on
// from there in queue order; the next detach starts without a rest.
TEST_F(ChainingTest, notes_stop_at_their_limit_and_the_rest_follows_in_order)
{
    const int64_t lists = CLOSED_NOTES_MAX + 3;
    for (int64_t k = 0; k <= lists; k++) { // the last one stays as the tail
        tuple *t = CreateTuple(100, 2000 + k, 12);
        append_tuple_list(record, t);
        set_slot(2000 + k, 100, t);
    }
    closed_lists notes{nullptr, 0, 0, nullptr};
    tuple_list *batch = DetachClosedTupleLists(record, 500, gv_reach, &tables, &notes);
    ASSERT_EQ(notes.count, CLOSED_NOTES_MAX);
    int64_t k = 0;
    int64_t rest_at = -1;
    for (tuple_list *l = batch; l != nullptr; l = l->next.load(), k++) {
        EXPECT_EQ(l->first->diag, 2000 + k);
        if (k < CLOSED_NOTES_MAX) {
            EXPECT_EQ(notes.items[k].list, l);
        }
        if (l == notes.rest) rest_at = k;
    }
    EXPECT_EQ(k, lists);
    EXPECT_EQ(rest_at, CLOSED_NOTES_MAX);
    EXPECT_EQ(DetachClosedTupleLists(record, 500, gv_reach, &tables, &notes), nullptr);
    EXPECT_EQ(notes.count, 0);
    EXPECT_EQ(notes.rest, nullptr);
    free_closed_lists(&notes);
    while (batch != nullptr) {
        tuple_list *next = batch->next.load();
        free_tuple_list(batch);
        batch = next;
    }
}

// A list whose fields do not fit a note ends the notes: it and every list
// after it, those that would fit too, are linked from `rest`, in queue order.
TEST_F(ChainingTest, a_list_too_wide_for_a_note_starts_the_rest)
{
    const int64_t wide = int64_t{1} << 32;
    for (int64_t k = 0; k <= 4; k++) { // the last one stays as the tail
        tuple *t = CreateTuple(100, 2000 + k, k == 1 ? wide : 12);
        append_tuple_list(record, t);
        set_slot(2000 + k, 100, t);
    }
    closed_lists notes{nullptr, 0, 0, nullptr};
    tuple_list *batch = DetachClosedTupleLists(record, 500, gv_reach, &tables, &notes);
    ASSERT_EQ(notes.count, 1);
    EXPECT_EQ(notes.items[0].list, batch);
    std::vector<int64_t> diags;
    for (tuple_list *l = batch; l != nullptr; l = l->next.load())
        diags.push_back(l->first->diag);
    EXPECT_EQ(diags, (std::vector<int64_t>{2000, 2001, 2002, 2003}));
    ASSERT_NE(notes.rest, nullptr);
    EXPECT_EQ(notes.rest, batch->next.load());
    free_closed_lists(&notes);
    while (batch != nullptr) {
        tuple_list *next = batch->next.load();
        free_tuple_list(batch);
        batch = next;
    }
}

// Once a list has been handed over (and freed by its assembly thread), a hit
// that accepts its diagonal through the position table starts a new list from
// the last hit instead of reaching into the freed tuples. The position slot is
// set by hand, as the extension of a tuple of another list can leave it.
TEST_F(ChainingTest, handed_over_tuples_are_not_reachable)
{
    hit(100, 300);
    hit(113, 313);
    hit(600, 900);  // a later list, so that the first is not the tail
    hit(600, 901);
    tuple_list *batch = DetachClosedTupleLists(record, 400, gv_reach, &tables);
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->next.load(), nullptr);
    EXPECT_EQ(ptr_at(1200), nullptr);
    free_tuple_list(batch);  // what the assembly thread does
    set_slot(1200, 405, nullptr);
    hit(210, 410);
    EXPECT_EQ(queue(), (std::vector<std::vector<block>>{{{900, 1300, 12}, {901, 1301, 12}},
                                                          {{410, 1200, 17}}}));
}

TEST_F(ChainingTest, remove_tuple_list_moves_the_tail_back)
{
    append_tuple_list(record, CreateTuple(10, 1, 1));
    append_tuple_list(record, CreateTuple(20, 2, 1));
    tuple_list *first = record->queue_head->next.load();
    tuple_list *second = first->next.load();
    EXPECT_EQ(remove_tuple_list(record, first, second), nullptr);
    EXPECT_EQ(record->queue_tail.load(), first);
    EXPECT_EQ(remove_tuple_list(record, record->queue_head, first), nullptr);
    EXPECT_EQ(record->queue_tail.load(), record->queue_head);
    EXPECT_EQ(record->queue_head->next.load(), nullptr);
}


// Dropped tuples and lists come back from the pools, each once, before any
// new one is made: collected into an empty pool (the blocks swap) and into
// one still holding some (the returns go on top), across several growths of
// the stacks. free_pools releases what is left (the sanitizer builds check
// that nothing leaks).
TEST_F(ChainingTest, pools_give_back_each_dropped_tuple_and_list_once)
{
    record->recycle = true;
    std::set<const void *> pooled_tuples;
    std::set<const void *> pooled_lists;
    const auto drop_lists = [&](int count) {
        for (int k = 0; k < count; k++) {
            tuple *first = CreateTuple(k, k, 1);
            first->next = CreateTuple(k + 1, k, 1);
            append_tuple_list(record, first);
        }
        // Detached as the hand-over does, then dropped as the assembly does.
        tuple_list *list = record->queue_head->next.load();
        record->queue_head->next.store(nullptr);
        record->queue_tail.store(record->queue_head);
        while (list != nullptr) {
            tuple_list *next = list->next.load();
            for (const tuple *t = list->first; t != nullptr; t = t->next)
                pooled_tuples.insert(t);
            pooled_lists.insert(list);
            return_tuple_list(record, list);
            list = next;
        }
    };
    const auto take = [&](int lists) {
        for (int k = 0; k < lists; k++) {
            tuple *first = CreatePooledTuple(record, 5, 6, 7);
            ASSERT_EQ(pooled_tuples.erase(first), 1u) << "take " << k;
            EXPECT_EQ(first->next, nullptr);
            EXPECT_EQ(first->pos, 5);
            EXPECT_EQ(first->diag, 6);
            EXPECT_EQ(first->size, 7);
            append_pooled_tuple_list(record, first);
            tuple_list *list = record->queue_tail.load();
            ASSERT_EQ(pooled_lists.erase(list), 1u) << "take " << k;
            EXPECT_EQ(list->first, first);
            EXPECT_EQ(list->next.load(), nullptr);
        }
    };
    drop_lists(3000);
    collect_returns(record);
    take(1000); // 5,000 tuples and 2,000 lists left in the pools
    drop_lists(2500); // and the 1,000 lists just taken, with their tuples
    collect_returns(record);
    take(5500);
    ASSERT_EQ(pooled_lists.size(), 0u);
    ASSERT_EQ(pooled_tuples.size(), 5500u);
    // The lists taken hold one tuple each, freed with the queue by TearDown.
    for (size_t k = 0; k < 5500; k++) {
        tuple *t = CreatePooledTuple(record, 1, 1, 1);
        ASSERT_EQ(pooled_tuples.erase(t), 1u) << "take " << k;
        std::free(t);
    }
    // Empty: a new tuple.
    tuple *fresh = CreatePooledTuple(record, 1, 2, 3);
    EXPECT_EQ(fresh->pos, 1);
    std::free(fresh);
    // Queue the taken lists' tuples out of the way of the drop below.
    tuple_list *kept = record->queue_head->next.load();
    record->queue_head->next.store(nullptr);
    record->queue_tail.store(record->queue_head);
    drop_lists(10);
    free_pools(record);
    EXPECT_EQ(record->tuple_pool.count, 0);
    EXPECT_EQ(record->list_pool.count, 0);
    record->recycle = false;
    record->queue_head->next.store(kept);
}

}  // namespace

// The chained map against the dense table it replaces (one pointer per slot,
// read only where the word is chained), over enough stores to grow it several
// times, with chained bits set and cleared at random: cleared with the entry
// erased as the chaining does (the map then holds exactly the chained slots),
// or without (a stale entry, dropped when the map fills up).
// The map entries of `slot` (pending stores aside).
static int64_t map_entries_of(const chained_tuples &map, int64_t slot)
{
    int64_t found = 0;
    for (int64_t k = 0; k < map.capacity; k++)
        found += map.entries[k].slot == slot;
    return found;
}

TEST(ChainedTuples, a_forgotten_slot_leaves_the_map_once_its_store_is_flushed)
{
    diagonal_tables tables{};
    AllocatePackedDiagonalTables(&tables, 1 << 12, false, 1 << 16, false);
    chained_tuples &map = tables.chained;
    int32_t *const words = tables.packed32;
    tuple first{}, second{}, other{};
    // Stores of other slots, enough to flush every pending store into the map.
    int64_t filler = 1000;
    auto flush = [&]() {
        for (int64_t k = 0; k < CHAINED_PENDING; k++) {
            chained_store(&map, words, filler, &other);
            words[filler++] = 1;
        }
    };
    for (const bool flushed_before : {true, false}) {
        SCOPED_TRACE(flushed_before ? "entry in the map" : "entry pending");
        const int64_t slot = flushed_before ? 5 : 6;
        // Forgotten: no entry is left for the slot once the erasure is flushed.
        chained_store(&map, words, slot, &first);
        words[slot] = 1;
        if (flushed_before) flush();
        chained_forget(&map, words, slot);
        words[slot] = 0;
        flush();
        EXPECT_EQ(map_entries_of(map, slot), 0);
        // Stored again right after being forgotten: the new tuple is found
        // before and after the flush.
        const int64_t again = slot + 100;
        chained_store(&map, words, again, &first);
        words[again] = 1;
        if (flushed_before) flush();
        chained_forget(&map, words, again);
        words[again] = 0;
        chained_store(&map, words, again, &second);
        words[again] = 1;
        EXPECT_EQ(chained_find(&map, again), &second);
        flush();
        EXPECT_EQ(chained_find(&map, again), &second);
        EXPECT_EQ(map_entries_of(map, again), 1);
    }
    int64_t in_use = 0;
    for (int64_t k = 0; k < map.capacity; k++)
        in_use += map.entries[k].slot >= 0;
    EXPECT_EQ(in_use, map.count);
    free_diagonal_tables(&tables);
}

TEST(ChainedTuples, matches_a_dense_pointer_table_through_rebuilds)
{
    diagonal_tables tables{};
    AllocatePackedDiagonalTables(&tables, 1 << 16, false, 1 << 20, false);
    const int64_t slots = tables.slots;
    std::vector<tuple *> dense(static_cast<size_t>(slots), nullptr);
    std::vector<tuple> tuples(64);
    std::mt19937_64 random(15);
    int64_t largest = 0;
    int64_t chained = 0; // slots whose chained bit is set
    int64_t most_chained = 0;
    for (int64_t step = 0; step < 400000; step++) {
        // Mostly a window of recent slots, as a scan writes them, sometimes anywhere.
        const int64_t window = (step / 8) % slots;
        const int64_t slot = random() % 4 == 0 ? static_cast<int64_t>(random() % slots)
                                               : (window + static_cast<int64_t>(random() % 4096)) % slots;
        int32_t &word = tables.packed32[slot];
        chained -= packed_chained(word);
        switch (random() % 4) {
        case 0: // a hit that does not chain clears the bit and erases the entry
            if (packed_chained(word)) {
                if (random() % 2 == 0)
                    chained_erase(&tables.chained, slot);
                else
                    chained_forget(&tables.chained, tables.packed32, slot);
            }
            word = static_cast<int32_t>((step << 1) & 0x3ffffffe);
            break;
        case 1: // a bit cleared without erasing: the entry goes stale
            word = static_cast<int32_t>((step << 1) & 0x3ffffffe);
            break;
        default: { // a new tuple on the slot
            tuple *t = &tuples[random() % tuples.size()];
            chained_store(&tables.chained, tables.packed32, slot, t);
            dense[slot] = t;
            word = static_cast<int32_t>(((step << 1) & 0x3ffffffe) | 1);
        }
        }
        chained += packed_chained(word);
        if (chained > most_chained) most_chained = chained;
        if (tables.chained.capacity > largest) largest = tables.chained.capacity;
        if (step % 9973 == 0)
            for (int64_t s = 0; s < slots; s++) {
                if (packed_chained(tables.packed32[s])) {
                    ASSERT_EQ(chained_find(&tables.chained, s), dense[s]) << "slot " << s;
                }
            }
    }
    for (int64_t s = 0; s < slots; s++) {
        if (packed_chained(tables.packed32[s])) {
            ASSERT_EQ(chained_find(&tables.chained, s), dense[s]) << "slot " << s;
        }
    }
    // Grown past its first size, yet bounded by the live entries, not the slots:
    // at most three entries for each slot chained at the same time.
    EXPECT_GT(largest, CHAINED_TUPLES_INITIAL);
    EXPECT_LE(largest, 3 * (most_chained + 1));
    // Erasing every other chained slot leaves no entry for it and the others
    // still found; the count follows the entries in use.
    for (int64_t s = 0; s < slots; s += 2) {
        if (!packed_chained(tables.packed32[s])) continue;
        chained_erase(&tables.chained, s);
        tables.packed32[s] = -1;
        ASSERT_EQ(chained_find(&tables.chained, s), nullptr) << "slot " << s;
    }
    int64_t in_use = 0;
    for (int64_t k = 0; k < tables.chained.capacity; k++)
        in_use += tables.chained.entries[k].slot >= 0;
    EXPECT_EQ(in_use, tables.chained.count);
    for (int64_t s = 1; s < slots; s += 2) {
        if (packed_chained(tables.packed32[s])) {
            ASSERT_EQ(chained_find(&tables.chained, s), dense[s]) << "slot " << s;
        }
    }
    free_diagonal_tables(&tables);
}
