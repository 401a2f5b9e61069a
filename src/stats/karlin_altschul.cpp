#include "stats/karlin_altschul.h"

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

double **gp_frequencies = nullptr;
double **gp_pair_probabilities = nullptr;

constexpr double LN16 = 2.772588722239781;
// Largest magnitude a corrected score may take. A pair probability at (or
// near) 0.99 makes the correction factor of a mismatch infinite (or huge);
// the score is held at the signed 32-bit range that the costs themselves use.
constexpr double CORRECTED_SCORE_LIMIT = 2147483647.0;
// The distribution of a sum of pair scores is kept for at most this many cells.
constexpr int64_t K_TABLE_LIMIT = 4194304;
constexpr int K_SERIES_TERMS = 19;

double **computeNucleotideFrequencies(int64_t counts[8])
{
    double **frequencies = real_directtable(2, 4);
    for (int file = 0; file < 2; file++) {
        int64_t *group = counts + 4 * file;
        int64_t sum = group[0] + group[1] + group[2] + group[3];
        if (sum == 0) {
            for (int letter = 0; letter < 4; letter++)
                group[letter] = 1;
            sum = 4;
        }
        for (int letter = 0; letter < 4; letter++)
            frequencies[file][letter] =
                static_cast<double>(group[letter]) / static_cast<double>(sum);
    }
    return frequencies;
}

double **computePairProbabilities(double **frequencies)
{
    double **P = real_directtable(4, 4);
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 4; b++)
            P[a][b] = frequencies[0][a] * frequencies[1][b];
    return P;
}

// Rounds a corrected score to an integer, toward zero after the ±0.5 shift.
// Values beyond the limit (an infinite or huge factor) are held at it; a 0/0
// (a zero mismatch with an infinite factor) keeps the original score.
static int64_t corrected_score(double value, int64_t original)
{
    if (std::isnan(value)) return original;
    if (value > CORRECTED_SCORE_LIMIT) return static_cast<int64_t>(CORRECTED_SCORE_LIMIT);
    if (value < -CORRECTED_SCORE_LIMIT) return -static_cast<int64_t>(CORRECTED_SCORE_LIMIT);
    return static_cast<int64_t>(value);
}

// A match of a pair of probability p scales by |ln(0.01 + p)| / ln 16 and a
// mismatch by ln 16 / |ln(0.01 + p)|: under uniform composition (p = 1/16) the
// factors are about 0.946 and 1.06; frequent pairs get smaller matches and
// harsher mismatches. U (codes 7 and 23) repeats the cells of T (3 and 19).
bool adjustMatrixToComposition(double **P)
{
    int64_t **S = gp_score_table;
    bool changed = false;
    for (int64_t R = 0; R <= 16; R += 16) {
        for (int64_t C = 0; C <= 16; C += 16) {
            for (int64_t k = 0; k < 4; k++) {
                for (int64_t l = 0; l < 4; l++) {
                    const int64_t s = S[R + k][C + l];
                    const double x = 0.01 + P[k][l];
                    const double L = std::fabs(std::log(x));
                    const double value = static_cast<double>(s);
                    int64_t corrected;
                    if (l == k)
                        corrected = corrected_score(value * L / LN16 + 0.5, s);
                    else
                        corrected = corrected_score(value * LN16 / L - 0.5, s);
                    S[R + k][C + l] = corrected;
                    if (k == 3) S[R + 7][C + l] = corrected;
                    if (l == 3) S[R + k][C + 7] = corrected;
                    if (k == 3 && l == 3) S[R + 7][C + 7] = corrected;
                    if (corrected != s) changed = true;
                }
            }
        }
    }
    return changed;
}

static const char LAMBDA_ERROR[] =
    "Lambda value cannot be computed\\n"
    " Most common reason is a strong AT/GC sequence bias ...\\n"
    " Please fix it with the -L option, or change the scoring system with the -C parameter\\n"
    " Example : -C 5,-4\\n";

// f(x) = sum over a, b of P[a][b] exp(x S[a][b]). Pairs that never occur
// add nothing; skipping them keeps 0 × exp(x S) from turning into 0 × inf, not
// a number, once x S overflows.
static double moment_generating(double **P, double x)
{
    int64_t **S = gp_score_table;
    double sum = 0.0;
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 4; b++)
            if (P[a][b] != 0.0) sum += P[a][b] * std::exp(x * static_cast<double>(S[a][b]));
    return sum;
}

// f rises above 1 again only through a positive score of a pair that occurs.
static bool positive_score_possible(double **P)
{
    int64_t **S = gp_score_table;
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 4; b++)
            if (P[a][b] > 0.0 && S[a][b] > 0) return true;
    return false;
}

