#pragma once
// rho, delta and the reach derived from the mutation rate, the indel rate and
// the tolerance, and the background probabilities of trinucleotide pairs.
// Computed once on the main thread during preparation; read-only afterwards.

#include <cstdint>

extern int64_t gv_rho;
extern int64_t gv_delta;
extern int64_t gv_reach; // rho + delta + 1
// W[i][j]: probability of query trinucleotide i against subject trinucleotide j.
extern double **gp_word_probabilities;

// Limits of the set-up statistics, which otherwise grow without bound near the
// top of the rates' ranges: the waiting time rho (its loop takes rho steps, the
// shift law 2 rho + 1 cells), and rho q, the variance of the diagonal shift,
// which sets the width of the law and so the cost of its convolutions.
constexpr int64_t RHO_LIMIT = int64_t{1} << 22;
constexpr double SHIFT_VARIANCE_LIMIT = 262144.0;

// x to the power e (e >= 0) by squaring. Cannot fail.
double int_power(double x, int64_t e);
// One more than the length after which a run of k matches (each with
// probability p) has occurred with probability at least 1 - alpha.
// Fails with "last_k_prob", or with the rate error (naming -m, -a and the seed
// weight) when that length passes RHO_LIMIT.
int64_t waiting_time_distrib_2(int64_t k, double p, double alpha);
// New array of 2r + 1 probabilities of the diagonal shift after r positions
// (index j is shift j - r); the caller frees it. Fails with "u", "f" or "t".
double *randomwalk_probability_of_pos3(int64_t r, double q);
// Smallest half-width h <= r holding the shift with probability >= 1 - alpha.
// Fails with the rate error (naming -i and -m) when r q passes
// SHIFT_VARIANCE_LIMIT, or with the memory error when the law does not fit.
int64_t computeDelta(int64_t r, double q, double alpha);
// W from the 128 trinucleotide counts (first file, then second file).
// Fails with "probabilities" or "prtable".
double **computeWordMutationProbabilities(const int64_t counts[128]);
