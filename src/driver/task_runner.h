#pragma once
// The run on several task threads (--threads): the comparison split into
// tasks (driver/tasks.h), run on a pool of threads, each with a working record
// of its own, and merged into the result list of the one-at-a-time run.
// Called on the main thread in place of the per-chunk loop.

#include "driver/tasks.h"

#include <cstdint>

struct feature;
// Key lists shared by the searches of one query chunk's subject ranges (task_runner.cpp).
struct key_share;
struct MA;
struct search_task;
struct task_counters;
struct task_plan;
struct task_result;

// Threads for --threads `requested`: the number itself, or for 0 the number of
// online cores (at least 1).
int64_t task_thread_count(int64_t requested);

// The tasks of this run for query chunks first_chunk .. end_chunk - 1 against
// store 2, split for `requested` threads or parts (plan_tasks on the stores and
// the strand mode). Allocation failure ends the process.
task_plan plan_run_tasks(int64_t first_chunk,
                         int64_t end_chunk,
                         int64_t requested,
                         const query_grouping *grouping = nullptr);

// The score threshold of a query chunk before any -O raise. Cannot fail.
int64_t query_chunk_threshold(int64_t query_chunk);

// Searches query chunks first_chunk .. end_chunk - 1 against store 2 on
// `threads` threads, leaves the result list in *head..*tail (in output order)
// and adds the work counters and CPU times of the tasks of each strand to
// the report records forward_report and reverse_report. Shows one progress
// display on standard error. A thread that cannot start ends the process
// with the thread error (exit status 1).
void run_threaded_search(int64_t first_chunk,
                         int64_t end_chunk,
                         int64_t threads,
                         MA **head,
                         MA **tail,
                         feature *forward_report,
                         feature *reverse_report);

// One task on the calling thread, for runs that schedule tasks themselves (the
// parts of a split comparison): the search, the regrouping, the filter with the
// threshold the search ended with and the sort, with result.assumed as the -O
// record; keeps the list, the counters and the record after the search in
// `result`. `record` is the calling thread's own working record. With `share`,
// the key lists come from it (made by the first search that asks).
void search_one(feature *record,
                const search_task &task,
                task_result &result,
                key_share *share = nullptr);
// Whether query chunks may be searched in groups with one scan of the subject
// (not in the self comparison of a single chunk, not for seeds wider than 24
// bits, not for subject chunks beyond the 32-bit tables). Cannot fail.
bool batches_allowed();
// The grouping of query chunks for such runs on `threads` threads (1 for the
// run without --threads): groups of up to 16 Mi letters, smaller when the
// threads need more of them or the memory budget is short. Cannot fail.
query_grouping batch_grouping(int64_t threads);

// The working records of one thread for groups of tasks: its own record
// (`lead`), then records made on first use that share the lead's alignment
// buffer, which only one of them uses at a time.
struct batch_records {
    feature *lead;
    feature **records;
    int64_t capacity;
};
batch_records make_batch_records(feature *lead);
// Frees the records made for the set (not the lead). Cannot fail.
void free_batch_records(batch_records &set);

// Tasks of one strand and subject range, of consecutive query chunks (a group
// of group_query_chunks), searched with one scan of the subject, then each
// finished as search_one finishes it; each result ends as search_one would
// leave it. One task is search_one on the lead record.
void search_batch(batch_records &set,
                  const search_task *const *tasks,
                  task_result *const *results,
                  int64_t count,
                  key_share *share = nullptr);

// Adds a task's counters and CPU times to a report record. Cannot fail.
void add_counters(feature *report, const task_counters &c);
// The -O messages of the tasks' runs, in task order. Cannot fail.
void print_raises(const task_plan &plan, const task_result *results);

// The run without --threads for every query chunk first_chunk .. end_chunk - 1
// against store 2, when batches_allowed: the chunks one group after the other
// (group_query_chunks), both strands at once, each strand's group searched with
// one scan of the subject; the same result list, progress dots, warnings and
// counters as the chunk-by-chunk run (the -O messages of a group of several
// chunks come after its dots). skip_short_chunk(chunk) is asked for each
// chunk of a group alone, at its turn: true when the chunk is too short and was
// skipped. Adds the counters and CPU times to the report records. A thread
// that cannot start ends the process with the thread error (exit status 1).
void run_grouped_search(int64_t first_chunk,
                        int64_t end_chunk,
                        bool (*skip_short_chunk)(int64_t chunk),
                        MA **head,
                        MA **tail,
                        feature *forward_report,
                        feature *reverse_report);
