#include "hits/search.h"

#include "align/banded_xdrop.h"
#include "align/join_lanes.h"
#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/messages.h"
#include "base/params.h"
#include "hits/assembly.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "hits/progress.h"
#include "seed/batch_keys.h"
#include "seed/key_build.h"
#include "seed/key_list.h"
#include "seed/seed.h"
#include "stats/seed_statistics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

// An assembly thread is started every ASSEMBLY_PERIOD subject positions.
constexpr int64_t ASSEMBLY_PERIOD_MASK = 0x3fff;
// Seed codes are computed CODES_AHEAD positions ahead of the scan (their key
// list entries fetched then), the position ranges fetched RANGES_AHEAD ahead
// (at most RANGE_LINES cache lines of each) and the table words of their hits
// WORDS_AHEAD ahead, so that every load of the chaining step finds its line
// in cache. One position of hits (tens of them in a long query) is time
// enough for the words; three positions, with three times as many lines in
// flight at once, measured slower.
constexpr int64_t CODES_AHEAD = 16;
constexpr int64_t RANGES_AHEAD = 8;
constexpr int64_t WORDS_AHEAD = 1;
constexpr int64_t RANGE_LINES = 4;
constexpr int64_t CODE_RING = 32;
static_assert(WORDS_AHEAD < RANGES_AHEAD && RANGES_AHEAD < CODES_AHEAD && CODES_AHEAD < CODE_RING,
              "ring too small");

// Which seed hits a driver chains, and the diagonal range of its neighbours.
enum class hit_filter {
    all,    // general search: every hit, neighbours in [i2, L + j]
    mirror, // reverse self comparison: i1 < L - i2, neighbours in [i2, L + j]
    tandem, // forward self comparison: i1 < i2 - tandem_distance, in [0, j]
};

// The hand-over of records with assembly_ahead: one assembly thread for the
// whole search, fed batches in order, so that the scan does not wait for the
// previous batch at each hand-over.

// Batches handed over and not yet known finished, at most: the lists of so
// many batches are held at once.
constexpr int64_t BATCHES_AHEAD = 2;

// A search's assembly thread and the ring of items it assembles in the order
// they were handed over; an item is what `assemble` takes (the job of one
// record, or the jobs of a query batch). Past the lock, every field is read
// and written under it.
struct assembly_lane {
    void *(*assemble)(void *);
    feature *const *records; // the records the items assemble for
    int64_t count;
    // The scan reads the threshold (single hits): it goes on past an unfinished
    // batch only when no -O raise can happen in it (lane_may_go_on).
    bool guarded;
    bool started;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    void *items[BATCHES_AHEAD];
    int64_t handed;   // items handed over
    int64_t finished; // items assembled
    bool closing;
    // Per record: the largest MA count class as the finished items left it
    // (guarded), the bound of each unfinished item's MAs (item k's at
    // k % BATCHES_AHEAD * count + b), the thread CPU of finished items not yet
    // in time_align, and the returns of finished items not yet in the pools.
    int64_t *ma_most;
    int64_t *bounds;
    int64_t *cpu;
    pointer_stack<tuple> *tuples_done;
    pointer_stack<tuple_list> *lists_done;
};

static int64_t largest_ma_class(const feature *record)
{
    int64_t most = 0;
    for (int64_t n = 0; n < MA_COUNT_CLASSES; n++)
        most = record->MAcount[n] > most ? record->MAcount[n] : most;
    return most;
}

// An upper bound of the MAs a batch's assembly counts: its tuples. Each
// count (UpdateCountMA, in evaluate_group) is made for a run of one tuple or
// more of a list, which then leaves the list as an MA or is dropped, and the
// assembly adds no tuple to a list.
static int64_t batch_tuple_count(tuple_list *batch)
{
    int64_t tuples = 0;
    for (tuple_list *list = batch; list != nullptr;
         list = list->next.load(std::memory_order_relaxed))
        for (const tuple *t = list->first; t != nullptr; t = t->next)
            tuples += 1;
    return tuples;
}

template <typename T> static void swap_stacks(pointer_stack<T> &a, pointer_stack<T> &b)
{
    const pointer_stack<T> kept = a;
    a = b;
    b = kept;
}

// Moves the pointers of `done` onto the pool (or swaps the blocks when the
// pool is empty). Fails with "_tuple_tmp".
template <typename T> static void move_onto_pool(pointer_stack<T> &pool, pointer_stack<T> &done)
{
    if (done.count == 0) return;
    if (pool.count == 0 && done.capacity >= pool.capacity) {
        swap_stacks(pool, done);
        return;
    }
    if (pool.count + done.count > pool.capacity) {
        int64_t wanted = pool.capacity > 0 ? pool.capacity : 1024;
        while (wanted < pool.count + done.count)
            wanted *= 2;
        T **grown = allocate_array<T *>(static_cast<size_t>(wanted), "_tuple_tmp", "return_tuples");
        if (pool.count > 0)
            std::memcpy(grown, pool.items, static_cast<size_t>(pool.count) * sizeof(T *));
        std::free(pool.items);
        pool.items = grown;
        pool.capacity = wanted;
    }
    std::memcpy(pool.items + pool.count, done.items, static_cast<size_t>(done.count) * sizeof(T *));
    pool.count += done.count;
    done.count = 0;
}

// The thread: assembles the items in order. After each one it leaves, for
// the scan, each record's thread CPU, largest MA class and returns (the
// record's returns are swapped with the lane's when the scan has taken the
// lane's; else they stay with the record until a later item).
static void *run_assembly_lane(void *argument)
{
    assembly_lane &lane = *static_cast<assembly_lane *>(argument);
    pthread_mutex_lock(&lane.lock);
    for (int64_t taken = lane.finished;; taken++) {
        while (lane.handed == taken && !lane.closing)
            pthread_cond_wait(&lane.changed, &lane.lock);
        if (lane.handed == taken) break;
        void *const item = lane.items[taken % BATCHES_AHEAD];
        pthread_mutex_unlock(&lane.lock);
        lane.assemble(item);
        pthread_mutex_lock(&lane.lock);
        for (int64_t b = 0; b < lane.count; b++) {
            feature *const record = lane.records[b];
            lane.cpu[b] += record->assembly_cpu;
            record->assembly_cpu = 0;
            if (lane.guarded) lane.ma_most[b] = largest_ma_class(record);
            if (lane.tuples_done[b].count == 0)
                swap_stacks(lane.tuples_done[b], record->tuple_returns);
            if (lane.lists_done[b].count == 0)
                swap_stacks(lane.lists_done[b], record->list_returns);
        }
        lane.finished = taken + 1;
        pthread_cond_broadcast(&lane.changed);
    }
    pthread_mutex_unlock(&lane.lock);
    return nullptr;
}

static void
open_lane(assembly_lane &lane, void *(*assemble)(void *), feature *const *records, int64_t count)
{
    lane = assembly_lane{};
    lane.assemble = assemble;
    lane.records = records;
    lane.count = count;
    lane.guarded = gv_param.hit_criterion == 1;
    const size_t n = static_cast<size_t>(count);
    lane.ma_most = allocate_zeroed<int64_t>(n, "feature", "Assemble");
    lane.bounds = allocate_zeroed<int64_t>(n * BATCHES_AHEAD, "feature", "Assemble");
    lane.cpu = allocate_zeroed<int64_t>(n, "feature", "Assemble");
    lane.tuples_done = allocate_zeroed<pointer_stack<tuple>>(n, "feature", "Assemble");
    lane.lists_done = allocate_zeroed<pointer_stack<tuple_list>>(n, "feature", "Assemble");
    pthread_mutex_init(&lane.lock, nullptr);
    pthread_cond_init(&lane.changed, nullptr);
}

// With the lock held: the finished items' CPU and returns go to the records;
// with no item left unfinished, the thread waits for the next one and leaves
// the records' own returns and MA counts to the scan too.
static void take_finished(assembly_lane &lane)
{
    const bool idle = lane.finished == lane.handed;
    for (int64_t b = 0; b < lane.count; b++) {
        feature *const record = lane.records[b];
        record->time_align += lane.cpu[b];
        lane.cpu[b] = 0;
        move_onto_pool(record->tuple_pool, lane.tuples_done[b]);
        move_onto_pool(record->list_pool, lane.lists_done[b]);
        if (idle) {
            collect_returns(record);
            if (lane.guarded) lane.ma_most[b] = largest_ma_class(record);
        }
    }
}

