/*
 * Searches the same eight query chunks one by one, with key lists built beforehand, and together
 * as a batch, and requires equal results. The test first builds random queries and a subject with
 * pieces of them planted in it. Each search is then prepared by arm, run on a feature record, and
 * copied by outcome_of into a plain value that outlasts the next arm. The one-by-one outcomes are
 * the reference for the other runs. The search settings are globals, so the fixture sets them
 * before the test and each table row overrides some of them.
 */
#include "base/params.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "hits/search.h"
#include "seed/batch_keys.h"
#include "seed/seed.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using sequence = std::vector<uint8_t>;

sequence random_sequence(size_t length, std::mt19937 &generator)
{
    sequence codes(length);
    for (uint8_t &c : codes)
        c = static_cast<uint8_t>(generator() % 4);
    return codes;
}

// A copy with about 8% substitutions and 1% single-base indels.
sequence mutated(const sequence &source, std::mt19937 &generator)
{
    // One roll from 0 to 99 decides each base: 0 drops it, 1 to 8 replace it, 99 keeps it and adds
    // a random base behind it, and the rest keep it as it is.
    sequence copy;
    for (uint8_t c : source) {
        const unsigned roll = generator() % 100;
        if (roll == 0) continue;
        // Adding 1 to 3 modulo 4 can't give back the same code, so a substitution is a real
        // mismatch: code 3 plus 3 gives 6 % 4 = 2.
        copy.push_back(roll < 9 ? static_cast<uint8_t>((c + 1 + generator() % 3) % 4) : c);
        if (roll == 99) copy.push_back(static_cast<uint8_t>(generator() % 4));
    }
    return copy;
}

// What a search leaves in a record: the alignments with their blocks, the
// counters and the -O record.
struct outcome {
    // One flat row per alignment: six fields of the alignment itself, then position, diagonal and
    // size of each block, so rows with different numbers of blocks differ in length and compare
    // unequal.
    std::vector<std::vector<int64_t>> alignments;
    int64_t single_hit, single_hit_tests, single_hit_exts, chains_built, tested, detected;
    int64_t keys_removed, threshold, dots;
    std::vector<int64_t> counts;
    bool operator==(const outcome &o) const
    {
        // Both tie lists must name the same members in the same order. A member added to the
        // struct is not compared until it stands in both.
        return std::tie(alignments, single_hit, single_hit_tests, single_hit_exts, chains_built,
                        tested, detected, keys_removed, threshold, dots,
                        counts) == std::tie(o.alignments, o.single_hit, o.single_hit_tests,
                                            o.single_hit_exts, o.chains_built, o.tested, o.detected,
                                            o.keys_removed, o.threshold, o.dots, o.counts);
    }
};

// Copies values and keeps no pointer into the record, so the result stays valid after the record's
// alignments are freed or it is armed again. Alignments are taken in list order, so a different
// order counts as a different outcome.
outcome outcome_of(const feature *record)
{
    outcome o{};
    for (const MA *a = record->ma_head; a != nullptr; a = a->next) {
        std::vector<int64_t> fields = {a->query_begin, a->query_end, a->subject_begin,
                                       a->subject_end, a->score,     a->subject_chunk};
        for (const tuple *t = a->tuples; t != nullptr; t = t->next) {
            fields.push_back(t->pos);
            fields.push_back(t->diag);
            fields.push_back(t->size);
        }
        o.alignments.push_back(fields);
    }
    o.single_hit = record->single_hit;
    o.single_hit_tests = record->single_hit_tests;
    o.single_hit_exts = record->single_hit_exts;
    o.chains_built = record->chains_built;
    o.tested = record->align_tested.load();
    o.detected = record->align_detected.load();
    o.keys_removed = record->keys_removed;
    o.threshold = record->threshold.load();
    o.dots = record->dots_printed;
    o.counts.assign(record->MAcount, record->MAcount + MA_COUNT_CLASSES);
    return o;
}

void clear_alignments(feature *record)
{
    MA *alignment = record->ma_head;
    while (alignment != nullptr) {
        // The link is read before the alignment that holds it is freed.
        MA *next = alignment->next;
        free_MA(alignment);
        alignment = next;
    }
    // Head and tail are cleared together, or the tail would still point at a freed alignment.
    record->ma_head = record->ma_tail = nullptr;
}

class BatchSearchTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        InstallDefaultSeeds();
        // The table is a global that outlives a single test, so it is allocated only once but
        // filled again each time.
        if (gp_score_table == nullptr) AllocateScoreTable();
        build_score_table();
        gv_rho = 135;
        gv_delta = 6;
        // Derived from the two values above, 135 + 6 + 1 = 142, so it has to be set after them.
        gv_reach = gv_rho + gv_delta + 1;
        initialise_deltashift();
        gv_param.hit_criterion = 2;
        gv_param.selected_chunk = 1;
        gv_param.strand_mode = 2;
        gv_param.trim_threshold = 0.001;
        saved_limit = gv_param.max_alignments;
    }
    void TearDown() override
    {
        gv_param.hit_criterion = 2;
        gv_param.selected_chunk = 0;
        gv_param.trim_threshold = 0.001;
        gv_param.max_alignments = saved_limit;
        InstallDefaultSeeds();
    }
    int64_t saved_limit = 0;
};

