#pragma once
// The split of a comparison into independent search tasks, and the merge of
// their alignment lists into the result list of the one-at-a-time run.
//
// A task is one strand of one query chunk against a range of whole subject
// chunks. The split is a pure function of the chunk tables, the strand mode
// and a requested task count, so that the same inputs and count give the same
// tasks on every machine; the merge puts the tasks' lists together in the
// order of the strand merge, the chunk groups and the result list, so that
// the result list is the same whatever ran the tasks, and wherever.
//
// The only state that passes from one task to the next in the one-at-a-time
// run is the -O record of a strand: its MA count classes, which run on over
// all query chunks, and the score threshold, which the limit may raise for the
// rest of a query chunk (so for its later subject ranges). A task is run with
// an assumed carry; settle_carries decides, in task order, which runs saw a
// carry equivalent to the true one, and gives the others the carry to run
// with again. Plain functions, no threads; main thread.

#include <cstdint>

struct MA;
struct query_grouping;

// What the split depends on: the query chunks searched, the subject store's
// chunk table and the strands.
struct task_inputs {
    int64_t first_query_chunk; // query chunks first .. end - 1 of store 1
    int64_t end_query_chunk;
    const int64_t *query_chunksize; // store 1's chunk sizes
    int64_t subject_chunks;         // store 2's chunk table
    const int64_t *subject_chunksize;
    const int64_t *subject_chunkstart;
    int64_t strand_mode; // 0 forward, 1 reverse, 2 both
    // One file with a single chunk: the self comparison drivers, whose one
    // subject cannot be split.
    bool self_single;
    // When set, query chunks are searched in groups (group_query_chunks) and
    // the subject split counts one unit per group and strand.
    const query_grouping *grouping;
};

// Query chunks searched together in one scan of the subject: consecutive
// chunks of min_span to `longest` letters, at most `letters` letters and
// `chunks` chunks in a group, with 32-bit batch key entries (batch_keys_fit).
// A chunk outside those lengths is a group alone.
struct query_grouping {
    int64_t letters;
    int64_t chunks;
    int64_t min_span;
    int64_t longest;
};

// Group of each query chunk first .. end - 1 (group[q - first], numbered from
// 0 in chunk order); returns the number of groups. Pure function of the sizes
// and the grouping. Cannot fail.
int64_t group_query_chunks(const int64_t *query_chunksize,
                           int64_t first,
                           int64_t end,
                           const query_grouping &grouping,
                           int64_t *group);

struct search_task {
    int64_t query_chunk;
    int64_t strand;        // 0 forward, 1 reverse
    int64_t first_subject; // subject chunks first_subject .. end_subject - 1
    int64_t end_subject;
    int64_t range;      // index of the subject range, 0 .. ranges - 1
    int64_t scan_begin; // subject positions scanned: [scan_begin, scan_end) of
    int64_t scan_end;   //   store 2 (the progress of the search reports these)
    double work;        // estimate of the cost (query length × positions scanned)
};

// Tasks in merge order: query chunk ascending, then strand (forward first),
// then subject range ascending. Every (query chunk, strand) has `ranges` tasks,
// one per subject range, consecutive.
struct task_plan {
    search_task *tasks;
    int64_t count;
    int64_t ranges;
    int64_t *range_bounds; // ranges + 1 subject chunk indices: range r is [b[r], b[r + 1])
};

// Splits the comparison into tasks for `requested` threads (at least 1): one
// task per query chunk and strand, and when these are fewer than twice the
// requested count, the subject split into up to that many ranges of whole
// chunks, of near equal size. Allocation failure ends the process.
task_plan plan_tasks(const task_inputs &inputs, int64_t requested);
void free_task_plan(task_plan *plan);

// The task indices in the order to start them: largest work first (ties in
// task order), so that the long tasks do not come last. Caller frees.
int64_t *task_schedule(const task_plan &plan);

// Work counters of one task, summed into the run report.
struct task_counters {
    int64_t keys_removed;
    int64_t single_hit;
    int64_t single_hit_tests;
    int64_t single_hit_exts;
    int64_t chains_built;
    int64_t align_tested;
    int64_t align_detected;
    int64_t grouping_tests;
    int64_t align_linked;
    int64_t align_postpros;
    int64_t time_preproc; // CPU microseconds
    int64_t time_search;
    int64_t time_align;
    int64_t time_postproc;
};

constexpr int64_t COUNT_CLASSES = 64;

// The -O record a strand carries into a task: the MA count classes and the
// score threshold.
struct count_carry {
    int64_t counts[COUNT_CLASSES];
    int64_t threshold;
};

struct task_result {
    MA *head; // the task's alignments, filtered and sorted
    MA *tail;
    task_counters counters;
    int64_t chunk_threshold; // the query chunk's threshold before any raise
    count_carry assumed;     // the carry the task was run with
    count_carry after;       // the record's classes and threshold after the search
    int64_t raise_count;     // -O raises of the run, in order
    int64_t raise_values[COUNT_CLASSES];
    bool accepted; // the run saw the true carry (set by settle_carries)
    bool rerun;    // to be run again with `assumed` (set by settle_carries)
};

// Whether a task that ran with `assumed` and counted `after` makes exactly the
// same decisions as with `actual`: the same threshold, and for every class
// that can raise it (2^n - 1 > chunk_threshold) the same counts, or both
// beyond the limit, or neither reaching it by the end of the task.
bool carry_equivalent(const count_carry &assumed,
                      const count_carry &after,
                      const count_carry &actual,
                      int64_t chunk_threshold,
                      int64_t limit);

// Walks each strand's tasks in order with the true carry, accepting the runs
// that saw an equivalent one. A run that did not gets rerun = true and, as
// `assumed`, the carry the walk estimates for it (exact for the first one not
// accepted of each strand). With `first_only`, only that first one of each
// strand is marked. Returns the number of tasks marked for a rerun; 0 when
// every task is accepted.
int64_t settle_carries(const task_plan &plan, task_result *results, int64_t limit, bool first_only);

// The threshold a task's strand ends its query chunk with (the filter of every
// range of the chunk uses it): that of the chunk's last range after the search.
int64_t final_threshold(const task_plan &plan, const task_result *results, int64_t task);

// Merges the tasks' sorted lists into *head..*tail in the order of the
// one-at-a-time run: the ranges of a strand joined, the two strands merged,
// the chunk groups reordered (-s tens digit above 4), each query chunk merged
// into the result list, and the groups of the whole list reordered (tens digit
// 4, 6 or 8). The tasks' lists are relinked, not copied.
void merge_task_lists(const task_plan &plan, task_result *results, MA **head, MA **tail);
