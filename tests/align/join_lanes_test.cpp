// Batches of joins in the vector lanes against the single join on the plain
// layers, request by request: random sequences (codes 0-3, with lower-case
// and N codes in part of them), gaps of 0-300 bases in both orientations,
// deltas 0-12, random X, floors that do and do not let the joins stop early,
// self comparisons, and lanes that finish at very different layers.

#include "align/banded_xdrop.h"
#include "align/join_lanes.h"
#include "align/traceback.h"
#include "base/params.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int64_t NEG = NEG_INF;

class JoinLanesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params();
        gv_max_abs_score = 0;
        build_score_table();
        gv_delta = 3;
        work = static_cast<banded_workspace *>(std::calloc(1, sizeof(banded_workspace)));
        work->rows = static_cast<int64_t *>(std::malloc(BANDED_WORKSPACE_WORDS * sizeof(int64_t)));
    }
    void TearDown() override
    {
        std::free(work->rows);
        std::free(work);
        gv_param = Params();
        gv_max_abs_score = 0;
        build_score_table();
        gv_delta = 3;
    }

    // The batch's scores against the plain single join of each request;
    // returns how many requests took the lanes.
    int64_t expect_single_scores(const uint8_t *query,
                                 const uint8_t *subject,
                                 const std::vector<join_request> &requests,
                                 const std::string &what)
    {
        const banded_costs costs = current_banded_costs();
        prepare_banded_scores(work, costs);
        std::vector<int64_t> scores(requests.size(), 12345);
        const int64_t before = work->lane_joins;
        work->plain_only = false;
        alignment_SG_score_Border_batch(query, subject, requests.data(),
                                        static_cast<int64_t>(requests.size()), scores.data(), costs,
                                        work);
        const int64_t lane_joins = work->lane_joins - before;
        work->plain_only = true;
        for (size_t i = 0; i < requests.size(); i++) {
            const join_request &r = requests[i];
            const int64_t expected = alignment_SG_score_Border_above(
                query, r.qa, r.query_gap, subject, r.sa, r.subject_gap, r.X, r.floor, costs, work);
            EXPECT_EQ(scores[i], expected)
                << what << " request " << i << " gaps " << r.query_gap << "," << r.subject_gap
                << " X " << r.X << " floor " << r.floor << " delta " << gv_delta;
            if (HasFailure()) break;
        }
        work->plain_only = false;
        return lane_joins;
    }

    banded_workspace *work = nullptr;
};

// Random codes 0-3, and in mixed stretches lower-case and N codes as well.
uint8_t random_code(std::mt19937_64 &rng, bool mixed)
{
    if (mixed && rng() % 4 == 0) {
        const uint8_t others[] = {6, 16, 17, 18, 19, 22, 4, 31};
        return others[rng() % 8];
    }
    return static_cast<uint8_t>(rng() % 4);
}

// Query and subject of n bases: the first half of the subject a copy of the
// query's with `percent` substitutions, the second half unrelated; the last
// quarter of both mixes in other codes.
void make_pair(std::mt19937_64 &rng,
               int64_t n,
               int percent,
               std::vector<uint8_t> *query,
               std::vector<uint8_t> *subject)
{
    query->resize(n);
    subject->resize(n);
    for (int64_t i = 0; i < n; i++) {
        const bool mixed = i >= 3 * n / 4;
        (*query)[i] = random_code(rng, mixed);
        const bool copied = i < n / 2 && static_cast<int>(rng() % 100) >= percent;
        (*subject)[i] = copied ? (*query)[i] : random_code(rng, mixed);
    }
}

// A request on the pair: gaps of at most max_gap bases whose difference is
// at most spread, X and floor as the assembly picks them (X = Sc + xdrop,
// floor -min(Sc, R)) or the plain join's floor.
join_request random_request(std::mt19937_64 &rng, int64_t n, int64_t max_gap, int64_t spread)
{
    join_request r;
    r.query_gap = static_cast<int64_t>(rng() % (max_gap + 1));
    r.subject_gap =
        std::max<int64_t>(0, r.query_gap + static_cast<int64_t>(rng() % (2 * spread + 1)) - spread);
    if (rng() % 8 == 0) r.subject_gap = static_cast<int64_t>(rng() % (max_gap + 1));
    const int64_t room = n - std::max(r.query_gap, r.subject_gap);
    r.qa = static_cast<int64_t>(rng() % room);
    // Related copies: the same position on the copied half.
    r.sa = rng() % 2 == 0 && r.qa < n / 2 ? r.qa : static_cast<int64_t>(rng() % room);
    const int64_t Sc = static_cast<int64_t>(rng() % 80);
    const int64_t R = static_cast<int64_t>(rng() % 80);
    const int64_t pick = static_cast<int64_t>(rng() % 10);
    r.X = pick == 0  ? static_cast<int64_t>(rng() % 400)
          : pick < 4 ? static_cast<int64_t>(rng() % 30)
                     : Sc + 25;
    r.floor = rng() % 3 == 0 ? INT64_MIN : -std::min(Sc, R);
    return r;
}

