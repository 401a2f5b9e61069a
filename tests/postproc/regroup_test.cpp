/*
 * Tests the regrouping of neighbouring alignments into longer ones, both through regroup and
 * through its steps enter_window, window_deleter and clear_tree. The fixture builds a linked list
 * of alignments from ungapped blocks and replaces the globals the code reads, restoring them
 * afterwards. list_consistent checks the list and the emptied containers after a whole run, while
 * links_consistent checks the customer and producer tables in the middle of one. Small cases pin
 * exact scores and warnings, and the randomised suite at the end checks the same invariants on 400
 * alignments with and without a distance penalty.
 */
#include "base/params.h"
#include "hits/feature.h"
#include "postproc/containers.h"
#include "postproc/regroup.h"
#include "sequence/fasta_reader.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

// An ungapped run with exclusive ends: {100, 1100, 100} covers query 100 to 200 and subject 1100
// to 1200.
struct Block {
    int64_t query_begin;
    int64_t subject_begin;
    int64_t length;
};

// The code under test reads global parameters, so the fixture saves them on construction, sets
// known values in SetUp and puts the saved ones back in TearDown. It owns the alignments that add
// creates.
class RegroupTest : public ::testing::Test
{
  protected:
    feature record{};
    sequence_store store{};
    // Saved by a member initialiser, which runs before SetUp. A reset in the middle of a test does
    // not repeat it, so the values from before the test are still the ones restored at the end.
    Params saved_param = gv_param;
    sequence_store *saved_store2 = gp_store2;
    int64_t saved_delta = gv_delta;
    int64_t saved_max_abs_score = gv_max_abs_score;

    void SetUp() override
    {
        gv_param = Params();
        gv_delta = 6;
        // The cost per position of distance between two alignments. The expected scores below
        // depend on it: a gap of 2 on one diagonal costs 16 + 2 * 5 = 26.
        gv_max_abs_score = 5;
        // Larger than the subject positions used in these tests, so a flush up to this size takes
        // in the whole window.
        store.size = 1000000;
        gp_store2 = &store;
    }

    void TearDown() override
    {
        // Comes first because the nodes in T and Q point at the alignments freed below.
        clear_tree(&record);
        for (MA *x = record.ma_head; x != nullptr;) {
            // The next pointer is read before the record is freed; the tuple loop does the same.
            MA *next = x->next;
            for (tuple *t = x->tuples; t != nullptr;) {
                tuple *following = t->next;
                std::free(t);
                t = following;
            }
            std::free(x);
            x = next;
        }
        gv_param = saved_param;
        // The global must not keep pointing at store, which is destroyed with the fixture.
        gp_store2 = saved_store2;
        gv_delta = saved_delta;
        gv_max_abs_score = saved_max_abs_score;
    }

    // Appends an alignment made of ungapped blocks (in order) to the list.
    MA *add(const std::vector<Block> &blocks, int64_t score, int64_t subject_chunk = 0)
    {
        // calloc matches the std::free in TearDown, and its zeroes end both the tuple chain and
        // the alignment list without further work.
        MA *alignment = static_cast<MA *>(std::calloc(1, sizeof(MA)));
        // Holds the address where the next tuple must be stored, first the list head and then the
        // last next field, so blocks keep their order.
        tuple **link = &alignment->tuples;
        for (const Block &block : blocks) {
            tuple *t = static_cast<tuple *>(std::calloc(1, sizeof(tuple)));
            // A tuple stores its subject end, not its start. Its diag is subject end minus query
            // end: the block {100, 1100, 100} gives pos 1200 and diag 1000. This is the opposite
            // sign to the tree key, which is query end minus subject end.
            t->pos = block.subject_begin + block.length;
            t->diag = t->pos - (block.query_begin + block.length);
            t->size = block.length;
            *link = t;
            link = &t->next;
        }
        // Needs at least one block, as front and back are undefined on an empty vector.
        alignment->query_begin = blocks.front().query_begin;
        alignment->subject_begin = blocks.front().subject_begin;
        alignment->query_end = blocks.back().query_begin + blocks.back().length;
        alignment->subject_end = blocks.back().subject_begin + blocks.back().length;
        alignment->score = score;
        alignment->subject_chunk = subject_chunk;
        if (record.ma_tail != nullptr)
            record.ma_tail->next = alignment;
        else
            record.ma_head = alignment;
        record.ma_tail = alignment;
        return alignment;
    }
    MA *add(int64_t query_begin,
            int64_t subject_begin,
            int64_t length,
            int64_t score,
            int64_t subject_chunk = 0)
    {
        return add({{query_begin, subject_begin, length}}, score, subject_chunk);
    }

