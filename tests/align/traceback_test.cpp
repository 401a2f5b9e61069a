// The banded traceback engine against a slow full-matrix global alignment, and
// the engine's edge cases: empty and pure-gap pieces, the leading-gap row, tie
// rules, the shared gap state, the forced first column of left pieces, the
// self-comparison rule, band widening and the warnings that end a traceback.

#include "align/traceback.h"
#include "base/params.h"
#include "stats/seed_statistics.h"
#include "align/align_fixtures.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{

struct recorder {
    std::vector<piece_column> columns;
    void take(const piece_column &column)
    {
        columns.push_back(column);
    }
};

class TracebackTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params{};
        build_score_table();
        gv_delta = 1;
    }
};

const piece_messages &stats_messages(int geometry)
{
    return gv_piece_messages[CONSUMER_STATS][geometry];
}

template <int Geometry>
std::vector<piece_column> run_piece(const uint8_t *seq1,
                                    int64_t x0,
                                    int64_t m,
                                    const uint8_t *seq2,
                                    int64_t y0,
                                    int64_t n,
                                    int64_t *score = nullptr)
{
    recorder r;
    const int64_t s = align_piece<Geometry>(seq1, x0, m, seq2, y0, n, stats_messages(Geometry), r);
    if (score != nullptr) *score = s;
    return r.columns;
}

// ---------------------------------------------------------------------------
// Slow reference: the full (m+1) x (n+1) matrix in seq1/seq2 coordinates, the
// same affine scores with one gap state shared by both gap directions, cells
// outside the allowed diagonals masked out.
constexpr int64_t REF_NEG = INT64_MIN / 4;

int64_t reference_score(const uint8_t *seq1,
                        int64_t x0,
                        int64_t m,
                        const uint8_t *seq2,
                        int64_t y0,
                        int64_t n,
                        bool backwards,
                        int64_t low_diagonal,
                        int64_t high_diagonal,
                        bool *ends_aligned,
                        int64_t *left_columns_score = nullptr)
{
    const int64_t open = gv_param.gap_open;
    const int64_t ext = gv_param.gap_extend;
    const bool long_is_seq1 = m >= n;
    std::vector<std::vector<int64_t>> M(m + 1, std::vector<int64_t>(n + 1, REF_NEG));
    std::vector<std::vector<int64_t>> G(m + 1, std::vector<int64_t>(n + 1, REF_NEG));
    auto allowed = [&](int64_t i, int64_t j) {
        const int64_t p = long_is_seq1 ? i : j;
        const int64_t q = long_is_seq1 ? j : i;
        return p - q >= low_diagonal && p - q <= high_diagonal;
    };
    auto best = [](int64_t a, int64_t b) { return a > b ? a : b; };
    M[0][0] = 0;
    for (int64_t i = 0; i <= m; i++) {
        for (int64_t j = 0; j <= n; j++) {
            if ((i == 0 && j == 0) || !allowed(i, j)) continue;
            if (i > 0 && j > 0) {
                const int64_t a = backwards ? x0 - i : x0 + i - 1;
                const int64_t b = backwards ? y0 - j : y0 + j - 1;
                const bool self = &seq1[a] == &seq2[b];
                const int64_t prev = best(M[i - 1][j - 1], G[i - 1][j - 1]);
                if (!self && prev > REF_NEG) M[i][j] = gp_score_table[seq1[a]][seq2[b]] + prev;
            }
            int64_t g = REF_NEG;
            if (i > 0) {
                if (M[i - 1][j] > REF_NEG) g = best(g, M[i - 1][j] + open);
                if (G[i - 1][j] > REF_NEG) g = best(g, G[i - 1][j] + ext);
            }
            if (j > 0) {
                if (M[i][j - 1] > REF_NEG) g = best(g, M[i][j - 1] + open);
                if (G[i][j - 1] > REF_NEG) g = best(g, G[i][j - 1] + ext);
            }
            G[i][j] = g;
        }
    }
    *ends_aligned = M[m][n] >= G[m][n];
    if (left_columns_score != nullptr && m > 0 && n > 0) {
        // A left piece pairs its two leftmost characters without a test and
        // goes on from (m-1, n-1) in the state the end cell selected; from
        // row 0 on only a gap run is left.
        const int64_t a = backwards ? x0 - m : x0 + m - 1;
        const int64_t b = backwards ? y0 - n : y0 + n - 1;
        const int64_t rest_long = (m > n ? m : n) - 1;
        int64_t rest;
        if (m == 1 || n == 1)
            rest = rest_long == 0 ? 0 : open + ext * (rest_long - 1);
        else
            rest = *ends_aligned ? M[m - 1][n - 1] : G[m - 1][n - 1];
        *left_columns_score = rest <= REF_NEG ? REF_NEG : gp_score_table[seq1[a]][seq2[b]] + rest;
    }
    return best(M[m][n], G[m][n]);
}

