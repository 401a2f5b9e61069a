// Regrouping speed against the number of alignments of one subject chunk.
// Synthetic list (fixed seed): alignments of one to three blocks of 20-80 bases,
// 4 points per base plus or minus the block length, on a random walk of
// diagonals; the stretch to the next alignment is -20..400 bases, so about one
// pair in ten is close enough to merge and the window holds a few dozen
// alignments. Run with the default windows (64, 1025, 16401; coefficient 16).
//   regroup_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Logged results (medians of 5; AMD EPYC, 15 cores shared with other builds,
// g++ 12.2 -O2, commit e8f793f):
//   alignments   time      per alignment   time ratio to the previous size
//      1 000     1.20 ms   1.20 us
//      3 000     3.71 ms   1.24 us         3.1 (size x3)
//     10 000     13.4 ms   1.34 us         3.6 (size x3.3)
//     30 000     43.0 ms   1.43 us         3.2 (size x3)
//    100 000      187 ms   1.87 us         4.3 (size x3.3)
// 100 000 against 1 000: 156 times the time for 100 times the alignments. A
// profile at 100 000 puts the growth in the walks along the list and the
// tuples (cache misses), not in more work per alignment.

#include "base/params.h"
#include "hits/feature.h"
#include "postproc/regroup.h"
#include "sequence/fasta_reader.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>

namespace
{

void build_list(feature *record, int64_t count, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int64_t> block_length(20, 80);
    std::uniform_int_distribution<int64_t> small(0, 4);
    std::uniform_int_distribution<int64_t> spacing(-20, 400);
    std::uniform_int_distribution<int64_t> drift(-4, 4);
    std::uniform_int_distribution<int> block_count(1, 3);
    int64_t subject = 1000;
    int64_t diagonal = 100000;
    for (int64_t i = 0; i < count; i++) {
        diagonal += drift(random);
        MA *alignment = static_cast<MA *>(std::calloc(1, sizeof(MA)));
        int64_t s = subject;
        int64_t q = s + diagonal;
        alignment->subject_begin = s;
        alignment->query_begin = q;
        tuple **link = &alignment->tuples;
        int64_t total = 0;
        for (int b = block_count(random); b > 0; b--) {
            int64_t length = block_length(random);
            tuple *t = static_cast<tuple *>(std::calloc(1, sizeof(tuple)));
            t->pos = s + length;
            t->diag = t->pos - (q + length);
            t->size = length;
            *link = t;
            link = &t->next;
            total += length;
            alignment->subject_end = s + length;
            alignment->query_end = q + length;
            s += length + small(random);
            q += length + small(random);
        }
        std::uniform_int_distribution<int64_t> bonus(-total, total);
        alignment->score = 4 * total + bonus(random);
        if (record->ma_tail != nullptr)
            record->ma_tail->next = alignment;
        else
            record->ma_head = alignment;
        record->ma_tail = alignment;
        subject = std::max(alignment->subject_end + spacing(random), alignment->subject_begin + 1);
    }
}

void free_list(feature *record)
{
    for (MA *x = record->ma_head; x != nullptr;) {
        MA *next = x->next;
        free_tuples(x->tuples);
        std::free(x);
        x = next;
    }
    record->ma_head = nullptr;
    record->ma_tail = nullptr;
}

void BM_Regroup(benchmark::State &state)
{
    const int64_t count = state.range(0);
    sequence_store store{};
    store.size = INT64_MAX / 4;
    gp_store2 = &store;
    gv_delta = 6;
    gv_max_abs_score = 5;
    gv_param = Params();
    static feature zeroed_record;
    feature *record = &zeroed_record;
    int64_t linked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        build_list(record, count, 42);
        record->align_linked = 0;
        state.ResumeTiming();
        regroup(record);
        state.PauseTiming();
        linked = record->align_linked;
        free_list(record);
        state.ResumeTiming();
    }
    state.counters["merged"] = static_cast<double>(linked);
    state.counters["time_per_alignment"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetComplexityN(count);
}

BENCHMARK(BM_Regroup)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