// With the lock held: whether the scan may hand over its next item now. It
// waits while BATCHES_AHEAD items are unfinished and, when guarded, while
// the unfinished ones could raise a record's threshold: a raise needs a count
// class above max_alignments, and no class passes the largest one as the
// finished items left it plus the bounds of the unfinished ones. Else the
// threshold the scan reads is the one the finished items left, as if it had
// waited for every one.
static bool lane_may_go_on(const assembly_lane &lane)
{
    const int64_t unfinished = lane.handed - lane.finished;
    if (unfinished == 0) return true;
    if (unfinished >= BATCHES_AHEAD) return false;
    if (!lane.guarded) return true;
    for (int64_t b = 0; b < lane.count; b++) {
        int64_t most = lane.ma_most[b];
        for (int64_t k = lane.finished; k < lane.handed; k++)
            most += lane.bounds[k % BATCHES_AHEAD * lane.count + b];
        if (most > gv_param.max_alignments) return false;
    }
    return true;
}

// Waits (lock held) until the scan may hand over, and takes what finished.
// The thread is started on the first hand-over.
static void wait_for_lane(assembly_lane &lane)
{
    if (!lane.started) {
        if (pthread_create(&lane.thread, nullptr, run_assembly_lane, &lane) != 0)
            fatal_thread_start();
        lane.started = true;
    }
    pthread_mutex_lock(&lane.lock);
    while (!lane_may_go_on(lane))
        pthread_cond_wait(&lane.changed, &lane.lock);
    take_finished(lane);
}

// Hands item (the next slot's) over and releases the lock.
static void hand_to_lane(assembly_lane &lane, void *item)
{
    lane.items[lane.handed % BATCHES_AHEAD] = item;
    lane.handed += 1;
    pthread_cond_broadcast(&lane.changed);
    pthread_mutex_unlock(&lane.lock);
}

// Waits until every item handed over is assembled and takes what they left.
static void drain_lane(assembly_lane &lane)
{
    if (!lane.started) return;
    pthread_mutex_lock(&lane.lock);
    while (lane.finished < lane.handed)
        pthread_cond_wait(&lane.changed, &lane.lock);
    take_finished(lane);
    pthread_mutex_unlock(&lane.lock);
}

// Ends the thread (every item drained) and frees the lane.
static void close_lane(assembly_lane &lane)
{
    if (lane.started) {
        drain_lane(lane);
        pthread_mutex_lock(&lane.lock);
        lane.closing = true;
        pthread_cond_broadcast(&lane.changed);
        pthread_mutex_unlock(&lane.lock);
        pthread_join(lane.thread, nullptr);
    }
    pthread_mutex_destroy(&lane.lock);
    pthread_cond_destroy(&lane.changed);
    for (int64_t b = 0; b < lane.count; b++) {
        std::free(lane.tuples_done[b].items);
        std::free(lane.lists_done[b].items);
    }
    std::free(lane.ma_most);
    std::free(lane.bounds);
    std::free(lane.cpu);
    std::free(lane.tuples_done);
    std::free(lane.lists_done);
    lane = assembly_lane{};
}

// Storage of one driver call. The assembly job lives here so that it outlives
// the thread that reads it (each thread is joined before the next job is
// written and before the call returns).
struct search_run {
    feature *record;
    const uint8_t *query;
    int64_t query_length;
    // 32-bit key lists when every position fits: half the cache footprint in
    // the scan.
    bool narrow;
    key_list *keys[MAX_SEEDS];
    bool keys_lent; // the keys belong to the caller (lent_keys), not to the search
    diagonal_tables tables;
    assembly_job job;
    // The notes of the detach, one array per batch that may be unfinished
    // when the next one is detached (the running one, or the BATCHES_AHEAD of
    // the lane) and one for the batch detached: used in turn.
    closed_lists notes[BATCHES_AHEAD + 1];
    int turn;
    // With the record's assembly_ahead: the lane and the jobs of its slots.
    bool ahead;
    assembly_lane lane;
    assembly_job ahead_jobs[BATCHES_AHEAD];
};

static void account_time(feature *record, int64_t *account)
{
    const clock_t now = cpu_clock(record);
    *account += static_cast<int64_t>(now - record->clock_snapshot);
    record->clock_snapshot = now;
}

static void join_assembly_thread(feature *record)
{
    if (!record->assembly_running) return;
    pthread_join(record->assembly_thread, nullptr);
    record->assembly_running = false;
    // With thread clocks the worker's clock misses what the thread spent.
    record->time_align += record->assembly_cpu;
    record->assembly_cpu = 0;
}

// Bytes fetched around a tuple's query and subject block ahead of its
// assembly: the block itself and what the join and the walks read next to it.
constexpr int64_t FETCH_BEFORE = 64;
constexpr int64_t FETCH_AFTER = 192;

// The fetches are inlined by force: the compiler takes a function that only
// prefetches for one without effects and drops its calls.
__attribute__((always_inline)) static inline void
prefetch_bytes(const uint8_t *data, int64_t from, int64_t to)
{
    // Addresses are formed as integers: the range may reach past the data,
    // which a prefetch never faults on.
    const uintptr_t base = reinterpret_cast<uintptr_t>(data);
    for (int64_t at = from; at < to; at += 64)
        __builtin_prefetch(reinterpret_cast<const void *>(base + static_cast<uintptr_t>(at)));
}

__attribute__((always_inline)) static inline void
prefetch_tuple_bytes(const tuple *x, const assembly_job *job, int64_t L)
{
    const int64_t query_start = tuple_query_start(x, L);
    const int64_t subject_start = tuple_subject_start(x);
    prefetch_bytes(job->query, query_start - FETCH_BEFORE, query_start + x->size + FETCH_AFTER);
    prefetch_bytes(job->subject, subject_start - FETCH_BEFORE,
                   subject_start + x->size + FETCH_AFTER);
}

// The lists of a batch were made by the worker long before and lie at random
// in memory, as do their tuples and the sequence blocks of these. The
// assembly thread takes them in windows of LINK_WINDOW lists. The list
// records of the next window form a chain of dependent loads: it is followed
// one step per list assembled in the current window, each record fetched one
// step before it is read. A window's first tuples, their bytes and second
// tuples, and the second tuples' bytes are then fetched in three sweeps, each
// once the sweep before has brought in the addresses it reads; the first
// links of the window are started, joined together in the lanes of
// alignment_SG_score_Border_batch, and the lists assembled in order, with
// their records, tuples and bytes still in cache. Most lists hold one or two
// tuples.
constexpr int64_t LINK_WINDOW = 256;

// Both lines a tuple may lie on (a 32-byte record 16-byte aligned).
__attribute__((always_inline)) static inline void prefetch_tuple_lines(const tuple *t)
{
    __builtin_prefetch(t);
    __builtin_prefetch(&t->size);
}

static void
fetch_window(tuple_list *const *lists, int64_t count, const assembly_job *job, int64_t L)
{
    for (int64_t j = 0; j < count; j++)
        __builtin_prefetch(lists[j]->first);
    for (int64_t j = 0; j < count; j++) {
        const tuple *x = lists[j]->first;
        if (x == nullptr) continue;
        prefetch_tuple_bytes(x, job, L);
        if (x->next != nullptr) __builtin_prefetch(x->next);
    }
    for (int64_t j = 0; j < count; j++) {
        const tuple *x = lists[j]->first;
        if (x != nullptr && x->next != nullptr) prefetch_tuple_bytes(x->next, job, L);
    }
}

// The next list record of the chain, fetched one step ahead.
static inline tuple_list *follow(tuple_list *list)
{
    tuple_list *next = list->next.load(std::memory_order_relaxed);
    if (next != nullptr) __builtin_prefetch(next);
    return next;
}

