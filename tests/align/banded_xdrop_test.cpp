// The three score-only banded routines against a slow reference that keeps
// every layer of the band, plus the edge cases of the recurrence.

#include "align/banded_xdrop.h"
#include "align/traceback.h"
#include "base/params.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int64_t NEG = NEG_INF;

banded_workspace *make_workspace()
{
    banded_workspace *work =
        static_cast<banded_workspace *>(std::calloc(1, sizeof(banded_workspace)));
    work->rows = static_cast<int64_t *>(std::malloc(BANDED_WORKSPACE_WORDS * sizeof(int64_t)));
    return work;
}

void free_workspace(banded_workspace *work)
{
    std::free(work->rows);
    std::free(work);
}

std::vector<uint8_t> codes(const std::string &letters)
{
    std::vector<uint8_t> out;
    for (char letter : letters)
        out.push_back(static_cast<uint8_t>(gv_letter_code[static_cast<unsigned char>(letter)]));
    return out;
}

class BandedTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params();
        build_score_table();
        gv_delta = 2;
        work = make_workspace();
    }
    void TearDown() override
    {
        free_workspace(work);
        gv_param = Params();
        build_score_table();
    }
    banded_workspace *work = nullptr;
};

// ---------------------------------------------------------------------------
// Reference: the recurrence written out cell by cell with the whole (t, k)
// table kept, positions computed from the geometry of each routine, and every
// cell outside the live range or not existing at its layer read as NEG.

enum ref_kind { REF_LEFT, REF_RIGHT, REF_JOIN };

struct ref_out {
    int64_t score; // join result
    int64_t best;
    int64_t query_position;
    int64_t subject_position;
};

ref_out reference(ref_kind kind,
                  const uint8_t *query,
                  int64_t qa,
                  int64_t query_room,
                  const uint8_t *subject,
                  int64_t sa,
                  int64_t subject_room,
                  int64_t X)
{
    const int64_t B = gv_delta + 1;
    const int64_t Go = gv_param.gap_open;
    const int64_t Ge = gv_param.gap_extend;
    // For the join, arm A belongs to the shorter gap.
    const bool swapped = kind == REF_JOIN && query_room > subject_room;
    const int64_t roomA = swapped ? subject_room : query_room;
    const int64_t roomC = swapped ? query_room : subject_room;
    const int64_t T = std::min(roomA, roomC);
    const int64_t D = kind == REF_JOIN ? roomC - roomA : 0;
    const int64_t n = 2 * B + 1 + D;

    auto position = [&](int64_t t, int64_t k, int64_t *q, int64_t *s) {
        const int64_t arm_a = k < B ? B - k : 0;
        const int64_t arm_c = k > B ? k - B : 0;
        if (kind == REF_LEFT) {
            *q = qa - t - arm_a;
            *s = sa - t - arm_c;
        } else if (!swapped) {
            *q = qa + t - 1 + arm_a;
            *s = sa + t - 1 + arm_c;
        } else {
            *q = qa + t - 1 + arm_c;
            *s = sa + t - 1 + arm_a;
        }
    };
    auto exists = [&](int64_t t, int64_t k) {
        return (k >= B || B - k <= roomA - t) && (k <= B || k - B <= roomC - t);
    };

    std::vector<std::vector<int64_t>> H(T + 1, std::vector<int64_t>(n, NEG));
    std::vector<std::vector<int64_t>> G(T + 1, std::vector<int64_t>(n, NEG));
    for (int64_t k = 0; k < n; k++)
        if (k != B) G[0][k] = Go + (std::abs(k - B) - 1) * Ge;
    H[0][B] = 0;

    ref_out out = {0, 0, 0, 0};
    int64_t l = 0, v = n - 1;
    auto at = [&](std::vector<std::vector<int64_t>> &table, int64_t t, int64_t k) {
        return (k < l || k > v) ? NEG : table[t][k];
    };
    for (int64_t t = 1; t <= T; t++) {
        for (int64_t k = l; k <= v; k++) {
            if (!exists(t, k)) continue;
            int64_t q, s;
            position(t, k, &q, &s);
            const int64_t score =
                (query + q == subject + s) ? NEG : gp_score_table[query[q]][subject[s]];
            H[t][k] = std::max(H[t - 1][k], G[t - 1][k]) + score;
            if (kind != REF_JOIN && H[t][k] > out.best) {
                out.best = H[t][k];
                out.query_position = kind == REF_LEFT ? q : q + 1;
                out.subject_position = kind == REF_LEFT ? s : s + 1;
            }
        }
        while (l < B && H[t][l] < -X && H[t - 1][l] < -X) {
            H[t][l] = H[t - 1][l] = G[t][l] = G[t - 1][l] = NEG;
            l++;
        }
        while (v > B && H[t][v] < -X && H[t - 1][v] < -X) {
            H[t][v] = H[t - 1][v] = G[t][v] = G[t - 1][v] = NEG;
            v--;
        }
        if (l == v) {
            out.score = -X;
            return out;
        }
        G[t][B] = std::max({at(G, t - 1, B - 1) + Ge, at(G, t - 1, B + 1) + Ge,
                            at(H, t - 1, B - 1) + Go, at(H, t - 1, B + 1) + Go});
        for (int64_t k = B - 1; k >= l + 1; k--)
            G[t][k] = std::max({at(G, t - 1, k - 1) + Ge, G[t][k + 1] + Ge,
                                at(H, t - 1, k - 1) + Go, H[t][k + 1] + Go});
        if (l < B) G[t][l] = std::max(G[t][l + 1] + Ge, H[t][l + 1] + Go);
        for (int64_t k = B + 1; k <= v - 1; k++)
            G[t][k] = std::max({at(G, t - 1, k + 1) + Ge, G[t][k - 1] + Ge,
                                at(H, t - 1, k + 1) + Go, H[t][k - 1] + Go});
        if (v > B) G[t][v] = std::max(G[t][v - 1] + Ge, H[t][v - 1] + Go);
        for (int64_t k = l; k <= v; k++)
            if (!exists(t, k)) G[t][k] = NEG;
    }
    out.score = std::max(H[T][B + D], G[T][B + D]);
    return out;
}

