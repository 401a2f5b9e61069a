/*
 * Checks two functions that work on a sequence store split into chunks: one builds a
 * reverse-complemented copy, chunk by chunk, and the other shares a fixed budget of progress dots
 * among the chunks. Each function gets a hand-written table of cases, and then random input
 * compared with a formula. The helpers translate between letters and the numeric codes the store
 * holds, so that expectations can be read as text. The dots tests switch the global strand mode,
 * which selects the budget, and put it back at the end.
 */
#include "base/params.h"
#include "sequence/reverse_complement.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t> codes_of(const std::string &letters)
{
    std::vector<uint8_t> codes;
    for (char letter : letters) {
        // The cast keeps the index non-negative where char is signed.
        const int8_t code = gv_letter_code[static_cast<unsigned char>(letter)];
        EXPECT_GE(code, 0) << letter;
        codes.push_back(static_cast<uint8_t>(code));
    }
    return codes;
}

std::string letters_of(const uint8_t *codes, int64_t size)
{
    std::string letters;
    // A code of 32 or more turns into '?', so a stray byte shows as a text mismatch and is not
    // used as an alphabet index.
    for (int64_t p = 0; p < size; p++)
        letters.push_back(codes[p] < 32 ? gv_alphabet[codes[p]] : '?');
    return letters;
}

struct reverse_case {
    const char *name;
    std::vector<std::string> chunks; // laid out back to back
    const char *expected;
};

TEST(reverse_complement, each_chunk_is_reversed_and_complemented_in_place)
{
    const std::vector<reverse_case> cases = {
        {"ambiguity_last_becomes_first", {"ACGTN"}, "NACGT"},
        {"case_kept_and_u_becomes_a", {"aCgU"}, "AcGt"},
        {"ambiguity_codes_complemented", {"RK"}, "MY"},
        {"all_ambiguity_pairs", {"RYKMSWBVDHN"}, "NDHBVWSKMRY"},
        {"chunks_reversed_separately", {"AAC", "GT"}, "GTTAC"},
        {"single_letter_chunks", {"A", "c", "G"}, "TgC"},
    };
    for (const reverse_case &row : cases) {
        std::string all;
        std::vector<int64_t> sizes;
        std::vector<int64_t> starts;
        for (const std::string &chunk : row.chunks) {
            // The offset is taken before the chunk is appended, so it equals the summed length of
            // the earlier chunks: "AAC", "GT" gives starts 0, 3 and sizes 3, 2.
            starts.push_back(static_cast<int64_t>(all.size()));
            sizes.push_back(static_cast<int64_t>(chunk.size()));
            all += chunk;
        }
        const std::vector<uint8_t> data = codes_of(all);
        uint8_t *data_rev = CreateDataReverseComplement(
            data.data(), static_cast<int64_t>(data.size()), static_cast<int64_t>(sizes.size()),
            sizes.data(), starts.data());
        EXPECT_EQ(letters_of(data_rev, static_cast<int64_t>(data.size())), row.expected)
            << row.name;
        // The caller owns the returned buffer and releases it with free, not delete.
        std::free(data_rev);
    }
}

TEST(reverse_complement, position_j_of_reversed_chunk_complements_position_l_minus_1_minus_j)
{
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(11);
    std::vector<uint8_t> data(5000);
    for (uint8_t &code : data)
        code = static_cast<uint8_t>(random() % 32);
    // These sizes add up to 5000, the length of the data, so the comparison below covers every
    // byte.
    const std::vector<int64_t> sizes = {1, 999, 2000, 1500, 500};
    std::vector<int64_t> starts;
    int64_t start = 0;
    for (int64_t size : sizes) {
        starts.push_back(start);
        start += size;
    }
    uint8_t *data_rev =
        CreateDataReverseComplement(data.data(), 5000, 5, sizes.data(), starts.data());
    // Chunk 1 starts at 1 with size 999, so its position 0 is compared with the complement of
    // input position 1 + 999 - 1 = 999.
    for (size_t i = 0; i < sizes.size(); i++)
        for (int64_t j = 0; j < sizes[i]; j++)
            ASSERT_EQ(data_rev[starts[i] + j], gv_complement[data[starts[i] + sizes[i] - 1 - j]])
                << "chunk " << i << " position " << j;
    std::free(data_rev);
}