    std::vector<MA *> alignments() const
    {
        std::vector<MA *> list;
        for (MA *x = record.ma_head; x != nullptr; x = x->next)
            list.push_back(x);
        return list;
    }

    ::testing::AssertionResult list_consistent() const
    {
        MA *last = nullptr;
        for (MA *x = record.ma_head; x != nullptr; x = x->next) {
            // A record that was merged into another is recognised by its null tuple list and must
            // have been unlinked by the end of a run.
            if (x->tuples == nullptr)
                return ::testing::AssertionFailure() << "merged-away record left in the list";
            last = x;
        }
        // For an empty list last stays null, so the tail must be null as well.
        if (record.ma_tail != last)
            return ::testing::AssertionFailure() << "tail is not the last record";
        if (record.T.root != nullptr || record.Q.head != nullptr || record.Q.tail != nullptr)
            return ::testing::AssertionFailure() << "containers not emptied";
        return ::testing::AssertionSuccess();
    }

    // A fresh record and fresh globals, for tables of cases that run regroup.
    void reset()
    {
        // TearDown frees the alignments but leaves the list ends pointing at them, so these are
        // cleared before anything is added. SetUp runs last and undoes parameter changes made by
        // the test, so a test must set its own values again after a reset.
        TearDown();
        record.ma_head = nullptr;
        record.ma_tail = nullptr;
        record.grouping_tests = 0;
        record.align_linked = 0;
        record.align_postpros = 0;
        record.window_width = 0;
        record.flush_limit = 0;
        SetUp();
    }

    void set_windows(int64_t window_min, int64_t window_max, double coefficient)
    {
        gv_param.window_min = window_min;
        gv_param.window_max = window_max;
        gv_param.window_coefficient = coefficient;
    }
};

// Needs a record with at least one tuple.
int64_t last_block_end(const MA *alignment)
{
    const tuple *t = alignment->tuples;
    while (t->next != nullptr)
        t = t->next;
    return t->pos;
}

// Turns stored ends and sizes back into start and end pairs, so that expected blocks can be
// written as plain subject intervals.
std::vector<std::pair<int64_t, int64_t>> tuple_spans(const MA *alignment)
{
    std::vector<std::pair<int64_t, int64_t>> spans; // subject start, subject end
    for (const tuple *t = alignment->tuples; t != nullptr; t = t->next)
        spans.emplace_back(t->pos - t->size, t->pos);
    return spans;
}

