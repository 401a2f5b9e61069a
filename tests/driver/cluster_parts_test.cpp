/*
 * Checks how a task plan is cut into numbered parts that can be run apart. A plan is built from
 * the chunk sizes of a query and a subject store; part_task_range then gives, for a part counted
 * from 1, a half-open range of task indexes in that plan. The tests walk the parts in order and
 * compare both the ranges and the work they hold, then free the plan.
 */
#include "driver/cluster_parts.h"
#include "driver/tasks.h"

#include <algorithm>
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
            // start is the running sum of the sizes before each chunk: sizes {1000, 20000} give
            // starts {0, 1000}.
            start.push_back(at);
            at += s;
        }
    }
};

task_plan make_plan(const Store &query, const Store &subject, int64_t strand_mode, int64_t parts)
{
    task_inputs in{};
    in.first_query_chunk = 0;
    in.end_query_chunk = static_cast<int64_t>(query.size.size());
    // The inputs borrow the vectors' storage, so both stores must stay alive while plan_tasks
    // reads them.
    in.query_chunksize = query.size.data();
    in.subject_chunks = static_cast<int64_t>(subject.size.size());
    in.subject_chunksize = subject.size.data();
    in.subject_chunkstart = subject.start.data();
    in.strand_mode = strand_mode;
    return plan_tasks(in, parts);
}

struct PlanCase {
    const char *name;
    std::vector<int64_t> query;
    std::vector<int64_t> subject;
    int64_t strand_mode;
};

// Every part count cuts the plan into consecutive, disjoint runs that cover it once,
// in part order, each holding at most its share of the work plus one task.
TEST(PartTaskRange, parts_cover_the_plan_once_in_order_with_near_equal_work)
{
    const std::vector<PlanCase> cases = {
        {"fifty equal queries", std::vector<int64_t>(50, 2000), {5000, 5000, 5000}, 2},
        {"unequal queries", {100, 9000, 300, 4000, 50, 7000, 20}, {1000, 20000}, 2},
        {"one query, many subjects", {50000}, std::vector<int64_t>(20, 1000), 0},
        {"one query, one subject", {500}, {800}, 1},
    };
    for (const PlanCase &c : cases)
        for (int64_t parts : {1, 2, 3, 7, 8, 13}) {
            const Store query(c.query);
            const Store subject(c.subject);
            task_plan plan = make_plan(query, subject, c.strand_mode, parts);
            double total = 0;
            double largest = 0;
            for (int64_t k = 0; k < plan.count; k++) {
                total += plan.tasks[k].work;
                largest = std::max(largest, plan.tasks[k].work);
            }
            int64_t expected_begin = 0;
            for (int64_t part = 1; part <= parts; part++) {
                // -1 is no valid index, so a call that leaves an output unset fails the checks
                // below.
                int64_t begin = -1;
                int64_t end = -1;
                part_task_range(plan, part, parts, &begin, &end);
                EXPECT_EQ(begin, expected_begin) << c.name << " part " << part << "/" << parts;
                // Equality is allowed because a part is empty when there are more parts than
                // tasks.
                EXPECT_LE(begin, end) << c.name;
                double work = 0;
                for (int64_t k = begin; k < end; k++)
                    work += plan.tasks[k].work;
                EXPECT_LE(work, total / static_cast<double>(parts) + largest)
                    << c.name << " part " << part << "/" << parts;
                expected_begin = end;
            }
            // Each part began where the one before it ended, so reaching plan.count here proves
            // that no task is left out or given twice.
            EXPECT_EQ(expected_begin, plan.count) << c.name << " " << parts << " parts";
            free_task_plan(&plan);
        }
}

TEST(PartTaskRange, equal_tasks_split_into_parts_one_task_apart)
{
    const Store query(std::vector<int64_t>(50, 2000));
    const Store subject({10000});
    task_plan plan = make_plan(query, subject, 2, 8);
    // 100 equal tasks over 8 parts make 12.5 each, and a task is not split, so a part must hold 12
    // or 13.
    ASSERT_EQ(plan.count, 100);
    for (int64_t part = 1; part <= 8; part++) {
        int64_t begin = 0;
        int64_t end = 0;
        part_task_range(plan, part, 8, &begin, &end);
        EXPECT_GE(end - begin, 12) << part;
        EXPECT_LE(end - begin, 13) << part;
    }
    free_task_plan(&plan);
}

} // namespace
