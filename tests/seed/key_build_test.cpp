#include "base/params.h"
#include "seed/key_build.h"
#include "seed/key_list.h"
#include "seed/seed.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Everything a key list leaves for the scan and for its freeing: ranges (the
// nonzero cells, index and value), positions, kept count, and the codes its
// table empties afterwards.
struct list_image {
    bool narrow = false;
    std::vector<std::pair<int64_t, int64_t>> range;
    std::vector<int64_t> positions;
    int64_t kept = 0;
    std::vector<int64_t> touched;
    bool whole = false;
};

list_image image_of(const key_list *list)
{
    list_image image;
    image.narrow = list->narrow;
    const int64_t cells = 2 * (int64_t{1} << gv_motif_bitweight[list->seed]);
    for (int64_t k = 0; k < cells; k++) {
        const int64_t value = list->narrow ? list->range32[k] : list->range64[k];
        if (value != 0) image.range.emplace_back(k, value);
    }
    for (int64_t k = 0; k < list->kept; k++)
        image.positions.push_back(list->narrow ? list->positions32[k] : list->positions64[k]);
    image.kept = list->kept;
    const int64_t *codes = nullptr;
    const int64_t count = key_list_touched(list, &codes, &image.whole);
    image.touched.assign(codes, codes + count);
    return image;
}

void expect_same(const list_image &got, const list_image &want)
{
    EXPECT_EQ(got.narrow, want.narrow);
    ASSERT_EQ(got.kept, want.kept);
    EXPECT_TRUE(got.range == want.range) << "ranges differ";
    EXPECT_TRUE(got.positions == want.positions) << "positions differ";
    EXPECT_EQ(got.whole, want.whole);
    EXPECT_TRUE(got.touched == want.touched) << "touched codes differ";
}

// The one-builder's list of every seed, taken and given back; the codes
// removed over every seed are added to *removed.
std::vector<list_image>
one_builder(const std::vector<uint8_t> &query, bool narrow, int64_t *removed)
{
    std::vector<list_image> images;
    for (int64_t s = 0; s < gv_motif_count; s++) {
        key_list *list =
            CreateKeyList(query.data(), static_cast<int64_t>(query.size()), s, narrow, removed);
        images.push_back(image_of(list));
        FreeKeyList(list);
    }
    return images;
}

struct build_joiner {
    key_list_build *build;
    key_list *keys[MAX_SEEDS];
    int64_t removed;
    pthread_t thread;
};

void *join_build(void *argument)
{
    build_joiner *joiner = static_cast<build_joiner *>(argument);
    JoinKeyListBuild(joiner->build, joiner->keys, &joiner->removed);
    return nullptr;
}

std::vector<uint8_t> random_query(size_t length, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> query(length);
    for (uint8_t &c : query)
        c = static_cast<uint8_t>(generator() % 4);
    return query;
}

// Random letters, then copies of a unit of `unit` letters with one letter in
// `one_in` changed: the unit's codes are over-represented.
std::vector<uint8_t> repetitive_query(size_t random, size_t copies, size_t unit, unsigned one_in)
{
    std::mt19937 generator(one_in);
    std::vector<uint8_t> query = random_query(random, one_in + 1);
    const std::vector<uint8_t> letters = random_query(unit, one_in + 2);
    for (size_t k = 0; k < copies; k++)
        query.push_back(generator() % one_in == 0 ? static_cast<uint8_t>(generator() % 4)
                                                  : letters[k % unit]);
    return query;
}

class KeyBuildTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        InstallDefaultSeeds();
        gv_param.trim_threshold = 0.001;
    }
    void TearDown() override
    {
        InstallDefaultSeeds();
        gv_param.trim_threshold = 0.001;
        ReleaseKeyTables();
    }
};

