#include "seed/key_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/params.h"
#include "seed/key_list_impl.h"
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

// A built list read through its range table, whichever its entry width.
struct built_list {
    key_list *list = nullptr;
    int64_t codes = 0;
    built_list() = default;
    built_list(const built_list &) = delete;
    built_list &operator=(const built_list &) = delete;
    ~built_list()
    {
        FreeKeyList(list);
    }
    int64_t begin(int64_t code) const
    {
        return list->narrow ? list->range32[2 * code] : list->range64[2 * code];
    }
    int64_t end(int64_t code) const
    {
        return list->narrow ? list->range32[2 * code + 1] : list->range64[2 * code + 1];
    }
    int64_t count(int64_t code) const
    {
        return end(code) - begin(code);
    }
    int64_t kept() const
    {
        return list->kept;
    }
    std::vector<int64_t> positions(int64_t code) const
    {
        std::vector<int64_t> result;
        for (int64_t k = begin(code); k < end(code); k++)
            result.push_back(list->narrow ? list->positions32[k] : list->positions64[k]);
        return result;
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
        keys_removed = 0;
    }
    void TearDown() override
    {
        ResetSeedMask();
        InstallDefaultSeeds();
        gv_param.trim_threshold = 0.001;
        ReleaseKeyTables();
    }
    void build(const std::vector<uint8_t> &query, int64_t seed, built_list *list,
               bool narrow = false)
    {
        list->list = CreateKeyList(query.data(), static_cast<int64_t>(query.size()), seed, narrow,
                                   &keys_removed);
        list->codes = int64_t{1} << gv_motif_bitweight[seed];
    }
    void install(std::vector<const char *> patterns)
    {
        SetSeedPatterns(patterns.data(), static_cast<int64_t>(patterns.size()));
        NormaliseSeeds();
    }
    int64_t keys_removed = 0;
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
    for (int64_t check = 0; check < 4; check++) {
        const int64_t seed = check % 2;
        const bool narrow = check >= 2;
        SCOPED_TRACE(std::string(gp_motif[seed]) + (narrow ? " narrow" : " wide"));
        built_list list;
        build(query, seed, &list, narrow);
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
        EXPECT_EQ(list.kept(), kept);
        int64_t mismatched_codes = 0;
        for (int64_t code = 0; code < list.codes; code++) {
            ASSERT_LE(0, list.begin(code)) << "code " << code;
            ASSERT_LE(list.begin(code), list.end(code)) << "code " << code;
            ASSERT_LE(list.end(code), kept) << "code " << code;
            if (list.positions(code) != expected[static_cast<size_t>(code)])
                mismatched_codes++;
        }
        EXPECT_EQ(mismatched_codes, 0);
        EXPECT_EQ(keys_removed, 0);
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
            built_list list;
            build(query, seed, &list);
            const int64_t code = seed_code(seed, query.data());
            const bool listed = list.count(code) > 0;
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
        built_list list;
        build(query, 0, &list);
        const int64_t code = seed_code(0, query.data());
        EXPECT_EQ(list.count(code) > 0, r.kept);
    }
}

TEST_F(KeyListTest, chunk_shorter_than_span_gives_only_empty_ranges)
{
    const std::vector<uint8_t> query = codes_of("ACGTACGTAGC");  // 11 < 12
    built_list list;
    build(query, 0, &list);
    EXPECT_EQ(list.kept(), 0);
    for (int64_t code = 0; code < list.codes; code++)
        ASSERT_EQ(list.count(code), 0) << "code " << code;
}

TEST_F(KeyListTest, masked_code_removes_only_the_windows_over_it)
{
    install({"##"});
    const std::vector<uint8_t> query = codes_of("ACNGT");
    built_list list;
    build(query, 0, &list);
    // Windows AC (end 2) and GT (end 5) stay; CN and NG have no code.
    EXPECT_EQ(list.kept(), 2);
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
        keys_removed = 0;
        built_list list;
        build(query, 0, &list);
        EXPECT_EQ(keys_removed, r.removed);
        EXPECT_EQ(list.kept(), r.kept_positions);
        EXPECT_EQ(list.positions(0), std::vector<int64_t>{1});
        EXPECT_EQ(list.count(3) == 0, r.removed >= 1);
        EXPECT_EQ(list.count(2) == 0, r.removed >= 2);
    }
}