// Checks that the columns form one alignment of the two stretches, in
// left-to-right order, with codes that match their neighbours on the anchor
// side; returns its affine score (gap runs of either kind score as one gap).
int64_t check_columns(const std::vector<piece_column> &columns,
                      int geometry,
                      const uint8_t *seq1,
                      int64_t x0,
                      int64_t m,
                      const uint8_t *seq2,
                      int64_t y0,
                      int64_t n,
                      const std::string &where)
{
    const bool left = geometry == PIECE_LEFT;
    int64_t i = left ? x0 - m : x0;
    int64_t j = left ? y0 - n : y0;
    int64_t score = 0;
    for (size_t c = 0; c < columns.size(); c++) {
        const piece_column &column = columns[c];
        EXPECT_EQ(column.position1, i) << where << " column " << c;
        EXPECT_EQ(column.position2, j) << where << " column " << c;
        // The neighbour on the anchor side: the previous column for middle and
        // right pieces, the next one for left pieces (none means the anchor).
        const piece_column *side = nullptr;
        if (!left && c > 0) side = &columns[c - 1];
        if (left && c + 1 < columns.size()) side = &columns[c + 1];
        const bool side_gap = side != nullptr && side->kind != COLUMN_PAIR;
        if (column.kind == COLUMN_PAIR) {
            if (left && c == 0)
                EXPECT_EQ(column.code, 0) << where;
            else
                EXPECT_EQ(column.code, side_gap ? 2 : 1) << where << " column " << c;
            EXPECT_FALSE(&seq1[i] == &seq2[j]) << where << " pairs a position with itself";
            score += gp_score_table[seq1[i]][seq2[j]];
            i++;
            j++;
        } else {
            const int64_t open_code = column.kind == COLUMN_SEQ1_GAP ? 3 : 4;
            EXPECT_EQ(column.code, side_gap ? open_code + 2 : open_code)
                << where << " column " << c;
            const bool previous_gap = c > 0 && columns[c - 1].kind != COLUMN_PAIR;
            score += previous_gap ? gv_param.gap_extend : gv_param.gap_open;
            if (column.kind == COLUMN_SEQ1_GAP)
                i++;
            else
                j++;
        }
    }
    EXPECT_EQ(i, left ? x0 : x0 + m) << where;
    EXPECT_EQ(j, left ? y0 : y0 + n) << where;
    return score;
}

// ---------------------------------------------------------------------------