// A heap block holding exactly the bases a routine may read, so that the
// address sanitizer catches any read outside the rooms.
struct exact_block {
    explicit exact_block(const std::vector<uint8_t> &bases)
        : size(bases.size()), data(new uint8_t[bases.empty() ? 1 : bases.size()])
    {
        for (size_t i = 0; i < bases.size(); i++)
            data[i] = bases[i];
    }
    ~exact_block()
    {
        delete[] data;
    }
    exact_block(const exact_block &) = delete;
    exact_block &operator=(const exact_block &) = delete;
    size_t size;
    uint8_t *data;
};

// A related pair: subject is a mutated copy of query with substitutions,
// insertions and deletions, over codes 0-3 with a few others mixed in.
void related_pair(std::mt19937_64 &rng,
                  int64_t length,
                  std::vector<uint8_t> *query,
                  std::vector<uint8_t> *subject)
{
    std::uniform_int_distribution<int> base(0, 3);
    std::uniform_int_distribution<int> percent(0, 99);
    query->clear();
    subject->clear();
    while (static_cast<int64_t>(query->size()) < length) {
        const uint8_t b = percent(rng) < 3 ? static_cast<uint8_t>(6 + base(rng)) : base(rng);
        query->push_back(b);
        const int event = percent(rng);
        if (event < 15)
            subject->push_back(static_cast<uint8_t>(base(rng)));
        else if (event < 20)
            continue;
        else if (event < 25) {
            subject->push_back(b);
            subject->push_back(static_cast<uint8_t>(base(rng)));
        } else
            subject->push_back(b);
    }
    while (static_cast<int64_t>(subject->size()) < length)
        subject->push_back(static_cast<uint8_t>(base(rng)));
    subject->resize(length);
}

// An asymmetric score block for codes 0-3, so that reading M[subject][query]
// instead of M[query][subject] changes the results.
void install_asymmetric_scores(std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> mismatch(-7, -1);
    for (int x = 0; x < 4; x++)
        for (int y = 0; y < 4; y++)
            gp_score_table[x][y] = x == y ? 3 + x : mismatch(rng);
    gv_max_abs_score = std::max<int64_t>(gv_max_abs_score, 7);
}

