// The rolling seed reader against seed_code: random patterns of spans 1 to 32
// (including a 32-base all-'#' seed of 64 bits and alternating '@' pieces),
// every window start of random sequences over all 32 codes, with and without
// lower-case masking.
#include "base/params.h"
#include "seed/seed.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// Installs and then normalises, in that order: spans, jokers and the final seed order exist only
// after the second call. The pointers borrow from the strings of the caller, which stay alive for
// both calls.
void install_patterns(const std::vector<std::string> &patterns)
{
    std::vector<const char *> pointers;
    for (const std::string &pattern : patterns)
        pointers.push_back(pattern.c_str());
    SetSeedPatterns(pointers.data(), static_cast<int64_t>(pointers.size()));
    NormaliseSeeds();
}

// Mostly A C G T, with every other code now and then.
std::vector<uint8_t> random_codes(size_t length, std::mt19937 &generator)
{
    std::vector<uint8_t> codes(length);
    for (uint8_t &c : codes) {
        const unsigned pick = generator() % 100;
        // Picks 0 to 89 give codes 0 to 3; the other ten in a hundred draw from all 32, so windows
        // keep moving in and out of masked codes.
        c = static_cast<uint8_t>(pick < 90 ? pick % 4 : generator() % 32);
    }
    return codes;
}

class RollingSeedCodeTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        ResetSeedMask();
        if (GetParam())
            for (int c = 16; c < 32; c++)
                gv_seed_mask[c] = 1;
    }
    // Mask and seeds are globals, so both go back to their defaults for whatever test runs next.
    void TearDown() override
    {
        ResetSeedMask();
        InstallDefaultSeeds();
    }
};

TEST_P(RollingSeedCodeTest, same_codes_as_seed_code_at_every_window_start)
{
    std::mt19937 generator(29);
    const char kinds[] = {'#', '@', '-', 'x'};
    std::vector<std::vector<std::string>> sets = {
        {"###-#@-##@##", "###--#-#--#-###"},
        {std::string(32, '#'), "@#@#@#@#@#@#@#@#@#@#@#@#@#@#@#@#", "#", "@"},
        {"-#", "#-", "--@--", std::string(31, '#') + "@"},
    };
    for (int trial = 0; trial < 60; trial++) {
        std::vector<std::string> patterns;
        const int count = 1 + static_cast<int>(generator() % 4);
        for (int i = 0; i < count; i++) {
            std::string pattern;
            const int span = 1 + static_cast<int>(generator() % 32);
            for (int k = 0; k < span; k++)
                pattern += kinds[generator() % 4];
            patterns.push_back(pattern);
        }
        sets.push_back(patterns);
    }
    for (const std::vector<std::string> &patterns : sets) {
        install_patterns(patterns);
        // Lengths around the 32-base word, so that reads past the end occur.
        for (size_t length : {1u, 31u, 32u, 33u, 400u}) {
            const std::vector<uint8_t> codes = random_codes(length, generator);
            seed_reader reader;
            StartSeedReader(reader, codes.data(), static_cast<int64_t>(length));
            // The reader walks on even where no seed fits any more, which covers its steps close
            // to and past the last base.
            for (int64_t p = 0; p < static_cast<int64_t>(length); p++) {
                ASSERT_EQ(reader.start, p);
                for (int64_t s = 0; s < gv_motif_count; s++) {
                    ASSERT_TRUE(gv_seed_roller[s].usable);
                    // A window must lie inside the sequence for seed_code to read it. With length
                    // 33 and span 32, starts 0 and 1 are compared and later ones skipped.
                    if (p + gv_motif_span[s] > static_cast<int64_t>(length))
                        continue;
                    // The left side uses what the reader has gathered so far, the right side reads
                    // the window afresh from the codes, so a mistake in carrying bases along shows
                    // up.
                    ASSERT_EQ(rolling_seed_code(s, reader), seed_code(s, codes.data() + p))
                        << "seed " << gp_motif[s] << " start " << p << " length " << length;
                }
                // Exactly one step per start, after all seeds have used it; otherwise reader.start
                // and p drift apart.
                advance_seed_reader(reader);
            }
        }
    }
}

TEST_P(RollingSeedCodeTest, spans_above_32_are_not_rolled)
{
    // At two bits for each '#', 33 of them need 66 bits, more than a 64-bit word holds. The short
    // seed shows that one unusable seed leaves the others usable.
    install_patterns({std::string(33, '#'), "##"});
    EXPECT_TRUE(gv_seed_roller[0].usable);  // "##" sorts first
    EXPECT_FALSE(gv_seed_roller[1].usable);
}

INSTANTIATE_TEST_SUITE_P(Masking,
                         RollingSeedCodeTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return std::string(row.param ? "lower_case_masked" : "plain");
                         });

} // namespace