// Assembles the lists of a job's batch whose first window (count lists, then
// next) the caller has gathered.
static void assemble_closed_lists(const assembly_job *job,
                                  tuple_list *const *gathered,
                                  int64_t count,
                                  tuple_list *next)
{
    feature *const record = job->record;
    const clock_t started = record->thread_clock ? cpu_clock(record) : 0;
    const int64_t L = record->diagonal_offset;
    const banded_costs costs = current_banded_costs();
    // Two windows: the one assembled and the one whose records are followed.
    tuple_list *windows[2][LINK_WINDOW];
    first_link links[LINK_WINDOW];
    join_request requests[LINK_WINDOW];
    int64_t requester[LINK_WINDOW]; // the window entry of each request
    int64_t scores[LINK_WINDOW];
    for (int64_t j = 0; j < count; j++)
        windows[0][j] = gathered[j];
    int64_t tested = 0;
    for (int w = 0; count > 0; w ^= 1) {
        tuple_list *const *const window = windows[w];
        tuple_list **const coming = windows[w ^ 1];
        fetch_window(window, count, job, L);
        int64_t asked = 0;
        for (int64_t j = 0; j < count; j++)
            if (StartFirstLink(window[j], job->query, job->subject, record, &links[j],
                               &requests[asked]))
                requester[asked++] = j;
        alignment_SG_score_Border_batch(job->query, job->subject, requests, asked, scores, costs,
                                        &record->workspace);
        for (int64_t j = 0; j < asked; j++)
            links[requester[j]].Lk = scores[j];
        int64_t found = 0;
        for (int64_t j = 0; j < count; j++) {
            if (next != nullptr) {
                coming[found++] = next;
                next = follow(next);
            }
            AssembleTupleList(window[j], job->query, job->query_length, job->subject,
                              job->subject_length, record, &links[j]);
            return_tuple_list(record, window[j]);
        }
        tested += count;
        count = found;
    }
    // Counted once per batch rather than with a locked add per list.
    record->align_tested.fetch_add(tested, std::memory_order_relaxed);
    if (record->thread_clock)
        record->assembly_cpu += static_cast<int64_t>(cpu_clock(record) - started);
}

// The bytes of a noted list (both tuples' blocks and what the joins and walks
// read around them), and the records of a list of three tuples or more.
__attribute__((always_inline)) static inline void
fetch_noted(const closed_list &noted, const assembly_job *job, int64_t L)
{
    int64_t qs = noted.first_pos - noted.first_size - noted.first_diag + L;
    int64_t ss = noted.first_pos - noted.first_size;
    prefetch_bytes(job->query, qs - FETCH_BEFORE, qs + noted.first_size + FETCH_AFTER);
    prefetch_bytes(job->subject, ss - FETCH_BEFORE, ss + noted.first_size + FETCH_AFTER);
    if (noted.tuples == 1) return;
    const int64_t qe = qs + noted.first_size + FETCH_AFTER;
    const int64_t se = ss + noted.first_size + FETCH_AFTER;
    qs = noted.second_pos - noted.second_size - noted.second_diag + L;
    ss = noted.second_pos - noted.second_size;
    // The second tuple's bytes from where the first one's fetch ended.
    prefetch_bytes(job->query, qs - FETCH_BEFORE > qe ? qs - FETCH_BEFORE : qe,
                   qs + noted.second_size + FETCH_AFTER);
    prefetch_bytes(job->subject, ss - FETCH_BEFORE > se ? ss - FETCH_BEFORE : se,
                   ss + noted.second_size + FETCH_AFTER);
    if (noted.tuples > 2) {
        __builtin_prefetch(noted.list);
        prefetch_tuple_lines(noted.first);
        prefetch_tuple_lines(noted.second);
    }
}

// assemble_closed_lists for a batch with notes: the lists are taken from the
// notes, in windows of LINK_WINDOW, with no chain of records to follow. The
// bytes of a list of two tuples or more are fetched LINKS_AHEAD lists before
// its first link is started, those of a list of one tuple SINGLES_AHEAD lists
// before its assembly (its block score waits until then, after the joins):
// fetched in one sweep over the window, most of them would have left the
// first-level cache before use. Only the lists that need their records (three
// tuples or more, or a first link that joins) have them fetched, those of two
// tuples once the first links are known. The notes of the next window are
// fetched one per list assembled.
constexpr int64_t LINKS_AHEAD = 8;
constexpr int64_t SINGLES_AHEAD = 12;

static void assemble_noted_lists(const assembly_job *job)
{
    feature *const record = job->record;
    const clock_t started = record->thread_clock ? cpu_clock(record) : 0;
    const int64_t L = record->diagonal_offset;
    const banded_costs costs = current_banded_costs();
    first_link links[LINK_WINDOW];
    join_request requests[LINK_WINDOW];
    int64_t requester[LINK_WINDOW];
    int64_t scores[LINK_WINDOW];
    const int64_t total = job->note_count;
    for (int64_t w = 0; w < total; w += LINK_WINDOW) {
        const closed_list *const window = job->notes + w;
        const int64_t count = total - w < LINK_WINDOW ? total - w : LINK_WINDOW;
        for (int64_t j = 0; j < count && j < LINKS_AHEAD; j++)
            if (window[j].tuples > 1) fetch_noted(window[j], job, L);
        int64_t asked = 0;
        for (int64_t j = 0; j < count; j++) {
            if (j + LINKS_AHEAD < count && window[j + LINKS_AHEAD].tuples > 1)
                fetch_noted(window[j + LINKS_AHEAD], job, L);
            links[j].known = false;
            if (window[j].tuples > 1 && StartNotedLink(window[j], job->query, job->subject, record,
                                                       &links[j], &requests[asked]))
                requester[asked++] = j;
        }
        alignment_SG_score_Border_batch(job->query, job->subject, requests, asked, scores, costs,
                                        &record->workspace);
        for (int64_t j = 0; j < asked; j++)
            links[requester[j]].Lk = scores[j];
        for (int64_t j = 0; j < count; j++) {
            const closed_list &noted = window[j];
            if (noted.tuples == 2 && NotedListNeedsTuples(noted, links[j], record)) {
                __builtin_prefetch(noted.list);
                prefetch_tuple_lines(noted.first);
                prefetch_tuple_lines(noted.second);
            }
        }
        for (int64_t j = 0; j < count && j < SINGLES_AHEAD; j++)
            if (window[j].tuples == 1) fetch_noted(window[j], job, L);
        const int64_t ahead = total - w - count < count ? total - w - count : count;
        for (int64_t j = 0; j < count; j++) {
            if (j < ahead) __builtin_prefetch(&window[j + LINK_WINDOW]);
            if (j + SINGLES_AHEAD < count && window[j + SINGLES_AHEAD].tuples == 1)
                fetch_noted(window[j + SINGLES_AHEAD], job, L);
            AssembleNotedList(window[j], job->query, job->query_length, job->subject,
                              job->subject_length, record, links[j]);
        }
    }
    // Counted once per batch rather than with a locked add per list.
    record->align_tested.fetch_add(total, std::memory_order_relaxed);
    if (record->thread_clock)
        record->assembly_cpu += static_cast<int64_t>(cpu_clock(record) - started);
}

void *AlignClosedTupleLists(void *argument)
{
    const assembly_job *job = static_cast<const assembly_job *>(argument);
    tuple_list *next = job->batch; // first list after the window
    if (job->notes != nullptr) {
        // The lists past the notes' limit follow the noted ones in the batch.
        assemble_noted_lists(job);
        next = job->rest;
        if (next == nullptr) return nullptr;
    }
    tuple_list *window[LINK_WINDOW];
    int64_t count = 0;
    while (next != nullptr && count < LINK_WINDOW) {
        window[count++] = next;
        next = follow(next);
    }
    assemble_closed_lists(job, window, count, next);
    return nullptr;
}

void AlignAllTupleLists(const uint8_t *query,
                        int64_t query_length,
                        const uint8_t *subject,
                        int64_t subject_length,
                        feature *record)
{
    tuple_list *predecessor = record->queue_head;
    if (predecessor == nullptr) return;
    tuple_list *list = predecessor->next.load(std::memory_order_relaxed);
    while (list != nullptr) {
        if (list->first != nullptr) {
            record->align_tested.fetch_add(1, std::memory_order_relaxed);
            AssembleTupleList(list, query, query_length, subject, subject_length, record);
        }
        // remove_tuple_list, with the list and its tuples recycled.
        tuple_list *next = list->next.load(std::memory_order_relaxed);
        if (record->queue_tail.load(std::memory_order_relaxed) == list)
            record->queue_tail.store(predecessor, std::memory_order_relaxed);
        predecessor->next.store(next, std::memory_order_relaxed);
        return_tuple_list(record, list);
        list = next;
    }
}