TEST_F(BandedTest, random_cases_match_reference)
{
    std::mt19937_64 rng(20261223);
    std::uniform_int_distribution<int> pick(0, 1 << 30);
    const int64_t deltas[] = {0, 1, 2, 3, 6};
    const int64_t xdrops[] = {0, 4, 12, 25, 80};
    const int64_t gap_pairs[][2] = {{-16, -4}, {-8, -2}, {-5, -1}, {-12, 0}, {-3, -3}};
    int compared = 0;
    for (int round = 0; round < 3000; round++) {
        gv_delta = deltas[pick(rng) % 5];
        const int64_t X = xdrops[pick(rng) % 5];
        const int gaps = pick(rng) % 5;
        gv_param.gap_open = gap_pairs[gaps][0];
        gv_param.gap_extend = gap_pairs[gaps][1];
        build_score_table();
        if (pick(rng) % 2 == 0) install_asymmetric_scores(rng);
        const int64_t query_room = pick(rng) % 45;
        const int64_t subject_room = pick(rng) % 45;
        const int routine = pick(rng) % 3;
        std::vector<uint8_t> q, s;
        related_pair(rng, std::max(query_room, subject_room), &q, &s);
        q.resize(query_room);
        s.resize(subject_room);
        const exact_block query(q), subject(s);
        const std::string label = "round " + std::to_string(round);

        if (routine == 2) {
            const ref_out expected =
                reference(REF_JOIN, query.data, 0, query_room, subject.data, 0, subject_room, X);
            EXPECT_EQ(alignment_SG_score_Border(query.data, 0, query_room, subject.data, 0,
                                                subject_room, X, current_banded_costs(), work),
                      expected.score)
                << label << " delta " << gv_delta << " X " << X << " gaps " << query_room << ","
                << subject_room << " Go/Ge " << gv_param.gap_open << "/" << gv_param.gap_extend;
        } else {
            const bool left = routine == 0;
            const int64_t qa = left ? query_room : 0;
            const int64_t sa = left ? subject_room : 0;
            const ref_out expected = reference(left ? REF_LEFT : REF_RIGHT, query.data, qa,
                                               query_room, subject.data, sa, subject_room, X);
            int64_t best = 0, qp = qa, sp = sa;
            if (left)
                left_alignment_SG_score_Border(query.data, qa, query_room, subject.data, sa,
                                               subject_room, X, &best, &qp, &sp,
                                               current_banded_costs(), work);
            else
                right_alignment_SG_score_Border(query.data, qa, query_room, subject.data, sa,
                                                subject_room, X, &best, &qp, &sp,
                                                current_banded_costs(), work);
            EXPECT_EQ(best, expected.best) << label;
            if (expected.best > 0) {
                EXPECT_EQ(qp, expected.query_position) << label;
                EXPECT_EQ(sp, expected.subject_position) << label;
            } else {
                EXPECT_EQ(qp, qa) << label;
                EXPECT_EQ(sp, sa) << label;
            }
        }
        compared++;
        if (HasFailure()) break;
    }
    EXPECT_EQ(compared, 3000);
}