TEST_F(TracebackTest, random_pieces_match_full_matrix_reference)
{
    std::mt19937_64 random(20261223);
    const char letters[] = "ACGTACGTACGTacgtN";
    int64_t compared = 0;
    int64_t ties = 0;
    int64_t left_optimal = 0;
    for (int trial = 0; trial < 6000; trial++) {
        gv_delta = static_cast<int64_t>(random() % 4);
        const int64_t d = gv_delta + 1;
        const int geometry = static_cast<int>(random() % 3);
        int64_t m = static_cast<int64_t>(random() % 13);
        int64_t n = static_cast<int64_t>(random() % 13);
        if (geometry != PIECE_MIDDLE) {
            // The caller keeps |m - n| within d for side pieces.
            if (m > n + d) m = n + d;
            if (n > m + d) n = m + d;
        }
        if (geometry == PIECE_LEFT && (m == 0 || n == 0)) continue;
        // A third of the pieces compare a text with itself around one place.
        const bool self = trial % 3 == 0;
        std::string text1, text2;
        for (int k = 0; k < 40; k++)
            text1 += letters[random() % (sizeof letters - 1)];
        for (int k = 0; k < 40; k++)
            text2 += random() % 4 == 0 ? letters[random() % (sizeof letters - 1)] : text1[k];
        const std::vector<uint8_t> codes1 = encode(text1);
        const std::vector<uint8_t> codes2 = encode(text2);
        const uint8_t *seq1 = codes1.data();
        const uint8_t *seq2 = self ? codes1.data() : codes2.data();
        const int64_t x0 = geometry == PIECE_LEFT ? 20 : 10 + static_cast<int64_t>(random() % 3);
        const int64_t y0 =
            self ? x0 + static_cast<int64_t>(random() % 3) - 1 : (geometry == PIECE_LEFT ? 20 : 10);
        const std::string where = "trial " + std::to_string(trial) + " geometry " +
                                  std::to_string(geometry) + " m " + std::to_string(m) + " n " +
                                  std::to_string(n) + " delta " + std::to_string(gv_delta);

        const int64_t L = m >= n ? m : n;
        const int64_t Sh = m >= n ? n : m;
        const int64_t high = geometry == PIECE_MIDDLE ? (L - Sh) + d : d;
        // The untested leftmost pair of a left piece is the caller's to keep
        // off the self diagonal; such pieces are not drawn.
        if (geometry == PIECE_LEFT && self && x0 - m == y0 - n) continue;
        bool ends_aligned = false;
        int64_t left_expected = 0;
        const int64_t expected = reference_score(seq1, x0, m, seq2, y0, n, geometry == PIECE_LEFT,
                                                 -d, high, &ends_aligned, &left_expected);

        // End-cell scores straight from the filled band (for the tie rule).
        bool tie = false;
        if (geometry == PIECE_MIDDLE) {
            piece_band band = PreparePiece<PIECE_MIDDLE>(seq1, x0, m, seq2, y0, n);
            tie = band.mt[band.Sh][band.e] == band.in[band.Sh][band.e];
            release_piece_tables(band);
        }

        int64_t score = 0;
        std::vector<piece_column> columns;
        if (geometry == PIECE_MIDDLE)
            columns = run_piece<PIECE_MIDDLE>(seq1, x0, m, seq2, y0, n, &score);
        else if (geometry == PIECE_RIGHT)
            columns = run_piece<PIECE_RIGHT>(seq1, x0, m, seq2, y0, n, &score);
        else
            columns = run_piece<PIECE_LEFT>(seq1, x0, m, seq2, y0, n, &score);
        ASSERT_EQ(score, expected) << where;
        const int64_t column_score =
            check_columns(columns, geometry, seq1, x0, m, seq2, y0, n, where);
        if (geometry != PIECE_LEFT) {
            EXPECT_EQ(column_score, expected) << where;
        } else {
            EXPECT_EQ(column_score, left_expected) << where;
            EXPECT_LE(column_score, expected) << where;
            left_optimal += column_score == expected;
        }
        if (tie && !columns.empty()) {
            EXPECT_EQ(columns.back().kind, COLUMN_PAIR) << where;
            ties++;
        }
        compared++;
    }
    EXPECT_GT(compared, 4000);
    EXPECT_GT(ties, 0) << "no piece with equal end scores was drawn";
    EXPECT_GT(left_optimal, 0);
}