// lambda is the positive root of f(lambda) = 1. With a negative expected
// score f falls below 1 just after 0 and, when some positive score is
// possible, rises above 1 again: the bracket [lo, hi] is found by doubling,
// then halved down to 1e-9.
double computeLambda(double **P)
{
    int64_t **S = gp_score_table;
    double E = 0.0;
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 4; b++)
            E += P[a][b] * static_cast<double>(S[a][b]);
    if (E >= 0.0) fatal_quoted_error(LAMBDA_ERROR);
    // Without such a score f stays below 1 for every x > 0: there is no root.
    if (!positive_score_possible(P)) fatal_quoted_error(LAMBDA_ERROR);

    double lo = 0.0;
    double hi = 1.0;
    const double at_one = moment_generating(P, 1.0);
    if (!(at_one >= 1.0) && !std::isnan(at_one)) {
        lo = 1.0;
        for (;;) {
            hi = 2.0 * lo;
            // Without a positive score of positive probability f stays below 1
            // for ever: there is no root, and doubling would never end.
            if (std::isinf(hi)) fatal_quoted_error(LAMBDA_ERROR);
            if (moment_generating(P, hi) < 1.0)
                lo = hi;
            else
                break;
        }
    }
    double mid = 0.0;
    while (hi - lo > 1e-9) {
        mid = (lo + hi) * 0.5;
        // Once the bracket is one unit in the last place wide, mid repeats an end.
        if (mid == lo || mid == hi) break;
        if (moment_generating(P, mid) > 1.0)
            hi = mid;
        else
            lo = mid;
    }
    return mid;
}

// K from the Karlin-Altschul series over sums of n = 1..19 pair scores:
//   sigma = sum_n (1/n) (sum_{s<0} Pn(s) e^(lambda s) + sum_{s>=0} Pn(s))
//   K = e^(-2 sigma) lambda / (H (1 - e^(-lambda))),  H = lambda sum P S e^(lambda S)
// Pn lives in pr, index i standing for the sum i - o with o = 20 |smin|:
//
//   pr:  [0 ........ o ........ len)
//         sums < 0   sum 0      sums > 0
double computeK(double **P, double lambda)
{
    int64_t **S = gp_score_table;
    int64_t smax = 0;
    int64_t smin = 0;
    for (int a = 0; a < 4; a++) {
        for (int b = 0; b < 4; b++) {
            if (S[a][b] > smax) smax = S[a][b];
            if (S[a][b] < smin) smin = S[a][b];
        }
    }
    // len = 20 (smax - smin + 1) + 1 > K_TABLE_LIMIT exactly when the range
    // reaches 209715; the range is tested first so that no product can overflow.
    const uint64_t range = static_cast<uint64_t>(smax) - static_cast<uint64_t>(smin);
    if (range > static_cast<uint64_t>((K_TABLE_LIMIT - 1) / 20 - 1))
        fatal_quoted_error(
            "compute K is not possible, because the scores given (-C parameter) are too large\\n");
    const int64_t len = 20 * (smax - smin + 1) + 1;
    double *pr = allocate_zeroed<double>(static_cast<size_t>(len), "pr", "computeK");
    double *pr_new = allocate_zeroed<double>(static_cast<size_t>(len), "pr_new", "computeK");
    const int64_t o = 20 * -smin;
    pr[o] = 1.0;

    double H1 = 0.0;
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 4; b++)
            H1 += P[a][b] * static_cast<double>(S[a][b]) *
                  std::exp(lambda * static_cast<double>(S[a][b]));

    // Sums of n pairs lie in [n smin, n smax]: cells outside [low, high] are
    // zero, and skipping their (zero) contributions leaves every sum unchanged.
    int64_t low = o;
    int64_t high = o;
    const int64_t first = -smin;
    const int64_t last = len - smax - 1;
    double sigma = 0.0;
    for (int n = 1; n <= K_SERIES_TERMS; n++) {
        const int64_t from = low > first ? low : first;
        const int64_t to = high < last ? high : last;
        for (int64_t i = from; i <= to; i++) {
            const double weight = pr[i];
            if (weight == 0.0) continue;
            for (int a = 0; a < 4; a++)
                for (int b = 0; b < 4; b++)
                    pr_new[i + S[a][b]] += weight * P[a][b];
        }
        std::memset(pr, 0, static_cast<size_t>(len) * sizeof(double));
        double *swap = pr;
        pr = pr_new;
        pr_new = swap;
        low = from + smin;
        high = to + smax;

        double neg = 0.0;
        for (int64_t i = 0; i < o; i++) {
            const double factor = std::exp(lambda * static_cast<double>(i - o));
            if (factor > 1e17) fatal_quoted_error("compute K,  exponent is too large\\n");
            neg += pr[i] * factor;
        }
        double pos = 0.0;
        for (int64_t i = o; i < len; i++)
            pos += pr[i];
        sigma += (neg + pos) / n;
    }
    std::free(pr);
    std::free(pr_new);
    return std::exp(-2.0 * sigma) / (lambda * H1) * lambda / (1.0 - std::exp(-lambda));
}
