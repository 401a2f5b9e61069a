#include "stats/evalue.h"

#include <cmath>

constexpr double LN2 = 0.6931471805599453;
// Bound of a threshold that the formula cannot give as a number (a zero
// search space, a zero lambda, a negative K). Far from the 64-bit limits, so
// that a caller may still add a score to it.
constexpr double THRESHOLD_LIMIT = 4611686018427387904.0; // 2^62

int64_t computeScoreThreshold(int64_t m, int64_t n, double K, double lambda, double evalue)
{
    const double space = static_cast<double>(m) * K * static_cast<double>(n);
    const double T = std::floor((1.0 / lambda) * (std::log(space) - std::log(evalue)));
    // A threshold that is not a number admits no score, as no comparison with
    // it would hold; an infinite one is held at the bound of its sign.
    if (std::isnan(T) || T > THRESHOLD_LIMIT) return static_cast<int64_t>(THRESHOLD_LIMIT);
    if (T < -THRESHOLD_LIMIT) return -static_cast<int64_t>(THRESHOLD_LIMIT);
    return static_cast<int64_t>(T);
}

double computeBitScore(int64_t S, double K, double lambda)
{
    return (lambda * static_cast<double>(S) - std::log(K)) / LN2;
}

double computeEvalue(int64_t m, int64_t n, int64_t S, double K, double lambda)
{
    return static_cast<double>(m) * K * static_cast<double>(n) *
           std::exp(-lambda * static_cast<double>(S));
}