// The vectorised joins against the reference and against the plain layers:
// every code (both halves of the byte tables), random score tables within and
// beyond a byte, deltas 0-8 (the narrow windows and the first two-vector
// arm A), and gaps whose difference puts the end cell anywhere in the band.
TEST_F(BandedTest, vector_joins_match_reference_and_plain_layers)
{
    std::mt19937_64 rng(1223);
    std::uniform_int_distribution<int> pick(0, 1 << 30);
    const int64_t xdrops[] = {0, 4, 25, 80, 400};
    const int64_t gap_pairs[][2] = {{-16, -4}, {-8, -2}, {-5, -1}, {-12, 0}, {-3, -3}};
    const int64_t vector_joins_before = work->vector_joins;
    for (int round = 0; round < 4000; round++) {
        gv_delta = pick(rng) % 9;
        const int64_t X = xdrops[pick(rng) % 5];
        const int gaps = pick(rng) % 5;
        gv_param.gap_open = gap_pairs[gaps][0];
        gv_param.gap_extend = gap_pairs[gaps][1];
        build_score_table();
        const int table = pick(rng) % 4;
        if (table == 1) install_asymmetric_scores(rng);
        if (table >= 2) {
            // Any cell may differ; table 3 has one cell beyond a byte.
            for (int x = 0; x < 32; x++)
                for (int y = 0; y < 32; y++)
                    gp_score_table[x][y] = x == y ? 5 : static_cast<int64_t>(pick(rng) % 13) - 9;
            if (table == 3) gp_score_table[pick(rng) % 32][pick(rng) % 32] = 200;
            gv_max_abs_score = std::max<int64_t>(gv_max_abs_score, table == 3 ? 200 : 9);
        }
        prepare_banded_scores(work, current_banded_costs());
        EXPECT_EQ(work->score_bytes, table != 3);
        const int64_t query_gap = pick(rng) % 60;
        const int64_t subject_gap = std::max<int64_t>(
            0, pick(rng) % 2 == 0 ? query_gap + pick(rng) % 12 - 4 : pick(rng) % 60);
        std::vector<uint8_t> q, s;
        related_pair(rng, std::max(query_gap, subject_gap), &q, &s);
        for (uint8_t &b : q)
            if (pick(rng) % 3 == 0) b = static_cast<uint8_t>(pick(rng) % 32);
        for (uint8_t &b : s)
            if (pick(rng) % 3 == 0) b = static_cast<uint8_t>(pick(rng) % 32);
        q.resize(static_cast<size_t>(query_gap));
        s.resize(static_cast<size_t>(subject_gap));
        const exact_block query(q), subject(s);
        const ref_out expected =
            reference(REF_JOIN, query.data, 0, query_gap, subject.data, 0, subject_gap, X);
        work->plain_only = false;
        const int64_t vector_score =
            alignment_SG_score_Border(query.data, 0, query_gap, subject.data, 0, subject_gap, X,
                                      current_banded_costs(), work);
        work->plain_only = true;
        const int64_t plain_score =
            alignment_SG_score_Border(query.data, 0, query_gap, subject.data, 0, subject_gap, X,
                                      current_banded_costs(), work);
        work->plain_only = false;
        EXPECT_EQ(vector_score, expected.score)
            << "round " << round << " delta " << gv_delta << " X " << X << " gaps " << query_gap
            << "," << subject_gap << " table " << table;
        EXPECT_EQ(plain_score, expected.score) << "round " << round;
        if (HasFailure()) break;
    }
    // On a processor with the vector layers, most of these joins took them.
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GT(work->vector_joins - vector_joins_before, 1000);
    }
}

// The join for callers that only tell apart scores above a floor, on the
// plain and the vector layers: the reference score whenever that is above the
// floor, at most the floor otherwise. Floors sit around the score, at -X and
// far below; gap differences put the end cell near the edge of the band, so
// that it is often dropped before the last layer (the early stop, seen where
// the reference ends at -X and the stopped join at NEG).
TEST_F(BandedTest, joins_above_a_floor_match_reference_above_it)
{
    std::mt19937_64 rng(4711);
    std::uniform_int_distribution<int> pick(0, 1 << 30);
    const int64_t xdrops[] = {4, 25, 60, 400};
    int64_t stopped[2] = {0, 0};
    for (int round = 0; round < 4000; round++) {
        gv_delta = pick(rng) % 9;
        const int64_t X = xdrops[pick(rng) % 4];
        gv_param = Params();
        build_score_table();
        if (pick(rng) % 3 == 0) install_asymmetric_scores(rng);
        prepare_banded_scores(work, current_banded_costs());
        const int64_t query_gap = pick(rng) % 120;
        const int64_t subject_gap =
            std::max<int64_t>(0, query_gap + pick(rng) % (2 * gv_delta + 20) - gv_delta - 10);
        std::vector<uint8_t> q, s;
        related_pair(rng, std::max(query_gap, subject_gap), &q, &s);
        if (pick(rng) % 2 == 0) {
            // Unrelated gaps, as between the tuples of most background chains.
            for (uint8_t &b : s)
                b = static_cast<uint8_t>(pick(rng) % 4);
        }
        q.resize(static_cast<size_t>(query_gap));
        s.resize(static_cast<size_t>(subject_gap));
        const exact_block query(q), subject(s);
        const int64_t expected =
            reference(REF_JOIN, query.data, 0, query_gap, subject.data, 0, subject_gap, X).score;
        const int64_t near = expected > NEG / 2 ? expected : -X;
        const int64_t floors[] = {near + pick(rng) % 7 - 3, -X, -X - 1 - pick(rng) % 5, NEG - 1,
                                  -(pick(rng) % (X + 1))};
        for (int layers = 0; layers < 2; layers++) {
            work->plain_only = layers == 0;
            for (const int64_t floor : floors) {
                const int64_t got = alignment_SG_score_Border_above(
                    query.data, 0, query_gap, subject.data, 0, subject_gap, X, floor,
                    current_banded_costs(), work);
                if (expected > floor)
                    EXPECT_EQ(got, expected) << "round " << round << " floor " << floor;
                else
                    EXPECT_LE(got, floor) << "round " << round << " floor " << floor;
                if (expected == -X && got == NEG) stopped[layers]++;
            }
        }
        work->plain_only = false;
        if (HasFailure()) break;
    }
    EXPECT_GT(stopped[0], 100);
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GT(stopped[1], 100);
    }
}