// The seeds a key-list helper indexes, with a count of its own of the removed
// codes (added to the record's after the join).
struct key_list_job {
    const uint8_t *query;
    int64_t query_length;
    bool narrow;
    key_list **keys;
    int64_t first_seed;
    int64_t end_seed;
    int64_t keys_removed;
    bool thread_clock;    // time the helper on its own thread clock
    int64_t time_preproc; // the helper's CPU time then
};

static void build_key_lists(key_list_job &job, int64_t *keys_removed)
{
    for (int64_t s = job.first_seed; s < job.end_seed; s++)
        job.keys[s] = CreateKeyList(job.query, job.query_length, s, job.narrow, keys_removed);
}

static void *build_key_lists_helper(void *argument)
{
    key_list_job *job = static_cast<key_list_job *>(argument);
    const clock_t started = job->thread_clock ? cpu_clock_of(true) : 0;
    build_key_lists(*job, &job->keys_removed);
    if (job->thread_clock) job->time_preproc = static_cast<int64_t>(cpu_clock_of(true) - started);
    return nullptr;
}

// Whether a search uses 32-bit words and key lists: when every position fits.
static bool narrow_search(int64_t query_length, int64_t max_subject_length)
{
    return max_subject_length <= PACKED32_POSITION_MAX && query_length <= PACKED32_POSITION_MAX &&
           gv_motif_count > 0;
}

// Starts a helper thread on the upper half of the seeds (job's seed range)
// when there are two seeds or more, and gives this thread's share in `own`, a
// copy of the job: the lower half, or every seed when the helper cannot start.
// Returns whether it started (the caller joins it).
template <typename Job>
static bool share_seeds(Job &job, Job &own, void *(*helper)(void *), pthread_t *thread)
{
    const int64_t seeds = gv_motif_count;
    job.first_seed = seeds / 2;
    job.end_seed = seeds;
    const bool helped = seeds >= 2 && pthread_create(thread, nullptr, helper, &job) == 0;
    own = job;
    own.first_seed = 0;
    own.end_seed = helped ? seeds / 2 : seeds;
    return helped;
}

// The key lists of every seed for the record's query. With two seeds or
// more, a helper thread indexes the upper half of them while this thread
// indexes the lower half and then runs `meanwhile` (when given); when the
// helper cannot start, this thread indexes them all. Each key list is the same
// either way. The removed codes and the helper's CPU time go to the record.
static void index_query(feature *record,
                        const uint8_t *query,
                        int64_t query_length,
                        bool narrow,
                        key_list **keys,
                        void (*meanwhile)(void *),
                        void *argument)
{
    key_list_job job{query, query_length, narrow, keys, 0, 0, 0, record->thread_clock, 0};
    key_list_job own;
    pthread_t helper;
    const bool helped = share_seeds(job, own, build_key_lists_helper, &helper);
    build_key_lists(own, &record->keys_removed);
    if (meanwhile != nullptr) meanwhile(argument);
    if (helped) {
        pthread_join(helper, nullptr);
        record->keys_removed += job.keys_removed;
        record->time_preproc += job.time_preproc;
    }
}

// The diagonal tables take a word per slot (16 bits when modular) and a
// position per block of slots, their slots a multiple of 32 above the query
// length plus the chain reach (the map of chained slots is checked as it
// grows): stop the run when they would not fit the memory budget.
static void check_diagonal_table_memory(const search_run &run, int64_t max_subject_length)
{
    const int64_t slots = diagonal_table_slots(run.query_length, gv_rho, gv_delta);
    const int64_t bound = max_subject_length <= PACKED32_POSITION_MAX ? 4 : 8;
    const int64_t word = modular_words_usable(slots) ? 2 : bound;
    const double per_slot =
        static_cast<double>(word) +
        static_cast<double>(bound) / static_cast<double>(int64_t{1} << DIAGONAL_BLOCK_SHIFT);
    const double bytes = static_cast<double>(slots) * per_slot;
    char why[160];
    std::snprintf(why, sizeof why,
                  "a query chunk of %ld letters and a chain reach of %ld positions (-m, -i, -a "
                  "and the seed)",
                  static_cast<long>(run.query_length), static_cast<long>(gv_rho + gv_delta));
    memory_budget_check(bytes >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(bytes),
                        "the diagonal tables of the search", why);
}

struct table_job {
    search_run *run;
    bool record_used;
    int64_t max_subject_length;
};

static void make_tables(void *argument)
{
    const table_job *job = static_cast<const table_job *>(argument);
    search_run &run = *job->run;
    check_diagonal_table_memory(run, job->max_subject_length);
    AllocatePackedDiagonalTables(&run.tables, run.query_length, job->record_used,
                                 run.narrow ? job->max_subject_length : INT64_MAX);
}

// The key lists (unless lent) and the diagonal tables; the tables are made
// while a helper indexes half of the seeds: no assembly thread of the strand
// exists yet, so the run stays within its thread limit.
static void BuildKeyListsAndTables(search_run &run, bool record_used, int64_t max_subject_length)
{
    table_job tables{&run, record_used, max_subject_length};
    if (run.keys_lent)
        make_tables(&tables);
    else
        index_query(run.record, run.query, run.query_length, run.narrow, run.keys, make_tables,
                    &tables);
}

// Steps 1 and 2 of every driver: the queue, the key lists and the tables.
static void begin_search(search_run &run,
                         feature *record,
                         const uint8_t *query,
                         int64_t query_length,
                         int64_t diagonal_offset,
                         bool record_used,
                         int64_t max_subject_length,
                         const lent_keys *lent = nullptr)
{
    run.record = record;
    run.query = query;
    run.query_length = query_length;
    for (closed_lists &notes : run.notes)
        notes = {nullptr, 0, 0, nullptr};
    run.turn = 0;
    record->diagonal_offset = diagonal_offset;
    record->recycle = true;
    StartTupleQueue(record);
    prepare_banded_scores(&record->workspace, current_banded_costs());
    record->clock_snapshot = cpu_clock(record);
    run.ahead = record->assembly_ahead;
    if (run.ahead) open_lane(run.lane, AlignClosedTupleLists, &run.record, 1);
    // Narrow (32-bit) words and key lists when every position fits, else both wide.
    run.narrow = narrow_search(query_length, max_subject_length);
    run.keys_lent = lent != nullptr;
    if (lent != nullptr)
        for (int64_t s = 0; s < gv_motif_count; s++)
            run.keys[s] = lent->single[s];
    BuildKeyListsAndTables(run, record_used, max_subject_length);
    account_time(record, &record->time_preproc);
}

static void end_search(search_run &run)
{
    if (run.ahead) close_lane(run.lane);
    free_diagonal_tables(&run.tables);
    for (closed_lists &notes : run.notes)
        free_closed_lists(&notes);
    if (!run.keys_lent)
        for (int64_t s = 0; s < gv_motif_count; s++)
            FreeKeyList(run.keys[s]);
    // The flush left only the sentinel; the next search starts a new queue.
    feature *record = run.record;
    free_pools(record);
    record->recycle = false;
    std::free(record->queue_head);
    record->queue_head = nullptr;
    record->queue_tail.store(nullptr, std::memory_order_relaxed);
}

// The hand-over at scan position j, after the hits at j are chained: detaches
// the lists closed for j, joins the previous assembly thread, refreshes the
// worker's threshold and starts a thread on the detached lists. The queue and
// the tables belong to the worker alone, so the lists are detached while the
// previous thread still runs (it only works on its own, earlier batch).
static void hand_over(
    search_run &run, chain_state &state, int64_t j, const uint8_t *subject, int64_t subject_length)
{
    feature *const record = run.record;
    // The batches that may still run read the other arrays of notes: the one
    // running thread, or with the lane up to BATCHES_AHEAD of them.
    closed_lists *const notes = &run.notes[run.turn];
    run.turn = (run.turn + 1) % (run.ahead ? BATCHES_AHEAD + 1 : 2);
    tuple_list *const batch = DetachClosedTupleLists(record, j, gv_reach, &run.tables, notes);
    assembly_job *job = &run.job;
    if (run.ahead) {
        const int64_t bound = run.lane.guarded ? batch_tuple_count(batch) : 0;
        wait_for_lane(run.lane);
        const int64_t slot = run.lane.handed % BATCHES_AHEAD;
        job = &run.ahead_jobs[slot];
        run.lane.bounds[slot] = bound;
    } else {
        join_assembly_thread(record);
        collect_returns(record);
    }
    state.threshold = record->threshold.load(std::memory_order_relaxed);
    job->record = record;
    job->batch = batch;
    job->query = run.query;
    job->query_length = run.query_length;
    job->subject = subject;
    job->subject_length = subject_length;
    job->notes = notes->items;
    job->note_count = notes->count;
    job->rest = notes->rest;
    if (run.ahead) {
        hand_to_lane(run.lane, job);
    } else {
        if (pthread_create(&record->assembly_thread, nullptr, AlignClosedTupleLists, job) != 0)
            fatal_thread_start();
        record->assembly_running = true;
    }
    record->assembly_starts += 1;
}

