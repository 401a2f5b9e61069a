#include "seed/key_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/params.h"
#include "hits/feature.h"
#include "seed/seed.h"

namespace {

std::vector<uint8_t> codes_of(const std::string &letters)
{
    std::vector<uint8_t> codes;
    for (char letter : letters)
        codes.push_back(static_cast<uint8_t>(gv_letter_code[static_cast<unsigned char>(letter)]));
    return codes;
}

std::string random_bases(size_t length, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bases;
    for (size_t k = 0; k < length; k++)
        bases.push_back("ACGT"[generator() % 4]);
    return bases;
}

struct key_list {
    int64_t *first = nullptr;
    int64_t *listcompress = nullptr;
    int64_t codes = 0;
    ~key_list()
    {
        std::free(first);
        std::free(listcompress);
    }
    std::vector<int64_t> positions(int64_t code) const
    {
        return std::vector<int64_t>(listcompress + first[code], listcompress + first[code + 1]);
    }
};

// Excluded numbers read the significant positions from the last one backwards.
// A number is excluded (width > 15) when some pair of values {low, high}
// explains every digit, a '@' digit being the value's low bit; width 12 to 15
// excludes only the single-value numbers.
bool reference_excluded(const char *pattern, int64_t width, int64_t code)
{
    if (width <= 11)
        return false;
    std::vector<int64_t> digits;  // in reading order: last significant position first
    std::vector<bool> is_hash;
    for (int64_t k = static_cast<int64_t>(std::char_traits<char>::length(pattern)) - 1; k >= 0;
         k--)
        if (pattern[k] == '#' || pattern[k] == '@')
            is_hash.push_back(pattern[k] == '#');
    digits.resize(is_hash.size());
    for (int64_t t = static_cast<int64_t>(is_hash.size()) - 1; t >= 0; t--) {
        const int64_t bits = is_hash[t] ? 2 : 1;
        digits[t] = code & ((int64_t{1} << bits) - 1);
        code >>= bits;
    }
    auto explained = [&](int64_t low, int64_t high) {
        for (size_t t = 0; t < digits.size(); t++) {
            const int64_t a = is_hash[t] ? low : (low & 1);
            const int64_t b = is_hash[t] ? high : (high & 1);
            if (digits[t] != a && digits[t] != b)
                return false;
        }
        return true;
    };
    for (int64_t v = 0; v < 4; v++)
        if (explained(v, v))
            return true;
    if (width <= 15)
        return false;
    for (int64_t high = 1; high < 4; high++)
        for (int64_t low = 0; low < high; low++)
            if (explained(low, high))
                return true;
    return false;
}

class KeyListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSeedMask();
        InstallDefaultSeeds();
        gv_param.trim_threshold = 0.001;
        record.reset(new feature());
    }
    void TearDown() override
    {
        ResetSeedMask();
        InstallDefaultSeeds();
        gv_param.trim_threshold = 0.001;
    }
    void build(const std::vector<uint8_t> &query, int64_t seed, key_list *list)
    {
        CreateKeyList(query.data(), static_cast<int64_t>(query.size()), seed, &list->first,
                      &list->listcompress, record.get());
        list->codes = int64_t{1} << gv_motif_bitweight[seed];
    }
    void install(std::vector<const char *> patterns)
    {
        SetSeedPatterns(patterns.data(), static_cast<int64_t>(patterns.size()));
        NormaliseSeeds();
    }
    std::unique_ptr<feature> record;
};

// The whole index against a brute-force one: every window with a seed code and
// a code that is not excluded is listed under its code, in increasing order,
// and nothing else is. The query mixes random bases, runs of one and of two
// letters, an N and a lower-case stretch.
TEST_F(KeyListTest, default_seeds_index_every_window_except_excluded_codes)
{
    const std::string letters = random_bases(30000, 7) + std::string(40, 'A') + "ACGTNACGTACGTACGTAC" +
                                std::string(40, 'T') + std::string(40, 'C') + "ACACACACACACACACACACAC" +
                                "GTTGGTGTTGTGGTGTTTGGTG" + "acgtacgtaggattacagattaca" +
                                random_bases(500, 8);
    const std::vector<uint8_t> query = codes_of(letters);
    for (int64_t seed = 0; seed < 2; seed++) {
        SCOPED_TRACE(gp_motif[seed]);
        key_list list;
        build(query, seed, &list);
        const int64_t span = gv_motif_span[seed];
        std::vector<std::vector<int64_t>> expected(static_cast<size_t>(list.codes));
        int64_t kept = 0;
        int64_t excluded_windows = 0;
        for (int64_t p = 0; p + span <= static_cast<int64_t>(query.size()); p++) {
            const int64_t code = seed_code(seed, query.data() + p);
            if (code < 0)
                continue;
            if (reference_excluded(gp_motif[seed], gv_motif_bitweight[seed], code)) {
                excluded_windows++;
                continue;
            }
            expected[static_cast<size_t>(code)].push_back(p + span);
            kept++;
        }
        EXPECT_GT(excluded_windows, 40);
        EXPECT_EQ(list.first[list.codes], kept);
        EXPECT_EQ(list.first[0], 0);
        int64_t mismatched_codes = 0;
        for (int64_t code = 0; code < list.codes; code++) {
            ASSERT_LE(list.first[code], list.first[code + 1]) << "code " << code;
            if (list.positions(code) != expected[static_cast<size_t>(code)])
                mismatched_codes++;
        }
        EXPECT_EQ(mismatched_codes, 0);
        EXPECT_EQ(record->keys_removed, 0);
    }
}