// The wide bands of sensitive settings: deltas 8-15 whose stored band fills
// one or two vectors of arm A and up to four of arm C, and deltas past that,
// which must stay on the plain layers. X of 400 with a small Ge stores the
// whole band (cells B - min(B, gap A) .. B + min(B + D, gap C)); the smaller
// X trim it. Each delta counts the joins that took the vector layers.
TEST_F(BandedTest, wide_band_vector_joins_match_reference_and_plain_layers)
{
    std::mt19937_64 rng(1224);
    std::uniform_int_distribution<int> pick(0, 1 << 30);
    const int64_t deltas[] = {8, 10, 12, 15, 16, 20};
    const int64_t xdrops[] = {25, 80, 400};
    const int64_t gap_pairs[][2] = {{-16, -4}, {-5, -1}, {-12, 0}, {-3, -3}};
    int64_t vector_rounds[6] = {};
    int64_t full_band_rounds[6] = {};
    for (int round = 0; round < 3000; round++) {
        const int which = pick(rng) % 6;
        gv_delta = deltas[which];
        const int64_t X = xdrops[pick(rng) % 3];
        const int gaps = pick(rng) % 4;
        gv_param.gap_open = gap_pairs[gaps][0];
        gv_param.gap_extend = gap_pairs[gaps][1];
        build_score_table();
        const int table = pick(rng) % 3;
        if (table == 1) install_asymmetric_scores(rng);
        if (table == 2) {
            // Every code scored; one cell beyond a byte in one table of four.
            for (int x = 0; x < 32; x++)
                for (int y = 0; y < 32; y++)
                    gp_score_table[x][y] = x == y ? 5 : static_cast<int64_t>(pick(rng) % 13) - 9;
            const bool beyond_byte = pick(rng) % 4 == 0;
            if (beyond_byte) gp_score_table[pick(rng) % 32][pick(rng) % 32] = -300;
            gv_max_abs_score = std::max<int64_t>(gv_max_abs_score, beyond_byte ? 300 : 9);
        }
        prepare_banded_scores(work, current_banded_costs());
        const int64_t query_gap = pick(rng) % 70;
        const int64_t subject_gap = pick(rng) % 3 == 0
                                        ? pick(rng) % 70
                                        : std::max<int64_t>(0, query_gap + pick(rng) % 30 - 6);
        std::vector<uint8_t> q, s;
        related_pair(rng, std::max(query_gap, subject_gap), &q, &s);
        for (uint8_t &b : q)
            if (pick(rng) % 3 == 0) b = static_cast<uint8_t>(pick(rng) % 32);
        for (uint8_t &b : s)
            if (pick(rng) % 3 == 0) b = static_cast<uint8_t>(pick(rng) % 32);
        q.resize(static_cast<size_t>(query_gap));
        s.resize(static_cast<size_t>(subject_gap));
        const exact_block query(q), subject(s);
        const ref_out expected =
            reference(REF_JOIN, query.data, 0, query_gap, subject.data, 0, subject_gap, X);
        const int64_t before = work->vector_joins;
        work->plain_only = false;
        const int64_t vector_score =
            alignment_SG_score_Border(query.data, 0, query_gap, subject.data, 0, subject_gap, X,
                                      current_banded_costs(), work);
        const bool took_vector = work->vector_joins > before;
        work->plain_only = true;
        const int64_t plain_score =
            alignment_SG_score_Border(query.data, 0, query_gap, subject.data, 0, subject_gap, X,
                                      current_banded_costs(), work);
        work->plain_only = false;
        EXPECT_EQ(vector_score, expected.score)
            << "round " << round << " delta " << gv_delta << " X " << X << " gaps " << query_gap
            << "," << subject_gap << " Go/Ge " << gv_param.gap_open << "/" << gv_param.gap_extend
            << " table " << table;
        EXPECT_EQ(plain_score, expected.score) << "round " << round;
        vector_rounds[which] += took_vector ? 1 : 0;
        // An arm A of more than 16 stored cells never takes the vector layers.
        const int64_t B = gv_delta + 1;
        const int64_t shorter = std::min(query_gap, subject_gap);
        if (X == 400 && gv_param.gap_extend >= -1 && std::min(B, shorter) > 16) {
            EXPECT_FALSE(took_vector) << "round " << round;
            full_band_rounds[which]++;
        }
        if (HasFailure()) break;
    }
    if (__builtin_cpu_supports("avx2")) {
        // Deltas 8-15 (all but the joins with a byte-breaking table, a band
        // too wide on arm C or trimmed to nothing first) ran vectorised.
        for (int which = 0; which < 4; which++)
            EXPECT_GT(vector_rounds[which], 200) << "delta " << deltas[which];
    }
    // Deltas 16 and 20 met joins whose full arm A is too wide for the window.
    EXPECT_GT(full_band_rounds[4] + full_band_rounds[5], 20);
}

