#pragma once
// Conversions between E-values, bit scores and the integer score threshold.
// Stateless; any thread may call them.

#include <cstdint>

// floor((ln(m × K × n) - ln(evalue)) / lambda).
int64_t computeScoreThreshold(int64_t m, int64_t n, double K, double lambda, double evalue);
// (lambda × S - ln K) / ln 2.
double computeBitScore(int64_t S, double K, double lambda);
// m × K × n × exp(-lambda × S).
double computeEvalue(int64_t m, int64_t n, int64_t S, double K, double lambda);
