#pragma once
// `feature`, the working record of one strand, which holds the queue of
// `tuple_list`s and the list of `MA`s (align/alignment_records.h). InitFeature
// makes the records once per run on the main thread; per query chunk the run
// driver re-arms the forward and the reverse record, and from then on only
// that strand's worker and the assembly thread it starts touch a record. The
// fields they share while both run are atomics; every other field is handed
// over by thread start and join.

#include "align/alignment_records.h"
#include "align/banded_xdrop.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>

// Shapes of the regrouping containers; their nodes are defined by the
// post-processing module.
struct prod_and_cust;
struct avl_node;
struct queue_MA {
    prod_and_cust *head;
    prod_and_cust *tail;
};
constexpr int AVL_PATH_MAX = 256;
struct avl_tree {
    avl_node *root;
    int64_t path_length;
    avl_node *path[AVL_PATH_MAX];
    uint8_t path_direction[AVL_PATH_MAX];
    avl_node *found;
};

// The alignment buffer: the workspace rows of the banded routines.
constexpr int64_t ALIGNMENT_BUFFER_WORDS = BANDED_WORKSPACE_WORDS - 1; // 2^22
constexpr int64_t MA_COUNT_CLASSES = 64;

// The fields fall in three groups, kept CACHE_LINE bytes apart so that no
// cache line is written by both threads of a strand during a search: fields
// read by both and seldom written, fields the worker writes as it scans, and
// fields the assembly thread writes as it assembles.
constexpr int64_t CACHE_LINE = 64;

// A stack of pointers in a block of its own, grown as needed (all zero:
// empty, no block).
template <typename T> struct pointer_stack {
    T **items;
    int64_t count;
    int64_t capacity;
};

struct feature {
    // Read by the worker and its assembly thread, seldom written.
    const uint8_t *query; // the strand's query text (codes)
    int64_t query_length;
    int64_t strand;          // 0 forward, 1 reverse
    int64_t diagonal_offset; // query length, or 0 in the forward self comparison
    int64_t *MAcount;        // MA_COUNT_CLASSES counters; run on across chunks
    // Minimal score of an alignment; raised by the assembly when the -O limit is
    // reached, read by the worker's single-hit test.
    std::atomic<int64_t> threshold;
    int64_t subject_chunk;
    int64_t query_chunk;
    pthread_t worker_thread;
    int32_t window_width; // regrouping window W
    int32_t flush_limit;
    queue_MA Q;
    avl_tree T;
    int64_t hist_query[64];
    int64_t hist_subject[64];
    int64_t hist_conserved[64];
    int64_t **pair_table; // 64 × 64 counts
    // Recycling of tuples and tuple lists within a search. The worker takes new
    // ones from the pools before asking the allocator; the thread that
    // assembles (the assembly thread while it runs, else the worker) puts the
    // ones it drops into the returns, which the worker moves into the pools
    // after each join. Both go by pointer stacks, so that the assembly thread
    // does not write the tuples and lists it drops. Emptied at the end of a
    // search.
    bool recycle; // set by the search drivers for the length of a search
    // Set by a run on several task threads: CPU times are read from the clock
    // of the thread that spends them (cpu_clock), so that the times of all
    // tasks add up to the CPU time of the run; -O raises are logged in
    // raise_values instead of printed, for the run to print them in order.
    bool thread_clock;
    bool defer_raises;
    // Set by a run on several task threads: the scan hands a batch of lists to
    // the search's assembly thread and goes on, up to a few batches ahead of
    // it, rather than waiting for the previous batch at each hand-over.
    bool assembly_ahead;
    char worker_fields_apart[CACHE_LINE];

    // Written by the worker during a search.
    std::atomic<int64_t> subject_position; // scan position j
    tuple_list *queue_head;                // sentinel of the tuple list queue
    std::atomic<tuple_list *> queue_tail;
    pointer_stack<tuple> tuple_pool; // the top one taken first
    pointer_stack<tuple_list> list_pool;
    int64_t dots_printed; // progress dots printed for the current chunk
    // When set, the progress of the search (subject positions scanned) is added
    // here instead of printed as dots; progress_done is the position last added.
    std::atomic<int64_t> *progress;
    int64_t progress_done;
    pthread_t assembly_thread;
    bool assembly_running;
    int64_t assembly_starts; // assembly threads started over the run
    clock_t clock_snapshot;
    int64_t time_preproc;  // "pre-proc." CPU microseconds
    int64_t time_search;   // "chain.(+)" / "ch./h.(+)"
    int64_t time_align;    // "align.(-)"
    int64_t time_postproc; // "post-pro."
    int64_t keys_removed;
    int64_t single_hit;
    int64_t single_hit_tests;
    int64_t single_hit_exts;
    int64_t chains_built;
    int64_t grouping_tests;
    int64_t align_postpros;
    int64_t align_linked;
    char assembly_fields_apart[CACHE_LINE];

    // Written by the assembly thread during a search.
    std::atomic<int64_t> align_tested;
    std::atomic<int64_t> align_detected;
    MA *ma_head;
    MA *ma_tail;
    pointer_stack<tuple> tuple_returns;
    pointer_stack<tuple_list> list_returns;
    // The banded routines' rows (ALIGNMENT_BUFFER_WORDS + 1 words) and byte
    // score tables, made by prepare_banded_scores at the start of each search
    // by the worker, then used by whichever thread assembles.
    banded_workspace workspace;
    int64_t assembly_cpu; // thread CPU of the last assembly thread (thread_clock)
    int64_t raise_count;  // -O raises logged (defer_raises), at most MA_COUNT_CLASSES
    int64_t raise_values[MA_COUNT_CLASSES];
    char end_apart[CACHE_LINE];
};

// Allocates a record with every counter, time and list cleared, the dot counter
// at 1, the alignment buffer, the MA count classes and the pair table. Ends the
// process with the "feature", "feature->buffer01", "f->MAcount" or "itable"
// allocation message.
feature *InitFeature();

// Frees a record made by InitFeature with what it owns (the alignment buffer,
// the MA count classes and the pair table); its lists must be empty.
void FreeFeature(feature *record);

// Allocates n + 1 words as the record's alignment buffer ("feature->buffer01").
void initialise_aligment(int64_t n, feature *record);

// CPU clock of the record's accounts, in clock units (microseconds): the
// process clock, or the calling thread's clock when the record's thread_clock
// is set.
clock_t cpu_clock(const feature *record);
// The same clock chosen by a flag: the calling thread's when thread_clock is set.
clock_t cpu_clock_of(bool thread_clock);

// Frees an MA's tuples and the record itself.
void free_MA(MA *alignment);

// Frees a chain of tuples.
void free_tuples(tuple *first);