// The seed codes of a scanned subject, for every seed: computed CODES_AHEAD
// positions before use, when their key-list range pair is fetched, and the
// first lines of each range fetched RANGES_AHEAD positions before use, so that
// the lookups at a position find them in cache. Code c of seed s lists
// items[s][range[s][2c] .. range[s][2c + 1]); -1 stands for no code.
template <typename Entry> struct code_ring {
    int64_t seeds;
    int64_t span[MAX_SEEDS];
    const Entry *range[MAX_SEEDS];
    const Entry *items[MAX_SEEDS];
    // Positions are looked ahead in increasing order: the rolling reader
    // serves the seeds of span up to 32.
    bool rolling[MAX_SEEDS];
    int64_t ahead[MAX_SEEDS][CODE_RING];
    seed_reader reader;
    const uint8_t *subject;
    int64_t length;

    __attribute__((always_inline)) void look_ahead(int64_t position)
    {
        for (int64_t s = 0; s < seeds; s++) {
            int64_t code = -1;
            if (position <= length - span[s]) {
                code = rolling[s] ? rolling_seed_code(s, reader) : seed_code(s, subject + position);
                if (code >= 0) __builtin_prefetch(range[s] + 2 * code);
            }
            ahead[s][position & (CODE_RING - 1)] = code;
        }
        advance_seed_reader(reader);
    }
    // The work of scan position j before its hits: the codes of j +
    // CODES_AHEAD, and the ranges of j + RANGES_AHEAD, whose pair has arrived.
    __attribute__((always_inline)) void advance(int64_t j)
    {
        if (j + CODES_AHEAD < length) look_ahead(j + CODES_AHEAD);
        if (j + RANGES_AHEAD >= length) return;
        for (int64_t s = 0; s < seeds; s++) {
            const int64_t c = code(s, j + RANGES_AHEAD);
            if (c < 0) continue;
            const char *from = reinterpret_cast<const char *>(first(s, c));
            const char *to = reinterpret_cast<const char *>(end(s, c));
            if (to - from > RANGE_LINES * 64) to = from + RANGE_LINES * 64;
            for (; from < to; from += 64)
                __builtin_prefetch(from);
        }
    }
    int64_t code(int64_t s, int64_t position) const
    {
        return ahead[s][position & (CODE_RING - 1)];
    }
    const Entry *first(int64_t s, int64_t c) const
    {
        return items[s] + range[s][2 * c];
    }
    const Entry *end(int64_t s, int64_t c) const
    {
        return items[s] + range[s][2 * c + 1];
    }
};

// Starts a ring on subject[0 .. length) with the seeds' ranges and items set;
// the codes of the first CODES_AHEAD positions are computed.
template <typename Entry>
static void start_code_ring(code_ring<Entry> &ring, const uint8_t *subject, int64_t length)
{
    ring.seeds = gv_motif_count;
    for (int64_t s = 0; s < ring.seeds; s++) {
        ring.span[s] = gv_motif_span[s];
        ring.rolling[s] = gv_seed_roller[s].usable;
    }
    ring.subject = subject;
    ring.length = length;
    StartSeedReader(ring.reader, subject, length);
    for (int64_t position = 0; position < CODES_AHEAD && position < length; position++)
        ring.look_ahead(position);
}

// The full chaining step of the hits that the shortcut leaves, out of line:
// inlined, its registers crowd the shortcut's loop, which then keeps its
// pointers and bounds on the stack.
template <typename Entry, typename Word>
__attribute__((noinline)) static void chain_full_step(packed_chain_state<Entry, Word> &state,
                                                      int64_t i1,
                                                      int64_t i2,
                                                      int64_t span,
                                                      int64_t lo,
                                                      int64_t hi,
                                                      int64_t slot,
                                                      int64_t query_start)
{
    chain_seed_hit_packed_at(state, i1, i2, span, lo, hi, slot, query_start);
}

// Scans one subject sequence; dots report dots_base + position of dots_total.
template <hit_filter FILTER, typename Entry, typename Word>
static void scan_subject_packed(search_run &run,
                                const uint8_t *subject,
                                int64_t subject_length,
                                int64_t dots_base,
                                int64_t dots_total)
{
    feature *const record = run.record;
    packed_chain_state<Entry, Word> state;
    InitPackedChainState(&state, &run.tables, record, run.query, run.query_length, subject,
                         subject_length);
    const int64_t seeds = gv_motif_count;
    const int64_t L = record->diagonal_offset;
    const int64_t length = run.query_length;
    const int64_t tandem = gv_param.tandem_distance;
    const Word *const words = state.word;
    const Entry *const block_max = state.block_max;
    const int64_t slots = state.slots;
    code_ring<Entry> ring;
    for (int64_t s = 0; s < seeds; s++) {
        if constexpr (sizeof(Entry) == sizeof(int32_t)) {
            ring.range[s] = run.keys[s]->range32;
            ring.items[s] = run.keys[s]->positions32;
        } else {
            ring.range[s] = run.keys[s]->range64;
            ring.items[s] = run.keys[s]->positions64;
        }
    }
    start_code_ring(ring, subject, subject_length);
    const int64_t *const span = ring.span;
    // Most hits take the shortcut of chain_lone_hit_packed, counted here.
    const bool lone_path = state.use_blocks && state.two_blocks && state.common.hit_criterion != 1;
    Word *const table_words = state.word;
    Entry *const bounds = state.block_max;
    diagonal_tables *const tables = &run.tables;
    const int64_t delta = state.delta;
    const int64_t rho = state.common.rho;
    const int64_t min_span = state.common.min_span;
    int64_t lone_hits = 0;

    for (int64_t j = 0; j < subject_length; j++) {
        record->subject_position.store(j, std::memory_order_relaxed);
        ring.advance(j);
        const bool fetch = j + WORDS_AHEAD < subject_length;
        const int64_t lowest_floor = j + min_span - rho;
        for (int64_t s = 0; s < seeds; s++) {
            // The range of seed s at j + WORDS_AHEAD has arrived: fetch the
            // words (and block bounds) its hits will read and write, seed by
            // seed between the chaining of the seeds' hits at j, so that the
            // fetches are issued in smaller bursts.
            const int64_t ahead = fetch ? ring.code(s, j + WORDS_AHEAD) : -1;
            if (ahead >= 0) {
                const int64_t base = diagonal_slot(j + WORDS_AHEAD + span[s] + L, slots);
                const Entry *at = ring.first(s, ahead);
                const Entry *const range_end = ring.end(s, ahead);
                for (; at != range_end; at++) {
                    int64_t slot = base - *at;
                    if (slot < 0) slot += slots;
                    __builtin_prefetch(words + slot, 1);
                    __builtin_prefetch(block_max + (slot >> DIAGONAL_BLOCK_SHIFT));
                }
            }
            const int64_t s_s = span[s];
            const int64_t code = ring.code(s, j);
            if (code < 0) continue;
            const Entry *const range_first = ring.first(s, code);
            const Entry *const range_end = ring.end(s, code);
            const int64_t i2 = j + s_s;
            const int64_t lo = FILTER == hit_filter::tandem ? 0 : i2;
            const int64_t hi = FILTER == hit_filter::tandem ? j : L + j;
            const int64_t subject_floor = i2 - rho;
            // Query positions are below the slot count: one wrap at most.
            const int64_t base = diagonal_slot(i2 + L, slots);
            for (const Entry *at = range_first; at != range_end; at++) {
                const int64_t i1 = *at;
                if (FILTER == hit_filter::mirror && i1 >= length - i2) break;
                if (FILTER == hit_filter::tandem && i1 >= i2 - tandem) break;
                const int64_t d = i2 - i1 + L;
                int64_t slot = base - i1;
                if (slot < 0) slot += slots;
                if (lone_path && d >= lo && d <= hi &&
                    chain_lone_hit_packed(table_words, bounds, tables, slots, delta, slot, d, i2,
                                          subject_floor, lowest_floor)) {
                    lone_hits += 1;
                    continue;
                }
                chain_full_step(state, i1, i2, s_s, lo, hi, slot, 0);
            }
        }
        if ((j & ASSEMBLY_PERIOD_MASK) == 0) {
            print_progress_dots(dots_base + j, dots_total, record);
            account_time(record, &record->time_search);
            hand_over(run, state.common, j, subject, subject_length);
            account_time(record, &record->time_align);
        }
    }
    record->single_hit += state.hits + lone_hits;

    print_progress_dots(dots_base + subject_length, dots_total, record);
    account_time(record, &record->time_search);
    if (run.ahead)
        drain_lane(run.lane);
    else
        join_assembly_thread(record);
    AlignAllTupleLists(run.query, run.query_length, subject, subject_length, record);
    collect_returns(record);
    account_time(record, &record->time_align);
}

