// Speed of the diagonal walks (left and right, the look-over included) on the
// kind of walks the group evaluation meets at the defaults: rooms of 142
// (rho 135 + delta 6 + 1), delta 6, X 25, default scores; 97 walks in 100 on
// the unrelated flanks of chance hits, 3 in 100 along a copy with 25%
// substitutions. Fixed seed. The "check" counter sums every walk's score and
// positions, so that two builds can be compared for the same results.
//   walk_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "align/banded_xdrop.h"
#include "align/xdrop_walk.h"
#include "base/params.h"
#include "stats/seed_statistics.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{

struct walk_case {
    int64_t qa, sa;
    bool left;
};

struct walk_set {
    std::vector<uint8_t> query, subject;
    std::vector<walk_case> cases;
    banded_costs costs{};
    banded_workspace *work = nullptr;
    int64_t room = 0;
};

walk_set make_walks(int64_t n)
{
    walk_set set;
    if (gp_score_table == nullptr) AllocateScoreTable();
    gv_param = Params();
    build_score_table();
    gv_delta = 6;
    set.room = 135 + 6 + 1;
    set.costs = current_banded_costs();
    set.work = static_cast<banded_workspace *>(std::calloc(1, sizeof(banded_workspace)));
    prepare_banded_scores(set.work, set.costs);
    std::mt19937_64 rng(23);
    const char *acgt = "ACGT";
    auto base = [&] { return static_cast<uint8_t>(gv_letter_code[uint8_t(acgt[rng() & 3])]); };
    set.query.resize(n);
    set.subject.resize(n);
    for (auto &x : set.query)
        x = base();
    for (int64_t i = 0; i < n; i++)
        set.subject[i] = i >= n / 2 && rng() % 4 != 0 ? set.query[i] : base();
    for (int k = 0; k < 100000; k++) {
        walk_case c;
        const bool related = rng() % 100 < 3;
        const int64_t margin = set.room + 16;
        c.qa = (related ? n / 2 : 0) + margin + static_cast<int64_t>(rng() % (n / 2 - 2 * margin));
        c.sa = related ? c.qa : margin + static_cast<int64_t>(rng() % (n - 2 * margin));
        c.left = rng() % 2 == 0;
        set.cases.push_back(c);
    }
    return set;
}

// The sequences of 2^20 bases (2 MB for both, beyond the second-level cache),
// or of 2^16 (held in it, as the assembly's fetches hold the bytes the walks
// read in the run).
walk_set &walks(bool small)
{
    static walk_set large_set = make_walks(int64_t{1} << 20);
    static walk_set small_set = make_walks(int64_t{1} << 16);
    return small ? small_set : large_set;
}

int64_t run_all(const walk_set &set, const banded_workspace *bytes)
{
    int64_t sum = 0;
    for (const walk_case &c : set.cases) {
        int64_t best = 0, qp = c.qa, sp = c.sa;
        if (c.left)
            left_xdrop_walk(set.query.data(), c.qa, set.room, set.subject.data(), c.sa, set.room,
                            25, &best, &qp, &sp, set.costs, bytes);
        else
            right_xdrop_walk(set.query.data(), c.qa, set.room, set.subject.data(), c.sa, set.room,
                             25, &best, &qp, &sp, set.costs, bytes);
        sum += best * 1000003 + (qp - c.qa) * 1009 + (sp - c.sa);
    }
    return sum;
}

void diagonal_walks(benchmark::State &state)
{
    walk_set &set = walks(state.range(1) != 0);
    const banded_workspace *bytes = state.range(0) != 0 ? set.work : nullptr;
    const int64_t plain = run_all(set, nullptr);
    const int64_t looked = run_all(set, set.work);
    if (plain != looked) state.SkipWithError("plain and looked-over walks disagree");
    for (auto _ : state)
        benchmark::DoNotOptimize(run_all(set, bytes));
    state.counters["check"] = static_cast<double>(plain % 1000000007);
    state.SetLabel(bytes != nullptr ? "look-over" : "plain");
}
BENCHMARK(diagonal_walks)
    ->ArgNames({"look_over", "in_cache"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The walks of groups: a left walk from each case's start and a right walk
// from 20 bases further on (a group of one tuple), one after the other or
// both at once (both_xdrop_walks), with the byte tables.
int64_t run_groups(const walk_set &set, bool together)
{
    int64_t sum = 0;
    for (const walk_case &c : set.cases) {
        xdrop_walk_end le = {0, c.qa, c.sa}, re = {0, c.qa + 20, c.sa + 20};
        if (together) {
            both_xdrop_walks(set.query.data(), set.subject.data(), {c.qa, set.room, c.sa, set.room},
                             {c.qa + 20, set.room, c.sa + 20, set.room}, 25, &le, &re, set.costs,
                             set.work);
        } else {
            left_xdrop_walk(set.query.data(), c.qa, set.room, set.subject.data(), c.sa, set.room,
                            25, &le.best, &le.query_position, &le.subject_position, set.costs,
                            set.work);
            right_xdrop_walk(set.query.data(), c.qa + 20, set.room, set.subject.data(), c.sa + 20,
                             set.room, 25, &re.best, &re.query_position, &re.subject_position,
                             set.costs, set.work);
        }
        sum += (le.best + re.best) * 1000003 + (le.query_position - c.qa) * 1009 +
               (re.subject_position - c.sa);
    }
    return sum;
}

void group_walks(benchmark::State &state)
{
    walk_set &set = walks(state.range(1) != 0);
    const bool together = state.range(0) != 0;
    const int64_t apart = run_groups(set, false);
    if (run_groups(set, true) != apart) state.SkipWithError("both walks disagree");
    for (auto _ : state)
        benchmark::DoNotOptimize(run_groups(set, together));
    state.counters["check"] = static_cast<double>(apart % 1000000007);
    state.SetLabel(together ? "together" : "apart");
}
BENCHMARK(group_walks)
    ->ArgNames({"together", "in_cache"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
