#include "driver/tasks.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace
{

struct Store {
    std::vector<int64_t> size;
    std::vector<int64_t> start;
    explicit Store(std::vector<int64_t> sizes) : size(std::move(sizes))
    {
        int64_t at = 0;
        for (int64_t s : size) {
            start.push_back(at);
            at += s;
        }
    }
};

task_inputs inputs(const Store &query, const Store &subject, int64_t strand_mode, bool self = false)
{
    task_inputs in{};
    in.first_query_chunk = 0;
    in.end_query_chunk = static_cast<int64_t>(query.size.size());
    in.query_chunksize = query.size.data();
    in.subject_chunks = static_cast<int64_t>(subject.size.size());
    in.subject_chunksize = subject.size.data();
    in.subject_chunkstart = subject.start.data();
    in.strand_mode = strand_mode;
    in.self_single = self;
    return in;
}

// Every (query chunk, strand) has its ranges in order, the ranges cover the
// subject chunks once, and the tasks come in merge order.
void expect_well_formed(const task_plan &plan, const task_inputs &in)
{
    ASSERT_GE(plan.ranges, 1);
    EXPECT_EQ(plan.range_bounds[0], 0);
    EXPECT_EQ(plan.range_bounds[plan.ranges], in.self_single ? 1 : in.subject_chunks);
    for (int64_t r = 0; r < plan.ranges; r++)
        EXPECT_LT(plan.range_bounds[r], plan.range_bounds[r + 1]);
    for (int64_t k = 0; k < plan.count; k++) {
        const search_task &t = plan.tasks[k];
        EXPECT_EQ(t.range, k % plan.ranges);
        EXPECT_EQ(t.first_subject, plan.range_bounds[t.range]);
        EXPECT_EQ(t.end_subject, plan.range_bounds[t.range + 1]);
        if (k > 0) {
            const search_task &p = plan.tasks[k - 1];
            const bool ordered =
                p.query_chunk < t.query_chunk ||
                (p.query_chunk == t.query_chunk && p.strand < t.strand) ||
                (p.query_chunk == t.query_chunk && p.strand == t.strand && p.range + 1 == t.range);
            EXPECT_TRUE(ordered) << "task " << k;
        }
    }
}

TEST(PlanTasks, OneTaskPerChunkAndStrandWhenTheyAreEnough)
{
    const Store q({100, 200, 300, 400, 500});
    const Store s({1000, 2000, 3000});
    for (int64_t mode : {0, 1, 2}) {
        const task_inputs in = inputs(q, s, mode);
        task_plan plan = plan_tasks(in, 4);
        expect_well_formed(plan, in);
        const int64_t strands = mode == 2 ? 2 : 1;
        EXPECT_EQ(plan.ranges, 1);
        EXPECT_EQ(plan.count, 5 * strands);
        for (int64_t k = 0; k < plan.count; k++)
            EXPECT_EQ(plan.tasks[k].strand, mode == 2 ? k % 2 : mode) << "mode " << mode;
        EXPECT_EQ(plan.tasks[0].scan_begin, 0);
        EXPECT_EQ(plan.tasks[0].scan_end, 6000);
        free_task_plan(&plan);
    }
}

TEST(PlanTasks, FewQueryChunksSplitTheSubjectIntoRangesOfNearEqualSize)
{
    const Store q({5000});
    std::vector<int64_t> sizes(20, 1000);
    sizes[3] = 7000; // one large chunk
    const Store s(sizes);
    const task_inputs in = inputs(q, s, 2);
    task_plan plan = plan_tasks(in, 8);
    expect_well_formed(plan, in);
    EXPECT_GT(plan.ranges, 4);
    EXPECT_LE(plan.ranges, 16);
    EXPECT_EQ(plan.count, 2 * plan.ranges);
    int64_t scanned = 0;
    for (int64_t r = 0; r < plan.ranges; r++) {
        const search_task &t = plan.tasks[r];
        scanned += t.scan_end - t.scan_begin;
        // No range holds much more than its share, unless it is one chunk.
        if (t.end_subject - t.first_subject > 1) {
            EXPECT_LE(t.scan_end - t.scan_begin, 2 * 26000 / plan.ranges + 1000);
        }
    }
    EXPECT_EQ(scanned, 26000);

    // The split is a function of its inputs alone.
    task_plan again = plan_tasks(in, 8);
    ASSERT_EQ(again.count, plan.count);
    for (int64_t k = 0; k < plan.count; k++)
        EXPECT_EQ(again.tasks[k].first_subject, plan.tasks[k].first_subject);
    free_task_plan(&again);
    free_task_plan(&plan);
}

TEST(PlanTasks, EdgesOfTheSplit)
{
    const Store one({5000});
    const Store two({10, 90000});
    // A single-chunk self comparison cannot be split: one task per strand.
    task_inputs in = inputs(one, one, 2, true);
    task_plan plan = plan_tasks(in, 16);
    expect_well_formed(plan, in);
    EXPECT_EQ(plan.count, 2);
    EXPECT_EQ(plan.tasks[1].scan_end, 5000);
    free_task_plan(&plan);
    // No more ranges than subject chunks, even when the sizes are skewed.
    in = inputs(one, two, 0);
    plan = plan_tasks(in, 64);
    expect_well_formed(plan, in);
    EXPECT_EQ(plan.ranges, 2);
    free_task_plan(&plan);
    // One thread: never split.
    plan = plan_tasks(in, 1);
    EXPECT_EQ(plan.count, 1);
    free_task_plan(&plan);
}

TEST(TaskSchedule, LargestWorkFirstTiesInTaskOrder)
{
    const Store q({100, 300, 300, 200});
    const Store s({1000});
    task_plan plan = plan_tasks(inputs(q, s, 0), 2);
    int64_t *order = task_schedule(plan);
    EXPECT_EQ(std::vector<int64_t>(order, order + 4), (std::vector<int64_t>{1, 2, 3, 0}));
    std::free(order);
    free_task_plan(&plan);
}

count_carry carry(int64_t threshold, std::vector<std::pair<int, int64_t>> counts)
{
    count_carry c{};
    c.threshold = threshold;
    for (auto [n, value] : counts)
        c.counts[n] = value;
    return c;
}

TEST(CarryEquivalent, DecidesWhetherTheLimitCouldHaveActedDifferently)
{
    // Chunk threshold 20: classes 5 and up (2^5 - 1 = 31 > 20) can raise it.
    const int64_t T = 20;
    const int64_t limit = 10;
    struct Case {
        const char *name;
        count_carry assumed, after, actual;
        bool same;
    } cases[] = {
        {"equal counts", carry(T, {{6, 4}}), carry(T, {{6, 12}}), carry(T, {{6, 4}}), true},
        {"both below the limit to the end", carry(T, {{6, 0}}), carry(T, {{6, 3}}),
         carry(T, {{6, 7}}), true},
        {"true carry crosses the limit", carry(T, {{6, 0}}), carry(T, {{6, 4}}), carry(T, {{6, 7}}),
         false},
        {"both beyond the limit", carry(T, {{6, 11}}), carry(T, {{6, 15}}), carry(T, {{6, 40}}),
         true},
        {"one beyond", carry(T, {{6, 11}}), carry(T, {{6, 11}}), carry(T, {{6, 2}}), false},
        {"class that cannot raise", carry(T, {{4, 0}}), carry(T, {{4, 50}}), carry(T, {{4, 9}}),
         true},
        {"other threshold", carry(T, {}), carry(T, {}), carry(T + 1, {}), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(carry_equivalent(c.assumed, c.after, c.actual, T, limit), c.same) << c.name;
}

// Three forward tasks: query chunk 0 in two subject ranges, then query chunk 1.
TEST(SettleCarries, RunsAgainWhatSawAnotherCarryUntilAllAreAccepted)
{
    const Store q({100, 100});
    const Store s({1000, 1000});
    task_plan plan = plan_tasks(inputs(q, s, 0), 3);
    ASSERT_EQ(plan.ranges, 2);
    ASSERT_EQ(plan.count, 4);
    const int64_t T = 20;
    const int64_t limit = 10;
    std::vector<task_result> results(4);
    for (task_result &r : results) {
        r = task_result{};
        r.chunk_threshold = T;
        r.assumed = carry(T, {});
        r.after = carry(T, {});
    }
    // Each task run from nothing counts 6 in class 6; none raises on its own.
    for (task_result &r : results)
        r.after.counts[6] = 6;
    EXPECT_EQ(settle_carries(plan, results.data(), limit, false), 3);
    EXPECT_TRUE(results[0].accepted);
    EXPECT_TRUE(results[1].rerun);
    EXPECT_EQ(results[1].assumed.counts[6], 6);  // exact: task 0 is accepted
    EXPECT_EQ(results[2].assumed.counts[6], 12); // estimated
    EXPECT_EQ(results[3].assumed.counts[6], 18);

    // The reruns: task 1 crosses the limit and raises its chunk's threshold to
    // 127; task 2 (range 0 of query chunk 1) starts from T again and ran with
    // the counts it now gets.
    results[1].after = carry(127, {{6, 12}});
    results[2].after = carry(127, {{6, 18}});
    results[3].after = carry(127, {{6, 24}});
    EXPECT_EQ(settle_carries(plan, results.data(), limit, false), 1);
    EXPECT_TRUE(results[1].accepted);
    EXPECT_TRUE(results[2].accepted);
    // Task 3 (chunk 1, range 1) ran with T, but its range 0 ended at 127.
    EXPECT_TRUE(results[3].rerun);
    EXPECT_EQ(results[3].assumed.threshold, 127);
    EXPECT_EQ(final_threshold(plan, results.data(), 2), 127);
    results[3].after = carry(127, {{6, 24}});
    EXPECT_EQ(settle_carries(plan, results.data(), limit, false), 0);
    for (const task_result &r : results)
        EXPECT_TRUE(r.accepted);
    free_task_plan(&plan);
}

TEST(SettleCarries, FirstOnlyMarksOneTaskPerStrand)
{
    const Store q({100, 100, 100});
    const Store s({1000});
    task_plan plan = plan_tasks(inputs(q, s, 2), 1);
    ASSERT_EQ(plan.count, 6);
    std::vector<task_result> results(6);
    for (task_result &r : results) {
        r = task_result{};
        r.chunk_threshold = 20;
        r.assumed = carry(20, {});
        r.after = carry(20, {{6, 8}});
    }
    EXPECT_EQ(settle_carries(plan, results.data(), 10, true), 2);
    EXPECT_TRUE(results[2].rerun); // chunk 1 forward
    EXPECT_TRUE(results[3].rerun); // chunk 1 reverse
    EXPECT_FALSE(results[4].rerun);
    EXPECT_FALSE(results[5].rerun);
    free_task_plan(&plan);
}

} // namespace

namespace
{

// Consecutive chunks share a group up to the letter and chunk limits; a chunk
// too short for the seeds or longer than half the letters is a group alone,
// and so closes the group before it.
TEST(GroupQueryChunks, ConsecutiveChunksUpToTheLimits)
{
    struct row {
        const char *name;
        std::vector<int64_t> sizes;
        query_grouping grouping;
        std::vector<int64_t> groups;
    };
    const row rows[] = {
        {"all in one", {100, 200, 300}, {1000, 10, 12, 1000}, {0, 0, 0}},
        {"letters", {400, 400, 400, 100}, {1000, 10, 12, 1000}, {0, 0, 1, 1}},
        {"chunks", {12, 20, 30, 40, 50}, {1000, 2, 12, 1000}, {0, 0, 1, 1, 2}},
        {"short alone", {100, 5, 100, 100}, {1000, 10, 12, 1000}, {0, 1, 2, 2}},
        {"long alone", {100, 600, 100}, {1000, 10, 12, 1000}, {0, 1, 2}},
        {"longest alone", {100, 300, 100, 100}, {1000, 10, 12, 250}, {0, 1, 2, 2}},
        {"empty", {}, {1000, 10, 12, 1000}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int64_t> group(r.sizes.size() + 1, -1);
        const int64_t count = group_query_chunks(
            r.sizes.data(), 0, static_cast<int64_t>(r.sizes.size()), r.grouping, group.data());
        group.resize(r.sizes.size());
        EXPECT_EQ(group, r.groups);
        EXPECT_EQ(count, r.groups.empty() ? 0 : r.groups.back() + 1);
    }
}

// With groups, the subject split counts a group once per strand: fewer
// searches than threads ask for ranges.
TEST(PlanTasks, GroupsCountAsOneSearchForTheSubjectSplit)
{
    const Store q({100, 100, 100, 100});
    const Store s({50, 50, 50, 50, 50, 50, 50, 50});
    task_inputs in = inputs(q, s, 0);
    task_plan alone = plan_tasks(in, 4);
    EXPECT_EQ(alone.ranges, 1);
    const query_grouping grouping{1000, 10, 12, 1000};
    in.grouping = &grouping;
    task_plan grouped = plan_tasks(in, 4);
    EXPECT_EQ(grouped.ranges, 8);
    EXPECT_EQ(grouped.count, 4 * 8);
    expect_well_formed(grouped, in);
    free_task_plan(&alone);
    free_task_plan(&grouped);
}

} // namespace