template <hit_filter FILTER>
static void scan_subject(search_run &run,
                         const uint8_t *subject,
                         int64_t subject_length,
                         int64_t dots_base,
                         int64_t dots_total)
{
    const diagonal_tables &tables = run.tables;
    if (tables.packed16 != nullptr && tables.block_max32 != nullptr)
        scan_subject_packed<FILTER, int32_t, uint16_t>(run, subject, subject_length, dots_base,
                                                       dots_total);
    else if (tables.packed16 != nullptr)
        scan_subject_packed<FILTER, int64_t, uint16_t>(run, subject, subject_length, dots_base,
                                                       dots_total);
    else if (tables.packed32 != nullptr)
        scan_subject_packed<FILTER, int32_t, int32_t>(run, subject, subject_length, dots_base,
                                                      dots_total);
    else
        scan_subject_packed<FILTER, int64_t, int64_t>(run, subject, subject_length, dots_base,
                                                      dots_total);
}

void Assemble(const uint8_t *query,
              int64_t query_length,
              const uint8_t *subject,
              int64_t subject_size,
              int64_t subject_chunks,
              const int64_t *subject_chunksize,
              const int64_t *subject_chunkstart,
              feature *record)
{
    AssembleRange(query, query_length, subject, subject_size, subject_chunks, subject_chunksize,
                  subject_chunkstart, 0, subject_chunks, record);
}

void AssembleRange(const uint8_t *query,
                   int64_t query_length,
                   const uint8_t *subject,
                   int64_t subject_size,
                   int64_t subject_chunks,
                   const int64_t *subject_chunksize,
                   const int64_t *subject_chunkstart,
                   int64_t first_chunk,
                   int64_t end_chunk,
                   feature *record,
                   const lent_keys *lent)
{
    search_run run;
    // The tables are sized from the longest chunk of the whole store, whatever
    // the range, so that every range searches with the same tables.
    int64_t longest = 0;
    for (int64_t c = 0; c < subject_chunks; c++)
        longest = subject_chunksize[c] > longest ? subject_chunksize[c] : longest;
    begin_search(run, record, query, query_length, query_length, true, longest, lent);
    for (int64_t c = first_chunk; c < end_chunk; c++) {
        record->subject_chunk = c;
        reset_diagonal_tables(&run.tables);
        scan_subject<hit_filter::all>(run, subject + subject_chunkstart[c], subject_chunksize[c],
                                      subject_chunkstart[c], subject_size);
    }
    end_search(run);
}

void AssembleSelfForward(const uint8_t *data, int64_t length, feature *record)
{
    search_run run;
    begin_search(run, record, data, length, 0, false, length);
    scan_subject<hit_filter::tandem>(run, data, length, 0, length);
    end_search(run);
}

void AssembleSelfReverse(const uint8_t *query,
                         const uint8_t *subject,
                         int64_t length,
                         feature *record)
{
    search_run run;
    begin_search(run, record, query, length, length, false, length);
    scan_subject<hit_filter::mirror>(run, subject, length, 0, length);
    end_search(run);
}

// ---------------------------------------------------------------------------
// Several query chunks, one scan.

// What the assembly thread of a batch works on: one job per query chunk, done
// in batch order.
struct batch_assembly {
    assembly_job *jobs;
    int64_t count;
};

// The jobs are assembled in batch order, GATHERED_JOBS at a time, their
// first windows gathered together first: the chains of their list records
// are followed in turn, one step of each job per round, so that the jobs'
// misses overlap. Alone, each job would wait for its first LINK_WINDOW
// records one after another, which is most of its records in a batch of
// many small jobs.
constexpr int64_t GATHERED_JOBS = 16;

static void *AlignClosedTupleListsOfBatch(void *argument)
{
    const batch_assembly *work = static_cast<const batch_assembly *>(argument);
    tuple_list *windows[GATHERED_JOBS][LINK_WINDOW];
    tuple_list *next[GATHERED_JOBS];
    int64_t counts[GATHERED_JOBS];
    for (int64_t first = 0; first < work->count; first += GATHERED_JOBS) {
        const int64_t n = work->count - first < GATHERED_JOBS ? work->count - first : GATHERED_JOBS;
        feature *const lead = work->jobs[first].record;
        const clock_t gathering = lead->thread_clock ? cpu_clock(lead) : 0;
        for (int64_t k = 0; k < n; k++) {
            next[k] = work->jobs[first + k].batch;
            counts[k] = 0;
        }
        for (bool stepped = true; stepped;) {
            stepped = false;
            for (int64_t k = 0; k < n; k++) {
                if (next[k] == nullptr || counts[k] == LINK_WINDOW) continue;
                windows[k][counts[k]++] = next[k];
                next[k] = follow(next[k]);
                stepped = true;
            }
        }
        // The gathering's time goes to the first job assembled.
        int64_t gathered =
            lead->thread_clock ? static_cast<int64_t>(cpu_clock(lead) - gathering) : 0;
        for (int64_t k = 0; k < n; k++) {
            if (counts[k] == 0) continue;
            const assembly_job *job = &work->jobs[first + k];
            assemble_closed_lists(job, windows[k], counts[k], next[k]);
            job->record->assembly_cpu += gathered;
            gathered = 0;
        }
    }
    return nullptr;
}

// The query chunks of a batch share one diagonal table: they are laid one
// after another in one query coordinate, chunk b from starts[b] on, with
// batch_query_gap() empty positions between two chunks, and a hit at position i1
// of chunk b lies on diagonal i2 - (starts[b] + i1) + L of that coordinate (L
// its whole length). The table then holds every chunk's diagonals as its own
// table would, because no seed hit can reach a diagonal written by another
// chunk: a neighbour is accepted only when its last hit ends at most rho bases
// before the hit in the subject and its query end lies within rho bases before
// to delta bases after the hit's, so both lie in one chunk when chunks are more
// than rho + delta (plus a seed span, for hits of seeds of unequal spans at
// one position) apart; and for the same reason a diagonal is never written
// by two chunks within rho positions of the scan. Each chunk's neighbours are
// clamped into its own diagonal range, and each record's diagonal offset is
// L - starts[b], so that its assembly and alignments see the chunk's own query
// positions.
static int64_t batch_query_gap()
{
    int64_t span = 0;
    for (int64_t s = 0; s < gv_motif_count; s++)
        span = gv_motif_span[s] > span ? gv_motif_span[s] : span;
    return gv_reach + span;
}

// What one seed hit of chunk b needs besides the shared state, on one line.
struct batch_chunk {
    int64_t start;      // starts[b]
    int64_t low_shift;  // the chunk's lowest neighbour diagonal is i2 + low_shift
    int64_t high_shift; // its highest j + high_shift
    feature *record;
    int64_t hits;      // chaining steps not yet added to "single hit"
    int64_t threshold; // as taken by the worker at fixed points
    int64_t unused[2];
};
static_assert(sizeof(batch_chunk) == 64, "one line per chunk");

// The storage of one batch search: the shared table and chaining state, per
// query chunk its place in the coordinate, one key list per seed for the
// batch, and the one assembly thread.
struct batch_run {
    feature *const *records;
    int64_t count;
    int shift;
    diagonal_tables table;
    int64_t length; // of the query coordinate
    batch_chunk *chunks;
    batch_keys *keys[MAX_SEEDS];
    assembly_job *jobs;
    tuple_list **detached; // lists detached at the hand-over, per chunk
    batch_assembly work;
    pthread_t thread;
    bool running;
    // With the records' assembly_ahead: the lane, the jobs of its slots (slot
    // k's from k * count on) and the MA bounds of the lists just detached.
    bool ahead;
    assembly_lane lane;
    assembly_job *ahead_jobs;
    batch_assembly ahead_work[BATCHES_AHEAD];
    int64_t *detached_bounds;
};