// Poly-A and poly-T give the all-0 and all-1 codes, excluded for both seeds. The
// excluded numbers read the pattern backwards, so for the asymmetric first seed
// the poly-C window keeps its (forward) code, while the palindromic second seed
// loses poly-C and every two-letter window.
TEST_F(KeyListTest, low_complexity_windows_excluded_as_read_backwards)
{
    struct row {
        const char *name;
        std::string letters;
        bool kept_seed0;
        bool kept_seed1;
    };
    const std::vector<row> rows = {
        {"poly-A", std::string(30, 'A'), false, false},
        {"poly-T", std::string(30, 'T'), false, false},
        {"poly-C", std::string(30, 'C'), true, false},
        {"AC repeat", "ACACACACACACACACACACACACACACAC", true, false},
        {"three letters", "ACGACGACGACGACGACGACGACGACGACG", true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> query = codes_of(r.letters);
        for (int64_t seed = 0; seed < 2; seed++) {
            key_list list;
            build(query, seed, &list);
            const int64_t code = seed_code(seed, query.data());
            const bool listed = list.first[code + 1] > list.first[code];
            EXPECT_EQ(listed, seed == 0 ? r.kept_seed0 : r.kept_seed1) << "seed " << seed;
        }
    }
}

TEST_F(KeyListTest, narrow_seeds_exclude_nothing_or_only_single_value_codes)
{
    struct row {
        const char *pattern;
        const char *letters;
        bool kept;
    };
    const std::vector<row> rows = {
        {"#####@", "AAAAAA", true},       // 11 bits: nothing excluded
        {"######", "AAAAAA", false},      // 12 bits: single-value codes only
        {"######", "CCCCCC", false},
        {"######", "ACACAC", true},       // two values kept below 16 bits
        {"#######@", "ACACACAC", true},   // 15 bits
        {"########", "ACACACAC", false},  // 16 bits: two-value codes too
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " " + r.letters);
        install({r.pattern});
        const std::vector<uint8_t> query = codes_of(r.letters);
        key_list list;
        build(query, 0, &list);
        const int64_t code = seed_code(0, query.data());
        EXPECT_EQ(list.first[code + 1] > list.first[code], r.kept);
    }
}

TEST_F(KeyListTest, chunk_shorter_than_span_gives_only_empty_ranges)
{
    const std::vector<uint8_t> query = codes_of("ACGTACGTAGC");  // 11 < 12
    key_list list;
    build(query, 0, &list);
    for (int64_t code = 0; code <= list.codes; code++)
        ASSERT_EQ(list.first[code], 0) << "code " << code;
}

TEST_F(KeyListTest, masked_code_removes_only_the_windows_over_it)
{
    install({"##"});
    const std::vector<uint8_t> query = codes_of("ACNGT");
    key_list list;
    build(query, 0, &list);
    // Windows AC (end 2) and GT (end 5) stay; CN and NG have no code.
    EXPECT_EQ(list.first[list.codes], 2);
    EXPECT_EQ(list.positions(0 * 4 + 1), std::vector<int64_t>{2});
    EXPECT_EQ(list.positions(2 * 4 + 3), std::vector<int64_t>{5});
}

// Seed "#" over A x1, C x3, G x5, T x9: count classes 0, 1, 2, 3, one code each.
// With N = 4 codes the trim class is the first n whose running sum exceeds
// (1 - T/2) * 4, and codes in higher classes are removed.
TEST_F(KeyListTest, trimming_removes_whole_top_classes)
{
    struct row {
        double trim_threshold;
        int64_t removed;
        int64_t kept_positions;
    };
    const std::vector<row> rows = {
        {0.0, 0, 18},   // no class qualifies
        {0.001, 0, 18}, // sum 4 only at the top class
        {1.0, 1, 9},    // limit 2: class 2 is the trim class, T (9) goes
        {1.5, 2, 4},    // limit 1: class 1, G and T go
    };
    install({"#"});
    const std::vector<uint8_t> query = codes_of("ACCCGGGGGTTTTTTTTT");
    for (const row &r : rows) {
        SCOPED_TRACE(r.trim_threshold);
        gv_param.trim_threshold = r.trim_threshold;
        record->keys_removed = 0;
        key_list list;
        build(query, 0, &list);
        EXPECT_EQ(record->keys_removed, r.removed);
        EXPECT_EQ(list.first[4], r.kept_positions);
        EXPECT_EQ(list.positions(0), std::vector<int64_t>{1});
        EXPECT_EQ(list.first[3] == list.first[4], r.removed >= 1);
        EXPECT_EQ(list.first[2] == list.first[3], r.removed >= 2);
    }
}

// The memory budget refuses the index before any table is allocated, naming the
// seed and the size of its tables.
TEST_F(KeyListTest, seed_too_wide_for_memory_ends_with_memory_message)
{
    install({"################################"});  // 64 bits
    const std::vector<uint8_t> query = codes_of(std::string(40, 'A'));
    key_list list;
    EXPECT_EXIT(build(query, 0, &list), ::testing::ExitedWithCode(1),
                "\\* Error : not enough memory: the index of seed 1 needs [0-9.]+ EiB \\(-p: its "
                "weight gives 2\\^64 codes");
}

}  // namespace
