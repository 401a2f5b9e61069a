#pragma once
// Nucleotide frequencies, pair probabilities, the composition-bias correction of
// the score table and the Karlin-Altschul lambda and K. All run once on the main
// thread during preparation; the tables are read-only afterwards.

#include <cstdint>

// 2 × 4 frequencies (row 0 first file, row 1 second file; columns A C G T).
extern double **gp_frequencies;
// 4 × 4 pair probabilities P[a][b] = f1[a] × f2[b].
extern double **gp_pair_probabilities;

// Frequencies from the 8 counts; a group summing to 0 is set to ones in place.
double **computeNucleotideFrequencies(int64_t counts[8]);
double **computePairProbabilities(double **frequencies);
// Rewrites the A/C/G/T blocks of the score table; true when a score changed.
bool adjustMatrixToComposition(double **P);
// Ends the process with the lambda error when the expected score is not negative.
double computeLambda(double **P);
// Ends the process with the K errors ("too large", "exponent is too large").
double computeK(double **P, double lambda);
