#include "stats/seed_statistics.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/messages.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

int64_t gv_rho = 0;
int64_t gv_delta = 0;
int64_t gv_reach = 0;
double **gp_word_probabilities = nullptr;

double int_power(double x, int64_t e)
{
    // A negative exponent is outside the contract; it gives the empty product.
    double result = 1.0;
    uint64_t bits = e > 0 ? static_cast<uint64_t>(e) : 0;
    while (bits != 0) {
        if (bits & 1) result *= x;
        x *= x;
        bits >>= 1;
    }
    return result;
}

// P(i), the probability that the first run of k matches ends at position i
// (1-based), obeys for i > k
//   P(i) = (1 - p) p^k (1 - sum_{j <= i-k-1} P(j))
// since such a run must start right after a mismatch at i - k and no run may
// have ended by i - k - 1. Only P(i - k - 1) is needed at step i, so the last
// k + 1 values live in a ring indexed by i mod (k + 1).
int64_t waiting_time_distrib_2(int64_t k, double p, double alpha)
{
    if (k < 0) k = 0;
    const double q = int_power(p, k);
    const double c = (1.0 - p) * q;
    const int64_t ring = k + 1;
    double *last_k_prob =
        allocate_zeroed<double>(static_cast<size_t>(ring), "last_k_prob", "waiting_time_distrib_2");
    const double goal = 1.0 - alpha;
    double cum = 0.0;
    double total = 0.0;
    int64_t i = 0;
    while (total < goal) {
        // Near the top of the rates the run of matches takes so long that the
        // loop would not end in any useful time (or at all, once each term is
        // too small to move the total).
        if (i > RHO_LIMIT) {
            std::free(last_k_prob);
            fatal_error("-m %ld with -a %ld and a seed of weight %ld: a run of %ld matches takes "
                        "more than %ld positions to occur with probability %.2f, the limit; "
                        "lower -m, raise -a or use a seed with fewer '#'\n",
                        std::lround((1.0 - p) * 100.0), std::lround(alpha * 100.0),
                        static_cast<long>(2 * k), static_cast<long>(k),
                        static_cast<long>(RHO_LIMIT), goal);
        }
        double probability;
        if (i < k) {
            probability = 0.0;
        } else if (i == k) {
            probability = q;
        } else {
            cum += last_k_prob[i % ring]; // P(i - k - 1)
            probability = c * (1.0 - cum);
        }
        last_k_prob[i % ring] = probability;
        total += probability;
        i++;
    }
    std::free(last_k_prob);
    return i;
}

// The indexes [first, last] outside which an array holds only zeros (first >
// last when it holds none).
struct nonzero_band {
    int64_t first;
    int64_t last;
};

static nonzero_band find_band(const double *values, int64_t from, int64_t to)
{
    nonzero_band band = {from, from - 1};
    while (from <= to && values[from] == 0.0)
        from++;
    while (to >= from && values[to] == 0.0)
        to--;
    if (from <= to) band = {from, to};
    return band;
}

// target[i] = sum over e ascending of a[i - e] b[e], for i in [0, size).
// Terms with a factor outside its band are exact zeros (the laws are
// non-negative), so leaving them out keeps every sum bit for bit: far from the
// centre the probabilities underflow to 0, and the bands stay much narrower
// than the arrays when r is large.
static nonzero_band convolve(const double *a,
                             nonzero_band a_band,
                             const double *b,
                             nonzero_band b_band,
                             double *target,
                             int64_t size)
{
    std::memset(target, 0, static_cast<size_t>(size) * sizeof(double));
    if (a_band.first > a_band.last || b_band.first > b_band.last) return {0, -1};
    const int64_t i_first = a_band.first + b_band.first;
    int64_t i_last = a_band.last + b_band.last;
    if (i_last > size - 1) i_last = size - 1;
    for (int64_t i = i_first; i <= i_last; i++) {
        const int64_t e_first = i - a_band.last > b_band.first ? i - a_band.last : b_band.first;
        const int64_t e_last = i - a_band.first < b_band.last ? i - a_band.first : b_band.last;
        double sum = 0.0;
        for (int64_t e = e_first; e <= e_last; e++)
            sum += a[i - e] * b[e];
        target[i] = sum;
    }
    return find_band(target, i_first, i_last);
}