// Unbanded check: with a band wider than the piece, the engine's score is the
// plain global alignment score.
TEST_F(TracebackTest, wide_band_gives_unbanded_global_score)
{
    std::mt19937_64 random(7);
    for (int trial = 0; trial < 300; trial++) {
        gv_delta = 20;
        const int64_t m = static_cast<int64_t>(random() % 15);
        const int64_t n = static_cast<int64_t>(random() % 15);
        std::string a, b;
        for (int64_t k = 0; k < m; k++)
            a += "ACGT"[random() % 4];
        for (int64_t k = 0; k < n; k++)
            b += "ACGT"[random() % 4];
        const std::vector<uint8_t> s1 = encode(a + "A"), s2 = encode(b + "A");
        bool ends_aligned = false;
        const int64_t expected =
            reference_score(s1.data(), 0, m, s2.data(), 0, n, false, -1000, 1000, &ends_aligned);
        int64_t score = 0;
        const auto columns = run_piece<PIECE_MIDDLE>(s1.data(), 0, m, s2.data(), 0, n, &score);
        ASSERT_EQ(score, expected) << a << " / " << b;
        EXPECT_EQ(
            check_columns(columns, PIECE_MIDDLE, s1.data(), 0, m, s2.data(), 0, n, a + "/" + b),
            expected);
    }
}

TEST_F(TracebackTest, empty_middle_piece_gives_no_column)
{
    const std::vector<uint8_t> s = encode("ACGT");
    int64_t score = -1;
    EXPECT_TRUE(run_piece<PIECE_MIDDLE>(s.data(), 2, 0, s.data() + 1, 2, 0, &score).empty());
    EXPECT_EQ(score, 0);
}

TEST_F(TracebackTest, pure_subject_gap_opens_first_then_extends)
{
    const std::vector<uint8_t> s1 = encode("AAAA"), s2 = encode("CCGTCC");
    int64_t score = 0;
    const auto columns = run_piece<PIECE_MIDDLE>(s1.data(), 2, 0, s2.data(), 2, 3, &score);
    ASSERT_EQ(columns.size(), 3u);
    const int64_t codes[3] = {4, 6, 6};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(columns[k].kind, COLUMN_SEQ2_GAP);
        EXPECT_EQ(columns[k].code, codes[k]);
        EXPECT_EQ(columns[k].position2, 2 + k);
        EXPECT_EQ(columns[k].position1, 2);
    }
    EXPECT_EQ(score, -24);
}

TEST_F(TracebackTest, leading_gap_row_scores_open_then_extensions)
{
    gv_delta = 3;
    const std::vector<uint8_t> s = encode("ACGTACGT");
    piece_band band = PreparePiece<PIECE_RIGHT>(s.data(), 0, 4, s.data() + 4, 0, 4);
    const int64_t d = band.d;
    EXPECT_EQ(band.W, 2 * d + 1);
    EXPECT_EQ(band.mt[0][d], 0);
    EXPECT_EQ(band.in[0][d], NEG_INF);
    EXPECT_EQ(band.in[0][d - 3], -24);
    EXPECT_EQ(band.in[0][d + 3], -24);
    EXPECT_EQ(band.in[0][d + 1], -16);
    EXPECT_EQ(band.mt[0][d + 1], NEG_INF);
    release_piece_tables(band);
}

// seq1 == seq2 at the same place with m = n = 1: the only pair is a position
// against itself, so the piece becomes two gap columns scored as one gap
// (-16 - 4), never -32. Both extensions explain the end cell; the long
// sequence (seq1, as m = n) advances, so its column is the last one.
TEST_F(TracebackTest, self_pair_becomes_one_shared_gap_run)
{
    const std::vector<uint8_t> s = encode("ACGTA");
    int64_t score = 0;
    const auto columns = run_piece<PIECE_MIDDLE>(s.data(), 2, 1, s.data(), 2, 1, &score);
    EXPECT_EQ(score, -20);
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0].kind, COLUMN_SEQ2_GAP);
    EXPECT_EQ(columns[0].code, 4);
    EXPECT_EQ(columns[1].kind, COLUMN_SEQ1_GAP);
    EXPECT_EQ(columns[1].code, 5);
}