// The list without positions keeps the same codes as the full list, with the
// same counts and the same codes removed, with and without trimming; a full
// list built after it on the same table is the one built before it.
TEST_F(KeyListTest, codes_only_list_keeps_the_codes_of_the_full_list)
{
    std::string letters = random_bases(60000, 11);
    for (int k = 0; k < 300; k++)
        letters += "ACGTTGCAAC"; // one repeat, whose codes the trimming can remove
    const std::vector<uint8_t> query = codes_of(letters);
    const int64_t length = static_cast<int64_t>(query.size());
    for (double trim : {0.001, 5.0, 40.0}) {
        for (int64_t seed = 0; seed < gv_motif_count; seed++) {
            SCOPED_TRACE(trim);
            SCOPED_TRACE(seed);
            gv_param.trim_threshold = trim;
            int64_t removed_full = 0;
            int64_t removed_codes = 0;
            key_list *full = CreateKeyList(query.data(), length, seed, true, &removed_full);
            std::vector<int32_t> counts(size_t{1} << gv_motif_bitweight[seed]);
            for (size_t c = 0; c < counts.size(); c++)
                counts[c] = full->range32[2 * c + 1] - full->range32[2 * c];
            const int64_t kept = full->kept;
            FreeKeyList(full);
            key_list *codes = CreateKeyCodes(query.data(), length, seed, &removed_codes);
            EXPECT_EQ(codes->positions32, nullptr);
            EXPECT_EQ(codes->kept, kept);
            EXPECT_EQ(removed_codes, removed_full);
            if (trim == 40.0) {
                EXPECT_GT(removed_full, 0); // the repeat goes
            }
            int64_t differing = 0;
            for (size_t c = 0; c < counts.size(); c++)
                differing += codes->range32[2 * c + 1] - codes->range32[2 * c] != counts[c];
            EXPECT_EQ(differing, 0);
            FreeKeyList(codes);
            int64_t removed_again = 0;
            key_list *again = CreateKeyList(query.data(), length, seed, true, &removed_again);
            int64_t changed = 0;
            for (size_t c = 0; c < counts.size(); c++)
                changed += again->range32[2 * c + 1] - again->range32[2 * c] != counts[c];
            EXPECT_EQ(changed, 0);
            EXPECT_EQ(removed_again, removed_full);
            FreeKeyList(again);
        }
    }
}

// The code table outlives the chunk: a list built on a table that served other
// chunks before (with codes that the new chunk lacks, trimmed codes, and one
// still in use beside it) equals the list built on a fresh table. The first
// chunk touches either few of the 2^18 codes (the table is emptied code by
// code) or more than an eighth of them (the table is emptied whole).
TEST_F(KeyListTest, reused_tables_give_the_lists_of_fresh_ones)
{
    gv_param.trim_threshold = 0.5;
    const std::vector<uint8_t> second = codes_of(random_bases(2000, 12));
    for (auto [narrow, first_bases] : {std::pair{false, 3000}, std::pair{true, 3000},
                                       std::pair{false, 60000}, std::pair{true, 60000}}) {
        SCOPED_TRACE(std::string(narrow ? "narrow" : "wide") + ", first chunk " +
                     std::to_string(first_bases));
        const std::vector<uint8_t> first =
            codes_of(random_bases(first_bases, 11) + std::string(300, 'G'));
        std::vector<std::vector<std::vector<int64_t>>> fresh(2);
        ReleaseKeyTables();
        for (int64_t seed = 0; seed < 2; seed++) {
            built_list list;
            build(second, seed, &list, narrow);
            for (int64_t code = 0; code < list.codes; code++)
                fresh[seed].push_back(list.positions(code));
        }
        ReleaseKeyTables();
        for (int64_t seed = 0; seed < 2; seed++) {
            // One table stays in use; the other served the first chunk and is reused.
            built_list in_use;
            build(first, seed, &in_use, narrow);
            {
                built_list before;
                build(first, seed, &before, narrow);
            }
            built_list list;
            build(second, seed, &list, narrow);
            int64_t differing = 0;
            for (int64_t code = 0; code < list.codes; code++)
                if (list.positions(code) != fresh[seed][static_cast<size_t>(code)]) differing++;
            EXPECT_EQ(differing, 0) << "seed " << seed;
            EXPECT_GT(in_use.kept(), 0);
        }
    }
    EXPECT_GT(keys_removed, 0);
}

