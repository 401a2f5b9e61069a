#pragma once
// The seed table: up to 32 spaced seed patterns with their code widths and spans,
// and the seed code of a window. Written on the main thread at start-up (the
// default set) and by the command line (-p, then normalisation); read-only once
// the first worker starts. seed_code may be called from any thread.

#include <cstdint>

constexpr int64_t MAX_SEEDS = 32;

// Pattern of each seed; after normalisation only '#', '@' and '-'. Heap copies.
extern char *gp_motif[MAX_SEEDS];
// Width of each seed code in bits: 2 per '#', 1 per '@'.
extern int64_t gv_motif_bitweight[MAX_SEEDS];
// Span of each seed in bases (the pattern length).
extern int64_t gv_motif_span[MAX_SEEDS];
// Number of seeds in use, 1 to 32.
extern int64_t gv_motif_count;
// Smallest span over all seeds.
extern int64_t gv_motif_min_span;

// Installs the two default seeds "###-#@-##@##" and "###--#-#--#-###". Cannot fail
// but with an allocation message.
void InstallDefaultSeeds();

// Replaces the seed set by the given patterns (heap copies of each), without
// normalising. Used by -p; count is 1 to 32.
void SetSeedPatterns(const char *const *patterns, int64_t count);

// Rewrites every character other than '#' and '@' as '-', recomputes widths and
// spans, the smallest span, and orders the seeds by increasing span with the
// exchange sort. Cannot fail.
void NormaliseSeeds();

// Seed code of the window that starts at `window` (span of `seed` codes long):
// the code in 0 .. 2^width - 1, or -1 when a code under the window is masked
// (gv_seed_mask). Allocates nothing.
int64_t seed_code(int64_t seed, const uint8_t *window);