// Self comparison of "AA" with m = n = 2: both diagonal pairs are forbidden and
// the end cell is a gap reached equally by opening from (1, 2) and from (2, 1);
// the move to (p-1, q) (seq1 advances) wins, and openings beat extensions.
TEST_F(TracebackTest, tied_openings_advance_the_long_sequence)
{
    const std::vector<uint8_t> s = encode("CAAC");
    int64_t score = 0;
    const auto columns = run_piece<PIECE_MIDDLE>(s.data(), 1, 2, s.data(), 1, 2, &score);
    EXPECT_EQ(score, -27);
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].kind, COLUMN_SEQ2_GAP);
    EXPECT_EQ(columns[0].code, 4);
    EXPECT_EQ(columns[1].kind, COLUMN_PAIR);
    EXPECT_EQ(columns[1].code, 2);
    EXPECT_EQ(columns[1].position1, 1);
    EXPECT_EQ(columns[1].position2, 2);
    EXPECT_EQ(columns[2].kind, COLUMN_SEQ1_GAP);
    EXPECT_EQ(columns[2].code, 3);
}

// Left piece seq1 "CA", seq2 "A" before the anchor: the best alignment ends
// (on the left) with C against a gap, but a left piece starts with a pair, C/A,
// and goes on from (1, 0) in the gap state the end cell selected.
TEST_F(TracebackTest, left_piece_starts_with_untested_pair)
{
    const std::vector<uint8_t> s1 = encode("GCAT"), s2 = encode("GAT");
    int64_t score = 0;
    const auto columns = run_piece<PIECE_LEFT>(s1.data(), 3, 2, s2.data(), 2, 1, &score);
    EXPECT_EQ(score, -11);
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0].kind, COLUMN_PAIR);
    EXPECT_EQ(columns[0].code, 0);
    EXPECT_EQ(columns[0].position1, 1);
    EXPECT_EQ(columns[0].position2, 1);
    EXPECT_EQ(columns[1].kind, COLUMN_SEQ1_GAP);
    EXPECT_EQ(columns[1].code, 3);
    EXPECT_EQ(columns[1].position1, 2);
    EXPECT_EQ(columns[1].position2, 2);
}

// Side pieces whose length difference exceeds d (which the caller should
// never pass) still align both stretches completely in a widened band.
TEST_F(TracebackTest, side_piece_beyond_band_is_widened)
{
    gv_delta = 0;
    const std::vector<uint8_t> s1 = encode("ACGTACGTACGTAC"), s2 = encode("ACGTAC");
    struct row {
        const char *name;
        int geometry;
        int64_t x0, m, y0, n;
    } rows[] = {
        {"right_long_seq1", PIECE_RIGHT, 2, 10, 2, 1},
        {"right_long_seq2", PIECE_RIGHT, 2, 1, 0, 6},
        {"left_long_seq1", PIECE_LEFT, 12, 10, 3, 2},
        {"left_long_seq2", PIECE_LEFT, 3, 2, 6, 6},
    };
    for (const row &r : rows) {
        std::vector<piece_column> columns =
            r.geometry == PIECE_RIGHT
                ? run_piece<PIECE_RIGHT>(s1.data(), r.x0, r.m, s2.data(), r.y0, r.n)
                : run_piece<PIECE_LEFT>(s1.data(), r.x0, r.m, s2.data(), r.y0, r.n);
        EXPECT_FALSE(columns.empty()) << r.name;
        check_columns(columns, r.geometry, s1.data(), r.x0, r.m, s2.data(), r.y0, r.n, r.name);
    }
}

