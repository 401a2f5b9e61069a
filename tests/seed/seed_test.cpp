/*
 * Checks how seed patterns are installed and normalised, and which code seed_code computes for a
 * window of sequence codes. Patterns go through SetSeedPatterns and then NormaliseSeeds, which
 * fill global tables of pattern, bit width and span; seed_code reads these tables together with
 * the global mask. Expected codes come from hand-worked cases and from a direct reading of the
 * pattern text. Because the tables are global, the fixture puts the default mask and seeds back
 * before and after each test.
 */
#include "base/params.h"
#include "seed/seed.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Sequence letters -> codes, for readable windows.
std::vector<uint8_t> codes_of(const char *letters)
{
    std::vector<uint8_t> codes;
    for (const char *p = letters; *p != '\0'; p++) {
        // The cast keeps a negative char from indexing before the table. A negative entry marks a
        // character that is no sequence letter.
        const int8_t code = gv_letter_code[static_cast<unsigned char>(*p)];
        EXPECT_GE(code, 0) << "not a sequence letter: " << *p;
        codes.push_back(static_cast<uint8_t>(code));
    }
    return codes;
}

// Seed indices used after this call follow the normalised order, which may differ from the order
// given here.
void install_patterns(const std::vector<const char *> &patterns)
{
    SetSeedPatterns(patterns.data(), static_cast<int64_t>(patterns.size()));
    NormaliseSeeds();
}

// The rule written out directly from the pattern text.
int64_t reference_code(const char *pattern, const uint8_t *window)
{
    // The code is built from the left, so the first base ends up in the highest bits. For "#-@"
    // over G A T it goes 2, stays 2 at the joker, then becomes 2 * 2 + 1 = 5.
    int64_t code = 0;
    for (size_t k = 0; pattern[k] != '\0'; k++) {
        const uint8_t c = window[k];
        // Tested before the pattern character, so a masked code under a joker also rejects the
        // whole window.
        if (gv_seed_mask[c] != 0) return -1;
        if (pattern[k] == '#')
            code = code * 4 + gv_nucleotide_value[c];
        else if (pattern[k] == '@')
            code = code * 2 + (gv_nucleotide_value[c] & 1);
    }
    return code;
}

class SeedTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ResetSeedMask();
        InstallDefaultSeeds();
    }
    void TearDown() override
    {
        ResetSeedMask();
        InstallDefaultSeeds();
    }
};

TEST_F(SeedTest, default_seeds_have_designed_patterns_widths_and_spans)
{
    ASSERT_EQ(gv_motif_count, 2);
    EXPECT_STREQ(gp_motif[0], "###-#@-##@##");
    EXPECT_STREQ(gp_motif[1], "###--#-#--#-###");
    // A '#' counts two bits and a '@' one: eight '#' and two '@' give 18 here, and nine '#' give
    // 18 for the second seed. Jokers add to the span only.
    EXPECT_EQ(gv_motif_bitweight[0], 18);
    EXPECT_EQ(gv_motif_bitweight[1], 18);
    EXPECT_EQ(gv_motif_span[0], 12);
    EXPECT_EQ(gv_motif_span[1], 15);
    EXPECT_EQ(gv_motif_min_span, 12);
}

struct NormaliseCase {
    const char *name;
    std::vector<const char *> given;
    std::vector<const char *> patterns; // after normalisation, in seed order
    std::vector<int64_t> widths;
    std::vector<int64_t> spans;
    int64_t min_span;
};