// Self comparisons: query and subject are one buffer, so the band holds a
// cell that would pair a position with itself.
TEST_F(BandedTest, random_self_comparisons_match_reference)
{
    std::mt19937_64 rng(77);
    std::uniform_int_distribution<int> pick(0, 1 << 30);
    for (int round = 0; round < 1500; round++) {
        gv_delta = pick(rng) % 5;
        const int64_t X = (pick(rng) % 4) * 10;
        std::vector<uint8_t> q, s;
        related_pair(rng, 70, &q, &s);
        // Short periods put the best off the main diagonal.
        const int period = 1 + pick(rng) % 3;
        for (size_t i = 0; i < q.size(); i++)
            if (pick(rng) % 4 != 0) q[i] = q[i % period];
        const exact_block data(q);
        const int64_t qa = 10 + pick(rng) % 50;
        const int64_t sa = qa + (pick(rng) % 9) - 4;
        const std::string label = "round " + std::to_string(round);
        const int routine = pick(rng) % 3;
        if (routine == 0) {
            const int64_t qr = pick(rng) % (qa + 1), sr = pick(rng) % (sa + 1);
            const ref_out expected = reference(REF_LEFT, data.data, qa, qr, data.data, sa, sr, X);
            int64_t best = 0, qp = qa, sp = sa;
            left_alignment_SG_score_Border(data.data, qa, qr, data.data, sa, sr, X, &best, &qp, &sp,
                                           current_banded_costs(), work);
            EXPECT_EQ(best, expected.best) << label;
            if (expected.best > 0) {
                EXPECT_EQ(qp, expected.query_position) << label;
                EXPECT_EQ(sp, expected.subject_position) << label;
            }
        } else if (routine == 1) {
            const int64_t qr = pick(rng) % (70 - qa + 1), sr = pick(rng) % (70 - sa + 1);
            const ref_out expected = reference(REF_RIGHT, data.data, qa, qr, data.data, sa, sr, X);
            int64_t best = 0, qp = qa, sp = sa;
            right_alignment_SG_score_Border(data.data, qa, qr, data.data, sa, sr, X, &best, &qp,
                                            &sp, current_banded_costs(), work);
            EXPECT_EQ(best, expected.best) << label;
            if (expected.best > 0) {
                EXPECT_EQ(qp, expected.query_position) << label;
                EXPECT_EQ(sp, expected.subject_position) << label;
            }
        } else {
            const int64_t qg = pick(rng) % (70 - qa + 1), sg = pick(rng) % (70 - sa + 1);
            const ref_out expected = reference(REF_JOIN, data.data, qa, qg, data.data, sa, sg, X);
            EXPECT_EQ(alignment_SG_score_Border(data.data, qa, qg, data.data, sa, sg, X,
                                                current_banded_costs(), work),
                      expected.score)
                << label;
        }
        if (HasFailure()) break;
    }
}

