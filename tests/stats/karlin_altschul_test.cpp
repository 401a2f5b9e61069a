#include "stats/karlin_altschul.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/params.h"

namespace {

// A regular expression that matches exactly the given text.
std::string exactly(const std::string &text)
{
    std::string pattern = "^";
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// The score table built from match, transversion and transition costs.
void build_costs(int64_t match, int64_t transversion, int64_t transition)
{
    if (gp_score_table == nullptr)
        AllocateScoreTable();
    gv_param.cost_match = match;
    gv_param.cost_transversion = transversion;
    gv_param.cost_transition = transition;
    gv_param.cost_other = transversion;
    build_score_table();
}

void build_matrix(int64_t match, int64_t mismatch)
{
    if (gp_score_table == nullptr)
        AllocateScoreTable();
    int64_t values[16];
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 4; b++)
            values[4 * a + b] = a == b ? match : mismatch;
    build_score_table_from_matrix(values);
}

// P from the eight counts (first file A C G T, then the second file), released
// with the test.
struct PairTable {
    double **P;
    explicit PairTable(std::array<int64_t, 8> counts)
    {
        double **frequencies = computeNucleotideFrequencies(counts.data());
        P = computePairProbabilities(frequencies);
        std::free(frequencies);
    }
    ~PairTable()
    {
        std::free(P);
    }
};

// The same A, C, G, T counts in both files.
std::array<int64_t, 8> both_files(int64_t a, int64_t c, int64_t g, int64_t t)
{
    return {a, c, g, t, a, c, g, t};
}

}  // namespace

TEST(karlin_altschul, empty_file_counts_as_uniform)
{
    int64_t counts[8] = {0, 0, 0, 0, 6, 2, 0, 2};
    double **f = computeNucleotideFrequencies(counts);
    for (int letter = 0; letter < 4; letter++) {
        EXPECT_EQ(counts[letter], 1);
        EXPECT_EQ(f[0][letter], 0.25);
    }
    EXPECT_EQ(f[1][0], 0.6);
    EXPECT_EQ(f[1][2], 0.0);
    EXPECT_EQ(counts[4], 6);
    double **P = computePairProbabilities(f);
    // Rows are letters of the first file, columns letters of the second.
    EXPECT_DOUBLE_EQ(P[3][0], 0.25 * 0.6);
    EXPECT_DOUBLE_EQ(P[0][3], 0.25 * 0.2);
    std::free(P);
    std::free(f);
}

TEST(karlin_altschul, uniform_composition_leaves_small_scores)
{
    build_costs(5, -4, -3);
    int64_t before[32][32];
    for (int x = 0; x < 32; x++)
        for (int y = 0; y < 32; y++)
            before[x][y] = gp_score_table[x][y];
    EXPECT_FALSE(adjustMatrixToComposition(PairTable(both_files(1, 1, 1, 1)).P));
    for (int x = 0; x < 32; x++)
        for (int y = 0; y < 32; y++)
            ASSERT_EQ(gp_score_table[x][y], before[x][y]) << x << " " << y;
}

TEST(karlin_altschul, lambda_and_K_of_uniform_composition)
{
    struct Row {
        const char *name;
        int64_t transition;
        double lambda;
        double K;
    };
    const Row rows[] = {
        {"match_5_mismatch_4", -4, 0.192, 0.183},
        {"transitions_3", -3, 0.178, 0.162},
    };
    for (const Row &row : rows) {
        build_costs(5, -4, row.transition);
        PairTable table(both_files(1, 1, 1, 1));
        double **P = table.P;
        const double lambda = computeLambda(P);
        EXPECT_NEAR(lambda, row.lambda, 0.0005) << row.name;
        EXPECT_NEAR(computeK(P, lambda), row.K, 0.0005) << row.name;
    }
}

