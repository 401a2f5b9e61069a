/*
 * Plans a comparison as an array of tasks, orders them by cost, checks their results against each
 * other and joins their alignment lists. plan_tasks fixes the layout that everything after it
 * relies on: tasks and results share an index, and the ranges of one query chunk and strand lie
 * side by side. Running the tasks is left to the caller, who repeats the marked ones and calls
 * settle_carries again until it returns 0. Only then are the thresholds from final_threshold
 * settled. merge_task_lists comes last, because it takes the lists out of the results.
 */
#include "driver/tasks.h"

#include "base/memory.h"
#include "base/params.h"
#include "hits/feature.h"
#include "output/sort_merge.h"
#include "seed/batch_keys.h"

#include <algorithm>
#include <cstdlib>

// Subject ranges of near equal size: boundary r is the chunk boundary nearest
// to r / ranges of the total size, beyond the previous one. Empty ranges are
// dropped.
static int64_t split_subject(const task_inputs &in, int64_t ranges, int64_t *bounds)
{
    // The caller provides room for ranges + 1 bounds. With sizes 10, 10, 10, 70 and two ranges the
    // target is 50: the loop takes all four chunks (100), steps back to 30 as the nearer sum, and
    // the bounds become 0, 3, 4.
    const int64_t n = in.subject_chunks;
    double total = 0;
    for (int64_t c = 0; c < n; c++)
        total += static_cast<double>(in.subject_chunksize[c]);
    int64_t count = 0;
    bounds[count++] = 0;
    int64_t chunk = 0;
    double before = 0; // sizes of chunks 0 .. chunk - 1
    for (int64_t r = 1; r < ranges; r++) {
        // When all sizes are zero, targets and sums count chunks instead, so the split still
        // advances evenly.
        const double target = total > 0
                                  ? total * static_cast<double>(r) / static_cast<double>(ranges)
                                  : static_cast<double>(r * n / ranges);
        // The next boundary lies beyond the previous one and before the last chunk.
        double without_last = before;
        // The first test takes at least one chunk per range even if the target is already passed,
        // which keeps the bounds strictly increasing.
        while (chunk < n && (chunk <= bounds[count - 1] || before < target)) {
            without_last = before;
            before += total > 0 ? static_cast<double>(in.subject_chunksize[chunk]) : 1.0;
            chunk++;
        }
        // Cut before the last chunk taken when that is nearer the target.
        if (chunk - 1 > bounds[count - 1] && target - without_last < before - target) {
            chunk--;
            // The sum must go back together with the chunk index, or the next range would count
            // the returned chunk twice.
            before = without_last;
        }
        // One large chunk can use up the rest of the subject; the remaining ranges are then given
        // up and the return value is below the requested number.
        if (chunk >= n) break;
        bounds[count++] = chunk;
    }
    // Without subject chunks the bounds are 0, 0: one empty range, so the plan still has tasks.
    if (n > 0 || count == 1) bounds[count++] = n;
    return count - 1;
}

int64_t group_query_chunks(const int64_t *query_chunksize,
                           int64_t first,
                           int64_t end,
                           const query_grouping &grouping,
                           int64_t *group)
{
    int64_t groups = 0;
    int64_t letters = 0; // of the open group
    int64_t members = 0;
    int64_t longest = 0;
    for (int64_t q = first; q < end; q++) {
        const int64_t size = query_chunksize[q];
        // With letters = 100 and the other bounds met, sizes 40, 50, 55, 20 give groups 0, 0, 1,
        // 2: 55 is over half the budget and stands alone.
        const bool alone =
            size < grouping.min_span || size > grouping.longest || 2 * size > grouping.letters;
        int shift = 0;
        // The limits are tested on the group as it would be with this chunk added. The shift is
        // needed only for the call and is dropped.
        const bool joins = !alone && members > 0 && letters + size <= grouping.letters &&
                           members < grouping.chunks &&
                           batch_keys_fit(members + 1, std::max(longest, size), &shift);
        if (joins) {
            letters += size;
            members += 1;
            longest = std::max(longest, size);
        } else {
            groups += 1;
            letters = alone ? 0 : size;
            // Zero members closes the group behind a lone chunk, so the next chunk cannot join it
            // and groups remain consecutive.
            members = alone ? 0 : 1;
            longest = alone ? 0 : size;
        }
        group[q - first] = groups - 1;
    }
    return groups;
}