// Long joins with a large X: wide bands and cells far from the corner, where
// the routine skips the cells the first layer trims in any case.
TEST_F(BandedTest, wide_joins_match_reference)
{
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> pick(0, 1 << 30);
    for (int round = 0; round < 300; round++) {
        gv_delta = pick(rng) % 7;
        const int64_t X = 20 + pick(rng) % 200;
        std::vector<uint8_t> q, s;
        related_pair(rng, 160, &q, &s);
        const int64_t qg = pick(rng) % 60, sg = pick(rng) % 160;
        q.resize(qg);
        s.resize(sg);
        const exact_block query(q), subject(s);
        const ref_out expected = reference(REF_JOIN, query.data, 0, qg, subject.data, 0, sg, X);
        EXPECT_EQ(alignment_SG_score_Border(query.data, 0, qg, subject.data, 0, sg, X,
                                            current_banded_costs(), work),
                  expected.score)
            << "round " << round << " gaps " << qg << "," << sg << " X " << X;
        if (HasFailure()) break;
    }
}

// ---------------------------------------------------------------------------
// Edge cases with known answers (default scores: match 5, gaps -16/-4).

TEST_F(BandedTest, zero_or_negative_room_keeps_caller_values)
{
    const std::vector<uint8_t> bases = codes("ACGTACGTAC");
    const struct {
        const char *name;
        int64_t query_room;
        int64_t subject_room;
    } rows[] = {{"query room 0", 0, 5},
                {"subject room 0", 5, 0},
                {"both 0", 0, 0},
                {"negative room", -4, 5}};
    for (const auto &row : rows) {
        int64_t best = 0, qp = 5, sp = 5;
        left_alignment_SG_score_Border(bases.data(), 5, row.query_room, bases.data() + 0, 5,
                                       row.subject_room, 25, &best, &qp, &sp,
                                       current_banded_costs(), work);
        EXPECT_EQ(best, 0) << row.name;
        EXPECT_EQ(qp, 5) << row.name;
        EXPECT_EQ(sp, 5) << row.name;
        right_alignment_SG_score_Border(bases.data(), 5, row.query_room, bases.data(), 5,
                                        row.subject_room, 25, &best, &qp, &sp,
                                        current_banded_costs(), work);
        EXPECT_EQ(best, 0) << row.name;
        EXPECT_EQ(qp, 5) << row.name;
        EXPECT_EQ(sp, 5) << row.name;
    }
}

TEST_F(BandedTest, identical_copies_extend_over_whole_room)
{
    const std::vector<uint8_t> query = codes("GATTACAGATTACACCGTAGGCTA");
    const std::vector<uint8_t> subject = query; // a separate copy
    const int64_t k = 9;
    int64_t best = 0, qp = 12, sp = 12;
    right_alignment_SG_score_Border(query.data(), 12, k, subject.data(), 12, k, 25, &best, &qp, &sp,
                                    current_banded_costs(), work);
    EXPECT_EQ(best, 5 * k);
    EXPECT_EQ(qp, 12 + k);
    EXPECT_EQ(sp, 12 + k);
    best = 0;
    qp = sp = 12;
    left_alignment_SG_score_Border(query.data(), 12, k, subject.data(), 12, k, 25, &best, &qp, &sp,
                                   current_banded_costs(), work);
    EXPECT_EQ(best, 5 * k);
    EXPECT_EQ(qp, 12 - k);
    EXPECT_EQ(sp, 12 - k);
}

TEST_F(BandedTest, first_pair_mismatch_still_finds_later_best)
{
    // Transversion A/C (-4) first, then six matches: best 26 after 7 pairs.
    const std::vector<uint8_t> query = codes("AGATTAC");
    const std::vector<uint8_t> subject = codes("CGATTAC");
    int64_t best = 0, qp = 0, sp = 0;
    right_alignment_SG_score_Border(query.data(), 0, 7, subject.data(), 0, 7, 25, &best, &qp, &sp,
                                    current_banded_costs(), work);
    EXPECT_EQ(best, 26);
    EXPECT_EQ(qp, 7);
    EXPECT_EQ(sp, 7);
}