TEST(karlin_altschul, at_rich_composition_corrects_the_table)
{
    build_costs(5, -4, -3);
    PairTable table(both_files(3, 2, 2, 3));
    double **P = table.P;
    int64_t before[32][32];
    for (int x = 0; x < 32; x++)
        for (int y = 0; y < 32; y++)
            before[x][y] = gp_score_table[x][y];
    EXPECT_TRUE(adjustMatrixToComposition(P));

    const int A = 0, T = 3, U = 7;
    for (int R : {0, 16}) {
        for (int C : {0, 16}) {
            int64_t **S = gp_score_table;
            EXPECT_EQ(S[R + A][C + A], 4);
            EXPECT_EQ(S[R + T][C + T], 4);
            EXPECT_EQ(S[R + A][C + T], -5);
            EXPECT_EQ(S[R + T][C + A], -5);
            EXPECT_EQ(S[R + 2][C + 2], 5);
            for (int k = 0; k < 4; k++) {
                for (int l = 0; l < 4; l++) {
                    const bool corrected = (k == A || k == T) && (l == A || l == T);
                    if (!corrected) {
                        EXPECT_EQ(S[R + k][C + l], before[R + k][C + l]) << R + k << " " << C + l;
                    }
                }
                // U follows T in both directions.
                EXPECT_EQ(S[R + U][C + k], S[R + T][C + k]);
                EXPECT_EQ(S[R + k][C + U], S[R + k][C + T]);
            }
            EXPECT_EQ(S[R + U][C + U], 4);
        }
    }
    // Cells outside the A/C/G/T blocks are left alone.
    EXPECT_EQ(gp_score_table[6][0], before[6][0]);
    EXPECT_EQ(gp_score_table[4][4], before[4][4]);

    const double lambda = computeLambda(P);
    EXPECT_NEAR(lambda, 0.225, 0.0005);
    EXPECT_NEAR(computeK(P, lambda), 0.201, 0.0005);
}

// A pair of probability 0.99 has ln(0.01 + 0.99) = 0: the factor of a match
// is 0, that of a mismatch infinite. The mismatch is held at the most negative
// 32-bit score rather than overflowing the conversion.
TEST(karlin_altschul, pair_probability_of_099_keeps_scores_representable)
{
    struct Row {
        const char *name;
        int64_t second_file[4];
        int cell_row;
        int cell_column;
        int64_t expected;
    };
    const Row rows[] = {
        {"match", {99, 1, 0, 0}, 0, 0, 0},
        {"mismatch", {1, 99, 0, 0}, 0, 1, -2147483647},
    };
    for (const Row &row : rows) {
        build_costs(5, -4, -3);
        std::array<int64_t, 8> counts = {1, 0, 0, 0};
        for (int letter = 0; letter < 4; letter++)
            counts[4 + letter] = row.second_file[letter];
        PairTable table(counts);
        double **P = table.P;
        ASSERT_EQ(0.01 + P[row.cell_row][row.cell_column], 1.0) << row.name;
        EXPECT_TRUE(adjustMatrixToComposition(P)) << row.name;
        EXPECT_EQ(gp_score_table[row.cell_row][row.cell_column], row.expected) << row.name;
        EXPECT_EQ(gp_score_table[16 + row.cell_row][16 + row.cell_column], row.expected)
            << row.name;
    }
    // A zero mismatch stays zero (0 × infinity has no value).
    build_matrix(5, 0);
    adjustMatrixToComposition(PairTable({1, 0, 0, 0, 1, 99, 0, 0}).P);
    EXPECT_EQ(gp_score_table[0][1], 0);
}

TEST(karlin_altschul, non_negative_expected_score_stops_with_the_lambda_error)
{
    const std::string text =
        "* Error : \"Lambda value cannot be computed\\n"
        " Most common reason is a strong AT/GC sequence bias ...\\n"
        " Please fix it with the -L option, or change the scoring system with the -C parameter\\n"
        " Example : -C 5,-4\\n\" \n";
    PairTable uniform(both_files(1, 1, 1, 1));
    build_costs(5, -1, -1);  // E = (5 - 3) / 4 > 0
    EXPECT_EXIT(computeLambda(uniform.P), ::testing::ExitedWithCode(1),
                exactly(text));
    // Without any positive score f(x) = 1 has no positive root: the same error
    // instead of doubling the bracket for ever.
    build_matrix(-1, -2);
    EXPECT_EXIT(computeLambda(uniform.P), ::testing::ExitedWithCode(1),
                exactly(text));
}

TEST(karlin_altschul, K_accepts_a_score_range_of_209714_and_refuses_209715)
{
    PairTable table(both_files(1, 1, 1, 1));
    double **P = table.P;
    build_matrix(104857, -104857);
    const double lambda = computeLambda(P);
    const double K = computeK(P, lambda);
    EXPECT_TRUE(std::isfinite(K));
    EXPECT_GT(K, 0.0);

    build_matrix(104858, -104857);
    EXPECT_EXIT(computeK(P, lambda), ::testing::ExitedWithCode(1),
                exactly("* Error : \"compute K is not possible, because the scores given (-C "
                        "parameter) are too large\\n\" \n"));
}

TEST(karlin_altschul, K_with_a_negative_lambda_stops_with_the_exponent_error)
{
    // Only reachable by calling K directly: a computed lambda is positive, so
    // every factor exp(lambda (i - o)) with i < o is below 1.
    build_costs(5, -4, -3);
    PairTable uniform(both_files(1, 1, 1, 1));
    EXPECT_EXIT(computeK(uniform.P, -1.0), ::testing::ExitedWithCode(1),
                exactly("* Error : \"compute K,  exponent is too large\\n\" \n"));
}
