#include "driver/task_runner.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/messages.h"
#include "base/params.h"
#include "driver/command_line.h"
#include "driver/tasks.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "hits/search.h"
#include "output/sort_merge.h"
#include "postproc/alignment_stats.h"
#include "postproc/regroup.h"
#include "seed/batch_keys.h"
#include "seed/key_build.h"
#include "seed/seed.h"
#include "sequence/fasta_reader.h"
#include "sequence/reverse_complement.h"
#include "stats/evalue.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <unistd.h>

int64_t task_thread_count(int64_t requested)
{
    if (requested > 0) return requested;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<int64_t>(cores) : 1;
}

// Query chunks are grouped for one scan of the subject up to these sizes: the
// batch's key lists and tables then take about as much memory as those of one
// query chunk of that many letters. A seed hit costs about the same in a
// table of 4 MB as in one of 40 MB, while every group is one more scan of the
// subject, so the groups are large: down to BATCH_LETTERS_LEAST when the
// memory budget would not hold two of them (the two strands) with room.
constexpr int64_t BATCH_LETTERS = int64_t{1} << 24;
constexpr int64_t BATCH_LETTERS_LEAST = int64_t{1} << 22;
constexpr int64_t BATCH_CHUNKS = 128;
// Longer chunks are searched alone: they are few, and a group of them would
// mostly save little beside its memory.
constexpr int64_t BATCH_LONGEST = int64_t{4} << 20;

// Bytes per query letter of a search's key lists and tables, with room to
// spare (measured: about 12 with two seeds).
static int64_t bytes_per_query_letter()
{
    return 16 * gv_motif_count + 8;
}

// Memory one task may hold at its peak, for a query chunk of `length`: the
// working record with its alignment buffer, the key lists of every seed and
// the diagonal tables.
static int64_t task_memory_estimate(int64_t length)
{
    return (int64_t{64} << 20) + bytes_per_query_letter() * length;
}

// Tasks that may run at once: the threads asked for, no more than there are
// tasks, and no more than fit in three quarters of the physical memory. A
// group of query chunks searched together holds up to `group_letters`.
static int64_t pool_size(int64_t threads, const task_plan &plan, int64_t group_letters)
{
    int64_t pool = std::min(threads, std::max<int64_t>(plan.count, 1));
    int64_t longest = group_letters;
    for (int64_t k = 0; k < plan.count; k++)
        longest = std::max(longest, gp_store1->chunksize[plan.tasks[k].query_chunk]);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        const double memory = static_cast<double>(pages) * static_cast<double>(page_size);
        const double fit = memory * 0.75 / static_cast<double>(task_memory_estimate(longest));
        if (fit < static_cast<double>(pool)) pool = std::max<int64_t>(1, static_cast<int64_t>(fit));
    }
    return pool;
}

// What the threads of one phase share: the tasks to run, handed out in
// schedule order, and the progress.
// Tasks searched with one scan: members[first .. first + count) of a unit list.
struct task_unit {
    int64_t first;
    int64_t count;
    double work;
};
struct unit_list {
    task_unit *units;
    int64_t count;
    int64_t *members; // task indices
};

struct phase_state {
    const task_plan *plan;
    task_result *results;
    const unit_list *units;   // when set, run_order lists units instead of tasks
    const int64_t *run_order; // task (or unit) indices of this phase, in start order
    int64_t run_count;
    bool filter; // the second filter stage, else the search
    std::atomic<int64_t> next;
    std::atomic<int64_t> finished;
    std::atomic<int64_t> *scanned; // subject positions scanned by all searches
    // Per query chunk (or group) and strand, when the subject is split into
    // ranges: the key lists its ranges share. Else null.
    key_share *shares;
    int64_t share_count;
};

struct pool_worker {
    phase_state *phase;
    feature *record; // this thread's own working record
    batch_records set;
    pthread_t thread;
};

static bool self_single()
{
    return !(gv_file_count == 2 || gp_store1->nbchunks > 1);
}

static const uint8_t *task_query(const search_task &task)
{
    const uint8_t *text = task.strand == 0 ? gp_store1->data : gp_data_rev;
    return text + gp_store1->chunkstart[task.query_chunk];
}

// Re-arms the thread's record for a task: the query chunk and strand, the
// carry the task runs with, and every list, counter and time cleared.
static void arm_record(feature *record, const search_task &task, const count_carry &carry)
{
    record->ma_head = nullptr;
    record->ma_tail = nullptr;
    record->subject_position.store(0, std::memory_order_relaxed);
    record->subject_chunk = task.first_subject;
    record->diagonal_offset = 0;
    record->dots_printed = 0;
    record->query = task_query(task);
    record->query_length = gp_store1->chunksize[task.query_chunk];
    record->strand = task.strand;
    record->query_chunk = task.query_chunk;
    record->threshold.store(carry.threshold, std::memory_order_relaxed);
    std::memcpy(record->MAcount, carry.counts, sizeof carry.counts);
    record->raise_count = 0;
    record->progress_done = task.scan_begin;
    record->keys_removed = record->single_hit = record->single_hit_tests = 0;
    record->single_hit_exts = record->chains_built = 0;
    record->grouping_tests = record->align_postpros = record->align_linked = 0;
    record->align_tested.store(0, std::memory_order_relaxed);
    record->align_detected.store(0, std::memory_order_relaxed);
    record->time_preproc = record->time_search = record->time_align = record->time_postproc = 0;
}

static void free_ma_list(MA *alignment)
{
    while (alignment != nullptr) {
        MA *next = alignment->next;
        free_MA(alignment);
        alignment = next;
    }
}

static void add_post_time(feature *record, clock_t since)
{
    record->time_postproc += static_cast<int64_t>(cpu_clock(record) - since);
}

static void finish_task(feature *record, const search_task &task, task_result &result);

