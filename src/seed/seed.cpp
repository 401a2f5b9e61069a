#include "seed/seed.h"

#include "base/memory.h"

#include <cstdlib>
#include <cstring>

char *gp_motif[MAX_SEEDS];
int64_t gv_motif_bitweight[MAX_SEEDS];
int64_t gv_motif_span[MAX_SEEDS];
int64_t gv_motif_count = 0;
int64_t gv_motif_min_span = 0;
SeedLayout gv_seed_layout[MAX_SEEDS];
SeedRoller gv_seed_roller[MAX_SEEDS];

static void free_layout(SeedLayout &layout)
{
    std::free(layout.offset);
    std::free(layout.shift);
    std::free(layout.value_mask);
    layout = SeedLayout{};
}

// Drops every pattern copy and layout, including those above gv_motif_count
// (a former set may have been larger).
static void clear_seed_table()
{
    for (int64_t i = 0; i < MAX_SEEDS; i++) {
        std::free(gp_motif[i]);
        gp_motif[i] = nullptr;
        gv_motif_bitweight[i] = 0;
        gv_motif_span[i] = 0;
        free_layout(gv_seed_layout[i]);
        gv_seed_roller[i] = SeedRoller{};
    }
    gv_motif_count = 0;
    gv_motif_min_span = 0;
}

void SetSeedPatterns(const char *const *patterns, int64_t count)
{
    clear_seed_table();
    if (count < 0) count = 0;
    if (count > MAX_SEEDS) count = MAX_SEEDS;
    for (int64_t i = 0; i < count; i++) {
        const size_t length = std::strlen(patterns[i]);
        gp_motif[i] = allocate_array<char>(length + 1, "gp_motif", "SetSeedPatterns");
        std::memcpy(gp_motif[i], patterns[i], length + 1);
    }
    gv_motif_count = count;
}

// Pieces of the rolling code, in pattern order: each run of '#' is one piece
// of 2 bits per base, each '@' a piece of the low bit of its base's value.
// Base k of a window sits at bits 2 (31 - k) of the value word.
static void BuildSeedRoller(int64_t seed)
{
    const char *pattern = gp_motif[seed];
    const int64_t span = gv_motif_span[seed];
    SeedRoller &roller = gv_seed_roller[seed];
    roller = SeedRoller{};
    if (span < 1 || span > ROLLING_SPAN_MAX) return;
    roller.usable = true;
    roller.mask_shift = ROLLING_SPAN_MAX - span;
    for (int64_t k = 0; k < span;) {
        if (pattern[k] == '@') {
            roller.piece[roller.piece_count++] = {
                static_cast<uint8_t>(2 * (ROLLING_SPAN_MAX - 1 - k)), 1, 1};
            k++;
        } else if (pattern[k] == '#') {
            int64_t run = 0;
            while (k + run < span && pattern[k + run] == '#')
                run++;
            const int64_t width = 2 * run;
            const uint64_t bits = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
            roller.piece[roller.piece_count++] = {
                static_cast<uint8_t>(2 * (ROLLING_SPAN_MAX - (k + run))),
                static_cast<uint8_t>(width), bits};
            k += run;
        } else {
            k++;
        }
    }
}

// The layout lists the significant positions in pattern order, so the first of
// them ends up in the most significant digits of the code; the jokers follow,
// read only for the mask test.
static void BuildSeedLayout(int64_t seed)
{
    const char *pattern = gp_motif[seed];
    const int64_t span = gv_motif_span[seed];
    SeedLayout &layout = gv_seed_layout[seed];
    free_layout(layout);
    int64_t significant = 0;
    for (int64_t k = 0; k < span; k++)
        if (pattern[k] == '#' || pattern[k] == '@') significant++;
    layout.offset =
        allocate_array<int64_t>(static_cast<size_t>(span), "gp_motif", "NormaliseSeeds");
    layout.shift =
        allocate_array<uint8_t>(static_cast<size_t>(significant), "gp_motif", "NormaliseSeeds");
    layout.value_mask =
        allocate_array<uint8_t>(static_cast<size_t>(significant), "gp_motif", "NormaliseSeeds");
    int64_t next_significant = 0;
    int64_t next_joker = significant;
    for (int64_t k = 0; k < span; k++) {
        if (pattern[k] == '#' || pattern[k] == '@') {
            layout.offset[next_significant] = k;
            layout.shift[next_significant] = pattern[k] == '#' ? 2 : 1;
            layout.value_mask[next_significant] = pattern[k] == '#' ? 3 : 1;
            next_significant++;
        } else {
            layout.offset[next_joker++] = k;
        }
    }
    layout.significant_count = significant;
    layout.position_count = span;
    BuildSeedRoller(seed);
}

static void exchange_seeds(int64_t i, int64_t j)
{
    char *pattern = gp_motif[i];
    gp_motif[i] = gp_motif[j];
    gp_motif[j] = pattern;
    const int64_t width = gv_motif_bitweight[i];
    gv_motif_bitweight[i] = gv_motif_bitweight[j];
    gv_motif_bitweight[j] = width;
    const int64_t span = gv_motif_span[i];
    gv_motif_span[i] = gv_motif_span[j];
    gv_motif_span[j] = span;
}

void NormaliseSeeds()
{
    const int64_t count = gv_motif_count;
    for (int64_t i = 0; i < count; i++) {
        char *pattern = gp_motif[i];
        int64_t width = 0;
        int64_t span = 0;
        for (; pattern[span] != '\0'; span++) {
            if (pattern[span] == '#')
                width += 2;
            else if (pattern[span] == '@')
                width += 1;
            else
                pattern[span] = '-';
        }
        gv_motif_bitweight[i] = width;
        gv_motif_span[i] = span;
    }
    int64_t min_span = count > 0 ? gv_motif_span[0] : 0;
    for (int64_t i = 1; i < count; i++)
        if (gv_motif_span[i] < min_span) min_span = gv_motif_span[i];
    gv_motif_min_span = min_span;
    // Exchange sort by increasing span; equal spans may be reordered, and this
    // exact order is the seed order of the whole run.
    for (int64_t i = 1; i < count; i++)
        for (int64_t j = 0; j < i; j++)
            if (gv_motif_span[j] > gv_motif_span[i]) exchange_seeds(i, j);
    for (int64_t i = 0; i < count; i++)
        BuildSeedLayout(i);
}

void InstallDefaultSeeds()
{
    static const char *const DEFAULT_SEEDS[2] = {"###-#@-##@##", "###--#-#--#-###"};
    SetSeedPatterns(DEFAULT_SEEDS, 2);
    NormaliseSeeds();
}
