#include "stats/seed_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

TEST(int_power, squares_over_every_bit_of_the_exponent)
{
    struct Row {
        const char *name;
        double x;
        int64_t e;
        double expected;
    };
    const Row rows[] = {
        {"zero_exponent", 3.0, 0, 1.0},
        {"one", 0.75, 1, 0.75},
        {"odd_negative_base", -2.0, 3, -8.0},
        {"ten_bits", 2.0, 10, 1024.0},
        {"high_bit_set", 1.0, int64_t{1} << 62, 1.0},
        {"fraction", 0.5, 9, 1.0 / 512.0},
    };
    for (const Row &row : rows)
        EXPECT_DOUBLE_EQ(int_power(row.x, row.e), row.expected) << row.name;
}

// rho from the waiting time of the first seed's k matches, delta from the
// random walk of the diagonal over rho positions.
TEST(seed_statistics, rho_and_delta_of_the_default_and_the_listed_variants)
{
    struct Row {
        const char *name;
        int64_t k;
        double mutation;
        double indel;
        double alpha;
        int64_t rho;
        int64_t delta;
    };
    const Row rows[] = {
        {"defaults", 9, 0.25, 0.08, 0.05, 135, 6},
        {"no_indels", 9, 0.25, 0.0, 0.05, 135, 0},
        {"k_12", 12, 0.25, 0.08, 0.05, 349, 10},
        {"mutation_10", 9, 0.10, 0.08, 0.05, 36, 3},
        {"alpha_1", 9, 0.25, 0.08, 0.01, 204, 10},
    };
    for (const Row &row : rows) {
        const int64_t rho = waiting_time_distrib_2(row.k, 1.0 - row.mutation, row.alpha);
        EXPECT_EQ(rho, row.rho) << row.name;
        EXPECT_EQ(computeDelta(rho, row.indel, row.alpha), row.delta) << row.name;
    }
}

TEST(seed_statistics, waiting_time_without_confidence_to_reach_is_zero)
{
    EXPECT_EQ(waiting_time_distrib_2(9, 0.75, 1.0), 0);
    // k = 0: the empty run has occurred at position 0 already.
    EXPECT_EQ(waiting_time_distrib_2(0, 0.75, 0.05), 1);
}

// The r-fold convolution of the one-step law, one step at a time.
static std::vector<double> slow_random_walk(int64_t r, double q)
{
    std::vector<double> law(1, 1.0);
    for (int64_t step = 0; step < r; step++) {
        std::vector<double> next(law.size() + 2, 0.0);
        for (size_t j = 0; j < law.size(); j++) {
            next[j] += law[j] * q * 0.5;
            next[j + 1] += law[j] * (1.0 - q);
            next[j + 2] += law[j] * q * 0.5;
        }
        law = next;
    }
    return law;
}

// Squaring with every term of every convolution summed, e from 0 to i.
static std::vector<double> full_squaring_random_walk(int64_t r, double q)
{
    const size_t size = static_cast<size_t>(2 * r + 1);
    std::vector<double> u(size, 0.0), f(size, 0.0), t(size, 0.0);
    u[0] = q * 0.5;
    u[1] = 1.0 - q;
    u[2] = q * 0.5;
    f[0] = 1.0;
    auto convolve = [&](const std::vector<double> &a, const std::vector<double> &b) {
        for (size_t i = 0; i < size; i++) {
            double sum = 0.0;
            for (size_t e = 0; e <= i; e++)
                sum += a[i - e] * b[e];
            t[i] = sum;
        }
    };
    for (int64_t left = r; left > 0; left /= 2) {
        if (left & 1) {
            convolve(f, u);
            std::swap(f, t);
        }
        convolve(u, u);
        std::swap(u, t);
    }
    return f;
}