// The key lists of one query chunk (or group of chunks) and strand, shared by
// the searches of its subject ranges in one phase, and freed by the last to
// finish. They are made by all the searches that ask while they are being
// made, each taking parts of the build in turn. The removed-code counts of the
// making are kept, so that each search ends with the counters of one that made
// its own.
struct key_share {
    pthread_mutex_t mutex;
    int64_t users; // searches of the phase that have not yet given the keys back
    bool built;
    // A search that joins the build brings a helper thread with it (cores to
    // spare beside the pool).
    bool helped;
    batch_key_build *build;       // a group's build, once started
    key_list_build *single_build; // a single chunk's build, once started
    lent_keys keys;
    int64_t removed[BATCH_CHUNKS]; // keys removed, per chunk of the group
};

static int64_t longest_subject_chunk()
{
    int64_t longest = 0;
    for (int64_t c = 0; c < gp_store2->nbchunks; c++)
        longest = std::max(longest, gp_store2->chunksize[c]);
    return longest;
}

// A thread that takes parts of a build beside the search waiting for it: the
// search's assembly thread starts only after the lists are made, so its core
// would stand idle meanwhile. Its lists and counts are those of the search.
struct build_helper {
    batch_key_build *batch; // one of the two builds
    key_list_build *single;
    int64_t time_preproc; // the helper's CPU time
    bool started;
    pthread_t thread;
};

static void *help_build(void *argument)
{
    build_helper &helper = *static_cast<build_helper *>(argument);
    const clock_t started = cpu_clock_of(true);
    if (helper.batch != nullptr) {
        batch_keys *keys[MAX_SEEDS] = {};
        int64_t removed[BATCH_CHUNKS];
        JoinBatchKeyBuild(helper.batch, keys, removed);
    } else {
        key_list *keys[MAX_SEEDS] = {};
        int64_t removed = 0;
        JoinKeyListBuild(helper.single, keys, &removed);
    }
    helper.time_preproc = static_cast<int64_t>(cpu_clock_of(true) - started);
    return nullptr;
}

// Starts a helper on the share's build when the share allows it (mutex held).
// Without a thread the search builds alone.
static void start_helper(const key_share &share, build_helper &helper)
{
    helper = build_helper{share.build, share.single_build, 0, false, {}};
    if (!share.helped) return;
    helper.started = pthread_create(&helper.thread, nullptr, help_build, &helper) == 0;
}

// Joins the helper once the build is complete; its CPU goes to the record.
static void join_helper(build_helper &helper, feature *record)
{
    if (!helper.started) return;
    pthread_join(helper.thread, nullptr);
    // A process clock has counted it already.
    if (record->thread_clock) record->time_preproc += helper.time_preproc;
}

// A single chunk's shared keys, the build joined if they are still being made.
// Called with the share's mutex held, which it releases while it builds.
static const lent_keys *take_single_keys(key_share &share, feature *record)
{
    if (share.single_build == nullptr)
        share.single_build = StartRangeKeys(record, longest_subject_chunk());
    build_helper helper;
    start_helper(share, helper);
    pthread_mutex_unlock(&share.mutex);

    lent_keys keys;
    JoinRangeKeys(record, share.single_build, &keys);
    join_helper(helper, record);

    pthread_mutex_lock(&share.mutex);
    if (!share.built) {
        share.keys = keys;
        share.removed[0] = record->keys_removed;
        share.built = true;
    }
    pthread_mutex_unlock(&share.mutex);
    return &share.keys;
}

// The shared keys for records[0 .. count) (one record: a single chunk's lists),
// made now if no search made them yet.
static const lent_keys *
take_keys(key_share &share, feature *const *records, int64_t count, int shift)
{
    pthread_mutex_lock(&share.mutex);
    if (share.built) {
        pthread_mutex_unlock(&share.mutex);
        return &share.keys;
    }
    if (count == 1) return take_single_keys(share, records[0]);
    if (share.build == nullptr) {
        const uint8_t *queries[BATCH_CHUNKS];
        int64_t lengths[BATCH_CHUNKS];
        for (int64_t b = 0; b < count; b++) {
            queries[b] = records[b]->query;
            lengths[b] = records[b]->query_length;
        }
        share.build = StartBatchKeyBuild(queries, lengths, count, shift);
    }
    build_helper helper;
    start_helper(share, helper);
    pthread_mutex_unlock(&share.mutex);

    feature *const lead = records[0];
    const clock_t started = cpu_clock(lead);
    batch_keys *keys[MAX_SEEDS] = {};
    int64_t removed[BATCH_CHUNKS];
    JoinBatchKeyBuild(share.build, keys, removed);
    lead->time_preproc += static_cast<int64_t>(cpu_clock(lead) - started);
    join_helper(helper, lead);

    pthread_mutex_lock(&share.mutex);
    if (!share.built) {
        for (int64_t s = 0; s < gv_motif_count; s++)
            share.keys.batch[s] = keys[s];
        for (int64_t b = 0; b < count; b++)
            share.removed[b] = removed[b];
        share.built = true;
    }
    pthread_mutex_unlock(&share.mutex);
    return &share.keys;
}

// After the search: each record's removed codes as if it had made the lists,
// and the lists freed by the last search.
static void give_back_keys(key_share &share, feature *const *records, int64_t count)
{
    for (int64_t b = 0; b < count; b++)
        records[b]->keys_removed = share.removed[b];
    pthread_mutex_lock(&share.mutex);
    share.users -= 1;
    if (share.users == 0) {
        FreeLentKeys(&share.keys);
        FreeBatchKeyBuild(share.build);
        share.build = nullptr;
        FreeKeyListBuild(share.single_build);
        share.single_build = nullptr;
    }
    pthread_mutex_unlock(&share.mutex);
}