TEST_F(JoinLanesTest, random_batches_give_the_single_join_scores)
{
    std::mt19937_64 rng(2026);
    const int64_t n = 4096;
    std::vector<uint8_t> query, subject;
    const int64_t gap_pairs[][2] = {{-16, -4}, {-12, -4}, {-8, -2}, {-5, -1}, {-20, 0}};
    int64_t lane_joins = 0;
    int64_t total = 0;
    for (int round = 0; round < 3000; round++) {
        gv_param = Params();
        gv_max_abs_score = 0; // raised again by the table builder
        const int gaps = static_cast<int>(rng() % 5);
        gv_param.gap_open = gap_pairs[gaps][0];
        gv_param.gap_extend = gap_pairs[gaps][1];
        build_score_table();
        if (rng() % 3 == 0) {
            // Asymmetric scores for codes 0-3: reading the table the wrong way
            // round (the swapped orientation) changes the results.
            for (int x = 0; x < 4; x++)
                for (int y = 0; y < 4; y++)
                    gp_score_table[x][y] =
                        x == y ? 3 + x : -1 - static_cast<int64_t>((rng() + x * 4 + y) % 7);
            gv_max_abs_score = std::max<int64_t>(gv_max_abs_score, 7);
        }
        if (rng() % 4 == 0) {
            // Scores and costs up to 25 times larger (still bytes): values
            // in the thousands, and long gaps beyond what the lanes hold.
            const int64_t factor = 2 + static_cast<int64_t>(rng() % 24);
            for (int x = 0; x < 32; x++)
                for (int y = 0; y < 32; y++) {
                    gp_score_table[x][y] *= factor;
                    gv_max_abs_score =
                        std::max<int64_t>(gv_max_abs_score, std::abs(gp_score_table[x][y]));
                }
            gv_param.gap_open *= factor;
            gv_param.gap_extend *= factor;
        }
        gv_delta = static_cast<int64_t>(rng() % 13);
        make_pair(rng, n, static_cast<int>(rng() % 40), &query, &subject);
        std::vector<join_request> requests;
        // Now and then more requests than the lanes take in one part.
        const int64_t count = 1 + static_cast<int64_t>(rng() % (round % 10 == 0 ? 600 : 70));
        // Short gaps in wide bands, where both arms shrink within a few layers.
        const int64_t max_gaps[] = {12, 40, 300};
        const int64_t max_gap = max_gaps[rng() % 3];
        for (int64_t i = 0; i < count; i++)
            requests.push_back(random_request(rng, n, max_gap, gv_delta));
        lane_joins += expect_single_scores(query.data(), subject.data(), requests,
                                           "round " + std::to_string(round));
        total += count;
        if (HasFailure()) break;
    }
    // On a processor with AVX2 most of the joins took the lanes.
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GT(lane_joins, total / 3);
    }
}

// Soft-masked (lower-case) gaps: with the default table a lower-case letter
// scores as its upper-case code, so such joins take the lanes; once the
// lower-case rows score apart, they take the single join. Scores match the
// single join either way.
TEST_F(JoinLanesTest, lower_case_gaps_take_the_lanes_when_they_score_as_upper_case)
{
    std::mt19937_64 rng(404);
    const int64_t n = 3000;
    std::vector<uint8_t> query, subject;
    make_pair(rng, n, 10, &query, &subject);
    for (int64_t i = 0; i < n; i++) {
        // Codes 0-3 only, lower case over the first half of each.
        query[i] = static_cast<uint8_t>((query[i] & 3) + (i < n / 2 ? 16 : 0));
        subject[i] = static_cast<uint8_t>((subject[i] & 3) + (i < n / 2 ? 16 : 0));
    }
    std::vector<join_request> requests;
    for (int i = 0; i < 80; i++) {
        join_request r = random_request(rng, n / 2 - 200, 60, gv_delta);
        r.query_gap = std::max<int64_t>(r.query_gap, 1);
        r.subject_gap = std::max<int64_t>(r.subject_gap, 1);
        requests.push_back(r);
    }
    const int64_t masked = expect_single_scores(query.data(), subject.data(), requests, "default");
    gp_score_table[16][16] = 4; // a-a no longer scores as A-A
    const int64_t apart = expect_single_scores(query.data(), subject.data(), requests, "apart");
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GT(masked, 60);
    }
    EXPECT_LT(apart, masked);
    // A table in which N (code 6) scores as G (2) in every pair, with N
    // among the letters: such joins take the lanes too.
    build_score_table();
    for (int y = 0; y < 32; y++) {
        gp_score_table[6][y] = gp_score_table[2][y];
        gp_score_table[y][6] = gp_score_table[y][2];
    }
    gp_score_table[6][6] = gp_score_table[2][2];
    for (int64_t i = 0; i < n; i += 7)
        query[i] = subject[i + 3 < n ? i + 3 : i] = 6;
    const int64_t with_n = expect_single_scores(query.data(), subject.data(), requests, "N as G");
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GT(with_n, 60);
    }
}

