/*
 * Checks the key lists made for a whole batch of chunks against simpler references. The first test
 * covers how a chunk index and a position share one 32-bit entry, and the shift it checks is what
 * the other tests use to build and decode entries. The second compares CreateBatchKeys with one
 * CreateKeyList per chunk, and the third then takes CreateBatchKeys as the reference for builds
 * joined by several threads. Seeds and the trim threshold are global, so each row sets them before
 * building its lists.
 */
#include "base/params.h"
#include "seed/batch_keys.h"
#include "seed/key_list.h"
#include "seed/seed.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <random>
#include <string>
#include <vector>

namespace
{

// Codes are 0 to 3. The caller's generator advances with each call, so a fixed seed and a fixed
// order of lengths give the same chunks on every run.
std::vector<uint8_t> random_codes(size_t length, std::mt19937 &generator)
{
    std::vector<uint8_t> codes(length);
    for (uint8_t &c : codes)
        c = static_cast<uint8_t>(generator() % 4);
    return codes;
}

// The chunks' starts and lengths, as the batch functions take them; returns
// the longest length.
int64_t list_chunks(const std::vector<std::vector<uint8_t>> &chunks,
                    std::vector<const uint8_t *> *queries,
                    std::vector<int64_t> *lengths)
{
    // The pointers borrow the chunks' own storage, so the chunks must outlive them and must not be
    // resized. Results are appended, so callers pass empty vectors; with no chunks the longest
    // length is 0.
    int64_t longest = 0;
    for (const auto &chunk : chunks) {
        queries->push_back(chunk.data());
        lengths->push_back(static_cast<int64_t>(chunk.size()));
        longest = std::max(longest, lengths->back());
    }
    return longest;
}

// Puts the global seeds and trim threshold back both before and after each test. TearDown also
// runs when a failed ASSERT leaves a test early, so a row's settings cannot leak into the next
// test.
class BatchKeysTest : public ::testing::Test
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
    }
};

TEST_F(BatchKeysTest, fit_leaves_room_for_the_index_and_the_longest_position)
{
    struct row {
        int64_t count, longest;
        bool fits;
        int shift;
    };
    // The shift is the smallest one, at least 1, with longest below 2^shift: 255 needs 8 and 256
    // needs 9. The index must then fit above it: 2^22 chunks at shift 8 end at 2^30 - 1, while
    // index 2^23 would reach 2^31 and is refused. A count of zero is refused too.
    const row rows[] = {
        {1, 0, true, 1},
        {1, 1, true, 1},
        {1, 2, true, 2},
        {2, 255, true, 8},
        {2, 256, true, 9},
        {(1 << 22), 255, true, 8},
        {(1 << 23) + 1, 255, false, 0},
        {1, (int64_t{1} << 30) - 1, true, 30},
        {2, (int64_t{1} << 30), false, 0},
        {0, 10, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.count) + " chunks, longest " + std::to_string(r.longest));
        int shift = 0;
        EXPECT_EQ(batch_keys_fit(r.count, r.longest, &shift), r.fits);
        // On refusal only the return value is checked; the shift is left unspecified.
        if (r.fits) {
            EXPECT_EQ(shift, r.shift);
            // The largest entry is a nonnegative int32_t.
            EXPECT_LE(((r.count - 1) << shift) | r.longest, int64_t{0x7fffffff});
        }
    }
}

