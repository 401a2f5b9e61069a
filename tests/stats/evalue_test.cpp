#include "stats/evalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/params.h"
#include "stats/karlin_altschul.h"

namespace {

// lambda and K of match +5, mismatch -4 under uniform composition.
void uniform_5_4(double *lambda, double *K)
{
    if (gp_score_table == nullptr)
        AllocateScoreTable();
    gv_param.cost_match = 5;
    gv_param.cost_transversion = -4;
    gv_param.cost_transition = -4;
    gv_param.cost_other = -4;
    build_score_table();
    int64_t counts[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    double **frequencies = computeNucleotideFrequencies(counts);
    double **P = computePairProbabilities(frequencies);
    *lambda = computeLambda(P);
    *K = computeK(P, *lambda);
    std::free(P);
    std::free(frequencies);
}

}  // namespace

TEST(evalue, threshold_of_a_million_by_a_million_is_123)
{
    double lambda, K;
    uniform_5_4(&lambda, &K);
    const int64_t m = 1000000, n = 1000000;
    const int64_t T = computeScoreThreshold(m, n, K, lambda, 10.0);
    EXPECT_EQ(T, 123);
    // A score passes exactly when its E-value is below the threshold.
    EXPECT_GE(computeEvalue(m, n, T, K, lambda), 10.0);
    EXPECT_LT(computeEvalue(m, n, T + 1, K, lambda), 10.0);
    // A larger E-value threshold lowers T; 1 drops the second logarithm.
    EXPECT_LT(computeScoreThreshold(m, n, K, lambda, 1000.0), T);
    EXPECT_EQ(computeScoreThreshold(m, n, K, lambda, 1.0),
              static_cast<int64_t>(std::floor(std::log(1e12 * K) / lambda)));
}

TEST(evalue, small_search_space_gives_a_negative_threshold)
{
    // m × K × n = 0.5 is below the E-value threshold 10.
    const int64_t T = computeScoreThreshold(1, 5, 0.1, 0.2, 10.0);
    EXPECT_LT(T, 0);
    EXPECT_EQ(T, static_cast<int64_t>(std::floor(std::log(0.05) / 0.2)));
}

TEST(evalue, bit_score_and_evalue_follow_lambda_and_K)
{
    EXPECT_DOUBLE_EQ(computeBitScore(100, 1.0, 0.2), 0.2 * 100 / std::log(2.0));
    EXPECT_DOUBLE_EQ(computeBitScore(100, 0.25, 0.2), (20.0 + std::log(4.0)) / std::log(2.0));
    EXPECT_DOUBLE_EQ(computeEvalue(1000, 2000, 50, 0.1, 0.2), 1000.0 * 0.1 * 2000.0 * std::exp(-10.0));
}

// Thresholds that have no value as a number are held at ±2^62: an empty search
// space admits every score, a threshold that is not a number (negative K)
// admits none.
TEST(evalue, threshold_without_a_finite_value_is_bounded)
{
    struct Row {
        const char *name;
        int64_t m;
        double K;
        double lambda;
        int64_t expected;
    };
    const int64_t bound = int64_t{1} << 62;
    const Row rows[] = {
        {"empty_query", 0, 0.2, 0.2, -bound},
        {"zero_lambda", 1000, 0.2, 0.0, bound},
        {"negative_K", 1000, -1.0, 0.2, bound},
    };
    for (const Row &row : rows)
        EXPECT_EQ(computeScoreThreshold(row.m, 1000, row.K, row.lambda, 10.0), row.expected)
            << row.name;
}