// Lengths the callers never pass produce nothing rather than reading outside.
TEST_F(TracebackTest, degenerate_lengths_give_no_column)
{
    const std::vector<uint8_t> s = encode("ACGTACGT");
    EXPECT_TRUE(run_piece<PIECE_LEFT>(s.data(), 4, 0, s.data(), 4, 3).empty());
    EXPECT_TRUE(run_piece<PIECE_LEFT>(s.data(), 4, 3, s.data(), 4, 0).empty());
    EXPECT_TRUE(run_piece<PIECE_MIDDLE>(s.data(), 4, -1, s.data(), 4, 2).empty());
    EXPECT_TRUE(run_piece<PIECE_RIGHT>(s.data(), 4, 2, s.data(), 4, -3).empty());
    // A right piece with one empty side is a plain gap run.
    const auto columns = run_piece<PIECE_RIGHT>(s.data(), 2, 3, s.data() + 1, 2, 0);
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].code, 3);
    EXPECT_EQ(columns[2].code, 5);
}

// A score that no neighbour explains ends the traceback with the operation's
// warning; forward pieces then hand out nothing, a left piece keeps what it
// has handed out (its first column).
TEST_F(TracebackTest, unexplained_score_warns_and_ends_traceback)
{
    const std::vector<uint8_t> s1 = encode("ACGTACGT"), s2 = encode("ACCTACGT");
    struct row {
        const char *name;
        int geometry;
        bool corrupt_gap;
        const char *expected;
        size_t columns;
    } rows[] = {
        {"middle_mt", PIECE_MIDDLE, false,
         "* Warning : \"alignment_SG_stats_Border_noflush() 1\" \n", 0},
        {"middle_in", PIECE_MIDDLE, true,
         "* Warning : \"alignment_SG_stats_Border_noflush() 2\" \n", 0},
        {"right_mt", PIECE_RIGHT, false, "* Warning : \"right_alignment_SG_stats_Border() 1\" \n",
         0},
        {"left_in", PIECE_LEFT, true, "* Warning : \"left_alignment_SG_stats_Border() 2\" \n", 1},
    };
    for (const row &r : rows) {
        recorder out;
        const int64_t x0 = r.geometry == PIECE_LEFT ? 8 : 0;
        piece_band band = r.geometry == PIECE_MIDDLE
                              ? PreparePiece<PIECE_MIDDLE>(s1.data(), x0, 8, s2.data(), x0, 8)
                          : r.geometry == PIECE_RIGHT
                              ? PreparePiece<PIECE_RIGHT>(s1.data(), x0, 8, s2.data(), x0, 8)
                              : PreparePiece<PIECE_LEFT>(s1.data(), x0, 8, s2.data(), x0, 8);
        // The cell the traceback examines first: the end cell, or for a left
        // piece its diagonal neighbour.
        const int64_t row_index = r.geometry == PIECE_LEFT ? band.Sh - 1 : band.Sh;
        if (r.corrupt_gap) {
            band.in[band.Sh][band.e] = 1000;
            band.in[row_index][band.e] = 1000;
        } else {
            band.mt[band.Sh][band.e] = 1000;
        }
        ::testing::internal::CaptureStderr();
        if (r.geometry == PIECE_LEFT)
            TraceLeftPiece(band, stats_messages(r.geometry), out);
        else if (r.geometry == PIECE_MIDDLE)
            TraceForwardPiece<PIECE_MIDDLE>(band, stats_messages(r.geometry), out);
        else
            TraceForwardPiece<PIECE_RIGHT>(band, stats_messages(r.geometry), out);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.expected) << r.name;
        EXPECT_EQ(out.columns.size(), r.columns) << r.name;
    }
}

TEST_F(TracebackTest, unallocatable_table_ends_with_itable_message)
{
    const std::vector<uint8_t> s = encode("ACGT");
    EXPECT_EXIT(run_piece<PIECE_MIDDLE>(s.data(), 0, INT64_C(1) << 61, s.data(), 0, 0),
                ::testing::ExitedWithCode(1),
                "\\* Allocation Error :\"itable\", function \"int_directtable\\(\\)\"");
}

} // namespace