TEST_F(BandedTest, self_comparison_never_pairs_a_position_with_itself)
{
    // A homopolymer against itself: the main diagonal would match everywhere,
    // so the best lies one diagonal off.
    const std::vector<uint8_t> data = codes("AAAAAAAAAAAAAAAAAAAA");
    int64_t best = 0, qp = 15, sp = 15;
    left_alignment_SG_score_Border(data.data(), 15, 10, data.data(), 15, 10, 25, &best, &qp, &sp,
                                   current_banded_costs(), work);
    EXPECT_GT(best, 0);
    EXPECT_NE(qp, sp);
    // Separate copies of the same bases keep the main diagonal.
    const std::vector<uint8_t> copy = data;
    int64_t copy_best = 0, copy_qp = 15, copy_sp = 15;
    left_alignment_SG_score_Border(data.data(), 15, 10, copy.data(), 15, 10, 25, &copy_best,
                                   &copy_qp, &copy_sp, current_banded_costs(), work);
    EXPECT_EQ(copy_best, 50);
    EXPECT_EQ(copy_qp, copy_sp);
    EXPECT_GT(copy_best, best);
}

TEST_F(BandedTest, join_closed_forms)
{
    const std::vector<uint8_t> query = codes("ACGTTGCAAC");
    const std::vector<uint8_t> subject = query;
    const struct {
        const char *name;
        int64_t query_gap;
        int64_t subject_gap;
        int64_t expected;
    } rows[] = {
        {"g identical bases", 7, 7, 35},
        {"both gaps empty", 0, 0, 0},
        {"subject gap only", 0, 4, -16 + 3 * -4},
        {"query gap only", 6, 0, -16 + 5 * -4},
        {"one-base gap", 0, 1, -16},
        {"negative gap counts as empty", -3, 4, -16 + 3 * -4},
    };
    for (const auto &row : rows)
        EXPECT_EQ(alignment_SG_score_Border(query.data(), 0, row.query_gap, subject.data(), 0,
                                            row.subject_gap, 25, current_banded_costs(), work),
                  row.expected)
            << row.name;
}

TEST_F(BandedTest, trimmed_away_join_returns_minus_x)
{
    // Every pair mismatches and both arms start below -X: after the first
    // layer only the corner is left.
    const std::vector<uint8_t> query = codes("AAAAAA");
    const std::vector<uint8_t> subject = codes("CCCCCCC");
    EXPECT_EQ(alignment_SG_score_Border(query.data(), 0, 6, subject.data(), 0, 7, 3,
                                        current_banded_costs(), work),
              -3);
    // With a large X the same join runs to its end cell.
    EXPECT_EQ(alignment_SG_score_Border(query.data(), 0, 6, subject.data(), 0, 7, 1000,
                                        current_banded_costs(), work),
              reference(REF_JOIN, query.data(), 0, 6, subject.data(), 0, 7, 1000).score);
    EXPECT_LT(alignment_SG_score_Border(query.data(), 0, 6, subject.data(), 0, 7, 1000,
                                        current_banded_costs(), work),
              -3);
}

TEST_F(BandedTest, join_wider_than_buffer_counts_far_cells_as_outside)
{
    // With a gap extension of 0 nothing trims a long join, and a band of more
    // than a million cells does not fit the four rows of the buffer: the cells
    // beyond it, the end cell among them, count as outside the band.
    gv_param.gap_extend = 0;
    const int64_t long_gap = (BANDED_WORKSPACE_WORDS - 1) / 4 + 10;
    const std::vector<uint8_t> query = codes("A");
    std::vector<uint8_t> subject(static_cast<size_t>(long_gap), 0);
    EXPECT_EQ(alignment_SG_score_Border(query.data(), 0, 1, subject.data(), 0, long_gap, 25,
                                        current_banded_costs(), work),
              NEG);
    // A long join that fits is scored in full.
    const int64_t fitting_gap = 5000;
    EXPECT_EQ(alignment_SG_score_Border(query.data(), 0, 1, subject.data(), 0, fitting_gap, 25,
                                        current_banded_costs(), work),
              -16 + 5);
}

} // namespace