// Seeds end up in order of rising span, but equal spans need not keep their given order. In "##",
// "@@", "#" the first and third are exchanged, which leaves "@@" ahead of "##".
TEST_F(SeedTest, normalisation_rewrites_jokers_measures_and_orders_by_span)
{
    const NormaliseCase cases[] = {
        {"underscore_joker", {"##_#"}, {"##-#"}, {6}, {4}, 4},
        {"any_other_character_is_joker", {"#x@.?#"}, {"#-@--#"}, {5}, {6}, 6},
        {"first_and_third_exchanged",
         {"###", "#-#", "##"},
         {"##", "#-#", "###"},
         {4, 4, 6},
         {2, 3, 3},
         2},
        {"equal_spans_reordered_by_exchange",
         {"##", "@@", "#"},
         {"#", "@@", "##"},
         {2, 2, 4},
         {1, 2, 2},
         1},
        {"descending_spans_sorted",
         {"#####", "###", "####", "#"},
         {"#", "###", "####", "#####"},
         {2, 6, 8, 10},
         {1, 3, 4, 5},
         1},
        {"all_joker_seed_has_width_zero", {"---", "#@"}, {"#@", "---"}, {3, 0}, {2, 3}, 2},
        {"empty_seed_has_span_zero", {"##", ""}, {"", "##"}, {0, 4}, {0, 2}, 0},
    };
    for (const NormaliseCase &row : cases) {
        SCOPED_TRACE(row.name);
        install_patterns(row.given);
        ASSERT_EQ(gv_motif_count, static_cast<int64_t>(row.patterns.size()));
        for (size_t i = 0; i < row.patterns.size(); i++) {
            EXPECT_STREQ(gp_motif[i], row.patterns[i]) << "seed " << i;
            EXPECT_EQ(gv_motif_bitweight[i], row.widths[i]) << "seed " << i;
            EXPECT_EQ(gv_motif_span[i], row.spans[i]) << "seed " << i;
        }
        EXPECT_EQ(gv_motif_min_span, row.min_span);
    }
}

// The buffer is changed between the two calls, so a table that merely pointed at it would show '@'
// first. The last check shows that the joker rewrite leaves the caller's string alone.
TEST_F(SeedTest, set_patterns_copies_the_strings)
{
    char pattern[] = "#_#";
    const char *patterns[] = {pattern};
    SetSeedPatterns(patterns, 1);
    pattern[0] = '@';
    NormaliseSeeds();
    EXPECT_STREQ(gp_motif[0], "#-#");
    EXPECT_STREQ(pattern, "@_#");
}

// Fills every slot, then installs a single seed. The slots after it must be cleared, or pattern
// and span of the old set would linger there.
TEST_F(SeedTest, thirty_two_seeds_fit_and_a_smaller_set_replaces_them)
{
    std::vector<const char *> many(MAX_SEEDS, "#@#");
    install_patterns(many);
    EXPECT_EQ(gv_motif_count, MAX_SEEDS);
    EXPECT_STREQ(gp_motif[MAX_SEEDS - 1], "#@#");
    install_patterns({"##"});
    EXPECT_EQ(gv_motif_count, 1);
    EXPECT_EQ(gp_motif[1], nullptr);
    EXPECT_EQ(gv_motif_span[1], 0);
}

struct CodeCase {
    const char *name;
    const char *pattern;
    const char *window;
    int64_t code;
};

// The expected codes are spelled out digit by digit: "#@#" over g t a gives 2, then 2 * 2 + 1 = 5,
// then 5 * 4 + 0 = 20, the same as 2 * 8 + 1 * 4. A masked window gives -1, which stays distinct
// from the valid code 0 of a seed without any bits.
TEST_F(SeedTest, seed_code_reads_values_classes_and_masks)
{
    const CodeCase cases[] = {
        {"hash_gives_two_bits_first_most_significant", "##", "GT", 2 * 4 + 3},
        {"at_gives_low_bit", "@@", "GT", 0 * 2 + 1},
        {"mixed_order", "#-@", "GAT", 2 * 2 + 1},
        {"joker_ignored", "#-#", "CGA", 1 * 4 + 0},
        {"R_reads_as_A", "##", "RA", 0},
        {"Y_reads_as_C", "#", "Y", 1},
        {"U_reads_as_T", "#", "U", 3},
        {"at_A_matches_G", "@", "G", 0},
        {"at_A_matches_R", "@", "R", 0},
        {"at_C_matches_T", "@", "T", 1},
        {"at_C_matches_U", "@", "U", 1},
        {"at_C_matches_Y", "@", "Y", 1},
        {"lower_case_like_upper_without_masking", "#@#", "gta", 2 * 8 + 1 * 4 + 0},
        {"N_under_hash", "##", "AN", -1},
        {"N_under_joker", "#-#", "ANA", -1},
        {"K_under_at", "@", "K", -1},
        {"lower_b_under_joker", "#-", "Ab", -1},
        {"width_zero_seed_gives_zero", "--", "GT", 0},
        {"width_zero_seed_still_masked", "--", "GS", -1},
    };
    for (const CodeCase &row : cases) {
        SCOPED_TRACE(row.name);
        install_patterns({row.pattern});
        const std::vector<uint8_t> window = codes_of(row.window);
        // seed_code gets only a pointer and no length, so the window must cover the span.
        ASSERT_EQ(window.size(), static_cast<size_t>(gv_motif_span[0]));
        EXPECT_EQ(seed_code(0, window.data()), row.code);
    }
}

