#pragma once
// The seed table: up to 32 spaced seed patterns with their code widths and spans,
// and the seed code of a window. Written on the main thread at start-up (the
// default set) and by the command line (-p, then normalisation); read-only once
// the first worker starts. seed_code may be called from any thread.

#include "base/params.h"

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

// Installs the two default seeds "###-#@-##@##" and "###--#-#--#-###" with their
// widths, spans and layouts. Cannot fail but with an allocation message.
void InstallDefaultSeeds();

// Replaces the seed set by the given patterns (heap copies of each; the previous
// copies are freed), without normalising: widths, spans and layouts are zero
// until NormaliseSeeds. Used by -p; count is 1 to 32 (clamped to 0 .. 32).
void SetSeedPatterns(const char *const *patterns, int64_t count);

// Rewrites every character other than '#' and '@' as '-', recomputes widths and
// spans, the smallest span, and orders the seeds by increasing span with the
// exchange sort. Cannot fail.
void NormaliseSeeds();

// Precomputed reading order of one seed, built by NormaliseSeeds (and
// InstallDefaultSeeds): the window offsets of the significant positions ('#' and
// '@', in pattern order) followed by those of the jokers, and per significant
// position the code shift (2 for '#', 1 for '@') and the nucleotide-value mask
// (3 for '#', 1 for '@'). Empty (no positions) between SetSeedPatterns and
// NormaliseSeeds.
struct SeedLayout {
    int64_t significant_count; // '#' and '@' positions
    int64_t position_count;    // all positions: the span
    int64_t *offset;           // position_count offsets: significant first, then jokers
    uint8_t *shift;            // significant_count shifts
    uint8_t *value_mask;       // significant_count value masks
};
extern SeedLayout gv_seed_layout[MAX_SEEDS];

// Seed code of the window that starts at `window` (span of `seed` codes long):
// the code in 0 .. 2^width - 1, or -1 when a code under the window is masked
// (gv_seed_mask), jokers included. Allocates nothing; any thread once the seeds
// are final. Codes are read modulo 32, so no byte indexes outside the tables.
// Codes of seeds wider than 63 bits keep their low 63 bits (never negative).
inline int64_t seed_code(int64_t seed, const uint8_t *window)
{
    const SeedLayout &layout = gv_seed_layout[seed];
    const int64_t significant_count = layout.significant_count;
    const int64_t position_count = layout.position_count;
    const int64_t *const offset = layout.offset;
    const uint8_t *const shift = layout.shift;
    const uint8_t *const value_mask = layout.value_mask;
    const uint8_t *const mask = gv_seed_mask;
    const uint8_t *const value = gv_nucleotide_value;
    // The mask bits are or-ed without branching; one test at the end decides.
    uint64_t code = 0;
    uint8_t masked = 0;
    for (int64_t k = 0; k < significant_count; k++) {
        const uint8_t c = window[offset[k]] & 31;
        masked |= mask[c];
        code = (code << shift[k]) | (value[c] & value_mask[k]);
    }
    for (int64_t k = significant_count; k < position_count; k++)
        masked |= mask[window[offset[k]] & 31];
    return masked != 0 ? -1 : static_cast<int64_t>(code & INT64_MAX);
}

// Rolling seed codes over a sequence read from start to end: the reader keeps
// the 2-bit values of the 32 bases from the current window start p (base p in
// the top bits) and their seed-mask bits (base p in bit 31), so that the code
// of every seed of span at most 32 comes from a few shifts of two words
// instead of one table read per base. Same codes as seed_code.
constexpr int64_t ROLLING_SPAN_MAX = 32;
struct SeedPiece {
    uint8_t shift; // right shift of the value word
    uint8_t width; // bits appended to the code
    uint64_t bits; // mask of those bits
};
struct SeedRoller {
    bool usable; // span 1 .. ROLLING_SPAN_MAX
    int64_t piece_count;
    int64_t mask_shift; // 32 - span: the mask bits of the window's bases
    SeedPiece piece[ROLLING_SPAN_MAX];
};
// Built with the layouts (NormaliseSeeds, InstallDefaultSeeds).
extern SeedRoller gv_seed_roller[MAX_SEEDS];

struct seed_reader {
    const uint8_t *data;
    int64_t length;
    int64_t start;   // current window start p
    uint64_t values; // base p + k at bits 2 (31 - k), 0 past the end
    uint64_t masks;  // base p + k at bit 31 - k, 0 past the end
};

inline void seed_reader_take(seed_reader &reader, int64_t position)
{
    uint8_t value = 0;
    uint8_t mask = 0;
    if (position < reader.length) {
        const uint8_t c = reader.data[position] & 31;
        value = gv_nucleotide_value[c] & 3;
        mask = gv_seed_mask[c] != 0 ? 1 : 0;
    }
    reader.values = (reader.values << 2) | value;
    reader.masks = ((reader.masks << 1) | mask) & 0xffffffffu;
}

// Positions the reader at window start 0. Cannot fail.
inline void StartSeedReader(seed_reader &reader, const uint8_t *data, int64_t length)
{
    reader.data = data;
    reader.length = length;
    reader.start = 0;
    reader.values = 0;
    reader.masks = 0;
    for (int64_t k = 0; k < ROLLING_SPAN_MAX; k++)
        seed_reader_take(reader, k);
}

// Moves the reader to the next window start. Cannot fail.
inline void advance_seed_reader(seed_reader &reader)
{
    reader.start += 1;
    seed_reader_take(reader, reader.start + ROLLING_SPAN_MAX - 1);
}

// seed_code(seed, data + reader.start) for a usable seed whose window lies
// inside the sequence. Cannot fail.
inline int64_t rolling_seed_code(int64_t seed, const seed_reader &reader)
{
    const SeedRoller &roller = gv_seed_roller[seed];
    if ((reader.masks >> roller.mask_shift) != 0) return -1;
    uint64_t code = 0;
    for (int64_t k = 0; k < roller.piece_count; k++) {
        const SeedPiece &piece = roller.piece[k];
        const uint64_t digits = (reader.values >> piece.shift) & piece.bits;
        code = piece.width >= 64 ? digits : (code << piece.width) | digits;
    }
    return static_cast<int64_t>(code & INT64_MAX);
}