// u is the one-step law of the shift (-1, 0, +1 at indexes 0, 1, 2); f = u^r
// under convolution, by squaring. Index j of every array is the shift j - r0,
// counted from the left end, so a product of laws needs no re-centring.
double *randomwalk_probability_of_pos3(int64_t r, double q)
{
    const char *function = "randomwalk_probability_of_pos3";
    if (r < 0) r = 0;
    if (r > (INT64_MAX - 1) / 2) fatal_allocation("u", function);
    const int64_t size = 2 * r + 1;
    double *u = allocate_zeroed<double>(static_cast<size_t>(size), "u", function);
    double *f = allocate_zeroed<double>(static_cast<size_t>(size), "f", function);
    double *t = allocate_zeroed<double>(static_cast<size_t>(size), "t", function);
    // With r = 0 the arrays hold one cell: u is never used and f stays 1.
    if (size >= 3) {
        u[0] = q * 0.5;
        u[1] = 1.0 - q;
        u[2] = q * 0.5;
    }
    f[0] = 1.0;
    nonzero_band u_band = find_band(u, 0, size >= 3 ? 2 : 0);
    nonzero_band f_band = {0, 0};
    while (r > 0) {
        if (r & 1) {
            f_band = convolve(f, f_band, u, u_band, t, size);
            double *swap = f;
            f = t;
            t = swap;
        }
        r /= 2;
        // The square after the last bit would never be used.
        if (r == 0) break;
        u_band = convolve(u, u_band, u, u_band, t, size);
        double *swap = u;
        u = t;
        t = swap;
    }
    std::free(u);
    std::free(t);
    return f;
}

int64_t computeDelta(int64_t r, double q, double alpha)
{
    // With no step the shift is 0 and there is nothing to widen.
    if (r <= 0) return 0;
    // The convolutions cost about the square of the law's width, which grows
    // with the square root of r q.
    if (static_cast<double>(r) * q > SHIFT_VARIANCE_LIMIT)
        fatal_error("-i %ld with a chain length of %ld positions (set by -m, -a and the seed): "
                    "the diagonal shift has a variance of %.0f, more than the limit of %.0f; "
                    "lower -i or -m\n",
                    std::lround(q * 100.0), static_cast<long>(r), static_cast<double>(r) * q,
                    SHIFT_VARIANCE_LIMIT);
    memory_budget_check(3 * 8 * (2 * r + 1), "the law of the diagonal shift",
                        "three arrays of 2 rho + 1 cells; -m, -a and the seed set rho");
    double *D = randomwalk_probability_of_pos3(r, q);
    const double e = 1.0 - alpha;
    int64_t h = 0;
    if (!(D[r] >= e)) {
        h = 1;
        double mass = D[r - 1] + D[r + 1] + D[r];
        while (mass < e && h < r) {
            h++;
            mass += D[r - h] + D[r + h];
        }
    }
    std::free(D);
    return h;
}

double **computeWordMutationProbabilities(const int64_t counts[128])
{
    const char *function = "computeWordMutationProbabilities";
    double **W = allocate_array<double *>(64, "probabilities", function);
    double *cells = allocate_array<double>(64 * 64, "prtable", function);
    uint64_t N1 = 0;
    uint64_t N2 = 0;
    for (int i = 0; i < 64; i++) {
        N1 += static_cast<uint64_t>(counts[i]);
        N2 += static_cast<uint64_t>(counts[64 + i]);
    }
    // The product is formed in doubles: two large files would wrap a 64-bit one.
    const double N = static_cast<double>(N1) * static_cast<double>(N2);
    for (int i = 0; i < 64; i++) {
        W[i] = cells + 64 * i;
        for (int j = 0; j < 64; j++) {
            // A file without a single A/C/G/T triplet gives no background: all zeros
            // rather than 0/0.
            W[i][j] = N > 0.0
                          ? static_cast<double>(counts[i]) * static_cast<double>(counts[64 + j]) / N
                          : 0.0;
        }
    }
    return W;
}