static void join_batch_thread(batch_run &run)
{
    if (!run.running) return;
    pthread_join(run.thread, nullptr);
    run.running = false;
    for (int64_t b = 0; b < run.count; b++) {
        feature *record = run.records[b];
        record->time_align += record->assembly_cpu;
        record->assembly_cpu = 0;
    }
}

// The hand-over of every chunk of the batch at scan position j: as hand_over
// does for one chunk, with one thread that assembles the chunks' lists in
// batch order.
static void
hand_over_batch(batch_run &run, int64_t j, const uint8_t *subject, int64_t subject_length)
{
    // The jobs are read by the running thread until the join: the lists are
    // detached first, the jobs written after it.
    DetachClosedTupleListsOfBatch(run.records, run.count, j, gv_reach, &run.table, run.detached);
    assembly_job *jobs = run.jobs;
    batch_assembly *work = &run.work;
    if (run.ahead) {
        assembly_lane &lane = run.lane;
        if (lane.guarded)
            for (int64_t b = 0; b < run.count; b++)
                run.detached_bounds[b] = batch_tuple_count(run.detached[b]);
        wait_for_lane(lane);
        const int64_t slot = lane.handed % BATCHES_AHEAD;
        jobs = run.ahead_jobs + slot * run.count;
        work = &run.ahead_work[slot];
        if (lane.guarded)
            for (int64_t b = 0; b < run.count; b++)
                lane.bounds[slot * run.count + b] = run.detached_bounds[b];
    } else {
        join_batch_thread(run);
    }
    for (int64_t b = 0; b < run.count; b++) {
        feature *record = run.records[b];
        assembly_job &job = jobs[b];
        job.record = record;
        job.batch = run.detached[b];
        job.query = record->query;
        job.query_length = record->query_length;
        job.subject = subject;
        job.subject_length = subject_length;
        if (!run.ahead) collect_returns(record);
        run.chunks[b].threshold = record->threshold.load(std::memory_order_relaxed);
        record->assembly_starts += 1;
    }
    work->jobs = jobs;
    work->count = run.count;
    if (run.ahead) {
        hand_to_lane(run.lane, work);
        return;
    }
    if (pthread_create(&run.thread, nullptr, AlignClosedTupleListsOfBatch, work) != 0)
        fatal_thread_start();
    run.running = true;
}

template <typename Word>
static void scan_subject_batch(batch_run &run,
                               const uint8_t *subject,
                               int64_t subject_length,
                               int64_t dots_base,
                               int64_t dots_total)
{
    feature *const lead = run.records[0];
    const int64_t count = run.count;
    packed_chain_state<int32_t, Word> state;
    InitPackedChainState(&state, &run.table, lead, lead->query, lead->query_length, subject,
                         subject_length);
    state.common.offset = run.length;
    batch_chunk *const chunks = run.chunks;
    for (int64_t b = 0; b < count; b++) {
        chunks[b].hits = 0;
        chunks[b].threshold = run.records[b]->threshold.load(std::memory_order_relaxed);
    }
    const bool single_hits = state.common.hit_criterion == 1;
    const int64_t seeds = gv_motif_count;
    const int shift = run.shift;
    const int32_t position_mask = static_cast<int32_t>((int64_t{1} << shift) - 1);
    const int64_t L = run.length;
    const int64_t slots = state.slots;
    const Word *const words = state.word;
    const int32_t *const block_max = state.block_max;
    code_ring<int32_t> ring;
    for (int64_t s = 0; s < seeds; s++) {
        ring.range[s] = run.keys[s]->range;
        ring.items[s] = run.keys[s]->entries;
    }
    start_code_ring(ring, subject, subject_length);
    const int64_t *const span = ring.span;
    // As in scan_subject_packed, most hits take chain_lone_hit_packed.
    const bool lone_path = state.use_blocks && state.two_blocks && !single_hits;
    Word *const table_words = state.word;
    int32_t *const bounds = state.block_max;
    diagonal_tables *const tables = &run.table;
    const int64_t delta = state.delta;
    const int64_t rho = state.common.rho;
    const int64_t min_span = state.common.min_span;

    for (int64_t j = 0; j < subject_length; j++) {
        ring.advance(j);
        const int64_t lowest_floor = j + min_span - rho;
        if (j + WORDS_AHEAD < subject_length)
            for (int64_t s = 0; s < seeds; s++) {
                const int64_t code = ring.code(s, j + WORDS_AHEAD);
                if (code < 0) continue;
                const int64_t base = diagonal_slot(j + WORDS_AHEAD + span[s] + L, slots);
                const int32_t *at = ring.first(s, code);
                const int32_t *const range_end = ring.end(s, code);
                for (; at != range_end; at++) {
                    const int64_t i1 = (*at & position_mask) + chunks[*at >> shift].start;
                    int64_t slot = base - i1;
                    if (slot < 0) slot += slots;
                    __builtin_prefetch(words + slot, 1);
                    __builtin_prefetch(block_max + (slot >> DIAGONAL_BLOCK_SHIFT));
                }
            }
        for (int64_t s = 0; s < seeds; s++) {
            const int64_t code = ring.code(s, j);
            if (code < 0) continue;
            const int64_t s_s = span[s];
            const int64_t i2 = j + s_s;
            const int32_t *const range_first = ring.first(s, code);
            const int32_t *const range_end = ring.end(s, code);
            const int64_t subject_floor = i2 - rho;
            // Coordinates are below the slot count: one wrap at most.
            const int64_t base = diagonal_slot(i2 + L, slots);
            for (const int32_t *at = range_first; at != range_end; at++) {
                batch_chunk &chunk = chunks[*at >> shift];
                chunk.hits += 1;
                const int64_t i1 = (*at & position_mask) + chunk.start;
                const int64_t lo = i2 + chunk.low_shift;
                const int64_t hi = j + chunk.high_shift;
                const int64_t d = i2 - i1 + L;
                int64_t slot = base - i1;
                if (slot < 0) slot += slots;
                if (lone_path && d >= lo && d <= hi &&
                    chain_lone_hit_packed(table_words, bounds, tables, slots, delta, slot, d, i2,
                                          subject_floor, lowest_floor))
                    continue;
                feature *const record = chunk.record;
                state.common.record = record;
                if (single_hits) {
                    state.common.query = record->query;
                    state.common.query_length = record->query_length;
                    state.common.threshold = chunk.threshold;
                }
                chain_full_step(state, i1, i2, s_s, lo, hi, slot, chunk.start);
            }
        }
        if ((j & ASSEMBLY_PERIOD_MASK) == 0) {
            for (int64_t b = 0; b < count; b++) {
                run.records[b]->subject_position.store(j, std::memory_order_relaxed);
                print_progress_dots(dots_base + j, dots_total, run.records[b]);
            }
            account_time(lead, &lead->time_search);
            hand_over_batch(run, j, subject, subject_length);
            account_time(lead, &lead->time_align);
        }
    }
    for (int64_t b = 0; b < count; b++) {
        run.records[b]->single_hit += chunks[b].hits;
        print_progress_dots(dots_base + subject_length, dots_total, run.records[b]);
    }
    account_time(lead, &lead->time_search);
    if (run.ahead)
        drain_lane(run.lane);
    else
        join_batch_thread(run);
    for (int64_t b = 0; b < count; b++) {
        feature *record = run.records[b];
        AlignAllTupleLists(record->query, record->query_length, subject, subject_length, record);
        collect_returns(record);
    }
    account_time(lead, &lead->time_align);
}