// The memory budget refuses the index before any table is allocated, naming the
// seed and the size of its tables.
TEST_F(KeyListTest, seed_too_wide_for_memory_ends_with_memory_message)
{
    install({"################################"});  // 64 bits
    const std::vector<uint8_t> query = codes_of(std::string(40, 'A'));
    built_list list;
    EXPECT_EXIT(build(query, 0, &list), ::testing::ExitedWithCode(1),
                "\\* Error : not enough memory: the index of seed 1 needs [0-9.]+ EiB \\(-p: its "
                "weight gives 2\\^64 codes");
}

}  // namespace

// A chunk with far more windows than codes touches every code: the list of
// touched codes (sized by the smaller of the two) holds them all, and the table
// comes back empty for a reuse that gives the brute-force list again.
TEST_F(KeyListTest, chunk_with_more_windows_than_codes_indexes_and_empties_every_code)
{
    gv_param.trim_threshold = 0.0; // no trimming
    install({"#####@"});              // 2^11 codes, nothing excluded
    const std::vector<uint8_t> query = codes_of(random_bases(60000, 21));
    const int64_t span = gv_motif_span[0];
    for (bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "narrow" : "wide");
        for (int round = 0; round < 2; round++) {
            built_list list;
            build(query, 0, &list, narrow);
            std::vector<std::vector<int64_t>> expected(static_cast<size_t>(list.codes));
            for (int64_t p = 0; p + span <= static_cast<int64_t>(query.size()); p++)
                expected[static_cast<size_t>(seed_code(0, query.data() + p))].push_back(p + span);
            int64_t mismatched_codes = 0;
            int64_t empty_codes = 0;
            for (int64_t code = 0; code < list.codes; code++) {
                if (list.positions(code) != expected[static_cast<size_t>(code)]) mismatched_codes++;
                if (list.count(code) == 0) empty_codes++;
            }
            EXPECT_EQ(mismatched_codes, 0) << "round " << round;
            EXPECT_EQ(empty_codes, 0) << "round " << round;
            EXPECT_EQ(list.kept(), static_cast<int64_t>(query.size()) - span + 1);
        }
    }
    EXPECT_EQ(keys_removed, 0);
}

// A table serves chunks of every length in turn: after a long chunk (far more
// windows than codes) its touched list is freed, as nothing reads it before the
// next build, and the next build makes it again, short chunks keep theirs for
// the emptying. Every list matches the list of a fresh table.
TEST_F(KeyListTest, touched_list_freed_after_long_chunks_and_made_again_for_the_next)
{
    gv_param.trim_threshold = 0.0; // no trimming
    install({"#####@"});           // 2^11 codes, nothing excluded
    const std::vector<uint8_t> long_chunk = codes_of(random_bases(60000, 31));
    const std::vector<uint8_t> short_chunk = codes_of(random_bases(100, 32));
    for (bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "narrow" : "wide");
        std::vector<std::vector<int64_t>> fresh_long, fresh_short;
        for (auto [chunk, fresh] :
             {std::pair{&long_chunk, &fresh_long}, std::pair{&short_chunk, &fresh_short}}) {
            ReleaseKeyTables();
            built_list list;
            build(*chunk, 0, &list, narrow);
            for (int64_t code = 0; code < list.codes; code++)
                fresh->push_back(list.positions(code));
        }
        ReleaseKeyTables();
        int round = 0;
        for (bool is_long : {true, false, true, true, false, false}) {
            SCOPED_TRACE("round " + std::to_string(round++));
            built_list list;
            build(is_long ? long_chunk : short_chunk, 0, &list, narrow);
            const std::vector<std::vector<int64_t>> &fresh = is_long ? fresh_long : fresh_short;
            int64_t differing = 0;
            for (int64_t code = 0; code < list.codes; code++)
                if (list.positions(code) != fresh[static_cast<size_t>(code)]) differing++;
            EXPECT_EQ(differing, 0);
            EXPECT_EQ(list.list->table->touched == nullptr, is_long);
            EXPECT_EQ(list.list->table->clear_all, is_long);
        }
    }
}