// The search and the regrouping of one task; the results keep the list, the
// counters and the -O record after the search.
void search_one(feature *record, const search_task &task, task_result &result, key_share *share)
{
    free_ma_list(result.head);
    result.head = result.tail = nullptr;
    arm_record(record, task, result.assumed);
    const sequence_store *subject = gp_store2;
    if (record->query_length < gv_motif_min_span) {
        // A record too short to index, skipped with every chunk selected: it
        // finds nothing and leaves the -O record as it came.
        if (share != nullptr) give_back_keys(*share, &record, 0);
    } else if (!self_single()) {
        const lent_keys *lent = share != nullptr ? take_keys(*share, &record, 1, 0) : nullptr;
        AssembleRange(record->query, record->query_length, subject->data, subject->size,
                      subject->nbchunks, subject->chunksize, subject->chunkstart,
                      task.first_subject, task.end_subject, record, lent);
        if (share != nullptr) give_back_keys(*share, &record, 1);
    } else if (task.strand == 0) {
        AssembleSelfForward(record->query, record->query_length, record);
    } else {
        const uint8_t *forward = gp_store1->data + gp_store1->chunkstart[task.query_chunk];
        AssembleSelfReverse(record->query, forward, record->query_length, record);
    }
    finish_task(record, task, result);
}

// After the search of a task: the regrouping, then the filter with the
// threshold the search ended with (the final one unless a later subject range
// raises it; the filter stage filters those again), and the sort; the result
// keeps the list, the counters and the -O record.
static void finish_task(feature *record, const search_task &task, task_result &result)
{
    const clock_t post = cpu_clock(record);
    if (record->ma_head != nullptr) regroup(record);
    if (record->ma_head != nullptr)
        FilterMAList(record, record->query, gp_store2->data, gp_store2->chunkstart);
    if (record->ma_head != nullptr) sort_strand_list(record);
    add_post_time(record, post);

    result.head = record->ma_head;
    result.tail = record->ma_head != nullptr ? record->ma_tail : nullptr;
    std::memcpy(result.after.counts, record->MAcount, sizeof result.after.counts);
    result.after.threshold = record->threshold.load(std::memory_order_relaxed);
    result.raise_count = record->raise_count;
    std::memcpy(result.raise_values, record->raise_values, sizeof result.raise_values);
    task_counters &c = result.counters;
    // The key lists of a query chunk are built again for every subject range;
    // the one-at-a-time run builds them once, so only the first range counts.
    c.keys_removed = task.range == 0 ? record->keys_removed : 0;
    c.single_hit = record->single_hit;
    c.single_hit_tests = record->single_hit_tests;
    c.single_hit_exts = record->single_hit_exts;
    c.chains_built = record->chains_built;
    c.align_tested = record->align_tested.load(std::memory_order_relaxed);
    c.align_detected = record->align_detected.load(std::memory_order_relaxed);
    c.grouping_tests = record->grouping_tests;
    c.align_linked = record->align_linked;
    c.align_postpros = record->align_postpros;
    c.time_preproc = record->time_preproc;
    c.time_search = record->time_search;
    c.time_align = record->time_align;
    c.time_postproc = record->time_postproc;
}

bool batches_allowed()
{
    if (self_single() || gv_motif_count < 1) return false;
    for (int64_t s = 0; s < gv_motif_count; s++)
        if (gv_motif_bitweight[s] > 24) return false;
    for (int64_t c = 0; c < gp_store2->nbchunks; c++)
        if (gp_store2->chunksize[c] > PACKED32_POSITION_MAX) return false;
    return true;
}

query_grouping batch_grouping(int64_t threads)
{
    // The same limit on every number of threads: the subject ranges of a
    // group all take parts of its key making, so a large group does not keep
    // them waiting (threads_grouping may still choose smaller groups).
    (void)threads;
    int64_t letters = BATCH_LETTERS;
    while (letters > BATCH_LETTERS_LEAST && !memory_budget_fits(2 * task_memory_estimate(letters)))
        letters /= 2;
    return query_grouping{letters, BATCH_CHUNKS, gv_motif_min_span, BATCH_LONGEST};
}

batch_records make_batch_records(feature *lead)
{
    batch_records set{};
    set.lead = lead;
    return set;
}

// A record as InitFeature makes it, but with the lead's alignment buffer
// instead of one of its own.
static feature *sharing_record(const feature *lead)
{
    void *memory = checked_malloc(1, sizeof(feature), "feature", "InitFeature");
    feature *record = new (memory) feature();
    record->dots_printed = 1;
    record->workspace.rows = lead->workspace.rows;
    record->MAcount = allocate_zeroed<int64_t>(MA_COUNT_CLASSES, "f->MAcount", "CreateCountMA");
    record->pair_table = int_directtable(64, 64);
    for (int64_t row = 0; row < 64; row++)
        for (int64_t column = 0; column < 64; column++)
            record->pair_table[row][column] = 0;
    return record;
}

// Records 0 .. count - 1 of the set: the lead record, then records made on
// first use that share the lead's alignment buffer and clock and -O settings.
static feature *const *take_batch_records(batch_records &set, int64_t count)
{
    if (set.capacity < count) {
        feature **grown =
            allocate_array<feature *>(static_cast<size_t>(count), "feature", "InitFeature");
        for (int64_t b = 0; b < set.capacity; b++)
            grown[b] = set.records[b];
        for (int64_t b = set.capacity; b < count; b++) {
            if (b == 0) {
                grown[b] = set.lead;
                continue;
            }
            feature *record = sharing_record(set.lead);
            record->thread_clock = set.lead->thread_clock;
            record->defer_raises = set.lead->defer_raises;
            record->assembly_ahead = set.lead->assembly_ahead;
            record->progress = set.lead->progress;
            grown[b] = record;
        }
        std::free(set.records);
        set.records = grown;
        set.capacity = count;
    }
    return set.records;
}

void free_batch_records(batch_records &set)
{
    for (int64_t b = 1; b < set.capacity; b++) {
        set.records[b]->workspace.rows = nullptr;
        FreeFeature(set.records[b]);
    }
    std::free(set.records);
    set = batch_records{};
}