void AssembleBatchRange(feature *const *records,
                        int64_t count,
                        int shift,
                        const uint8_t *subject,
                        int64_t subject_size,
                        int64_t subject_chunks,
                        const int64_t *subject_chunksize,
                        const int64_t *subject_chunkstart,
                        int64_t first_chunk,
                        int64_t end_chunk,
                        const lent_keys *lent)
{
    batch_run run{};
    run.records = records;
    run.count = count;
    run.shift = shift;
    const size_t n = static_cast<size_t>(count);
    run.chunks = allocate_zeroed<batch_chunk>(n, "last_tuple_pos_with_diag", "Assemble");
    run.jobs = allocate_zeroed<assembly_job>(n, "feature", "Assemble");
    run.detached = allocate_zeroed<tuple_list *>(n, "feature", "Assemble");
    run.ahead = records[0]->assembly_ahead;
    if (run.ahead) {
        open_lane(run.lane, AlignClosedTupleListsOfBatch, records, count);
        run.ahead_jobs = allocate_zeroed<assembly_job>(n * BATCHES_AHEAD, "feature", "Assemble");
        run.detached_bounds = allocate_zeroed<int64_t>(n, "feature", "Assemble");
    }
    int64_t longest = 0;
    for (int64_t c = 0; c < subject_chunks; c++)
        longest = subject_chunksize[c] > longest ? subject_chunksize[c] : longest;

    int64_t start = 0;
    for (int64_t b = 0; b < count; b++) {
        run.chunks[b].start = start;
        start += records[b]->query_length + (b + 1 < count ? batch_query_gap() : 0);
    }
    run.length = start;
    for (int64_t b = 0; b < count; b++) {
        batch_chunk &chunk = run.chunks[b];
        // The chunk's own diagonal d lies on d + L - length - start here: its
        // neighbour range [i2, length + j] moves with it.
        chunk.high_shift = run.length - chunk.start;
        chunk.low_shift = chunk.high_shift - records[b]->query_length;
        chunk.record = records[b];
    }

    feature *const lead = records[0];
    lead->clock_snapshot = cpu_clock(lead);
    const uint8_t **queries = allocate_array<const uint8_t *>(n, "feature", "Assemble");
    int64_t *lengths = allocate_array<int64_t>(n, "feature", "Assemble");
    int64_t **removed = allocate_array<int64_t *>(n, "feature", "Assemble");
    for (int64_t b = 0; b < count; b++) {
        feature *record = records[b];
        record->diagonal_offset = run.length - run.chunks[b].start;
        record->recycle = true;
        StartTupleQueue(record);
        prepare_banded_scores(&record->workspace, current_banded_costs());
        queries[b] = record->query;
        lengths[b] = record->query_length;
        removed[b] = &record->keys_removed;
    }
    for (int64_t s = 0; s < gv_motif_count; s++)
        run.keys[s] = lent != nullptr ? lent->batch[s]
                                      : CreateBatchKeys(queries, lengths, count, s, shift, removed);
    {
        search_run probe{};
        probe.query_length = run.length;
        check_diagonal_table_memory(probe, longest);
        // The list of used diagonals makes the reset between subject chunks
        // cost what the chunk wrote; a small table is cheaper to clear whole
        // than that list is to make. The tables end each reset the same.
        const int64_t slots = diagonal_table_slots(run.length, gv_rho, gv_delta);
        AllocatePackedDiagonalTables(&run.table, run.length, slots > 4 * DIAGONALS_RECORDED_MAX,
                                     longest);
    }
    std::free(queries);
    std::free(lengths);
    std::free(removed);
    account_time(lead, &lead->time_preproc);

    for (int64_t c = first_chunk; c < end_chunk; c++) {
        for (int64_t b = 0; b < count; b++)
            records[b]->subject_chunk = c;
        reset_diagonal_tables(&run.table);
        if (run.table.packed16 != nullptr)
            scan_subject_batch<uint16_t>(run, subject + subject_chunkstart[c], subject_chunksize[c],
                                         subject_chunkstart[c], subject_size);
        else
            scan_subject_batch<int32_t>(run, subject + subject_chunkstart[c], subject_chunksize[c],
                                        subject_chunkstart[c], subject_size);
    }

    free_diagonal_tables(&run.table);
    if (run.ahead) {
        close_lane(run.lane);
        std::free(run.ahead_jobs);
        std::free(run.detached_bounds);
    }
    for (int64_t b = 0; b < count; b++) {
        feature *record = records[b];
        free_pools(record);
        record->recycle = false;
        std::free(record->queue_head);
        record->queue_head = nullptr;
        record->queue_tail.store(nullptr, std::memory_order_relaxed);
    }
    if (lent == nullptr)
        for (int64_t s = 0; s < gv_motif_count; s++)
            FreeBatchKeys(run.keys[s]);
    std::free(run.chunks);
    std::free(run.jobs);
    std::free(run.detached);
}

key_list_build *StartRangeKeys(const feature *record, int64_t max_subject_length)
{
    return StartKeyListBuild(record->query, record->query_length,
                             narrow_search(record->query_length, max_subject_length));
}

void JoinRangeKeys(feature *record, key_list_build *build, lent_keys *keys)
{
    *keys = lent_keys{};
    const clock_t started = cpu_clock(record);
    int64_t removed = 0;
    JoinKeyListBuild(build, keys->single, &removed);
    record->keys_removed += removed;
    record->time_preproc += static_cast<int64_t>(cpu_clock(record) - started);
}

void BuildRangeKeys(feature *record, int64_t max_subject_length, lent_keys *keys)
{
    key_list_build *build = StartRangeKeys(record, max_subject_length);
    JoinRangeKeys(record, build, keys);
    FreeKeyListBuild(build);
}

// The seeds first_seed .. end_seed - 1 of a batch key build, with removed-code
// counts of their own (added to the records' after the join).
struct batch_key_job {
    const uint8_t *const *queries;
    const int64_t *lengths;
    int64_t count;
    int shift;
    batch_keys **keys;
    int64_t first_seed;
    int64_t end_seed;
    int64_t *removed;     // count entries
    bool thread_clock;    // time the helper on its own thread clock
    int64_t time_preproc; // the helper's CPU time then
};

static void build_batch_keys(batch_key_job &job)
{
    int64_t **counters =
        allocate_array<int64_t *>(static_cast<size_t>(job.count), "feature", "Assemble");
    for (int64_t b = 0; b < job.count; b++)
        counters[b] = &job.removed[b];
    for (int64_t s = job.first_seed; s < job.end_seed; s++)
        job.keys[s] = CreateBatchKeys(job.queries, job.lengths, job.count, s, job.shift, counters);
    std::free(counters);
}

static void *build_batch_keys_helper(void *argument)
{
    batch_key_job *job = static_cast<batch_key_job *>(argument);
    const clock_t started = job->thread_clock ? cpu_clock_of(true) : 0;
    build_batch_keys(*job);
    if (job->thread_clock) job->time_preproc = static_cast<int64_t>(cpu_clock_of(true) - started);
    return nullptr;
}

void BuildBatchRangeKeys(feature *const *records, int64_t count, int shift, lent_keys *keys)
{
    *keys = lent_keys{};
    feature *const lead = records[0];
    const clock_t started = cpu_clock(lead);
    const size_t n = static_cast<size_t>(count);
    const uint8_t **queries = allocate_array<const uint8_t *>(n, "feature", "Assemble");
    int64_t *lengths = allocate_array<int64_t>(n, "feature", "Assemble");
    int64_t *own_removed = allocate_zeroed<int64_t>(n, "feature", "Assemble");
    int64_t *helper_removed = allocate_zeroed<int64_t>(n, "feature", "Assemble");
    for (int64_t b = 0; b < count; b++) {
        queries[b] = records[b]->query;
        lengths[b] = records[b]->query_length;
    }
    // As for one chunk's key lists: a helper makes the upper half of the seeds.
    batch_key_job job{
        queries, lengths, count, shift, keys->batch, 0, 0, helper_removed, lead->thread_clock, 0};
    batch_key_job own;
    pthread_t helper;
    const bool helped = share_seeds(job, own, build_batch_keys_helper, &helper);
    own.removed = own_removed;
    build_batch_keys(own);
    if (helped) {
        pthread_join(helper, nullptr);
        lead->time_preproc += job.time_preproc;
    }
    for (int64_t b = 0; b < count; b++)
        records[b]->keys_removed += own_removed[b] + helper_removed[b];
    std::free(queries);
    std::free(lengths);
    std::free(own_removed);
    std::free(helper_removed);
    lead->time_preproc += static_cast<int64_t>(cpu_clock(lead) - started);
}

void FreeLentKeys(lent_keys *keys)
{
    for (int64_t s = 0; s < MAX_SEEDS; s++) {
        FreeKeyList(keys->single[s]);
        FreeBatchKeys(keys->batch[s]);
    }
    *keys = lent_keys{};
}
