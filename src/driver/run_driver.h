#pragma once
// The run driver: start-up, preparation, the per-chunk loop with one strand
// worker thread per strand, the merges, the output and the run report. Runs on
// the main thread; strand_worker runs in the worker threads.

#include <cstdint>

struct feature;
struct MA;

// The four working records: forward, reverse, and two that no stage fills.
constexpr int FEATURE_RECORDS = 4;
extern feature *gp_features[FEATURE_RECORDS];

// Elapsed real time of the run in whole seconds (set at the end of the run).
extern int64_t gv_elapsed_seconds;

// The whole program; returns 0 after a complete run.
int run_dorv(int argc, char **argv);

// Thread body of one strand for the current chunk; argument: its feature record.
void *strand_worker(void *record);