// Every link names a node that is on a diagonal of T, never the node itself,
// once per table, with the reverse entry on the other side; tables are ordered.
::testing::AssertionResult links_consistent(const feature &record)
{
    // Gathers the nodes reachable from T first, so that a link can be tested for membership before
    // the node it names is read.
    std::set<const prod_and_cust *> live;
    const avl_node *root = record.T.root;
    const diag_data *d = nullptr;
    if (root != nullptr) {
        while (root->left != nullptr)
            root = root->left;
        d = &root->data;
    }
    for (; d != nullptr; d = d->next_diag)
        for (const prod_and_cust *n = d->queue.head; n != nullptr; n = n->next) {
            if (diagonal_key(n->ma) != d->key)
                return ::testing::AssertionFailure() << "alignment on the wrong diagonal";
            live.insert(n);
        }
    size_t window_nodes = 0;
    for (const prod_and_cust *n = record.Q.head; n != nullptr; n = n->next)
        window_nodes++;
    // An alignment in the window has one node in Q and another on its diagonal, so the two counts
    // must agree.
    if (window_nodes != live.size())
        return ::testing::AssertionFailure()
               << window_nodes << " nodes in Q but " << live.size() << " in T";
    for (const prod_and_cust *n : live) {
        for (int side = 0; side < 2; side++) {
            const table_MA *table = side == 0 ? n->customer : n->producer;
            // The count is checked before it is used as a bound for the slots.
            if (table == nullptr || table->count < 0 || table->count > TABLE_MA_SLOTS)
                return ::testing::AssertionFailure() << "missing or broken table";
            std::set<const prod_and_cust *> seen;
            for (int64_t i = 0; i < table->count; i++) {
                const prod_and_cust *e = table->node[i];
                // Must come before the reverse lookup, which reads through e; a link to a node
                // already removed would otherwise be followed into freed memory.
                if (live.count(e) == 0)
                    return ::testing::AssertionFailure() << "a table names a node that is not in T";
                if (e == n) return ::testing::AssertionFailure() << "a node links to itself";
                if (!seen.insert(e).second)
                    return ::testing::AssertionFailure() << "a table names a node twice";
                // Values may not rise along the table; equal neighbours are allowed.
                if (i > 0 && table->value[i - 1] < table->value[i])
                    return ::testing::AssertionFailure() << "table out of order";
                const table_MA *reverse = side == 0 ? e->producer : e->customer;
                if (!table_MA_contains(reverse, n))
                    return ::testing::AssertionFailure() << "link without its reverse entry";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The two alignments are the pair that merges into 154 under the default windows, so an unchanged
// list with zero counters shows that no pass ran.
TEST_F(RegroupTest, coefficient_not_above_one_leaves_list_and_counters_untouched)
{
    for (double coefficient : {0.0, 1.0, 0.5}) {
        SCOPED_TRACE(coefficient);
        gv_param.window_coefficient = coefficient;
        // Built once and reused, because each coefficient in the list must leave it untouched.
        if (record.ma_head == nullptr) {
            add(100, 1100, 100, 100);
            add(202, 1202, 100, 80);
        }
        regroup(&record);
        std::vector<MA *> list = alignments();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]->score, 100);
        EXPECT_EQ(list[0]->subject_end, 1200);
        EXPECT_EQ(list[1]->score, 80);
        EXPECT_EQ(record.grouping_tests, 0);
        EXPECT_EQ(record.align_linked, 0);
        EXPECT_EQ(record.align_postpros, 0);
        EXPECT_EQ(record.window_width, 0);
    }
}

TEST_F(RegroupTest, window_ranges_give_expected_passes_and_always_end)
{
    struct Row {
        const char *name;
        int64_t window_min;
        int64_t window_max;
        double coefficient;
        int64_t passes;
        // Width of the last pass that ran, or 0 when there was none.
        int32_t last_width;
    };
    // The next width is the current one times the coefficient, cut to an integer, plus 1, while it
    // stays within the maximum. From 64 with 16.0 come 1025 and 16401, and the next would be
    // 262417, above 65536. From 0 with 1.5 come 1, 2, 4 and 7, and the next would be 11, above 10.
    // The added 1 is what gets a start at 0 moving.
    const Row rows[] = {
        {"defaults 64 1025 16401", 64, 65536, 16.0, 3, 16401},
        {"one pass of 100", 100, 100, 2.0, 1, 100},
        {"minimum above maximum", 200, 100, 16.0, 0, 0},
        {"next width leaves 32 bits", 1, INT32_MAX, 1e16, 1, 1},
        {"widest window", INT32_MAX, INT32_MAX, 2.0, 1, INT32_MAX},
        {"slow growth 0 1 2 4 7", 0, 10, 1.5, 5, 7},
        {"negative minimum starts at 0", -5, 10, 1.5, 5, 7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        set_windows(row.window_min, row.window_max, row.coefficient);
        // Far apart, and two subject chunks: nothing merges.
        add(100, 1000, 100, 100);
        add(5000, 9000, 100, 100);
        add(100, 1000, 100, 100, 1);
        regroup(&record);
        // Each pass feeds the three alignments once, so three passes count 9.
        EXPECT_EQ(record.align_postpros, 3 * row.passes);
        EXPECT_EQ(record.window_width, row.last_width);
        EXPECT_EQ(record.align_linked, 0);
        EXPECT_EQ(alignments().size(), 3u);
        EXPECT_TRUE(list_consistent());
    }
}

TEST_F(RegroupTest, short_gap_is_linked_with_its_score_and_long_gap_is_not)
{
    struct Row {
        const char *name;
        int64_t gap;
        int64_t producers;
        int64_t value;
    };
    // The link value is both scores minus 16 minus 5 per gap position. Gap 20 gives 180 - 116 =
    // 64, which does not beat the better score of 100. Gap 2 gives 180 - 26 = 154, which does.
    for (const Row &row :
         {Row{"gap 20: v = 64 is not above 100", 20, 0, 0}, Row{"gap 2: v = 154", 2, 1, 154}}) {
        SCOPED_TRACE(row.name);
        // Empties the containers left by the previous row, so the second alignment can link to
        // nothing but the first of its own row. The older alignments stay in the list, where
        // TearDown finds them.
        clear_tree(&record);
        MA *first = add(100, 1100, 100, 100);
        MA *second = add(200 + row.gap, 1200 + row.gap, 100, 80);
        enter_window(first, &record);
        prod_and_cust *node = enter_window(second, &record);
        ASSERT_EQ(node->producer->count, row.producers);
        if (row.producers > 0) {
            EXPECT_EQ(node->producer->value[0], row.value);
            EXPECT_EQ(node->producer->node[0]->ma, first);
            // The link must exist on both sides: first is the producer of node, and node is the
            // customer of first.
            EXPECT_EQ(node->producer->node[0]->customer->node[0], node);
        }
        EXPECT_TRUE(links_consistent(record));
    }
}

TEST_F(RegroupTest, two_alignments_merge_only_across_a_short_gap)
{
    struct Row {
        const char *name;
        int64_t gap;
        std::vector<int64_t> scores;
    };
    // The merging row must stay last, because the checks after the loop read the record it leaves
    // behind.
    for (const Row &row :
         {Row{"gap 20 stays apart", 20, {100, 80}}, Row{"gap 2 merges into 154", 2, {154}}}) {
        SCOPED_TRACE(row.name);
        reset();
        MA *first = add(100, 1100, 100, 100);
        add(200 + row.gap, 1200 + row.gap, 100, 80);
        regroup(&record);
        std::vector<MA *> list = alignments();
        ASSERT_EQ(list.size(), row.scores.size());
        for (size_t i = 0; i < list.size(); i++)
            EXPECT_EQ(list[i]->score, row.scores[i]);
        EXPECT_EQ(list[0], first);
        // Each merge removes one record, so the count equals the records lost.
        EXPECT_EQ(record.align_linked, static_cast<int64_t>(2 - list.size()));
        // Three passes; the merged alignment is fed once to each later pass.
        EXPECT_EQ(record.align_postpros, list.size() == 1 ? 4 : 6);
        EXPECT_TRUE(list_consistent());
    }
    // The merged alignment spans from the first begin to the second end.
    MA *merged = record.ma_head;
    // The ends come from the second alignment: 202 + 100 = 302 in the query and 1202 + 100 = 1302
    // in the subject. The two blocks stay separate, with the gap between them.
    EXPECT_EQ(merged->query_begin, 100);
    EXPECT_EQ(merged->subject_begin, 1100);
    EXPECT_EQ(merged->query_end, 302);
    EXPECT_EQ(merged->subject_end, 1302);
    EXPECT_EQ(tuple_spans(merged),
              (std::vector<std::pair<int64_t, int64_t>>{{1100, 1200}, {1202, 1302}}));
}

TEST_F(RegroupTest, alignments_of_different_subject_chunks_never_merge)
{
    // Neighbours lie 2 apart, close enough to merge if they shared a chunk. The two alignments of
    // chunk 0 are 104 apart, and a cost of 16 + 104 * 5 rules out a link between them.
    add(100, 1100, 100, 100, 0);
    add(202, 1202, 100, 80, 1);
    add(304, 1304, 100, 80, 0);
    regroup(&record);
    std::vector<MA *> list = alignments();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->score, 100);
    EXPECT_EQ(list[1]->score, 80);
    EXPECT_EQ(list[2]->score, 80);
    EXPECT_EQ(record.align_linked, 0);
    // Three alignments in each of the three default passes.
    EXPECT_EQ(record.align_postpros, 9);
    EXPECT_TRUE(list_consistent());
}

// A merge needs both sides to choose each other. First ends 2 before third on the same diagonal,
// which gives 100 + 100 - 26 = 174. Third is the best customer of first, but its own best producer
// is second with 271, so first must come out with its score, end and block unchanged.
TEST_F(RegroupTest, producer_whose_best_customer_prefers_another_stays_unchanged)
{
    // first and second both end just before third; third prefers second (271 over 174).
    MA *first = add(100, 1100, 100, 100);
    MA *second = add(103, 1101, 100, 200);
    add(202, 1202, 98, 100);
    regroup(&record);
    std::vector<MA *> list = alignments();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(first->score, 100);
    EXPECT_EQ(first->subject_end, 1200);
    EXPECT_EQ(tuple_spans(first), (std::vector<std::pair<int64_t, int64_t>>{{1100, 1200}}));
    EXPECT_EQ(list[1], second);
    // 200 + 100 + (-16 - 1 * 5 - 4 * 2); the third block loses a base at its start.
    EXPECT_EQ(second->score, 271);
    EXPECT_EQ(second->query_end, 300);
    EXPECT_EQ(second->subject_end, 1300);
    // Second ends at query 203 while third starts at 202. The shared base is cut from third, which
    // moves its subject start from 1202 to 1203.
    EXPECT_EQ(tuple_spans(second),
              (std::vector<std::pair<int64_t, int64_t>>{{1101, 1201}, {1203, 1300}}));
    EXPECT_EQ(record.align_linked, 1);
    EXPECT_TRUE(list_consistent());
}

TEST_F(RegroupTest, retired_customer_is_removed_from_its_producers_tables)
{
    // The short alignment lies inside the long one and links as its customer,
    // then leaves the window first without a customer of its own.
    MA *outer = add(100, 1000, 300, 2000);
    MA *inner = add(150, 1050, 100, 2000);
    prod_and_cust *outer_node = enter_window(outer, &record);
    enter_window(inner, &record);
    ASSERT_EQ(outer_node->customer->count, 1);
    // The limit lies between the subject ends, 1150 for inner and 1300 for outer, so inner alone
    // leaves the window.
    window_deleter(1200, &record);
    EXPECT_EQ(record.Q.head->ma, outer);
    // Without this removal outer would keep a link to a node that has been freed.
    EXPECT_EQ(outer_node->customer->count, 0);
    EXPECT_TRUE(links_consistent(record));
    // regroup enters the same two alignments again, so the nodes placed by hand must go first.
    clear_tree(&record);

    regroup(&record);
    EXPECT_EQ(alignments(), (std::vector<MA *>{outer, inner}));
    EXPECT_EQ(outer->score, 2000);
    EXPECT_EQ(record.align_linked, 0);
    EXPECT_TRUE(list_consistent());
}

TEST_F(RegroupTest, producers_taken_over_by_a_merge_name_the_merged_node)
{
    // head overlaps middle and tail and links to both; middle and tail merge
    // first, then head merges with the result. No distance penalty, so the
    // overlapping links pass the score test.
    gv_max_abs_score = 0;
    MA *head = add(900, 900, 250, 50);
    MA *middle = add(1000, 1000, 100, 100);
    add(1102, 1102, 98, 100);
    prod_and_cust *head_node = enter_window(head, &record);
    enter_window(middle, &record);
    enter_window(record.ma_tail, &record);
    // Middle ends at 1100, just below the limit, while head ends at 1150 and tail at 1200. Middle
    // therefore leaves alone and merges with tail, while head keeps waiting in the window.
    window_deleter(1101, &record);
    ASSERT_EQ(record.align_linked, 1);
    // Head was linked to both middle and tail. After they became one node it must name that node
    // once, not twice.
    ASSERT_EQ(head_node->customer->count, 1);
    prod_and_cust *merged = head_node->customer->node[0];
    EXPECT_EQ(merged->ma, middle);
    // This is 50 - 16 + 100, the value from when the link was made; it is not raised to match the
    // merged score of 184.
    EXPECT_EQ(head_node->customer->value[0], 134);
    EXPECT_EQ(merged->producer->count, 1);
    EXPECT_EQ(merged->producer->node[0], head_node);
    EXPECT_TRUE(links_consistent(record));

    reset();
    // reset has put the penalty back to 5, so it must be cleared again for the overlapping links
    // to form.
    gv_max_abs_score = 0;
    head = add(900, 900, 250, 50);
    add(1000, 1000, 100, 100);
    add(1102, 1102, 98, 100);
    ::testing::internal::CaptureStderr();
    regroup(&record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<MA *> list = alignments();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], head);
    // The inner merge gives 100 - 16 + 100 = 184, and joining head to it gives 50 - 16 + 184 =
    // 218. The full 184 counts, although overlapping blocks are trimmed.
    EXPECT_EQ(head->score, 50 - 16 + (100 - 16 + 100));
    EXPECT_EQ(head->subject_begin, 900);
    EXPECT_EQ(head->subject_end, 1200);
    // Head covers 900 to 1150. The block 1000 to 1100 lies inside it and disappears, and 1102 to
    // 1200 is cut to start at 1150.
    EXPECT_EQ(tuple_spans(head),
              (std::vector<std::pair<int64_t, int64_t>>{{900, 1150}, {1150, 1200}}));
    EXPECT_EQ(record.align_linked, 2);
    EXPECT_TRUE(list_consistent());
}

TEST_F(RegroupTest, first_alignment_merged_into_a_mutual_partner_leaves_the_list)
{
    // first and second merge; the merged node then becomes a customer of third,
    // which is also its customer, and third absorbs it: the first alignment of
    // the group is merged away and the merged node's inherited tables name the
    // two nodes being replaced.
    gv_max_abs_score = 0;
    add(1000, 1000, 100, 100);
    add(1102, 1102, 98, 100);
    // Third spans 800 to 1150, so it begins before the other two and ends between them. It comes
    // last in the list although it has the lowest start.
    MA *third = add(800, 800, 350, 100);
    ::testing::internal::CaptureStderr();
    regroup(&record);
    std::string warnings = ::testing::internal::GetCapturedStderr();
    // The absorbed record is the first in the list and has no record in front of it. This warning
    // is expected to be the whole output, so a missed table entry would show up here too.
    EXPECT_EQ(warnings, "* Warning : \"main_regroup() : prev_MA undefined\" \n");
    std::vector<MA *> list = alignments();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], third);
    // The head of the list must move on to the surviving record, as the old head no longer exists.
    EXPECT_EQ(record.ma_head, third);
    EXPECT_EQ(third->score, 100 - 16 + (100 - 16 + 100));
    EXPECT_EQ(third->subject_begin, 800);
    EXPECT_EQ(third->subject_end, 1200);
    // The merged node brings blocks 1000 to 1100 and 1102 to 1200. The first falls inside third,
    // and the second loses its part before 1150.
    EXPECT_EQ(tuple_spans(third),
              (std::vector<std::pair<int64_t, int64_t>>{{800, 1150}, {1150, 1200}}));
    EXPECT_EQ(record.align_linked, 2);
    // Three alignments in the first pass, then the survivor once in each later pass.
    EXPECT_EQ(record.align_postpros, 5);
    EXPECT_TRUE(list_consistent());
}