TEST(seed_statistics, random_walk_matches_stepwise_convolution_and_is_symmetric)
{
    for (int64_t r : {1, 2, 7, 16, 135}) {
        double *D = randomwalk_probability_of_pos3(r, 0.08);
        const std::vector<double> expected = slow_random_walk(r, 0.08);
        double total = 0.0;
        for (int64_t j = 0; j <= 2 * r; j++) {
            EXPECT_NEAR(D[j], expected[static_cast<size_t>(j)], 1e-15) << "r " << r << " j " << j;
            EXPECT_NEAR(D[j], D[2 * r - j], 1e-15) << "r " << r << " j " << j;
            total += D[j];
        }
        EXPECT_NEAR(total, 1.0, 1e-12) << "r " << r;
        std::free(D);
    }
}

// The sums skip only terms that are exact zeros (the tails underflow for
// r = 600), so the law is the full squaring's bit for bit.
TEST(seed_statistics, random_walk_equals_the_full_squaring_exactly)
{
    struct Row {
        int64_t r;
        double q;
    };
    const Row rows[] = {{3, 0.08}, {135, 0.08}, {349, 0.08}, {600, 0.08}, {64, 0.0}, {33, 1.0}};
    for (const Row &row : rows) {
        double *D = randomwalk_probability_of_pos3(row.r, row.q);
        const std::vector<double> expected = full_squaring_random_walk(row.r, row.q);
        for (int64_t j = 0; j <= 2 * row.r; j++)
            ASSERT_EQ(D[j], expected[static_cast<size_t>(j)]) << "r " << row.r << " j " << j;
        std::free(D);
    }
}

TEST(seed_statistics, random_walk_of_no_step_is_the_single_value_one)
{
    for (int64_t r : {0, -3}) {
        double *D = randomwalk_probability_of_pos3(r, 0.5);
        EXPECT_EQ(D[0], 1.0) << r;
        std::free(D);
    }
    EXPECT_EQ(computeDelta(0, 0.5, 0.05), 0);
    EXPECT_EQ(computeDelta(-1, 0.5, 0.05), 0);
}

TEST(seed_statistics, delta_is_capped_at_rho)
{
    // A confidence of 2 is out of reach: h stops at r instead of reading past
    // the ends of the shift law.
    EXPECT_EQ(computeDelta(3, 0.5, -1.0), 3);
    EXPECT_EQ(computeDelta(1, 0.5, -1.0), 1);
}

TEST(seed_statistics, word_probabilities_are_products_over_the_pair_count)
{
    int64_t counts[128] = {};
    counts[0] = 3;        // AAA in the first file
    counts[63] = 1;       // TTT
    counts[64 + 5] = 2;   // ACC in the second file
    counts[64 + 40] = 6;  // GGA
    double **W = computeWordMutationProbabilities(counts);
    EXPECT_DOUBLE_EQ(W[0][5], 3.0 * 2.0 / 32.0);
    EXPECT_DOUBLE_EQ(W[63][40], 6.0 / 32.0);
    EXPECT_EQ(W[5][0], 0.0);
    double total = 0.0;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            total += W[i][j];
    EXPECT_DOUBLE_EQ(total, 1.0);
    std::free(W[0]);
    std::free(W);
}

TEST(seed_statistics, word_probabilities_without_triplets_are_zero)
{
    int64_t counts[128] = {};
    counts[7] = 10;  // the second file has no triplet at all
    double **W = computeWordMutationProbabilities(counts);
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            ASSERT_EQ(W[i][j], 0.0) << i << " " << j;
    std::free(W[0]);
    std::free(W);
}

TEST(seed_statistics, word_probabilities_of_huge_counts_do_not_wrap)
{
    // N1 × N2 = 2^66 would wrap in 64-bit integers.
    int64_t counts[128] = {};
    counts[0] = int64_t{1} << 33;
    counts[64] = int64_t{1} << 33;
    double **W = computeWordMutationProbabilities(counts);
    EXPECT_DOUBLE_EQ(W[0][0], 1.0);
    std::free(W[0]);
    std::free(W);
}