TEST(reverse_complement, chunks_outside_the_store_are_skipped_and_unwritten_bytes_are_zero)
{
    // Tables the reader never makes: an empty chunk, a negative size, a chunk
    // running past the end and one starting before 0. Only the sound chunk
    // (offset 1, size 2) is written; every other byte stays 0 (code A).
    const std::vector<uint8_t> data = codes_of("GACTT");
    const std::vector<int64_t> sizes = {0, -3, 2, 4, 2};
    const std::vector<int64_t> starts = {0, 0, 1, 3, -1};
    uint8_t *data_rev = CreateDataReverseComplement(data.data(), 5, 5, sizes.data(), starts.data());
    // The chunk "AC" at offset 1 becomes "GT", with one zero byte before it and two after.
    EXPECT_EQ(letters_of(data_rev, 5), "AGTAA");
    std::free(data_rev);
}

struct dots_case {
    const char *name;
    int64_t strand_mode;
    std::vector<int64_t> sizes;
    std::vector<int64_t> expected;
};

TEST(dots_table, dots_follow_the_cumulative_share_of_the_budget)
{
    // A chunk gets the rise in the rounded-up running share. With budget 80, sizes 1 and 1000 give
    // shares 1 and 80, hence 1 and 79 dots; in the reverse order the first share already rounds up
    // to 80 and leaves 0.
    const std::vector<dots_case> cases = {
        {"both_strands_budget_40", 2, {10, 10, 20}, {10, 10, 20}},
        {"forward_only_budget_80", 0, {10, 10, 20}, {20, 20, 40}},
        {"reverse_only_budget_80", 1, {10, 10, 20}, {20, 20, 40}},
        {"small_chunk_rounds_up", 0, {1, 1000}, {1, 79}},
        {"late_small_chunk_may_get_none", 0, {1000, 1}, {80, 0}},
        {"single_chunk_gets_all", 2, {7}, {40}},
        {"more_chunks_than_dots",
         2,
         std::vector<int64_t>(50, 3),
         {1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0,
          1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0}},
        // Sizes below 1 never come from the reader: they weigh nothing and the
        // table stays finite.
        {"non_positive_sizes_weigh_nothing", 0, {5, -10, 0, 5}, {40, 0, 0, 40}},
        {"all_zero_sizes_give_no_dots", 0, {0, 0}, {0, 0}},
    };
    // The strand mode is global state, so it is restored after the loop for the tests that run
    // later.
    const int64_t saved = gv_param.strand_mode;
    for (const dots_case &row : cases) {
        gv_param.strand_mode = row.strand_mode;
        int64_t *dots = ComputeDotsTable(static_cast<int64_t>(row.sizes.size()), row.sizes.data());
        std::vector<int64_t> got(dots, dots + row.sizes.size());
        EXPECT_EQ(got, row.expected) << row.name;
        std::free(dots);
    }
    gv_param.strand_mode = saved;
}

TEST(dots_table, prefix_sums_are_the_ceiling_of_the_budget_share)
{
    std::mt19937 random(5);
    const int64_t saved = gv_param.strand_mode;
    for (int round = 0; round < 200; round++) {
        gv_param.strand_mode = round % 3;
        const int64_t D = gv_param.strand_mode == 2 ? 40 : 80;
        std::vector<int64_t> sizes(1 + random() % 40);
        int64_t total = 0;
        for (int64_t &size : sizes) {
            // Even rounds draw sizes from 1 to 10, odd rounds from 1 to 100000. The minimum of 1
            // keeps the total, used as divisor below, above zero.
            size = 1 + static_cast<int64_t>(random() % (round % 2 == 0 ? 10 : 100000));
            total += size;
        }
        int64_t *dots = ComputeDotsTable(static_cast<int64_t>(sizes.size()), sizes.data());
        int64_t cumulative = 0;
        int64_t printed = 0;
        for (size_t i = 0; i < sizes.size(); i++) {
            cumulative += sizes[i];
            // Checking the running sum, not each count, keeps rounding from accumulating: every
            // prefix must match the ceiling exactly.
            printed += dots[i];
            ASSERT_GE(dots[i], 0);
            // printed = ceil(D * cumulative / total)
            ASSERT_EQ(printed, (D * cumulative + total - 1) / total)
                << "round " << round << " chunk " << i;
        }
        // After the last chunk the cumulative size equals the total, so the whole budget must have
        // been handed out.
        EXPECT_EQ(printed, D);
        std::free(dots);
    }
    gv_param.strand_mode = saved;
}

} // namespace