void search_batch(batch_records &set,
                  const search_task *const *tasks,
                  task_result *const *results,
                  int64_t count,
                  key_share *share)
{
    if (count == 1) {
        search_one(set.lead, *tasks[0], *results[0], share);
        return;
    }
    feature *const *records = take_batch_records(set, count);
    for (int64_t b = 1; b < count; b++) {
        records[b]->thread_clock = set.lead->thread_clock;
        records[b]->defer_raises = set.lead->defer_raises;
        records[b]->assembly_ahead = set.lead->assembly_ahead;
        records[b]->progress = set.lead->progress;
    }
    int64_t longest = 0;
    for (int64_t b = 0; b < count; b++) {
        free_ma_list(results[b]->head);
        results[b]->head = results[b]->tail = nullptr;
        arm_record(records[b], *tasks[b], results[b]->assumed);
        longest = std::max(longest, records[b]->query_length);
    }
    int shift = 0;
    batch_keys_fit(count, longest, &shift);
    const sequence_store *subject = gp_store2;
    const lent_keys *lent = share != nullptr ? take_keys(*share, records, count, shift) : nullptr;
    AssembleBatchRange(records, count, shift, subject->data, subject->size, subject->nbchunks,
                       subject->chunksize, subject->chunkstart, tasks[0]->first_subject,
                       tasks[0]->end_subject, lent);
    if (share != nullptr) give_back_keys(*share, records, count);
    for (int64_t b = 0; b < count; b++)
        finish_task(records[b], *tasks[b], *results[b]);
}

// The filter of one task's list again, with the threshold its strand ends the
// query chunk with, when a later subject range raised it. An alignment passes
// the filter when its score is above the threshold and its entropy high
// enough, both recomputed from the alignment alone, so filtering again with a
// higher threshold leaves what filtering once with it leaves; the order stays.
static void
filter_again(feature *record, const search_task &task, task_result &result, int64_t final)
{
    if (final == result.after.threshold) return;
    const clock_t post = cpu_clock(record);
    record->ma_head = result.head;
    record->ma_tail = result.tail;
    record->query = task_query(task);
    record->query_length = gp_store1->chunksize[task.query_chunk];
    record->strand = task.strand;
    record->query_chunk = task.query_chunk;
    record->threshold.store(final, std::memory_order_relaxed);
    if (record->ma_head != nullptr)
        FilterMAList(record, record->query, gp_store2->data, gp_store2->chunkstart);
    result.head = record->ma_head;
    result.tail = record->ma_head != nullptr ? record->ma_tail : nullptr;
    record->ma_head = record->ma_tail = nullptr;
    result.counters.time_postproc += static_cast<int64_t>(cpu_clock(record) - post);
}

static void search_members(batch_records &set,
                           const task_plan &plan,
                           task_result *results,
                           const int64_t *members,
                           int64_t count,
                           key_share *share)
{
    const search_task **tasks =
        allocate_array<const search_task *>(static_cast<size_t>(count), "tasks", "search_batch");
    task_result **outs =
        allocate_array<task_result *>(static_cast<size_t>(count), "tasks", "search_batch");
    for (int64_t b = 0; b < count; b++) {
        tasks[b] = &plan.tasks[members[b]];
        outs[b] = &results[members[b]];
    }
    search_batch(set, tasks, outs, count, share);
    std::free(tasks);
    std::free(outs);
}

static void run_unit(pool_worker *worker, const task_unit &unit, key_share *share)
{
    phase_state *phase = worker->phase;
    search_members(worker->set, *phase->plan, phase->results, phase->units->members + unit.first,
                   unit.count, share);
}

// The units of a plan: for each group of query chunks, strand and subject
// range, the group's tasks in chunk order. `group` gives the group of each
// query chunk from the plan's first one on.
static unit_list plan_units(const task_plan &plan, const int64_t *group, int64_t first_chunk)
{
    unit_list list{};
    const size_t n = static_cast<size_t>(std::max<int64_t>(plan.count, 1));
    list.units = allocate_array<task_unit>(n, "tasks", "plan_units");
    list.members = allocate_array<int64_t>(n, "tasks", "plan_units");
    int64_t filled = 0;
    for (int64_t k = 0; k < plan.count;) {
        // Tasks k .. end - 1 are the chunks of one group, each with its strands
        // and ranges.
        const int64_t g = group[plan.tasks[k].query_chunk - first_chunk];
        int64_t end = k;
        while (end < plan.count && group[plan.tasks[end].query_chunk - first_chunk] == g)
            end++;
        for (int64_t strand = 0; strand < 2; strand++)
            for (int64_t r = 0; r < plan.ranges; r++) {
                task_unit unit{filled, 0, 0.0};
                for (int64_t t = k; t < end; t++)
                    if (plan.tasks[t].strand == strand && plan.tasks[t].range == r) {
                        list.members[filled++] = t;
                        unit.count += 1;
                        unit.work += plan.tasks[t].work;
                    }
                if (unit.count > 0) list.units[list.count++] = unit;
            }
        k = end;
    }
    return list;
}

static void *pool_thread(void *argument)
{
    pool_worker *worker = static_cast<pool_worker *>(argument);
    phase_state *phase = worker->phase;
    for (;;) {
        const int64_t i = phase->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= phase->run_count) break;
        // The units, like the tasks, of one query chunk (or group) and strand
        // are its `ranges` subject ranges, consecutive.
        key_share *share = phase->shares != nullptr
                               ? &phase->shares[phase->run_order[i] / phase->plan->ranges]
                               : nullptr;
        if (phase->units != nullptr) {
            run_unit(worker, phase->units->units[phase->run_order[i]], share);
            phase->finished.fetch_add(1, std::memory_order_release);
            continue;
        }
        const int64_t k = phase->run_order[i];
        const search_task &task = phase->plan->tasks[k];
        if (phase->filter)
            filter_again(worker->record, task, phase->results[k],
                         final_threshold(*phase->plan, phase->results, k));
        else
            search_one(worker->record, task, phase->results[k], share);
        phase->finished.fetch_add(1, std::memory_order_release);
    }
    return nullptr;
}