task_plan plan_tasks(const task_inputs &in, int64_t requested)
{
    if (requested < 1) requested = 1;
    const int64_t chunks = in.end_query_chunk - in.first_query_chunk;
    // Searches run at once without a subject split: one per chunk, or per group.
    int64_t searches = chunks;
    // Only the number of groups matters here; tasks are still made per query chunk.
    if (in.grouping != nullptr && chunks > 0) {
        int64_t *group =
            allocate_array<int64_t>(static_cast<size_t>(chunks), "tasks", "plan_tasks");
        searches = group_query_chunks(in.query_chunksize, in.first_query_chunk, in.end_query_chunk,
                                      *in.grouping, group);
        std::free(group);
    }
    const int64_t strands = in.strand_mode == 2 ? 2 : 1;
    const int64_t units = chunks > 0 ? chunks * strands : 0;
    const int64_t parallel = searches > 0 ? searches * strands : 0;
    int64_t ranges = 1;
    // The subject is split only when there are fewer searches than requested threads. For 8
    // threads and 3 searches the rounded-up quotient is (16 + 2) / 3 = 6 ranges.
    if (!in.self_single && parallel > 0 && parallel < requested) {
        // Twice as many tasks as threads leaves room to even out their sizes.
        ranges = (2 * requested + parallel - 1) / parallel;
        // A range needs at least one whole chunk; the inner maximum keeps one range when the
        // subject is empty.
        ranges = std::min(ranges, std::max<int64_t>(in.subject_chunks, 1));
    }
    task_plan plan{};
    plan.range_bounds =
        allocate_array<int64_t>(static_cast<size_t>(ranges) + 1, "tasks", "plan_tasks");
    if (in.self_single) {
        plan.range_bounds[0] = 0;
        plan.range_bounds[1] = 1;
        plan.ranges = 1;
    } else {
        plan.ranges = split_subject(in, ranges, plan.range_bounds);
    }
    // Uses the number of ranges split_subject really made, which can be lower than the number
    // asked for.
    plan.count = units * plan.ranges;
    plan.tasks = allocate_array<search_task>(static_cast<size_t>(std::max<int64_t>(plan.count, 1)),
                                             "tasks", "plan_tasks");
    int64_t k = 0;
    for (int64_t q = in.first_query_chunk; q < in.end_query_chunk; q++)
        for (int64_t strand = 0; strand < 2; strand++) {
            if ((strand == 0 && in.strand_mode == 1) || (strand == 1 && in.strand_mode == 0))
                continue;
            for (int64_t r = 0; r < plan.ranges; r++) {
                search_task &t = plan.tasks[k++];
                t.query_chunk = q;
                t.strand = strand;
                t.range = r;
                t.first_subject = plan.range_bounds[r];
                t.end_subject = plan.range_bounds[r + 1];
                if (in.self_single) {
                    t.scan_begin = 0;
                    t.scan_end = in.query_chunksize[q];
                } else if (t.end_subject > t.first_subject) {
                    const int64_t last = t.end_subject - 1;
                    t.scan_begin = in.subject_chunkstart[t.first_subject];
                    t.scan_end = in.subject_chunkstart[last] + in.subject_chunksize[last];
                } else {
                    t.scan_begin = t.scan_end = 0;
                }
                // The added 1 keeps the work of an empty range above zero for a nonempty query
                // chunk, so query size still counts in the ordering.
                t.work = static_cast<double>(in.query_chunksize[q]) *
                         static_cast<double>(t.scan_end - t.scan_begin + 1);
            }
        }
    return plan;
}

void free_task_plan(task_plan *plan)
{
    std::free(plan->tasks);
    std::free(plan->range_bounds);
    *plan = task_plan{};
}

int64_t *task_schedule(const task_plan &plan)
{
    int64_t *order = allocate_array<int64_t>(static_cast<size_t>(std::max<int64_t>(plan.count, 1)),
                                             "tasks", "task_schedule");
    for (int64_t k = 0; k < plan.count; k++)
        order[k] = k;
    // The sort must be stable for equal work to keep task order: works 5, 9, 9 give 1, 2, 0.
    std::stable_sort(order, order + plan.count, [&plan](int64_t a, int64_t b) {
        return plan.tasks[a].work > plan.tasks[b].work;
    });
    return order;
}

// Whether class n can raise a threshold that starts at chunk_threshold.
static bool class_raises(int64_t n, int64_t chunk_threshold)
{
    // Class n holds scores of n bits, so its top is 2^n - 1: from a threshold of 100, class 6 (63)
    // cannot raise it but class 7 (127) can. The unsigned shift keeps class 63 from overflowing.
    const int64_t top = static_cast<int64_t>((uint64_t{1} << n) - 1);
    return top > chunk_threshold;
}