// Every code lists, chunk after chunk in batch order, exactly the positions of
// that chunk's own key list, and each chunk's removed codes are counted to it.
TEST_F(BatchKeysTest, entries_are_each_chunks_own_list_in_batch_order)
{
    struct row {
        const char *name;
        double trim;
        std::vector<const char *> seeds;
    };
    const row rows[] = {
        {"defaults", 0.001, {}},
        {"trimming", 40.0, {}},
        {"narrow seeds", 5.0, {"##-#", "#@#-##"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The previous row may have replaced the patterns, and a row with no seeds of its own
        // relies on the defaults being in place.
        InstallDefaultSeeds();
        if (!r.seeds.empty()) {
            SetSeedPatterns(r.seeds.data(), static_cast<int64_t>(r.seeds.size()));
            NormaliseSeeds();
        }
        gv_param.trim_threshold = r.trim;
        std::mt19937 generator(17);
        // Chunks of many sizes, one shorter than every span, one of repeats
        // (trimmed codes), and two equal chunks (the same codes in both).
        std::vector<std::vector<uint8_t>> chunks;
        for (size_t length : {300u, 5u, 4000u, 13u, 1200u})
            chunks.push_back(random_codes(length, generator));
        std::vector<uint8_t> repeats;
        for (int k = 0; k < 300; k++)
            for (uint8_t c : {0, 1, 2, 3, 3, 1, 0})
                repeats.push_back(c);
        chunks.push_back(repeats);
        // The copy is index 6 and the repeats are index 5, which the check on removed codes below
        // relies on.
        chunks.push_back(chunks[0]);
        const int64_t count = static_cast<int64_t>(chunks.size());
        std::vector<const uint8_t *> queries;
        std::vector<int64_t> lengths;
        // The longest chunk has 4000 codes, so the shift is 12 (4096 > 4000), and position 7 of
        // chunk 2 becomes (2 << 12) | 7 = 8199.
        const int64_t longest = list_chunks(chunks, &queries, &lengths);
        int shift = 0;
        ASSERT_TRUE(batch_keys_fit(count, longest, &shift));
        for (int64_t seed = 0; seed < gv_motif_count; seed++) {
            SCOPED_TRACE(seed);
            std::vector<int64_t> removed(count, 0), own_removed(count, 0);
            // One counter address per chunk. The addresses point into the removed vector, which
            // must therefore keep its size.
            std::vector<int64_t *> removed_at;
            for (int64_t &r0 : removed)
                removed_at.push_back(&r0);
            batch_keys *keys = CreateBatchKeys(queries.data(), lengths.data(), count, seed, shift,
                                               removed_at.data());
            std::vector<key_list *> own;
            for (int64_t b = 0; b < count; b++)
                own.push_back(CreateKeyList(queries[b], lengths[b], seed, true, &own_removed[b]));
            EXPECT_EQ(removed, own_removed);
            int64_t own_kept = 0;
            for (key_list *list : own)
                own_kept += list->kept;
            EXPECT_EQ(keys->kept, own_kept);
            const int64_t codes = int64_t{1} << gv_motif_bitweight[seed];
            int64_t listed = 0;
            // Code c owns the half-open run from range[2c] to range[2c + 1]. Walking chunks in
            // ascending order and each chunk's run in its stored order fixes the expected order
            // too, so the same entries in another order would fail.
            for (int64_t c = 0; c < codes; c++) {
                std::vector<int32_t> expected;
                for (int64_t b = 0; b < count; b++)
                    for (int32_t k = own[b]->range32[2 * c]; k < own[b]->range32[2 * c + 1]; k++)
                        expected.push_back(
                            static_cast<int32_t>((b << shift) | own[b]->positions32[k]));
                const std::vector<int32_t> got(keys->entries + keys->range[2 * c],
                                               keys->entries + keys->range[2 * c + 1]);
                ASSERT_EQ(got, expected) << "code " << c;
                listed += static_cast<int64_t>(got.size());
            }
            // Comparing codes one by one cannot show entries that lie in no code's run; the total
            // against kept does.
            EXPECT_EQ(listed, keys->kept);
            // Only the rows with a high threshold must trim, and it is the repeats chunk that must
            // lose codes. Without this, equal counts of zero would pass.
            if (r.trim > 1.0 && seed == 0) {
                EXPECT_GT(removed[5], 0);
            }
            for (key_list *list : own)
                FreeKeyList(list);
            FreeBatchKeys(keys);
        }
    }
}

// Several threads joining one build at once (or one alone) get, for every
// seed, the list CreateBatchKeys makes for the same chunks: the same ranges,
// entries and touched codes, and the same removed counts.
struct build_joiner {
    batch_key_build *build;
    batch_keys *keys[MAX_SEEDS];
    std::vector<int64_t> removed;
    pthread_t thread;
};

void *join_build(void *argument)
{
    build_joiner *joiner = static_cast<build_joiner *>(argument);
    JoinBatchKeyBuild(joiner->build, joiner->keys, joiner->removed.data());
    return nullptr;
}

TEST_F(BatchKeysTest, a_build_in_parts_makes_the_lists_of_one_builder)
{
    struct row {
        const char *name;
        double trim;
        std::vector<const char *> seeds;
    };
    const row rows[] = {
        {"defaults", 0.001, {}},
        {"trimming", 40.0, {}},
        // Fewer codes than code parts, and seeds of different widths.
        {"narrow seeds", 0.001, {"#-#", "##-#", "#@#-##"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        InstallDefaultSeeds();
        if (!r.seeds.empty()) {
            SetSeedPatterns(r.seeds.data(), static_cast<int64_t>(r.seeds.size()));
            NormaliseSeeds();
        }
        gv_param.trim_threshold = r.trim;
        std::mt19937 generator(23);
        std::vector<std::vector<uint8_t>> chunks;
        for (size_t length : {3000u, 2u, 40000u, 700u, 12000u, 1u, 9000u})
            chunks.push_back(random_codes(length, generator));
        std::vector<uint8_t> repeats;
        for (int k = 0; k < 2000; k++)
            for (uint8_t c : {0, 1, 2, 3, 3, 1, 0, 2})
                repeats.push_back(c);
        chunks.push_back(repeats);
        // Repeats are index 7, and index 8 copies the 40000-code chunk, so the longest chunk
        // occurs twice. The shift is 16, since 2^15 = 32768 is too small.
        chunks.push_back(chunks[2]);
        const int64_t count = static_cast<int64_t>(chunks.size());
        std::vector<const uint8_t *> queries;
        std::vector<int64_t> lengths;
        const int64_t longest = list_chunks(chunks, &queries, &lengths);
        int shift = 0;
        ASSERT_TRUE(batch_keys_fit(count, longest, &shift));

        std::vector<batch_keys *> expected;
        std::vector<int64_t> expected_removed(count, 0);
        std::vector<int64_t *> removed_at;
        for (int64_t &r0 : expected_removed)
            removed_at.push_back(&r0);
        // The same counters go to every seed's call without a reset in between, to be compared
        // with what one join reports for all seeds.
        for (int64_t seed = 0; seed < gv_motif_count; seed++)
            expected.push_back(CreateBatchKeys(queries.data(), lengths.data(), count, seed, shift,
                                               removed_at.data()));
        if (r.trim > 1.0) {
            EXPECT_GT(expected_removed[7], 0);
        }

        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            batch_key_build *build =
                StartBatchKeyBuild(queries.data(), lengths.data(), count, shift);
            // Sized once before any thread starts, because each thread keeps a pointer to its
            // element.
            std::vector<build_joiner> joiners(static_cast<size_t>(threads));
            for (build_joiner &joiner : joiners) {
                joiner.build = build;
                // No removed count can be -1, so a count the join failed to write shows up as a
                // mismatch.
                joiner.removed.assign(count, -1);
                ASSERT_EQ(pthread_create(&joiner.thread, nullptr, join_build, &joiner), 0);
            }
            for (build_joiner &joiner : joiners)
                pthread_join(joiner.thread, nullptr);
            for (const build_joiner &joiner : joiners) {
                EXPECT_EQ(joiner.removed, expected_removed);
                // Compares pointers, not contents: all joiners must receive the very same list,
                // which is why checking and freeing joiners[0]'s lists is enough.
                for (int64_t seed = 0; seed < gv_motif_count; seed++)
                    EXPECT_EQ(joiner.keys[seed], joiners[0].keys[seed]);
            }
            for (int64_t seed = 0; seed < gv_motif_count; seed++) {
                SCOPED_TRACE(seed);
                const batch_keys *want = expected[static_cast<size_t>(seed)];
                const batch_keys *got = joiners[0].keys[seed];
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->seed, want->seed);
                EXPECT_EQ(got->width, want->width);
                EXPECT_EQ(got->shift, want->shift);
                // Fatal checks here, as the sizes bound the array reads below; a mismatch would
                // read past the end of the shorter list.
                ASSERT_EQ(got->kept, want->kept);
                EXPECT_GT(got->kept, 0);
                ASSERT_EQ(got->touched_count, want->touched_count);
                // Two cells, begin and end, for each of the 2^width codes: a width of 3 gives 16
                // cells.
                const size_t cells = size_t{2} << want->width;
                EXPECT_EQ(std::vector<int32_t>(got->range, got->range + cells),
                          std::vector<int32_t>(want->range, want->range + cells));
                EXPECT_EQ(std::vector<int32_t>(got->entries, got->entries + got->kept),
                          std::vector<int32_t>(want->entries, want->entries + want->kept));
                EXPECT_EQ(std::vector<int64_t>(got->touched, got->touched + got->touched_count),
                          std::vector<int64_t>(want->touched, want->touched + want->touched_count));
                // Freed once per seed although every joiner holds the pointer; the build itself is
                // freed separately, after all its threads have been joined.
                FreeBatchKeys(joiners[0].keys[seed]);
            }
            FreeBatchKeyBuild(build);
        }
        // The expected lists serve all three thread counts of a row, so they go only after that
        // loop.
        for (batch_keys *keys : expected)
            FreeBatchKeys(keys);
    }
    ReleaseBatchKeyTables();
    ReleaseKeyTables();
}

} // namespace