// One progress display for the whole search: rewritten in place on a
// terminal, a line every 5 percent otherwise.
struct progress_display {
    bool terminal;
    int64_t total; // subject positions of every search run so far or running
    int64_t shown; // percent last shown, -1 before the first
};

static void show_progress(progress_display &display, int64_t done, bool last)
{
    if (gv_long.quiet) return;
    const int64_t total = std::max<int64_t>(display.total, 1);
    int64_t percent =
        static_cast<int64_t>(100.0 * static_cast<double>(done) / static_cast<double>(total));
    percent = std::min<int64_t>(std::max<int64_t>(percent, 0), 100);
    if (display.terminal) {
        if (percent == display.shown && !last) return;
        std::fprintf(stderr, "\r search : %3ld%% (%ld / %ld positions)%s",
                     static_cast<long>(percent), static_cast<long>(done),
                     static_cast<long>(display.total), last ? "\n" : "");
    } else {
        if (!last && percent < display.shown + 5) return;
        if (!last) percent -= percent % 5;
        if (last && percent == display.shown) return;
        std::fprintf(stderr, " search : %3ld%% (%ld / %ld positions)\n", static_cast<long>(percent),
                     static_cast<long>(done), static_cast<long>(display.total));
    }
    display.shown = percent;
    std::fflush(stderr);
}

// The key shares of a search phase whose subject is split into ranges: one
// per query chunk (or group) and strand, with the number of its searches in
// the phase. With `threads` pool threads running it, each search that joins a
// build brings a helper when the threads and their helpers fit the online
// cores: the builds come before the assembly threads start, so those cores
// would stand idle; with more threads the helpers would share cores with the
// pool, for little gain and more memory.
static void start_shares(phase_state &phase, int64_t threads)
{
    phase.shares = nullptr;
    phase.share_count = 0;
    const int64_t ranges = phase.plan->ranges;
    if (phase.filter || ranges < 2 || self_single() || phase.run_count == 0) return;
    const int64_t items = phase.units != nullptr ? phase.units->count : phase.plan->count;
    phase.share_count = (items + ranges - 1) / ranges;
    phase.shares = allocate_zeroed<key_share>(static_cast<size_t>(phase.share_count), "tasks",
                                              "run_threaded_search");
    const bool helped = 2 * threads <= task_thread_count(0);
    for (int64_t k = 0; k < phase.share_count; k++) {
        pthread_mutex_init(&phase.shares[k].mutex, nullptr);
        phase.shares[k].helped = helped;
    }
    for (int64_t i = 0; i < phase.run_count; i++)
        phase.shares[phase.run_order[i] / ranges].users += 1;
}

// Every search has given its keys back (the last one freed them).
static void end_shares(phase_state &phase)
{
    for (int64_t k = 0; k < phase.share_count; k++)
        pthread_mutex_destroy(&phase.shares[k].mutex);
    std::free(phase.shares);
    phase.shares = nullptr;
    phase.share_count = 0;
}