TEST_F(RegroupTest, clear_tree_empties_containers_when_a_key_no_longer_leads_to_its_node)
{
    struct Row {
        const char *name;
        int64_t shift; // added to the first alignment's query end after placing it
        const char *warnings;
    };
    // The keys are -900 for first and third and -850 for second. Adding 7 gives -893, which
    // matches no diagonal, so the tree search fails. Adding 50 gives -850, where a diagonal exists
    // but its queue does not hold first, so the queue search fails instead.
    const Row rows[] = {
        {"key of no diagonal", 7,
         "* Warning : \"tree_q_delete() searched element not found : data empty\" \n"
         "* Warning : \"clear_tree() : missing prod_and_cust in T \" \n"},
        {"key of another diagonal", 50,
         "* Warning : \"queue_extract_MA() : missing MA in the queue\" \n"
         "* Warning : \"clear_tree() : missing prod_and_cust in T \" \n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        MA *first = add(100, 1000, 100, 100);
        MA *second = add(150, 1000, 100, 100);
        // A third alignment on the first's diagonal keeps that entry in the tree.
        MA *third = add(2100, 3000, 100, 100);
        enter_window(first, &record);
        enter_window(second, &record);
        enter_window(third, &record);
        // Make the root's first alignment unreachable through its key.
        MA *root_first = record.T.root->data.queue.head->ma;
        root_first->query_end += row.shift;
        ::testing::internal::CaptureStderr();
        clear_tree(&record);
        std::string warnings = ::testing::internal::GetCapturedStderr();
        // Searches for the pair of messages instead of comparing the whole output, so further
        // warnings do not fail the row.
        EXPECT_NE(warnings.find(row.warnings), std::string::npos) << warnings;
        EXPECT_EQ(record.T.root, nullptr);
        EXPECT_EQ(record.Q.head, nullptr);
        EXPECT_EQ(record.Q.tail, nullptr);
        // clear_tree empties the containers but leaves the alignments alive, so the record can
        // still be put back in order here.
        root_first->query_end -= row.shift;
        reset();
    }
}

TEST_F(RegroupTest, window_deleter_drops_window_node_of_alignment_missing_from_tree)
{
    struct Row {
        const char *name;
        int64_t query_begin; // of the stray alignment, which is in Q only
        const char *warnings;
    };
    // The placed alignment has key 200 - 1100 = -900. A stray at query 500 has key 550 - 1050 =
    // -500, which finds no diagonal. A stray at query 100 has key 150 - 1050 = -900 and finds the
    // diagonal of placed, but not itself in that queue.
    const Row rows[] = {
        {"no diagonal for its key", 500,
         "* Warning : \"tree_q_delete() searched element not found : data empty\" \n"
         "* Warning : \"window_deleter : missing list_MA_left in T \" \n"},
        {"its diagonal holds another alignment", 100,
         "* Warning : \"queue_extract_MA() : missing MA in the queue\" \n"
         "* Warning : \"window_deleter : missing list_MA_left in T \" \n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        MA *placed = add(100, 1000, 100, 100);
        MA *stray = add(row.query_begin, 1000, 50, 100);
        enter_window(placed, &record);
        // Pushed into Q directly instead of through enter_window, so T knows nothing of it.
        queue_push_and_sort_MA(&record.Q, stray, nullptr);
        ::testing::internal::CaptureStderr();
        // The limit is above both subject ends, 1050 and 1100. Both nodes must leave, and the
        // failed lookup of the stray must not stop the flush before it reaches placed.
        window_deleter(2000, &record);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.warnings);
        EXPECT_EQ(record.Q.head, nullptr);
        EXPECT_EQ(record.T.root, nullptr);
        reset();
    }
}

TEST_F(RegroupTest, merge_with_partner_whose_key_changed_removes_its_node_from_the_tree)
{
    MA *first = add(100, 1100, 100, 100);
    MA *second = add(202, 1202, 100, 80);
    enter_window(first, &record);
    enter_window(second, &record);
    // The partner's key no longer leads to its diagonal entry.
    second->query_end += 3;
    ::testing::internal::CaptureStderr();
    // First ends at 1200, below the limit, and second at 1302, above it. First leaves, and its
    // merge has to remove the node of second from T. The key of second is now -997 instead of
    // -1000, so the lookup by key fails and the node must be removed another way.
    window_deleter(1250, &record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "* Warning : \"tree_q_delete() searched element not found : data empty\" \n");
    EXPECT_EQ(record.align_linked, 1);
    EXPECT_EQ(second->tuples, nullptr);
    EXPECT_EQ(first->score, 154);
    // A node of second left in T would make the counts of Q and T differ, or leave a link to a
    // node that is gone.
    EXPECT_TRUE(links_consistent(record));
    clear_tree(&record);
    EXPECT_EQ(record.T.root, nullptr);
}

TEST_F(RegroupTest, clear_tree_warns_for_alignment_missing_from_window_queue)
{
    MA *first = add(100, 1000, 100, 100);
    MA *second = add(300, 1000, 100, 100);
    enter_window(first, &record);
    enter_window(second, &record);
    // Takes first out of Q while it stays on its diagonal in T, the reverse of the stray case
    // above.
    std::free(queue_extract_MA(&record.Q, first));
    ::testing::internal::CaptureStderr();
    clear_tree(&record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "* Warning : \"queue_extract_MA() : missing MA in the queue\" \n"
              "* Warning : \"clear_tree() : missing prod_and_cust in Q \" \n");
    // clear_tree must go on past the missing window node and still remove the diagonal entry of
    // first as well as second.
    EXPECT_EQ(record.T.root, nullptr);
    EXPECT_EQ(record.Q.head, nullptr);
}

// The parameter is the distance penalty per position; the tests also add it to their seeds, so
// each value works on different data.
class RegroupRandomTest : public RegroupTest, public ::testing::WithParamInterface<int64_t>
{
  protected:
    // Random alignments of one subject chunk on a narrow band of diagonals, with
    // gaps, overlaps and indels between their blocks, in roughly subject order.
    void add_random(std::mt19937_64 &random, int count)
    {
        std::uniform_int_distribution<int64_t> block_length(15, 60);
        std::uniform_int_distribution<int64_t> small(0, 5);
        std::uniform_int_distribution<int64_t> spacing(-40, 40);
        std::uniform_int_distribution<int64_t> drift(-3, 3);
        std::uniform_int_distribution<int> block_count(1, 3);
        int64_t subject = 1000;
        int64_t diagonal = 0; // query - subject
        std::vector<MA *> made;
        for (int i = 0; i < count; i++) {
            diagonal += drift(random);
            int64_t s = subject;
            // The offset keeps query positions positive: 400 drifts of at most 3 move the diagonal
            // by no more than 1200.
            int64_t q = s + diagonal + 5000;
            std::vector<Block> blocks;
            int64_t total = 0;
            for (int b = block_count(random); b > 0; b--) {
                int64_t length = block_length(random);
                blocks.push_back({q, s, length});
                total += length;
                // Subject and query take separate random gaps. Gaps of 4 and 1, for example, shift
                // the next block by 3 diagonals and so model an indel.
                s += length + small(random);
                q += length + small(random);
            }
            // Scores fall between 3 and 5 per aligned base, so they are positive and vary enough
            // for different partners to win.
            std::uniform_int_distribution<int64_t> bonus(-total, total);
            add(blocks, 4 * total + bonus(random));
            subject = s + spacing(random);
            // An overlap may reach back beyond the start of a short alignment. One block of 15
            // with spacing -40 would put the next start 25 before its own, so it becomes its start
            // plus 1 and the list keeps advancing.
            if (subject < blocks.front().subject_begin) subject = blocks.front().subject_begin + 1;
        }
        // Swap a few neighbours: the list is not strictly in subject order.
        std::vector<MA *> list = alignments();
        // Swaps the pairs 0 and 1, 7 and 8, and so on. The pairs do not share elements, so no
        // alignment moves more than one place.
        for (size_t i = 1; i < list.size(); i += 7)
            std::swap(list[i - 1], list[i]);
        // The swaps changed the vector alone, so the next pointers and both list ends are rebuilt
        // from it.
        for (size_t i = 0; i < list.size(); i++)
            list[i]->next = i + 1 < list.size() ? list[i + 1] : nullptr;
        record.ma_head = list.front();
        record.ma_tail = list.back();
    }
};

TEST_P(RegroupRandomTest, links_stay_consistent_at_every_step_of_a_pass)
{
    gv_max_abs_score = GetParam();
    std::mt19937_64 random(7 + GetParam());
    add_random(random, 400);
    const int64_t before = static_cast<int64_t>(alignments().size());
    // Repeats the pass by hand with the first two default widths, so the links can be checked
    // after each step, which regroup itself does not allow.
    for (int64_t width : {64, 1025}) {
        SCOPED_TRACE(width);
        int64_t flush_limit = 0;
        for (MA *x = record.ma_head; x != nullptr; x = x->next) {
            if (x->tuples == nullptr) continue;
            enter_window(x, &record);
            ASSERT_TRUE(links_consistent(record));
            // The limit moves upwards alone, since the list is not strictly sorted and a later
            // alignment may start earlier. With width 64, a start at 1200 sets it to 1136, and a
            // following start at 1190 leaves it there.
            if (flush_limit < x->subject_begin - width) {
                flush_limit = x->subject_begin - width;
                window_deleter(flush_limit, &record);
                ASSERT_TRUE(links_consistent(record));
            }
        }
        // The end of the pass: a limit beyond the last subject position pushes out what is still
        // waiting.
        window_deleter(store.size, &record);
        ASSERT_TRUE(links_consistent(record));
        EXPECT_EQ(record.T.root, nullptr);
        clear_tree(&record);
        // Take the merged-away records out before the next pass.
        MA **link = &record.ma_head;
        record.ma_tail = nullptr;
        // link is the address of the pointer that leads to x, so unlinking works the same for the
        // head and for later records. It stays put after a removal, and the tail follows the last
        // record kept.
        while (MA *x = *link) {
            if (x->tuples == nullptr) {
                *link = x->next;
                std::free(x);
            } else {
                record.ma_tail = x;
                link = &x->next;
            }
        }
    }
    // Guards against an empty test: if the random data produced no merges, the checks above would
    // prove little.
    EXPECT_GT(record.align_linked, 0);
    EXPECT_EQ(static_cast<int64_t>(alignments().size()), before - record.align_linked);
}

TEST_P(RegroupRandomTest, regroup_keeps_one_record_per_unmerged_alignment_with_ordered_blocks)
{
    gv_max_abs_score = GetParam();
    std::mt19937_64 random(11 + GetParam());
    add_random(random, 400);
    // The second half is a group of its own: another subject chunk.
    std::vector<MA *> list = alignments();
    for (size_t i = list.size() / 2; i < list.size(); i++)
        list[i]->subject_chunk = 1;
    const int64_t before = static_cast<int64_t>(list.size());
    regroup(&record);
    EXPECT_TRUE(list_consistent());
    EXPECT_GT(record.align_linked, 0);
    EXPECT_EQ(static_cast<int64_t>(alignments().size()), before - record.align_linked);
    // The inner loop reads the first tuple without a null test and so relies on the list check
    // above, which reports a record left without blocks.
    for (MA *x : alignments()) {
        for (const tuple *t = x->tuples; t->next != nullptr; t = t->next) {
            const tuple *u = t->next;
            // A trimmed block may shrink to nothing but must not get a negative size.
            ASSERT_GE(u->size, 0);
            ASSERT_GE(u->pos - u->size, t->pos) << "blocks overlap in the subject";
            // pos - diag is the query end, and taking off the size gives the query start. With pos
            // 1200, diag 1000 and size 100 the block covers query 100 to 200. Touching blocks are
            // allowed.
            ASSERT_GE(u->pos - u->diag - u->size, t->pos - t->diag)
                << "blocks overlap in the query";
        }
        // A merge changes the recorded end and the block list separately, so the two are compared
        // here.
        EXPECT_EQ(last_block_end(x), x->subject_end);
    }
    // Each group keeps its place: all of chunk 0 before all of chunk 1.
    std::vector<MA *> after = alignments();
    // A strict comparison accepts equal neighbours and fails as soon as a chunk 0 record follows a
    // chunk 1 record.
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end(), [](const MA *a, const MA *b) {
        return a->subject_chunk < b->subject_chunk;
    }));
    // Without this, losing the whole second group would pass the sorting check.
    EXPECT_EQ(after.back()->subject_chunk, 1);
}

// Runs both tests with the penalty the fixture uses and with none; with 0, overlapping and distant
// partners link more easily, which puts more load on the table updates.
INSTANTIATE_TEST_SUITE_P(MaxAbsScore, RegroupRandomTest, ::testing::Values(5, 0));

} // namespace
