// Speed of the banded join, plain layers against the vector layers, on the
// kind of joins the assembly meets: gaps of 0-130 bases whose difference is at
// most 6 (tuples on neighbouring diagonals), X of 75-104 (a tuple score plus
// the default x-drop), default scores and delta 6; seven joins in ten across
// unrelated bases, three across a copy with 25% substitutions. Fixed seed.
// The wide sets (delta 10 and 12) are those of sensitive settings such as
// -X 40 -m 35 -i 10 (delta 12): gaps of 0-200 bases whose difference is at
// most delta, X of 90-119, related copies with 35% substitutions.
//   join_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Logged results (medians of 5; AMD EPYC, 15 cores shared with a running
// search benchmark, g++ 12.2 -O2, commit 1c540c9), 20 000 joins per iteration:
//   plain layers   63.7 ms
//   vector layers  29.9 ms   (0.47 of the plain time)
// With the wide windows (commit 7733ba3; fastest of 9 repetitions, plain and
// vector alternating, same machine shared with other builds and benchmarks):
//   delta 6    plain 56.9 ms   vector 29.8 ms   (0.52)
//   delta 10   plain  131 ms   vector 51.1 ms   (0.39)
//   delta 12   plain  155 ms   vector 59.0 ms   (0.38)
// 98% of the joins of every set take the vector layers (the rest have an
// empty gap and a closed form). Both give the same scores (the benchmark
// checks their sums).
// With the gap scan's lane moves in one instruction each and one shuffle per
// score lookup for codes below 16 (bench/assembly_cpu_results.md; five
// alternating rounds, machine loaded): vector layers 0.90 (delta 6), 0.86
// (delta 10) and 0.85 (delta 12) of the time before.
// join_batch, the same joins with floor -X one by one (vector layers) against
// the lanes of a batch (three runs each; AMD EPYC, 15 cores shared, load 5-9,
// g++ 12.2 -O2, commit 602d530): delta 6 19.2-20.5 ms against 6.36-6.55 ms
// (0.33), delta 10 33.8-35.5 against 11.9-12.2 (0.35), delta 12 35.5-37.3
// against 13.1-13.7 (0.37); 98% of the joins take the lanes.

#include "align/banded_xdrop.h"
#include "align/join_lanes.h"
#include "base/params.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{

struct join_case {
    int64_t qa, qg, sa, sg, X;
};

struct join_set {
    std::vector<uint8_t> query, subject;
    std::vector<join_case> cases;
    banded_costs costs{};
    banded_workspace *work = nullptr;
};

join_set make_joins(int64_t delta)
{
    join_set made;
    if (gp_score_table == nullptr) AllocateScoreTable();
    gv_param = Params();
    build_score_table();
    gv_delta = delta;
    made.costs = current_banded_costs();
    made.work = static_cast<banded_workspace *>(std::calloc(1, sizeof(banded_workspace)));
    made.work->rows = static_cast<int64_t *>(std::malloc(BANDED_WORKSPACE_WORDS * sizeof(int64_t)));
    prepare_banded_scores(made.work, made.costs);
    const bool wide = delta > 6;
    const int64_t longest_gap = wide ? 200 : 130;
    const int64_t shift = wide ? delta : 6;
    const uint64_t kept = 65; // percent of unchanged bases in a wide set's related copy
    std::mt19937_64 rng(7 + static_cast<uint64_t>(delta == 6 ? 0 : delta));
    const int64_t n = 1 << 20;
    const char *acgt = "ACGT";
    auto base = [&] { return static_cast<uint8_t>(gv_letter_code[uint8_t(acgt[rng() & 3])]); };
    made.query.resize(n);
    made.subject.resize(n);
    for (auto &x : made.query)
        x = base();
    for (int64_t i = 0; i < n; i++)
        made.subject[i] =
            i >= n / 2 && (wide ? rng() % 100 < kept : rng() % 4 != 0) ? made.query[i] : base();
    for (int k = 0; k < 20000; k++) {
        join_case c;
        c.qg = static_cast<int64_t>(rng() % (longest_gap + 1));
        c.sg = std::max<int64_t>(0, c.qg + static_cast<int64_t>(rng() % (2 * shift + 1)) - shift);
        c.X = (wide ? 90 : 75) + static_cast<int64_t>(rng() % 30);
        const bool related = rng() % 10 < 3;
        c.qa = (related ? n / 2 : 0) + static_cast<int64_t>(rng() % (n / 2 - 300));
        c.sa = related ? c.qa : static_cast<int64_t>(rng() % (n - 300));
        made.cases.push_back(c);
    }
    return made;
}