bool carry_equivalent(const count_carry &assumed,
                      const count_carry &after,
                      const count_carry &actual,
                      int64_t chunk_threshold,
                      int64_t limit)
{
    if (assumed.threshold != actual.threshold) return false;
    for (int64_t n = 0; n < COUNT_CLASSES; n++) {
        if (!class_raises(n, chunk_threshold)) continue;
        const int64_t a = assumed.counts[n];
        const int64_t b = actual.counts[n];
        if (a == b) continue;
        // Both counts are already past the limit, so the next estimate of this class triggers a
        // raise in either run.
        if (a > limit && b > limit) continue;
        const int64_t local = after.counts[n] - a;
        // With limit 100 and 30 counted by the task, carries 40 and 50 end at 70 and 80 and are
        // equivalent; 40 and 80 are not, since 110 passes the limit.
        if (a + local <= limit && b + local <= limit) continue;
        return false;
    }
    return true;
}

int64_t settle_carries(const task_plan &plan, task_result *results, int64_t limit, bool first_only)
{
    int64_t marked = 0;
    for (int64_t strand = 0; strand < 2; strand++) {
        count_carry carry{};
        bool exact = true; // every earlier task of the strand is accepted
        for (int64_t k = 0; k < plan.count; k++) {
            const search_task &task = plan.tasks[k];
            if (task.strand != strand) continue;
            task_result &result = results[k];
            // A raise lasts only within its query chunk: range 0 starts again from the chunk's own
            // threshold, later ranges inherit from the range before.
            carry.threshold = task.range == 0 ? result.chunk_threshold : carry.threshold;
            // The task's own counts, from the run it made.
            int64_t local[COUNT_CLASSES];
            // Must come before `assumed` is overwritten below, since `after` belongs to the old
            // carry. For the same reason a marked task has to be run again before the next call.
            for (int64_t n = 0; n < COUNT_CLASSES; n++)
                local[n] = result.after.counts[n] - result.assumed.counts[n];
            result.rerun = false;
            if (!result.accepted) {
                const bool same = carry_equivalent(result.assumed, result.after, carry,
                                                   result.chunk_threshold, limit);
                if (exact && same) {
                    result.accepted = true;
                } else {
                    // A matching run behind an unaccepted one is left unmarked, as its carry is
                    // still an estimate. The first unaccepted run of a strand gets its exact
                    // carry, so each round of reruns lets at least that one be accepted.
                    if (!same && (exact || !first_only)) {
                        result.assumed = carry;
                        result.rerun = true;
                        marked++;
                    }
                    exact = false;
                }
            }
            // Tasks to be rerun add their old counts too, which gives the later tasks their
            // estimated carry.
            for (int64_t n = 0; n < COUNT_CLASSES; n++)
                carry.counts[n] += local[n];
            carry.threshold = result.after.threshold;
        }
    }
    return marked;
}

int64_t final_threshold(const task_plan &plan, const task_result *results, int64_t task)
{
    // Steps back to range 0 of the group, then on to its last: with 4 ranges, task 9 has range 1
    // and leads to 9 - 1 + 4 - 1 = 11.
    const int64_t last = task - plan.tasks[task].range + plan.ranges - 1;
    return results[last].after.threshold;
}

void merge_task_lists(const task_plan &plan, task_result *results, MA **head, MA **tail)
{
    *head = nullptr;
    *tail = nullptr;
    // The inner loop advances k, taking all tasks of one query chunk; this relies on them being
    // consecutive in the plan.
    for (int64_t k = 0; k < plan.count;) {
        const int64_t q = plan.tasks[k].query_chunk;
        MA *strand_head[2] = {nullptr, nullptr};
        MA *strand_tail[2] = {nullptr, nullptr};
        for (; k < plan.count && plan.tasks[k].query_chunk == q; k++) {
            const int64_t s = plan.tasks[k].strand;
            merge_subject_ranges(&strand_head[s], &strand_tail[s], results[k].head,
                                 results[k].tail);
            // The nodes now belong to the strand's list, so the result must not keep pointers to
            // them.
            results[k].head = results[k].tail = nullptr;
        }
        MA *chunk_head = nullptr;
        MA *chunk_tail = nullptr;
        merge_strand_chains(strand_head[0], strand_tail[0], strand_head[1], strand_tail[1],
                            &chunk_head, &chunk_tail);
        if (gv_param.sort_group > 4) sort_chunk_groups(&chunk_head, &chunk_tail, int64_t{1} << 30);
        MergeSort_MALists(head, tail, chunk_head, chunk_tail);
    }
    // Values 6 and 8 reorder both each chunk and the whole list, 4 only the whole list, 5 and 7
    // only each chunk.
    if (gv_param.sort_group == 4 || gv_param.sort_group == 6 || gv_param.sort_group == 8)
        sort_chunk_groups(head, tail, int64_t{1} << 30);
}