// One buffer as query and subject: the band of a join may hold the cell that
// pairs a position with itself, which is never aligned (such joins leave the
// lanes); the others still take them.
TEST_F(JoinLanesTest, self_comparisons_never_pair_a_position_with_itself)
{
    std::mt19937_64 rng(77);
    const int64_t n = 2048;
    std::vector<uint8_t> data(n);
    for (int64_t i = 0; i < n; i++)
        data[i] = i % 97 < 40 ? static_cast<uint8_t>(i % 4) : static_cast<uint8_t>(rng() % 4);
    int64_t lane_joins = 0;
    for (int round = 0; round < 60; round++) {
        gv_delta = 1 + static_cast<int64_t>(rng() % 12);
        std::vector<join_request> requests;
        for (int i = 0; i < 40; i++) {
            join_request r;
            r.query_gap = 1 + static_cast<int64_t>(rng() % 120);
            r.subject_gap = r.query_gap + static_cast<int64_t>(rng() % (gv_delta + 1));
            if (rng() % 2 == 0) std::swap(r.query_gap, r.subject_gap);
            r.qa = static_cast<int64_t>(rng() % (n - 300));
            // Subject start within a few bases of the query start (tandem copies).
            r.sa = std::max<int64_t>(0, r.qa + static_cast<int64_t>(rng() % 41) - 20);
            r.X = 25 + static_cast<int64_t>(rng() % 200);
            r.floor = rng() % 2 == 0 ? INT64_MIN : -static_cast<int64_t>(rng() % 60);
            requests.push_back(r);
        }
        lane_joins += expect_single_scores(data.data(), data.data(), requests,
                                           "self round " + std::to_string(round));
        if (HasFailure()) break;
    }
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GT(lane_joins, 0);
    }
}

// Lanes that end at very different layers: one long related join that runs
// to its last layer (300 layers), joins that end in the first layers by the
// X-drop or at their end cell, empty gaps, and short joins between them; the
// lanes take new joins while the long one goes on.
TEST_F(JoinLanesTest, lanes_ending_at_different_layers_keep_their_scores)
{
    std::mt19937_64 rng(5);
    const int64_t n = 2048;
    std::vector<uint8_t> query(n), subject(n);
    for (int64_t i = 0; i < n; i++) {
        query[i] = static_cast<uint8_t>(rng() % 4);
        subject[i] = i < 1024 && rng() % 20 != 0 ? query[i] : static_cast<uint8_t>(rng() % 4);
    }
    std::vector<join_request> requests;
    requests.push_back({10, 300, 10, 302, 125, INT64_MIN}); // long, related
    for (int i = 0; i < 60; i++) {
        join_request r;
        const int kind = i % 5;
        r.qa = 1100 + static_cast<int64_t>(rng() % 600);
        r.sa = kind == 3 ? r.qa - 1100 : 1100 + static_cast<int64_t>(rng() % 600);
        r.query_gap = kind == 0 ? 0 : kind == 1 ? 1 + i % 3 : 5 + static_cast<int64_t>(rng() % 60);
        r.subject_gap = r.query_gap + static_cast<int64_t>(rng() % 4);
        if (kind == 2) std::swap(r.query_gap, r.subject_gap);
        r.X = kind == 4 ? 5 : 40 + static_cast<int64_t>(rng() % 40);
        r.floor = kind == 4 ? -5 : -20;
        requests.push_back(r);
    }
    requests.push_back({600, 250, 600, 250, 200, -10}); // a second long one, late
    const int64_t lane_joins =
        expect_single_scores(query.data(), subject.data(), requests, "mixed");
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GT(lane_joins, 30);
    }
    // The long joins reach their end cells with a score.
    const banded_costs costs = current_banded_costs();
    work->plain_only = true;
    EXPECT_GT(
        alignment_SG_score_Border(query.data(), 10, 300, subject.data(), 10, 302, 125, costs, work),
        0);
}

} // namespace