// One set per delta, made on first use.
join_set &joins(int64_t delta)
{
    static join_set narrow = make_joins(6);
    static join_set wide10 = make_joins(10);
    static join_set wide12 = make_joins(12);
    return delta == 12 ? wide12 : delta == 10 ? wide10 : narrow;
}

int64_t run_all(const join_set &set)
{
    int64_t sum = 0;
    for (const join_case &c : set.cases)
        sum += alignment_SG_score_Border(set.query.data(), c.qa, c.qg, set.subject.data(), c.sa,
                                         c.sg, c.X, set.costs, set.work);
    return sum;
}

void join_layers(benchmark::State &state)
{
    join_set &set = joins(state.range(0));
    set.work->plain_only = true;
    const int64_t plain = run_all(set);
    set.work->plain_only = false;
    const int64_t vector = run_all(set);
    if (plain != vector) state.SkipWithError("plain and vector layers disagree");
    const int64_t before = set.work->vector_joins;
    set.work->plain_only = state.range(1) == 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(run_all(set));
    set.work->plain_only = false;
    // Share of the timed joins that took the vector layers.
    const double share = static_cast<double>(set.work->vector_joins - before) /
                         static_cast<double>(set.cases.size() * state.iterations());
    state.counters["vector_share"] = share;
    state.SetLabel(state.range(1) != 0 ? "vector layers" : "plain layers");
}
BENCHMARK(join_layers)
    ->ArgNames({"delta", "vector"})
    ->ArgsProduct({{6, 10, 12}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The same joins as one batch: one by one through the single join (vector
// layers) against the lanes of alignment_SG_score_Border_batch, in parts of
// 256 requests as the assembly hands them over. Floor -X, as the assembly's
// first links have (X = Sc + xdrop with Sc >= 0, floor -min(Sc, R) >= -X):
// a join may stop once its end cell is out of reach.
void join_batch(benchmark::State &state)
{
    join_set &set = joins(state.range(0));
    std::vector<join_request> requests;
    for (const join_case &c : set.cases)
        requests.push_back({c.qa, c.qg, c.sa, c.sg, c.X, -c.X});
    const int64_t count = static_cast<int64_t>(requests.size());
    std::vector<int64_t> one(requests.size()), lanes(requests.size());
    set.work->plain_only = false;
    for (int64_t i = 0; i < count; i++) {
        const join_request &r = requests[i];
        one[i] =
            alignment_SG_score_Border_above(set.query.data(), r.qa, r.query_gap, set.subject.data(),
                                            r.sa, r.subject_gap, r.X, r.floor, set.costs, set.work);
    }
    const int64_t before = set.work->lane_joins;
    for (int64_t first = 0; first < count; first += 256)
        alignment_SG_score_Border_batch(
            set.query.data(), set.subject.data(), requests.data() + first,
            std::min<int64_t>(256, count - first), lanes.data() + first, set.costs, set.work);
    if (one != lanes) state.SkipWithError("lanes and single joins disagree");
    state.counters["lane_share"] =
        static_cast<double>(set.work->lane_joins - before) / static_cast<double>(count);
    const bool in_lanes = state.range(1) != 0;
    for (auto _ : state) {
        if (in_lanes) {
            for (int64_t first = 0; first < count; first += 256)
                alignment_SG_score_Border_batch(set.query.data(), set.subject.data(),
                                                requests.data() + first,
                                                std::min<int64_t>(256, count - first),
                                                lanes.data() + first, set.costs, set.work);
        } else {
            for (int64_t i = 0; i < count; i++) {
                const join_request &r = requests[i];
                one[i] = alignment_SG_score_Border_above(set.query.data(), r.qa, r.query_gap,
                                                         set.subject.data(), r.sa, r.subject_gap,
                                                         r.X, r.floor, set.costs, set.work);
            }
        }
        benchmark::DoNotOptimize(lanes.data());
        benchmark::DoNotOptimize(one.data());
    }
    state.SetLabel(in_lanes ? "lanes" : "one by one");
}
BENCHMARK(join_batch)
    ->ArgNames({"delta", "lanes"})
    ->ArgsProduct({{6, 10, 12}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