// Makes a record ready for a fresh search, whatever the last one left in it. The record only
// points at the query's codes, so the vector must outlive the search and not be resized meanwhile.
void arm(feature *record, const sequence &query, int64_t chunk, int64_t threshold)
{
    clear_alignments(record);
    record->query = query.data();
    record->query_length = static_cast<int64_t>(query.size());
    record->strand = 0;
    record->query_chunk = chunk;
    record->dots_printed = 0;
    record->subject_chunk = 0;
    record->threshold.store(threshold);
    // This also wipes the count left by building keys. A caller that searches again with keys
    // already built has to put keys_removed back.
    record->keys_removed = record->single_hit = record->single_hit_tests = 0;
    record->single_hit_exts = record->chains_built = 0;
    record->align_tested.store(0);
    record->align_detected.store(0);
    for (int64_t n = 0; n < MA_COUNT_CLASSES; n++)
        record->MAcount[n] = 0;
}

// Query chunks of many sizes with mutated copies planted in a subject of three
// chunks, longer than an assembly period: each chunk of a batch searched with
// one scan ends exactly as when searched alone, for the general hit rule, the
// single-hit rule, trimming and an -O limit that raises the threshold. Searches
// with lent key lists end the same too, each lent list used by two searches
// in a row as the subject ranges of one chunk use it.
TEST_F(BatchSearchTest, each_chunk_of_a_batch_ends_as_searched_alone)
{
    struct row {
        const char *name;
        int64_t hit_criterion;
        double trim;
        int64_t limit;
        // The end is exclusive: 0 to 3 covers all three subject chunks, 1 to 3 leaves out the
        // first.
        int64_t first_chunk, end_chunk; // subject range
    };
    const row rows[] = {
        {"defaults", 2, 0.001, 1000000, 0, 3},      {"single hits", 1, 0.001, 1000000, 0, 3},
        {"trimming", 2, 30.0, 1000000, 0, 3},       {"-O limit", 2, 0.001, 2, 0, 3},
        {"subject range", 2, 0.001, 1000000, 1, 3},
    };
    // A fixed seed gives the same sequences on every run. The generator is shared, so an extra
    // draw anywhere changes all the data after it.
    std::mt19937 generator(5);
    // The order matters, as later checks use indexes: 4 is the chunk of 12000 bases and 6 the one
    // of 600000. The repeats come last, at 7.
    std::vector<sequence> queries;
    // The longest chunk takes 20 of the 32 bits of a batch position.
    for (size_t length : {12u, 700u, 5000u, 40u, 12000u, 2500u, 600000u})
        queries.push_back(random_sequence(length, generator));
    // A chunk of repeats, whose codes the trimming removes.
    sequence repeats;
    for (int k = 0; k < 400; k++)
        for (uint8_t c : {0, 1, 2, 3, 2, 1, 1, 0, 3})
            repeats.push_back(c);
    queries.push_back(repeats);
    sequence store;
    int64_t chunksize[3];
    int64_t chunkstart[3];
    for (int64_t c = 0; c < 3; c++) {
        // Taken before the chunk is appended, which gives starts of 0, 9000 and 49000 in a store
        // of 58000 bases.
        chunkstart[c] = static_cast<int64_t>(store.size());
        sequence data = random_sequence(c == 1 ? 40000 : 9000, generator);
        for (int64_t k = 0; k < 8; k++) {
            // Index 0, the chunk of 12 bases, is never picked.
            const sequence &query = queries[1 + generator() % (queries.size() - 1)];
            const size_t take = std::min<size_t>(query.size(), 300 + generator() % 600);
            // The + 1 keeps the modulus above zero when the whole query is taken: for the chunk of
            // 40 bases it is 40 - 40 + 1 = 1, so the piece starts at 0.
            const size_t from = generator() % (query.size() - take + 1);
            const sequence copy =
                mutated(sequence(query.begin() + from, query.begin() + from + take), generator);
            // A piece has at most 899 bases and insertions can at most double it, so it is shorter
            // than the smallest subject chunk and the difference can't wrap. It overwrites data in
            // place, leaving the chunk's length unchanged.
            const size_t at = generator() % (data.size() - copy.size());
            std::copy(copy.begin(), copy.end(), data.begin() + at);
        }
        // The end of one query chunk followed by the start of the next, as
        // one stretch: their hits must not chain across the two chunks.
        const sequence &before = queries[1 + c];
        const sequence &after = queries[2 + c];
        sequence border(before.end() - std::min<size_t>(300, before.size()), before.end());
        border.insert(border.end(), after.begin(),
                      after.begin() + std::min<size_t>(300, after.size()));
        // Written after the planted copies so that none of them can overwrite it. It has at most
        // 600 bases and ends well inside the smallest chunk.
        std::copy(border.begin(), border.end(), data.begin() + 1000);
        chunksize[c] = static_cast<int64_t>(data.size());
        store.insert(store.end(), data.begin(), data.end());
    }
    const int64_t total = static_cast<int64_t>(store.size());
    const int64_t count = static_cast<int64_t>(queries.size());

    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        gv_param.hit_criterion = r.hit_criterion;
        gv_param.trim_threshold = r.trim;
        gv_param.max_alignments = r.limit;
        std::vector<outcome> alone;
        // This record serves all the single searches below and then becomes the first record of
        // the batch.
        feature *record = InitFeature();
        for (int64_t b = 0; b < count; b++) {
            arm(record, queries[b], b, 60);
            ::testing::internal::CaptureStderr();
            AssembleRange(record->query, record->query_length, store.data(), total, 3, chunksize,
                          chunkstart, r.first_chunk, r.end_chunk, record);
            ::testing::internal::GetCapturedStderr();
            alone.push_back(outcome_of(record));
        }
        for (int64_t b = 0; b < count; b++) {
            SCOPED_TRACE(b);
            arm(record, queries[b], b, 60);
            lent_keys keys;
            ::testing::internal::CaptureStderr();
            BuildRangeKeys(record, *std::max_element(chunksize, chunksize + 3), &keys);
            for (int round = 0; round < 2; round++) {
                if (round == 1) {
                    // The second round uses the same keys without building them again, so the
                    // count from building them is carried across the reset. Otherwise it would be
                    // 0 and differ from the reference where trimming removed keys.
                    const int64_t removed = record->keys_removed;
                    arm(record, queries[b], b, 60);
                    record->keys_removed = removed;
                }
                AssembleRange(record->query, record->query_length, store.data(), total, 3,
                              chunksize, chunkstart, r.first_chunk, r.end_chunk, record, &keys);
                EXPECT_TRUE(outcome_of(record) == alone[b]);
            }
            ::testing::internal::GetCapturedStderr();
            FreeLentKeys(&keys);
        }
        clear_alignments(record);
        std::vector<feature *> records;
        int64_t longest = 0;
        for (int64_t b = 0; b < count; b++) {
            records.push_back(b == 0 ? record : InitFeature());
            arm(records[b], queries[b], b, 60);
            longest = std::max(longest, records[b]->query_length);
        }
        int shift = 0;
        // The longest chunk needs 20 bits, as 600000 lies between 524288 and 1048576. The shift
        // found here is passed to every batch call below, so the test stops if the batch does not
        // fit.
        ASSERT_TRUE(batch_keys_fit(count, longest, &shift));
        ::testing::internal::CaptureStderr();
        AssembleBatchRange(records.data(), count, shift, store.data(), total, 3, chunksize,
                           chunkstart, r.first_chunk, r.end_chunk);
        ::testing::internal::GetCapturedStderr();
        bool raised = false;
        for (int64_t b = 0; b < count; b++) {
            SCOPED_TRACE(b);
            const outcome batched = outcome_of(records[b]);
            EXPECT_TRUE(batched == alone[b]);
            // The whole outcomes were compared above, but that check reports only true or false.
            // These two print the differing numbers.
            EXPECT_EQ(batched.alignments.size(), alone[b].alignments.size());
            EXPECT_EQ(batched.single_hit, alone[b].single_hit);
            raised = raised || batched.threshold != 60;
        }
        // The batch again, twice, with key lists made once for it.
        lent_keys keys;
        for (int64_t b = 0; b < count; b++)
            arm(records[b], queries[b], b, 60);
        // The records have to be armed first, since the keys are made from their queries. The
        // removal counts are saved right after, because each round arms the records again.
        BuildBatchRangeKeys(records.data(), count, shift, &keys);
        std::vector<int64_t> removed;
        for (int64_t b = 0; b < count; b++)
            removed.push_back(records[b]->keys_removed);
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            for (int64_t b = 0; b < count; b++) {
                arm(records[b], queries[b], b, 60);
                records[b]->keys_removed = removed[b];
            }
            ::testing::internal::CaptureStderr();
            AssembleBatchRange(records.data(), count, shift, store.data(), total, 3, chunksize,
                               chunkstart, r.first_chunk, r.end_chunk, &keys);
            ::testing::internal::GetCapturedStderr();
            for (int64_t b = 0; b < count; b++) {
                SCOPED_TRACE(b);
                EXPECT_TRUE(outcome_of(records[b]) == alone[b]);
            }
        }
        FreeLentKeys(&keys);
        // These checks make sure that the rows exercise what they are named for; equal outcomes
        // alone would also pass if the limit, the single-hit extension or the trimming had never
        // come into play.
        if (r.limit == 2) {
            EXPECT_TRUE(raised);
        }
        if (r.hit_criterion == 1) {
            EXPECT_GT(alone[4].single_hit_exts, 0);
        }
        if (r.trim > 1.0) {
            EXPECT_GT(alone[6].keys_removed, 0);
        }
        EXPECT_FALSE(alone[4].alignments.empty());
        // The record of the single searches is the first entry here, so it is freed with the
        // others and not separately.
        for (feature *each : records) {
            clear_alignments(each);
            FreeFeature(each);
        }
    }
}

} // namespace