TEST_F(SeedTest, lowercase_masking_removes_codes_of_windows_with_lower_case)
{
    install_patterns({"#-#"});
    for (int64_t code = 16; code < CODE_COUNT; code++)
        gv_seed_mask[code] = 1;
    // The temporary vector lives until the end of the full statement, so its data pointer is valid
    // during the call.
    EXPECT_EQ(seed_code(0, codes_of("ACG").data()), 0 * 4 + 2);
    EXPECT_EQ(seed_code(0, codes_of("aCG").data()), -1);
    EXPECT_EQ(seed_code(0, codes_of("AcG").data()), -1);
}

TEST_F(SeedTest, seed_code_matches_the_direct_rule_on_random_windows)
{
    // Patterns over '#', '@', '-' of spans up to 40 (widths up to 62 bits) and
    // windows over all 32 codes, biased towards unmasked ones.
    uint64_t state = 12345;
    auto next = [&state]() {
        // A fixed starting state makes each run draw the same patterns and windows. The upper bits
        // are returned because the low bits of such a generator repeat after short periods.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    };
    const char kinds[] = {'#', '@', '-'};
    for (int trial = 0; trial < 300; trial++) {
        std::vector<std::string> patterns;
        std::vector<const char *> pointers;
        const int count = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < count; i++) {
            std::string pattern;
            // Spans run from 1 to 31, so a code has at most 62 bits, never turns negative and
            // cannot be mistaken for the -1 of a masked window. The 40 codes of a window cover
            // each span.
            const int span = 1 + static_cast<int>(next() % 31);
            for (int k = 0; k < span; k++)
                pattern += kinds[next() % 3];
            patterns.push_back(pattern);
        }
        for (const std::string &pattern : patterns)
            pointers.push_back(pattern.c_str());
        install_patterns(pointers);
        for (int window_trial = 0; window_trial < 20; window_trial++) {
            uint8_t window[40];
            for (uint8_t &c : window) {
                const uint32_t pick = next() % 64;
                // Picks below 56 give codes 0 to 5 or 7, with 6 turned into 7; picks 56 to 63 give
                // 24 to 31. About half of the codes below 16 then move up to their lower-case
                // counterparts.
                c = static_cast<uint8_t>(pick < 56 ? (pick % 8 == 6 ? 7 : pick % 8) : pick % 32);
                if (next() % 2 == 0 && c < 16) c = static_cast<uint8_t>(c + 16);
            }
            for (int64_t i = 0; i < gv_motif_count; i++)
                ASSERT_EQ(seed_code(i, window), reference_code(gp_motif[i], window))
                    << "trial " << trial << " seed " << gp_motif[i];
        }
    }
}

TEST_F(SeedTest, seed_code_of_default_seeds_matches_the_direct_rule)
{
    const std::vector<uint8_t> sequence = codes_of("ACGTACGGTCAGTTRYAcgtuACCGNTTGA");
    // The longer default seed spans 15, so this bound keeps both seeds inside the sequence. The N
    // near the end makes some windows masked.
    for (size_t start = 0; start + 15 <= sequence.size(); start++)
        for (int64_t i = 0; i < gv_motif_count; i++)
            EXPECT_EQ(seed_code(i, sequence.data() + start),
                      reference_code(gp_motif[i], sequence.data() + start))
                << "seed " << i << " start " << start;
    // A window of A only gives code 0 and one of T only the all-ones code.
    const std::vector<uint8_t> poly_t = codes_of("TTTTTTTTTTTT");
    // T has value 3 under '#' and low bit 1 under '@', so all 18 bits are set: 262143. Twelve
    // letters are just the span of seed 0.
    EXPECT_EQ(seed_code(0, poly_t.data()), (int64_t{1} << 18) - 1);
}

} // namespace