// Any number of threads joining one build get, for every seed, the list
// CreateKeyList makes: the same ranges, positions, kept and removed counts
// and touched codes, whichever thread ran which part.
TEST_F(KeyBuildTest, a_build_in_parts_makes_the_lists_of_one_builder)
{
    std::vector<uint8_t> masked = random_query(700000, 11);
    // Runs of N: windows without a code, across a slice boundary among others.
    const uint8_t n = static_cast<uint8_t>(gv_letter_code[static_cast<unsigned char>('N')]);
    for (size_t k : {size_t{1000}, size_t{262140}, size_t{500000}})
        for (size_t j = k; j < k + 40; j++)
            masked[j] = n;
    struct row {
        const char *name;
        std::vector<uint8_t> query;
        std::vector<const char *> seeds; // -p patterns, else the defaults
        double trim;
        bool narrow;
        bool trims; // the trimming removes codes
    };
    const row rows[] = {
        {"defaults, several slices", masked, {}, 0.001, true, false},
        {"repetitive query", repetitive_query(300000, 300000, 100, 1000), {}, 1.0, true, true},
        {"heavy trimming", random_query(400000, 3), {}, 40.0, true, true},
        {"shorter than one slice", random_query(5000, 7), {}, 0.001, true, false},
        // Fewer codes than code parts, a seed wider than the rolling reader,
        // and a table emptied whole (most codes touched).
        {"-p seeds",
         random_query(300000, 9),
         {"#@-#", "##-#@", "#@#-##-@#", "###-------------------------------##"},
         0.001,
         true,
         false},
        {"shorter than a seed", random_query(8, 1), {}, 0.001, true, false},
        {"64-bit entries", random_query(50000, 2), {}, 0.001, false, false},
        // Codes too wide for a pair: made whole beside a seed made in parts.
        {"wide codes", random_query(100000, 4), {"############", "##-#@#"}, 0.001, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        InstallDefaultSeeds();
        if (!r.seeds.empty()) {
            SetSeedPatterns(r.seeds.data(), static_cast<int64_t>(r.seeds.size()));
            NormaliseSeeds();
        }
        gv_param.trim_threshold = r.trim;
        int64_t want_removed = 0;
        const std::vector<list_image> want = one_builder(r.query, r.narrow, &want_removed);
        EXPECT_EQ(want_removed > 0, r.trims);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            key_list_build *build =
                StartKeyListBuild(r.query.data(), static_cast<int64_t>(r.query.size()), r.narrow);
            std::vector<build_joiner> joiners(static_cast<size_t>(threads));
            for (build_joiner &joiner : joiners) {
                joiner.build = build;
                ASSERT_EQ(pthread_create(&joiner.thread, nullptr, join_build, &joiner), 0);
            }
            for (build_joiner &joiner : joiners)
                pthread_join(joiner.thread, nullptr);
            // A thread joining a complete build gets the same lists at once.
            build_joiner late{build, {}, 0, {}};
            join_build(&late);
            joiners.push_back(late);
            for (const build_joiner &joiner : joiners) {
                EXPECT_EQ(joiner.removed, want_removed);
                for (int64_t s = 0; s < gv_motif_count; s++)
                    EXPECT_EQ(joiner.keys[s], joiners[0].keys[s]);
            }
            for (int64_t s = 0; s < gv_motif_count; s++) {
                SCOPED_TRACE("seed " + std::to_string(s));
                key_list *got = joiners[0].keys[s];
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->seed, s);
                expect_same(image_of(got), want[static_cast<size_t>(s)]);
                FreeKeyList(got);
            }
            FreeKeyListBuild(build);
        }
    }
}

// The tables given back by a parted build are empty again: the next list
// made on them is the one a fresh table gives.
TEST_F(KeyBuildTest, tables_given_back_serve_the_next_list_as_new_ones)
{
    // Few distinct codes (the tables' touched codes are emptied one by one),
    // many (emptied whole), and codes removed by the trimming.
    struct row {
        const char *name;
        std::vector<uint8_t> query;
        double trim;
    };
    const row rows[] = {
        {"few codes", repetitive_query(2000, 400000, 300, 5000), 0.001},
        {"many codes", random_query(400000, 23), 0.001},
        {"trimmed codes", repetitive_query(2000, 400000, 100, 1000), 1.0},
    };
    const std::vector<uint8_t> second = random_query(30000, 22);
    ReleaseKeyTables();
    int64_t removed = 0;
    const std::vector<list_image> fresh = one_builder(second, true, &removed);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> &first = r.query;
        gv_param.trim_threshold = r.trim;
        ReleaseKeyTables();
        key_list_build *build =
            StartKeyListBuild(first.data(), static_cast<int64_t>(first.size()), true);
        build_joiner joiners[3];
        for (build_joiner &joiner : joiners) {
            joiner.build = build;
            ASSERT_EQ(pthread_create(&joiner.thread, nullptr, join_build, &joiner), 0);
        }
        for (build_joiner &joiner : joiners)
            pthread_join(joiner.thread, nullptr);
        EXPECT_EQ(joiners[0].removed > 0, r.trim > 0.5);
        bool whole = false;
        for (int64_t s = 0; s < gv_motif_count; s++) {
            const int64_t *codes = nullptr;
            bool emptied_whole = false;
            const int64_t touched = key_list_touched(joiners[0].keys[s], &codes, &emptied_whole);
            EXPECT_TRUE(emptied_whole || touched > 0);
            whole = whole || emptied_whole;
            FreeKeyList(joiners[0].keys[s]);
        }
        EXPECT_EQ(whole, std::string(r.name) == "many codes");
        FreeKeyListBuild(build);
        gv_param.trim_threshold = 0.001;
        const std::vector<list_image> again = one_builder(second, true, &removed);
        for (size_t s = 0; s < again.size(); s++)
            expect_same(again[s], fresh[s]);
    }
}

// Without seeds a join returns at once, with nothing made or removed.
TEST_F(KeyBuildTest, a_build_without_seeds_is_complete_at_once)
{
    SetSeedPatterns(nullptr, 0);
    NormaliseSeeds();
    const std::vector<uint8_t> query = random_query(1000, 1);
    key_list_build *build = StartKeyListBuild(query.data(), 1000, true);
    build_joiner joiner{build, {}, -1, {}};
    join_build(&joiner);
    EXPECT_EQ(joiner.removed, 0);
    EXPECT_EQ(joiner.keys[0], nullptr);
    FreeKeyListBuild(build);
}

} // namespace