// Runs the tasks in run_order on `pool` threads, the main thread showing the
// progress until the last one has finished.
static void run_phase(phase_state &phase,
                      pool_worker *workers,
                      int64_t pool,
                      progress_display *display,
                      int64_t done_before)
{
    phase.next.store(0, std::memory_order_relaxed);
    phase.finished.store(0, std::memory_order_relaxed);
    const int64_t threads = std::min(pool, std::max<int64_t>(phase.run_count, 1));
    start_shares(phase, threads);
    for (int64_t w = 0; w < threads; w++) {
        workers[w].phase = &phase;
        if (pthread_create(&workers[w].thread, nullptr, pool_thread, &workers[w]) != 0)
            fatal_thread_start();
    }
    while (phase.finished.load(std::memory_order_acquire) < phase.run_count) {
        if (display != nullptr)
            show_progress(*display, done_before + phase.scanned->load(std::memory_order_relaxed),
                          false);
        const timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    for (int64_t w = 0; w < threads; w++)
        pthread_join(workers[w].thread, nullptr);
    end_shares(phase);
}

void add_counters(feature *report, const task_counters &c)
{
    report->keys_removed += c.keys_removed;
    report->single_hit += c.single_hit;
    report->single_hit_tests += c.single_hit_tests;
    report->single_hit_exts += c.single_hit_exts;
    report->chains_built += c.chains_built;
    report->align_tested.fetch_add(c.align_tested, std::memory_order_relaxed);
    report->align_detected.fetch_add(c.align_detected, std::memory_order_relaxed);
    report->grouping_tests += c.grouping_tests;
    report->align_linked += c.align_linked;
    report->align_postpros += c.align_postpros;
    report->time_preproc += c.time_preproc;
    report->time_search += c.time_search;
    report->time_align += c.time_align;
    report->time_postproc += c.time_postproc;
}

// The -O messages of one run, as the assembly prints them when not deferred.
static void print_task_raises(const task_result &result)
{
    for (int64_t i = 0; i < result.raise_count; i++) {
        if (!gv_long.quiet) message("\n");
        warning("-O limit reached => increasing score threshold");
        message("the score threshold is now = %ld\n", static_cast<long>(result.raise_values[i]));
    }
}

// The -O messages of the accepted runs, in task order (the order in which
// the one-at-a-time run prints them).
void print_raises(const task_plan &plan, const task_result *results)
{
    for (int64_t k = 0; k < plan.count; k++)
        print_task_raises(results[k]);
}

task_plan plan_run_tasks(int64_t first_chunk,
                         int64_t end_chunk,
                         int64_t requested,
                         const query_grouping *grouping)
{
    task_inputs inputs{};
    inputs.first_query_chunk = first_chunk;
    inputs.end_query_chunk = end_chunk;
    inputs.query_chunksize = gp_store1->chunksize;
    inputs.subject_chunks = gp_store2->nbchunks;
    inputs.subject_chunksize = gp_store2->chunksize;
    inputs.subject_chunkstart = gp_store2->chunkstart;
    inputs.strand_mode = gv_param.strand_mode;
    inputs.self_single = self_single();
    inputs.grouping = grouping;
    return plan_tasks(inputs, requested);
}

int64_t query_chunk_threshold(int64_t query_chunk)
{
    const int64_t m =
        gv_param.selected_chunk != 0 ? gp_store1->chunksize[query_chunk] : gp_store1->size;
    return computeScoreThreshold(m, gp_store2->size, gv_param.K, gv_param.lambda,
                                 gv_param.evalue_threshold);
}

// The scan of a subject range costs about what this many more query letters
// would cost over it (a rough figure: one scan of 10 Mb more per strand cost
// a few percent of the search of 10 Mi query letters against it), so a
// unit's cost is its work plus this many query letters times its range.
constexpr double SCAN_QUERY_LETTERS = 262144.0;

static double unit_cost(const task_plan &plan, const unit_list &units, int64_t u)
{
    const task_unit &unit = units.units[u];
    const search_task &task = plan.tasks[units.members[unit.first]];
    return unit.work + SCAN_QUERY_LETTERS * static_cast<double>(task.scan_end - task.scan_begin);
}

// The start order of the units: largest first, but the largest unit of each
// single query chunk and strand before all others, so that every chunk's key
// lists are being made early (by the units of the chunk that start while they
// are made, as a group's are by all its units together).
static void order_units(const unit_list &units, int64_t ranges, int64_t *order)
{
    for (int64_t u = 0; u < units.count; u++)
        order[u] = u;
    std::stable_sort(order, order + units.count, [&units](int64_t a, int64_t b) {
        return units.units[a].work > units.units[b].work;
    });
    const int64_t shares = (units.count + ranges - 1) / std::max<int64_t>(ranges, 1);
    bool *led = allocate_zeroed<bool>(static_cast<size_t>(std::max<int64_t>(shares, 1)), "tasks",
                                      "run_threaded_search");
    int64_t *rest = allocate_array<int64_t>(static_cast<size_t>(std::max<int64_t>(units.count, 1)),
                                            "tasks", "run_threaded_search");
    int64_t leaders = 0;
    int64_t others = 0;
    for (int64_t i = 0; i < units.count; i++) {
        const int64_t u = order[i];
        if (ranges > 1 && units.units[u].count == 1 && !led[u / ranges]) {
            led[u / ranges] = true;
            order[leaders++] = u;
        } else {
            rest[others++] = u;
        }
    }
    for (int64_t i = 0; i < others; i++)
        order[leaders + i] = rest[i];
    std::free(rest);
    std::free(led);
}

// The end of the last unit when `threads` threads take the units in `order`,
// each unit as it frees, with the costs of unit_cost.
static double
estimated_wall(const task_plan &plan, const unit_list &units, const int64_t *order, int64_t threads)
{
    const int64_t n = std::max<int64_t>(std::min(threads, units.count), 1);
    double *free_at =
        allocate_zeroed<double>(static_cast<size_t>(n), "tasks", "run_threaded_search");
    double end = 0.0;
    for (int64_t i = 0; i < units.count; i++) {
        int64_t first = 0;
        for (int64_t t = 1; t < n; t++)
            if (free_at[t] < free_at[first]) first = t;
        free_at[first] += unit_cost(plan, units, order[i]);
        end = std::max(end, free_at[first]);
    }
    std::free(free_at);
    return end;
}

// The grouping of query chunks first .. end - 1 for `threads` threads: the
// one-thread limit, or an even split of the groupable letters into 2 to
// GROUPING_TRIALS groups when the units of that split are estimated to end
// clearly sooner. A subject is cut at record boundaries only, so the units of
// one large group can be few or of unequal sizes, and leave threads idle at
// the end; smaller groups cost a scan of the subject each.
constexpr int64_t GROUPING_TRIALS = 8;

static query_grouping threads_grouping(int64_t first_chunk, int64_t end_chunk, int64_t threads)
{
    query_grouping best = batch_grouping(threads);
    if (threads < 2 || end_chunk <= first_chunk) return best;
    int64_t letters = 0;
    int64_t longest = 0;
    for (int64_t q = first_chunk; q < end_chunk; q++) {
        const int64_t size = gp_store1->chunksize[q];
        if (size < best.min_span || size > best.longest) continue;
        letters += size;
        longest = std::max(longest, size);
    }
    if (letters == 0) return best;
    const int64_t chunks = end_chunk - first_chunk;
    int64_t *group =
        allocate_array<int64_t>(static_cast<size_t>(chunks), "tasks", "run_threaded_search");
    int64_t *order = nullptr;
    double best_wall = 0.0;
    int64_t previous = -1;
    for (int64_t trial = 1; trial <= GROUPING_TRIALS; trial++) {
        query_grouping grouping = best;
        if (trial > 1) {
            grouping.letters = std::min(best.letters, (letters + trial - 1) / trial + longest);
            if (grouping.letters == previous) continue;
        }
        previous = grouping.letters;
        task_plan plan = plan_run_tasks(first_chunk, end_chunk, threads, &grouping);
        group_query_chunks(gp_store1->chunksize, first_chunk, end_chunk, grouping, group);
        unit_list units = plan_units(plan, group, first_chunk);
        order = allocate_array<int64_t>(static_cast<size_t>(std::max<int64_t>(units.count, 1)),
                                        "tasks", "run_threaded_search");
        order_units(units, plan.ranges, order);
        const double wall = estimated_wall(plan, units, order, threads);
        if (trial == 1 || wall < 0.97 * best_wall) {
            if (trial > 1) best.letters = grouping.letters;
            best_wall = wall;
        }
        std::free(order);
        std::free(units.units);
        std::free(units.members);
        free_task_plan(&plan);
    }
    std::free(group);
    return best;
}

void run_threaded_search(int64_t first_chunk,
                         int64_t end_chunk,
                         int64_t threads,
                         MA **head,
                         MA **tail,
                         feature *forward_report,
                         feature *reverse_report)
{
    const bool grouped = batches_allowed();
    const query_grouping grouping =
        grouped ? threads_grouping(first_chunk, end_chunk, threads) : batch_grouping(threads);
    task_plan plan = plan_run_tasks(first_chunk, end_chunk, threads, grouped ? &grouping : nullptr);
    int64_t *schedule = task_schedule(plan);
    // The first subject range of every query chunk and strand before the
    // second of any (see the units below).
    std::stable_sort(schedule, schedule + plan.count, [&plan](int64_t a, int64_t b) {
        return plan.tasks[a].range < plan.tasks[b].range;
    });
    const size_t count = static_cast<size_t>(std::max<int64_t>(plan.count, 1));
    task_result *results = allocate_zeroed<task_result>(count, "tasks", "run_threaded_search");
    int64_t *rerun_order = allocate_array<int64_t>(count, "tasks", "run_threaded_search");
    for (int64_t k = 0; k < plan.count; k++) {
        results[k].chunk_threshold = query_chunk_threshold(plan.tasks[k].query_chunk);
        results[k].assumed.threshold = results[k].chunk_threshold;
    }

    const int64_t pool =
        pool_size(threads, plan, grouped ? std::min(grouping.letters, gp_store1->size) : 0);
    pool_worker *workers =
        allocate_zeroed<pool_worker>(static_cast<size_t>(pool), "tasks", "run_threaded_search");
    std::atomic<int64_t> scanned{0};
    for (int64_t w = 0; w < pool; w++) {
        feature *record = InitFeature();
        record->thread_clock = true;
        record->defer_raises = true;
        record->assembly_ahead = true;
        record->progress = &scanned;
        workers[w].record = record;
        workers[w].set = make_batch_records(record);
    }
    progress_display display{isatty(STDERR_FILENO) != 0, 0, -1};
    for (int64_t k = 0; k < plan.count; k++)
        display.total += plan.tasks[k].scan_end - plan.tasks[k].scan_begin;

    phase_state phase;
    phase.plan = &plan;
    phase.results = results;
    phase.scanned = &scanned;
    phase.filter = false;
    phase.units = nullptr;
    phase.run_order = schedule;
    phase.run_count = plan.count;
    if (grouped) {
        // Each group of query chunks, strand and subject range is one unit,
        // started largest first.
        const int64_t chunks = std::max<int64_t>(end_chunk - first_chunk, 1);
        int64_t *group =
            allocate_array<int64_t>(static_cast<size_t>(chunks), "tasks", "run_threaded_search");
        group_query_chunks(gp_store1->chunksize, first_chunk, end_chunk, grouping, group);
        unit_list units = plan_units(plan, group, first_chunk);
        std::free(group);
        int64_t *unit_order = allocate_array<int64_t>(
            static_cast<size_t>(std::max<int64_t>(units.count, 1)), "tasks", "run_threaded_search");
        order_units(units, plan.ranges, unit_order);
        phase.units = &units;
        phase.run_order = unit_order;
        phase.run_count = units.count;
        run_phase(phase, workers, pool, &display, 0);
        phase.units = nullptr;
        std::free(unit_order);
        std::free(units.units);
        std::free(units.members);
    } else {
        run_phase(phase, workers, pool, &display, 0);
    }
    // Runs that did not see the carry of the one-at-a-time run are made again
    // with the true one; after two rounds only the first such run of each strand,
    // whose carry is then exact, so every round settles at least one task.
    for (int64_t round = 0;; round++) {
        if (settle_carries(plan, results, gv_param.max_alignments, round >= 2) == 0) break;
        int64_t reruns = 0;
        for (int64_t i = 0; i < plan.count; i++)
            if (results[schedule[i]].rerun) rerun_order[reruns++] = schedule[i];
        for (int64_t i = 0; i < reruns; i++)
            display.total +=
                plan.tasks[rerun_order[i]].scan_end - plan.tasks[rerun_order[i]].scan_begin;
        phase.run_order = rerun_order;
        phase.run_count = reruns;
        run_phase(phase, workers, pool, &display, 0);
    }
    show_progress(display, scanned.load(std::memory_order_relaxed), true);
    print_raises(plan, results);

    int64_t again = 0;
    for (int64_t i = 0; i < plan.count; i++) {
        const int64_t k = schedule[i];
        if (final_threshold(plan, results, k) != results[k].after.threshold)
            rerun_order[again++] = k;
    }
    if (again > 0) {
        phase.filter = true;
        phase.run_order = rerun_order;
        phase.run_count = again;
        run_phase(phase, workers, pool, nullptr, 0);
    }

    for (int64_t k = 0; k < plan.count; k++)
        add_counters(plan.tasks[k].strand == 0 ? forward_report : reverse_report,
                     results[k].counters);
    merge_task_lists(plan, results, head, tail);
    for (int64_t w = 0; w < pool; w++) {
        free_batch_records(workers[w].set);
        FreeFeature(workers[w].record);
    }
    std::free(workers);
    std::free(rerun_order);
    std::free(results);
    std::free(schedule);
    free_task_plan(&plan);
}

// ---------------------------------------------------------------------------
// The one-at-a-time run with grouped query chunks.

// What the strand thread of one group works on.
struct group_job {
    batch_records *set;
    const search_task **tasks;
    task_result **results;
    int64_t count;
    pthread_t thread;
};

static void *group_strand_thread(void *argument)
{
    group_job *job = static_cast<group_job *>(argument);
    search_batch(*job->set, job->tasks, job->results, job->count);
    return nullptr;
}

// The -O record of one strand through a group's tasks in chunk order: a task
// whose run did not see the carry of the one-at-a-time run is searched again
// with it (without progress dots: its first run printed them all). `carry`
// holds the strand's MA count classes before the group and after it.
static void settle_group(feature *record,
                         const search_task *const *tasks,
                         task_result *const *results,
                         int64_t count,
                         count_carry &carry)
{
    for (int64_t b = 0; b < count; b++) {
        task_result &result = *results[b];
        count_carry actual = carry;
        actual.threshold = result.chunk_threshold;
        if (!carry_equivalent(result.assumed, result.after, actual, result.chunk_threshold,
                              gv_param.max_alignments)) {
            result.assumed = actual;
            std::atomic<int64_t> unseen{0};
            std::atomic<int64_t> *progress = record->progress;
            const bool defer = record->defer_raises;
            record->progress = &unseen;
            record->defer_raises = true;
            search_one(record, *tasks[b], result);
            record->progress = progress;
            record->defer_raises = defer;
        }
        for (int64_t n = 0; n < COUNT_CLASSES; n++)
            carry.counts[n] += result.after.counts[n] - result.assumed.counts[n];
    }
}

void run_grouped_search(int64_t first_chunk,
                        int64_t end_chunk,
                        bool (*skip_short_chunk)(int64_t chunk),
                        MA **head,
                        MA **tail,
                        feature *forward_report,
                        feature *reverse_report)
{
    *head = *tail = nullptr;
    task_plan plan = plan_run_tasks(first_chunk, end_chunk, 1);
    const size_t count = static_cast<size_t>(std::max<int64_t>(plan.count, 1));
    task_result *results = allocate_zeroed<task_result>(count, "tasks", "run_grouped_search");
    const search_task **tasks =
        allocate_array<const search_task *>(count, "tasks", "run_grouped_search");
    task_result **outs = allocate_array<task_result *>(count, "tasks", "run_grouped_search");
    const int64_t chunks = std::max<int64_t>(end_chunk - first_chunk, 1);
    int64_t *group =
        allocate_array<int64_t>(static_cast<size_t>(chunks), "tasks", "run_grouped_search");
    const query_grouping grouping = batch_grouping(1);
    group_query_chunks(gp_store1->chunksize, first_chunk, end_chunk, grouping, group);

    const int64_t strands = gv_param.strand_mode == 2 ? 2 : 1;
    const int64_t first_strand = gv_param.strand_mode == 1 ? 1 : 0;
    batch_records sets[2];
    feature *leads[2] = {nullptr, nullptr};
    count_carry carry[2] = {};
    for (int64_t s = 0; s < strands; s++) {
        leads[s] = InitFeature();
        sets[s] = make_batch_records(leads[s]);
    }

    for (int64_t q = first_chunk; q < end_chunk;) {
        int64_t end = q;
        while (end < end_chunk && group[end - first_chunk] == group[q - first_chunk])
            end++;
        const int64_t members = end - q;
        if (members == 1 && skip_short_chunk(q)) {
            q = end;
            continue;
        }
        // Task k of the plan is chunk first + k / strands, strand k % strands.
        group_job jobs[2];
        for (int64_t s = 0; s < strands; s++) {
            group_job &job = jobs[s];
            job.set = &sets[s];
            job.tasks = tasks + s * members;
            job.results = outs + s * members;
            job.count = members;
            // A group of one chunk runs as the chunk alone, its -O messages
            // printed as they come; a larger group logs them for later.
            for (int64_t b = 0; b < job.count; b++) {
                sets[s].lead->defer_raises = members > 1;
                const int64_t k = (q + b - first_chunk) * strands + s;
                job.tasks[b] = &plan.tasks[k];
                job.results[b] = &results[k];
                results[k].chunk_threshold = query_chunk_threshold(q + b);
                results[k].assumed = carry[s];
                results[k].assumed.threshold = results[k].chunk_threshold;
            }
            if (pthread_create(&job.thread, nullptr, group_strand_thread, &job) != 0)
                fatal_thread_start();
        }
        for (int64_t s = 0; s < strands; s++)
            pthread_join(jobs[s].thread, nullptr);
        for (int64_t s = 0; s < strands; s++)
            settle_group(leads[s], jobs[s].tasks, jobs[s].results, members, carry[s]);

        for (int64_t b = 0; b < members; b++) {
            MA *strand_head[2] = {nullptr, nullptr};
            MA *strand_tail[2] = {nullptr, nullptr};
            for (int64_t s = 0; s < strands; s++) {
                task_result &result = *jobs[s].results[b];
                const int64_t strand = first_strand + s;
                print_task_raises(result);
                add_counters(strand == 0 ? forward_report : reverse_report, result.counters);
                strand_head[strand] = result.head;
                strand_tail[strand] = result.tail;
                result.head = result.tail = nullptr;
            }
            MA *chunk_head = nullptr;
            MA *chunk_tail = nullptr;
            merge_strand_chains(strand_head[0], strand_tail[0], strand_head[1], strand_tail[1],
                                &chunk_head, &chunk_tail);
            if (gv_param.sort_group > 4)
                sort_chunk_groups(&chunk_head, &chunk_tail, int64_t{1} << 30);
            MergeSort_MALists(head, tail, chunk_head, chunk_tail);
        }
        q = end;
    }
    if (gv_param.sort_group == 4 || gv_param.sort_group == 6 || gv_param.sort_group == 8)
        sort_chunk_groups(head, tail, int64_t{1} << 30);

    for (int64_t s = 0; s < strands; s++) {
        free_batch_records(sets[s]);
        FreeFeature(leads[s]);
    }
    std::free(group);
    std::free(outs);
    std::free(tasks);
    std::free(results);
    free_task_plan(&plan);
}
