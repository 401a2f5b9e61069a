// Assembly of tuple lists into alignments: the chain walk (joins, skips,
// splits), the group evaluation with its threshold, entropy and -O rules, the
// diagonal walks and the tuple operations.

#include "align/banded_xdrop.h"
#include "align/join_lanes.h"
#include "base/params.h"
#include "hits/assembly.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// The two numbers differ and neither is zero, so an alignment that swapped them or left them unset
// would fail the chunk checks in one_tuple_list_becomes_one_alignment.
constexpr int64_t QUERY_CHUNK = 3;
constexpr int64_t SUBJECT_CHUNK = 5;

// Builds a record by placement new in calloc memory, so it must go through free_record, which runs
// the destructor by hand and then calls free; a plain delete would not match. The diagonal_offset
// given here has to equal the L given to make_list, because assembly subtracts it from each
// diagonal it stores in an alignment.
feature *make_record(int64_t diagonal_offset)
{
    void *memory = std::calloc(1, sizeof(feature));
    feature *record = new (memory) feature();
    record->workspace.rows =
        static_cast<int64_t *>(std::malloc((ALIGNMENT_BUFFER_WORDS + 1) * sizeof(int64_t)));
    // The class counters must start at zero, since several tests compare them with absolute
    // counts. The row buffer above is left uninitialised.
    record->MAcount = static_cast<int64_t *>(std::calloc(MA_COUNT_CLASSES, sizeof(int64_t)));
    record->diagonal_offset = diagonal_offset;
    record->query_chunk = QUERY_CHUNK;
    record->subject_chunk = SUBJECT_CHUNK;
    record->strand = 1;
    return record;
}

// Frees the alignments a record collected together with their tuples, then its buffers, then the
// record itself. Each next pointer is read before its node is freed. Tuples still in a list are
// not reached from here, and a recycling record needs free_pools first, while its pools can still
// be read.
void free_record(feature *record)
{
    for (MA *alignment = record->ma_head; alignment != nullptr;) {
        MA *next = alignment->next;
        for (tuple *x = alignment->tuples; x != nullptr;) {
            tuple *after = x->next;
            std::free(x);
            x = after;
        }
        std::free(alignment);
        alignment = next;
    }
    std::free(record->workspace.rows);
    std::free(record->MAcount);
    record->~feature();
    std::free(record);
}

// Turns letters into the base codes the sequence functions work on. The cast to unsigned char
// keeps the table index from going negative where char is signed.
std::vector<uint8_t> codes(const std::string &letters)
{
    std::vector<uint8_t> out;
    for (char letter : letters)
        out.push_back(static_cast<uint8_t>(gv_letter_code[static_cast<unsigned char>(letter)]));
    return out;
}

// Gives codes 0 to 3, the same for the same seed and length within one standard library. The
// output of uniform_int_distribution is not fixed by the standard, so another library may give
// other sequences, and expectations should not rest on single bases.
std::vector<uint8_t> random_bases(uint64_t seed, size_t length)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> base(0, 3);
    std::vector<uint8_t> out(length);
    for (auto &b : out)
        b = static_cast<uint8_t>(base(rng));
    return out;
}

// A tuple for query [query_start, query_start + size) and subject
// [subject_start, subject_start + size) with diagonal offset L.
tuple *make_tuple(int64_t query_start, int64_t subject_start, int64_t size, int64_t L)
{
    tuple *x = static_cast<tuple *>(std::malloc(sizeof(tuple)));
    x->next = nullptr;
    // A tuple stores its subject end, not its start, and a diagonal raised by L. For query 10,
    // subject 10, size 20 and L = 200, pos is 30 and diag is 200, and the query end comes back as
    // pos - diag + L = 30. With L at the query length, diag cannot be negative for a block inside
    // the sequences.
    x->pos = subject_start + size;
    x->diag = subject_start - query_start + L;
    x->size = size;
    return x;
}

// A gap-free block with plain start positions, free of the diagonal offset. It serves both as
// input to make_list and as the form in which tuples_of reads results back, so the two can be
// compared directly.
struct block {
    int64_t query_start;
    int64_t subject_start;
    int64_t size;
};

// Links the tuples in the order given, without sorting, so callers must list the blocks as a chain
// walk should meet them. An empty vector leaves first null through calloc. The caller owns the
// list, while assembly takes the tuples out of it.
tuple_list *make_list(const std::vector<block> &blocks, int64_t L)
{
    tuple_list *list = static_cast<tuple_list *>(std::calloc(1, sizeof(tuple_list)));
    tuple **link = &list->first;
    for (const block &b : blocks) {
        *link = make_tuple(b.query_start, b.subject_start, b.size, L);
        link = &(*link)->next;
    }
    return list;
}

// Frees the list head and whatever tuples are still linked. After a full assembly first is null
// and just the head goes; tuples that moved into alignments are freed by free_record, so none is
// freed twice.
void free_list(tuple_list *list)
{
    for (tuple *x = list->first; x != nullptr;) {
        tuple *next = x->next;
        std::free(x);
        x = next;
    }
    std::free(list);
}

// Counts by walking the links instead of reading align_detected, so the tests can check the
// counter and the list independently.
int64_t count_alignments(const feature *record)
{
    int64_t n = 0;
    for (const MA *alignment = record->ma_head; alignment != nullptr; alignment = alignment->next)
        n++;
    return n;
}

// Reads the tuples of an alignment back as blocks. It relies on the offset having been removed
// from diag: pos 30, diag 0 and size 20 give query start 10. For a tuple still in a list the query
// start would come out L too low.
std::vector<block> tuples_of(const MA *alignment)
{
    std::vector<block> out;
    for (const tuple *x = alignment->tuples; x != nullptr; x = x->next)
        out.push_back({x->pos - x->diag - x->size, x->pos - x->size, x->size});
    return out;
}

// Puts the global parameters and the score table into a known state before each test and restores
// them afterwards, since tests here change gv_param, gv_delta, gv_reach and even single table
// cells. Tests declared with plain TEST do not get this and set gv_param themselves.
class AssemblyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The table is allocated once and kept for later tests. It is filled only after gv_param
        // has been reset, so values set by an earlier test cannot find their way into the scores.
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params();
        build_score_table();
        gv_delta = 2;
        gv_rho = 40;
        // gv_reach is derived by hand, here 40 + 2 + 1 = 43. A test that changes gv_delta or
        // gv_rho has to recompute it, or the extension width no longer fits the other two.
        gv_reach = gv_rho + gv_delta + 1;
    }
    void TearDown() override
    {
        gv_param = Params();
        build_score_table();
    }
};

// ---------------------------------------------------------------------------
// Group evaluation.

TEST_F(AssemblyTest, one_tuple_list_becomes_one_alignment)
{
    // Identical copies; the tuple lies 10 bases from the start, so the left
    // side takes the exact extension at once (room 10 < W) and stops at the
    // sequence start, while the right side is walked first and then extended
    // exactly over W bases.
    const std::vector<uint8_t> query = random_bases(1, 200);
    const std::vector<uint8_t> subject = query;
    const int64_t L = 200;
    feature *record = make_record(L);
    tuple_list *list = make_list({{10, 10, 20}}, L);
    AssembleTupleList(list, query.data(), 200, subject.data(), 200, record);

    ASSERT_EQ(count_alignments(record), 1);
    const MA *alignment = record->ma_head;
    EXPECT_EQ(alignment->query_begin, 0);
    EXPECT_EQ(alignment->subject_begin, 0);
    // The tuple ends at 30 and the exact extension covers 43 more bases, so both ends are 73, well
    // short of the sequence end at 200. The score below is then 5 * 73 = 365.
    EXPECT_EQ(alignment->query_end, 30 + gv_reach);
    EXPECT_EQ(alignment->subject_end, 30 + gv_reach);
    // Every column is a match: the walk estimate is not part of the score.
    EXPECT_EQ(alignment->score, 5 * (30 + gv_reach));
    EXPECT_EQ(alignment->query_chunk, QUERY_CHUNK);
    EXPECT_EQ(alignment->subject_chunk, SUBJECT_CHUNK);
    EXPECT_EQ(alignment->reverse, 1);
    ASSERT_NE(alignment->tuples, nullptr);
    EXPECT_EQ(alignment->tuples->next, nullptr);
    EXPECT_EQ(alignment->tuples->diag, 0); // offset removed: query end = pos - diag
    EXPECT_EQ(alignment->tuples->pos, 30);
    EXPECT_EQ(record->ma_tail, alignment);
    // The tuple has changed owner from the list to the alignment. This is what lets free_list and
    // free_record both run below without freeing it twice.
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(record->align_detected.load(), 1);
    // The classes are summed because the test needs just one count in total, whichever class the
    // counted score falls into.
    int64_t counted = 0;
    for (int64_t n = 0; n < MA_COUNT_CLASSES; n++)
        counted += record->MAcount[n];
    EXPECT_EQ(counted, 1);
    free_list(list);
    free_record(record);
}

TEST_F(AssemblyTest, group_at_subject_edge_is_extended_inside_the_sequence)
{
    // The subject is query[41, 101) with 8 transversions beside a 4-base
    // group at one subject end. The group has full rooms on the other side,
    // but there the diagonal walk would fail on its own diagonal and try the
    // shifted ones, which read up to delta - 1 bases back across the group and
    // so past the subject's end (or before its start). That side takes the
    // exact extension instead, which the sanitizer build checks reads nothing
    // outside the 60 subject bases.
    gv_delta = 6;
    // With delta 6 the reach becomes 47. The subject has 60 bases and the group 4, so the 56 bases
    // on its far side are more than the reach and that side counts as having full room.
    gv_reach = gv_rho + gv_delta + 1;
    // Turns the entropy limit down so that the short group is judged on its extensions and not
    // dropped for low complexity.
    gv_param.min_entropy = 0.0;
    const int64_t W = gv_reach;
    const std::vector<uint8_t> query = random_bases(8, 200);
    const struct {
        const char *name;
        // Subject position p is query position p + 41. In the first row the group is subject [56,
        // 60) and query [97, 101), with mismatches in [48, 56) to its left; in the second it is
        // subject [0, 4) and query [41, 45), with mismatches in [4, 12) to its right.
        int64_t subject_start;  // of the group; query start is 41 more
        int64_t mismatch_start; // first of the 8 transversions, subject positions
    } rows[] = {{"group at the subject end", 56, 48}, {"group at the subject start", 0, 4}};
    for (const auto &row : rows) {
        std::vector<uint8_t> subject(query.begin() + 41, query.begin() + 101);
        for (int64_t i = row.mismatch_start; i < row.mismatch_start + 8; i++)
            subject[i] = static_cast<uint8_t>(subject[i] ^ 1); // A<->C, G<->T
        const int64_t qs = row.subject_start + 41, ss = row.subject_start;
        // The expected ends: the exact extensions over the rooms the group has.
        int64_t left = 0, left_q = qs, left_s = ss;
        int64_t right = 0, right_q = qs + 4, right_s = ss + 4;
        // This record only lends its workspace to the two reference extensions, so nothing they
        // leave in the buffers reaches the record under test.
        feature *scratch = make_record(0);
        // Rooms are cut to W and to what the sequences hold. In the first row the left side gets
        // 47 bases of both sequences, while the right side below gets 47 query bases but 60 - 56 -
        // 4 = 0 subject bases. In the second row the left subject room is 0 instead.
        left_alignment_SG_score_Border(query.data(), qs, std::min<int64_t>(qs, W), subject.data(),
                                       ss, std::min<int64_t>(ss, W), 25, &left, &left_q, &left_s,
                                       current_banded_costs(), &scratch->workspace);
        right_alignment_SG_score_Border(query.data(), qs + 4, std::min<int64_t>(200 - qs - 4, W),
                                        subject.data(), ss + 4, std::min<int64_t>(60 - ss - 4, W),
                                        25, &right, &right_q, &right_s, current_banded_costs(),
                                        &scratch->workspace);
        free_record(scratch);

        feature *record = make_record(200);
        tuple_list *list = make_list({{qs, ss, 4}}, 200);
        AssembleTupleList(list, query.data(), 200, subject.data(), 60, record);
        ASSERT_EQ(count_alignments(record), 1) << row.name;
        const MA *alignment = record->ma_head;
        EXPECT_EQ(alignment->query_begin, left_q) << row.name;
        EXPECT_EQ(alignment->subject_begin, left_s) << row.name;
        EXPECT_EQ(alignment->query_end, right_q) << row.name;
        EXPECT_EQ(alignment->subject_end, right_s) << row.name;
        // The four matches of the group give 4 * 5 = 20. Adding just the two exact extension
        // scores shows that no estimate from a diagonal walk is left in the result.
        EXPECT_EQ(alignment->score, 20 + left + right) << row.name;
        free_list(list);
        free_record(record);
    }
}

TEST_F(AssemblyTest, estimate_equal_to_threshold_is_dropped)
{
    // Both sides are near the sequence ends, so the estimate is the final score:
    // 60 identical bases, 300.
    const std::vector<uint8_t> query = random_bases(2, 60);
    const std::vector<uint8_t> subject = query;
    // The threshold has to be exceeded, not merely reached: 300 passes 299 but is dropped at 300.
    // The tuple covers [25, 35), which leaves 25 bases on either side, fewer than the reach of 43,
    // so neither side is walked.
    const struct {
        const char *name;
        int64_t threshold;
        int64_t alignments;
    } rows[] = {{"below", 299, 1}, {"equal", 300, 0}, {"above", 301, 0}};
    for (const auto &row : rows) {
        feature *record = make_record(60);
        record->threshold = row.threshold;
        tuple_list *list = make_list({{25, 25, 10}}, 60);
        AssembleTupleList(list, query.data(), 60, subject.data(), 60, record);
        EXPECT_EQ(count_alignments(record), row.alignments) << row.name;
        // The head is read only when an alignment is expected, because a dropped group leaves
        // ma_head null.
        if (row.alignments == 1) {
            EXPECT_EQ(record->ma_head->score, 300) << row.name;
        }
        EXPECT_EQ(list->first, nullptr) << row.name; // dropped tuples leave the list too
        free_list(list);
        free_record(record);
    }
}

TEST_F(AssemblyTest, entropy_filter_drops_low_complexity_groups)
{
    // The entropy must be above the limit, not equal to it. Sixty A's give 57/58 * log2(58/57),
    // about 0.025, which fails 2.8 but passes 0.0; three bases give exactly 0.0 and are dropped
    // even at a limit of 0.0.
    const struct {
        const char *name;
        std::string bases;
        block tuple_block;
        double min_entropy;
        int64_t alignments;
    } rows[] = {
        {"homopolymer at default", std::string(60, 'A'), {25, 25, 10}, 2.8, 0},
        {"homopolymer without filter", std::string(60, 'A'), {25, 25, 10}, 0.0, 1},
        {"three-base window", "ACG", {0, 0, 3}, 0.0, 0},
        {"mixed bases at default",
         "GATTACACCGTAGGCTAACGTTGCAAGTCCTAGATCGGATCCAATGCGTTACGA",
         {20, 20, 12},
         2.8,
         1},
    };
    for (const auto &row : rows) {
        gv_param.min_entropy = row.min_entropy;
        const std::vector<uint8_t> query = codes(row.bases);
        const std::vector<uint8_t> subject = query;
        const int64_t length = static_cast<int64_t>(query.size());
        feature *record = make_record(length);
        tuple_list *list = make_list({row.tuple_block}, length);
        AssembleTupleList(list, query.data(), length, subject.data(), length, record);
        EXPECT_EQ(count_alignments(record), row.alignments) << row.name;
        free_list(list);
        free_record(record);
    }
}

TEST_F(AssemblyTest, o_limit_raise_drops_later_alignments)
{
    gv_param.max_alignments = 1;
    const std::vector<uint8_t> query = random_bases(2, 60);
    const std::vector<uint8_t> subject = query;
    feature *record = make_record(60);
    testing::internal::CaptureStderr();
    // Every round needs a new list because assembly empties it, while the record is kept so that
    // the class count and the threshold carry over from one round to the next.
    for (int round = 0; round < 3; round++) {
        tuple_list *list = make_list({{25, 25, 10}}, 60);
        AssembleTupleList(list, query.data(), 60, subject.data(), 60, record);
        free_list(list);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The second estimate of 300 (class 9) passes the limit: the threshold
    // becomes 511 once, and neither it nor the third is kept.
    EXPECT_EQ(count_alignments(record), 1);
    // 300 lies in [256, 512), and the new threshold is the top of that class, 2^9 - 1 = 511. Since
    // a score must exceed the threshold, no further alignment of this class can be kept.
    EXPECT_EQ(record->threshold.load(), 511);
    EXPECT_EQ(err, "\n* Warning : \"-O limit reached => increasing score threshold\" \n"
                   "the score threshold is now = 511\n");
    free_record(record);
}

TEST(UpdateCountMA, counts_each_score_in_the_class_of_its_bit_length)
{
    gv_param = Params();
    gv_param.max_alignments = 1000;
    feature *record = make_record(0);
    // With the threshold at its maximum and a limit of 1000 against eleven scores, nothing here
    // can raise the threshold, so the test sees the counting alone.
    record->threshold = INT64_MAX;
    const struct {
        // The class is the number of bits in the score: 3 is binary 11 and goes to class 2, 4 is
        // 100 and goes to class 3, and 2^40 needs 41 bits. Zero and negative scores share class 0,
        // and INT64_MAX reaches class 63, so the counter array needs at least 64 entries.
        int64_t score, counted_class;
    } cases[] = {{INT64_MIN, 0}, {-1, 0}, {0, 0},   {1, 1},   {2, 2},
                 {3, 2},         {4, 3},  {127, 7}, {128, 8}, {int64_t{1} << 40, 41},
                 {INT64_MAX, 63}};
    for (const auto &c : cases) {
        // Some cases share a class, such as 2 and 3, so each step is checked against the count
        // just before it and not against 1.
        const int64_t before = record->MAcount[c.counted_class];
        UpdateCountMA(record, c.score);
        EXPECT_EQ(record->MAcount[c.counted_class], before + 1) << c.score;
    }
    // The sum must equal the number of cases. Together with the checks above, this rules out a
    // score that is also counted in a second class.
    int64_t total = 0;
    for (int64_t n = 0; n < MA_COUNT_CLASSES; n++)
        total += record->MAcount[n];
    EXPECT_EQ(total, static_cast<int64_t>(sizeof(cases) / sizeof(cases[0])));
    free_record(record);
    // A plain TEST has no TearDown, so the parameters are put back by hand; otherwise the changed
    // limit would stay in force for later tests that do not set gv_param.
    gv_param = Params();
}

TEST(UpdateCountMA, raises_threshold_once_per_class_passing_the_limit)
{
    gv_param = Params();
    gv_param.max_alignments = 2;
    feature *record = make_record(0);
    record->threshold = 10;
    testing::internal::CaptureStderr();
    // The third 100 makes three in class 7, over the limit of 2, and raises the threshold from 10
    // to 127. The fourth changes nothing, as the threshold is already there. The third 200 raises
    // it to 255. The later 100 is below the threshold and still counted, which gives five in class
    // 7.
    const int64_t scores[] = {100, 100, 100, 100, 200, 200, 200, 100, 0, -5};
    for (int64_t score : scores)
        UpdateCountMA(record, score);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "\n* Warning : \"-O limit reached => increasing score threshold\" \n"
                   "the score threshold is now = 127\n"
                   "\n* Warning : \"-O limit reached => increasing score threshold\" \n"
                   "the score threshold is now = 255\n");
    EXPECT_EQ(record->threshold.load(), 255);
    EXPECT_EQ(record->MAcount[7], 5); // 64 <= 100 < 128
    EXPECT_EQ(record->MAcount[8], 3); // 128 <= 200 < 256
    EXPECT_EQ(record->MAcount[0], 2); // scores below 1
    free_record(record);
    gv_param = Params();
}

// ---------------------------------------------------------------------------
// Chain walk.

TEST_F(AssemblyTest, weak_tuple_between_strong_ones_is_skipped_when_direct_link_is_better)
{
    // Identical copies with an AC repeat over [84, 106). P = [50, 80) and
    // N = [110, 140) lie on the main diagonal; C is a short block inside the
    // repeat. Shifted by two bases, C costs two gaps to enter and two to leave,
    // so P -> N directly beats P -> C -> N and C is freed; on the main diagonal
    // the three blocks chain.
    std::vector<uint8_t> query = random_bases(3, 200);
    // Writes codes 0 and 1 in turn over 22 bases, between the end of P at 80 and the start of N at
    // 110. Because the period is two, query [88, 98) equals subject [90, 100) as well as [88, 98),
    // so C matches fully on both diagonals. The subject has to be copied after this loop to
    // contain the repeat too.
    for (int64_t i = 84; i < 106; i++)
        query[i] = (i - 84) % 2 == 0 ? 0 : 1;
    const std::vector<uint8_t> subject = query;
    const struct {
        const char *name;
        // Only the subject start of C varies; its query start is 88 in both rows. At 90 it lies
        // two diagonals off P and N, at 88 on theirs.
        int64_t c_subject_start;
        std::vector<int64_t> query_starts;
    } rows[] = {
        {"shifted weak tuple is skipped", 90, {50, 110}},
        {"weak tuple on the diagonal is kept", 88, {50, 88, 110}},
    };
    for (const auto &row : rows) {
        feature *record = make_record(200);
        tuple_list *list =
            make_list({{50, 50, 30}, {88, row.c_subject_start, 10}, {110, 110, 30}}, 200);
        AssembleTupleList(list, query.data(), 200, subject.data(), 200, record);
        ASSERT_EQ(count_alignments(record), 1) << row.name;
        const MA *alignment = record->ma_head;
        const std::vector<block> kept = tuples_of(alignment);
        ASSERT_EQ(kept.size(), row.query_starts.size()) << row.name;
        for (size_t i = 0; i < kept.size(); i++)
            EXPECT_EQ(kept[i].query_start, row.query_starts[i]) << row.name << " tuple " << i;
        // The alignment stays on the main diagonal: every column matches.
        EXPECT_EQ(alignment->query_begin, alignment->subject_begin) << row.name;
        EXPECT_EQ(alignment->score, 5 * (alignment->query_end - alignment->query_begin))
            << row.name;
        // The skipped tuple is in neither the alignment nor the list, so it must have been
        // released during the walk and not left behind for the caller.
        EXPECT_EQ(list->first, nullptr) << row.name;
        free_list(list);
        free_record(record);
    }
}

TEST_F(AssemblyTest, overlapping_tuples_pay_the_overlap_penalty)
{
    // The subject is the query with one extra base at 78: blocks before it lie
    // on the main diagonal, blocks after it one diagonal up. P = [50, 80) and C
    // starts inside P's end. A 5-base overlap costs little, so the two join and
    // their overlap is trimmed away; a 20-base overlap costs
    // -20 * max_abs_score + Go + Ge, so C stands alone.
    const std::vector<uint8_t> query = random_bases(4, 200);
    // From query position 78 on, the matching subject position is one higher, so query 80 pairs
    // with subject 81 and the subject has 201 bases, the length passed to the assembly below.
    std::vector<uint8_t> subject(query.begin(), query.begin() + 78);
    subject.push_back(2);
    subject.insert(subject.end(), query.begin() + 78, query.end());

    {
        feature *record = make_record(200);
        // C covers query [75, 100) and subject [76, 101), so it overlaps P by 5 bases in the query
        // and 4 in the subject. The larger value is cut from both: P shrinks to [50, 75), and C to
        // query [80, 100) and subject [81, 101).
        tuple_list *list = make_list({{50, 50, 30}, {75, 76, 25}}, 200);
        AssembleTupleList(list, query.data(), 200, subject.data(), 201, record);
        ASSERT_EQ(count_alignments(record), 1);
        const std::vector<block> kept = tuples_of(record->ma_head);
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].query_start, 50);
        EXPECT_EQ(kept[0].size, 25); // lost its last 5 bases
        EXPECT_EQ(kept[1].query_start, 80);
        EXPECT_EQ(kept[1].subject_start, 81);
        EXPECT_EQ(kept[1].size, 20); // lost its first 5 bases
        free_list(list);
        free_record(record);
    }
    {
        feature *record = make_record(200);
        // Here C starts at query 60 while P runs to 80, an overlap of 20 bases. As the two are not
        // joined, no trimming takes place and both keep their full size, even though their query
        // ranges overlap.
        tuple_list *list = make_list({{50, 50, 30}, {60, 61, 45}}, 200);
        AssembleTupleList(list, query.data(), 200, subject.data(), 201, record);
        ASSERT_EQ(count_alignments(record), 2);
        for (const MA *alignment = record->ma_head; alignment != nullptr;
             alignment = alignment->next) {
            const std::vector<block> kept = tuples_of(alignment);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(kept[0].size == 30 || kept[0].size == 45); // untrimmed
        }
        free_list(list);
        free_record(record);
    }
}

TEST_F(AssemblyTest, distant_tuples_split_into_separate_alignments)
{
    // Blocks on diagonals 60 apart: the 60-base gap of the join costs more than
    // either block scores, and neither the look-ahead nor the skips apply, so
    // the first group is closed and the second starts a new one.
    const std::vector<uint8_t> query = random_bases(5, 300);
    std::vector<uint8_t> subject = random_bases(6, 300);
    // Plants three exact copies in an unrelated subject: query [60, 90) on diagonal 0, and query
    // [120, 150) and [160, 200) both on diagonal 60. The last two are 10 bases apart in both
    // sequences, so they can join without a gap, while the first cannot reach them cheaply.
    for (int64_t i = 0; i < 30; i++) {
        subject[60 + i] = query[60 + i];
        subject[180 + i] = query[120 + i];
    }
    for (int64_t i = 0; i < 40; i++)
        subject[220 + i] = query[160 + i];
    feature *record = make_record(300);
    tuple_list *list = make_list({{60, 60, 30}, {120, 180, 30}, {160, 220, 40}}, 300);
    AssembleTupleList(list, query.data(), 300, subject.data(), 300, record);
    ASSERT_EQ(count_alignments(record), 2);
    const std::vector<block> first = tuples_of(record->ma_head);
    // Alignments are appended as their groups close, so the head holds the first group of the list
    // and its successor the second.
    const std::vector<block> second = tuples_of(record->ma_head->next);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].query_start, 60);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].query_start, 120);
    EXPECT_EQ(second[1].query_start, 160);
    EXPECT_EQ(record->align_detected.load(), 2);
    free_list(list);
    free_record(record);
}

// The first links of many lists worked out ahead (StartFirstLink, then the
// lane joins of the batch) against each list's assembly on its own: the same
// alignments with the same tuples and scores. Lists of two to four tuples on
// neighbouring diagonals of a related pair, with gaps of 0-60 bases and some
// overlaps; one-tuple lists among them.
TEST_F(AssemblyTest, first_links_worked_out_ahead_give_the_same_alignments)
{
    std::mt19937_64 rng(31);
    const int64_t n = 6000;
    const std::vector<uint8_t> query = random_bases(7, n);
    std::vector<uint8_t> subject = query;
    // In the first half one base in five is redrawn, and a quarter of those draws give the old
    // base again, so about 15% differ. The second half is unrelated to the query. Lists placed
    // there mostly score low, so the comparison covers dropped groups as well as kept ones.
    for (int64_t i = 0; i < n; i++)
        if (rng() % 5 == 0 || i >= n / 2) subject[i] = static_cast<uint8_t>(rng() % 4);
    const int64_t L = n;
    std::vector<std::vector<block>> shapes;
    for (int k = 0; k < 200; k++) {
        std::vector<block> blocks;
        // The start is at most 5499. Three steps of at most 79 bases and a last block of 23 keep
        // the query end at 5759 or below and the subject end at 5762 or below, inside the 6000
        // bases.
        int64_t q = 100 + static_cast<int64_t>(rng() % (n - 600));
        int64_t s = q + static_cast<int64_t>(rng() % 7) - 3;
        const int64_t count = 1 + static_cast<int64_t>(rng() % 4);
        for (int64_t i = 0; i < count; i++) {
            const int64_t size = 8 + static_cast<int64_t>(rng() % 16);
            blocks.push_back({q, s, size});
            q += size + static_cast<int64_t>(rng() % 61) - 4;
            // The next block starts no more than 4 bases before the end of the last one in either
            // sequence. As blocks have at least 8 bases, the starts always move forward and an
            // overlap never swallows a whole block.
            s = std::max(s + size - 4, q + static_cast<int64_t>(rng() % 7) - 3);
        }
        shapes.push_back(blocks);
    }
    // Both records start alike; one assembles each list on its own, the
    // other with the first links worked out for all lists together.
    feature *alone = make_record(L);
    feature *ahead = make_record(L);
    const banded_costs costs = current_banded_costs();
    prepare_banded_scores(&alone->workspace, costs);
    prepare_banded_scores(&ahead->workspace, costs);
    alone->threshold.store(60);
    ahead->threshold.store(60);
    std::vector<tuple_list *> lists;
    std::vector<first_link> links(shapes.size());
    std::vector<join_request> requests(shapes.size());
    std::vector<size_t> requester;
    for (size_t k = 0; k < shapes.size(); k++) {
        lists.push_back(make_list(shapes[k], L));
        // The request goes into the first free slot, and the slot counts as used only when the
        // call returns true; otherwise the next list writes over it. So requests stay dense for
        // the batch, and requester[j] tells which list request j belongs to.
        if (StartFirstLink(lists[k], query.data(), subject.data(), ahead, &links[k],
                           &requests[requester.size()]))
            requester.push_back(k);
    }
    std::vector<int64_t> scores(requester.size());
    alignment_SG_score_Border_batch(query.data(), subject.data(), requests.data(),
                                    static_cast<int64_t>(requester.size()), scores.data(), costs,
                                    &ahead->workspace);
    // Scores come back in request order and are carried to the links through requester. This must
    // happen before any list is assembled with its link, since the assembly takes Lk as already
    // worked out.
    for (size_t j = 0; j < requester.size(); j++)
        links[requester[j]].Lk = scores[j];
    // Both records get the lists in the same order, because the class counts and the threshold
    // depend on what came before. The separate list is built anew from the same shape, as assembly
    // uses up the tuples it is given.
    for (size_t k = 0; k < shapes.size(); k++) {
        tuple_list *own = make_list(shapes[k], L);
        AssembleTupleList(own, query.data(), n, subject.data(), n, alone);
        AssembleTupleList(lists[k], query.data(), n, subject.data(), n, ahead, &links[k]);
        free_list(own);
        free_list(lists[k]);
    }
    // Guards against an empty comparison: more than half of the 200 lists must really have asked
    // for a join.
    EXPECT_GT(requester.size(), 100u);
    // The lane count is checked only where the processor has AVX2. Elsewhere the alignments must
    // still agree, but no number of lane joins is demanded.
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GT(ahead->workspace.lane_joins, 50);
    }
    ASSERT_EQ(count_alignments(ahead), count_alignments(alone));
    EXPECT_GT(count_alignments(alone), 10);
    // The loop tests only x for null. The ASSERT on equal counts above is what guarantees that y
    // does not run out first.
    for (const MA *x = alone->ma_head, *y = ahead->ma_head; x != nullptr;
         x = x->next, y = y->next) {
        EXPECT_EQ(y->query_begin, x->query_begin);
        EXPECT_EQ(y->subject_begin, x->subject_begin);
        EXPECT_EQ(y->query_end, x->query_end);
        EXPECT_EQ(y->subject_end, x->subject_end);
        EXPECT_EQ(y->score, x->score);
        const std::vector<block> a = tuples_of(x), b = tuples_of(y);
        ASSERT_EQ(b.size(), a.size());
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(b[i].query_start, a[i].query_start);
            EXPECT_EQ(b[i].subject_start, a[i].subject_start);
            EXPECT_EQ(b[i].size, a[i].size);
        }
    }
    for (int64_t c = 0; c < MA_COUNT_CLASSES; c++)
        EXPECT_EQ(ahead->MAcount[c], alone->MAcount[c]) << "class " << c;
    free_record(alone);
    free_record(ahead);
}

// What the detach notes of a list (DetachClosedTupleLists).
closed_list note_of(tuple_list *list)
{
    // The list must hold at least one tuple, since P is read without a test; C may be null and is
    // then noted as zeros. The last value is 1, 2 or 3 for one, two, or three and more tuples.
    tuple *P = list->first;
    tuple *C = P->next;
    // The note keeps 32-bit copies, so positions and diagonals, with the offset L still included,
    // must fit in 32 bits. With 8000 bases here they do.
    const auto field = [](int64_t value) { return static_cast<int32_t>(value); };
    return {list,
            P,
            C,
            field(P->pos),
            field(P->diag),
            field(P->size),
            C != nullptr ? field(C->pos) : 0,
            C != nullptr ? field(C->diag) : 0,
            C != nullptr ? field(C->size) : 0,
            C == nullptr ? 1 : C->next == nullptr ? 2 : 3};
}

// Noted lists (StartNotedLink, the lane joins, AssembleNotedList) against
// the plain assembly of the same lists (StartFirstLink, the lane joins,
// AssembleTupleList, return_tuple_list), both records recycling: the same
// alignments with the same tuples, the same -O counts and threshold, and the
// same tuples and lists returned in the same order. Lists of one to four
// tuples on a pair related in its first half, their tuples near each other or
// far apart, thresholds low and high so that single tuples of lists of one
// and two are kept and dropped in both orders of their scores, and an -O limit
// that raises the threshold on the way.
TEST_F(AssemblyTest, noted_lists_give_the_same_alignments_and_returns)
{
    const int64_t n = 8000;
    const std::vector<uint8_t> query = random_bases(11, n);
    const int64_t L = n;
    for (uint64_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        std::vector<uint8_t> subject = query;
        for (int64_t i = 0; i < n; i++)
            if (rng() % 6 == 0 || i >= n / 2) subject[i] = static_cast<uint8_t>(rng() % 4);
        // Odd seeds allow 1000 alignments per class, more than the 300 lists are likely to fill.
        // Even seeds allow 3, so that the threshold rises midway and later lists are judged by a
        // changed value.
        gv_param.max_alignments = seed % 2 == 0 ? 3 : 1000;
        std::vector<std::vector<block>> shapes;
        for (int k = 0; k < 300; k++) {
            std::vector<block> blocks;
            // The start is at most 7199. Three far steps of up to 214 bases each, a shift of up to
            // 42 and a last block of 35 put the furthest subject end at 7918, still inside the
            // 8000 bases.
            int64_t q = 100 + static_cast<int64_t>(rng() % (n - 900));
            int64_t s = q + static_cast<int64_t>(rng() % 7) - 3;
            const int64_t count = 1 + static_cast<int64_t>(rng() % 4);
            for (int64_t i = 0; i < count; i++) {
                const int64_t size = 6 + static_cast<int64_t>(rng() % 30);
                blocks.push_back({q, s, size});
                // One step in three is far: it leaves a gap of 100 to 179 bases and may move the
                // diagonal by up to 39 more. The other steps range from an overlap of 4 to a gap
                // of 56, with the diagonal near the main one.
                const bool far = rng() % 3 == 0;
                q += size + (far ? 100 + static_cast<int64_t>(rng() % 80)
                                 : static_cast<int64_t>(rng() % 61) - 4);
                s = std::max(s + size - 4, q + static_cast<int64_t>(rng() % 7) - 3 +
                                               (far ? static_cast<int64_t>(rng() % 40) : 0));
            }
            shapes.push_back(blocks);
        }
        feature *plain = make_record(L);
        feature *noted = make_record(L);
        const banded_costs costs = current_banded_costs();
        prepare_banded_scores(&plain->workspace, costs);
        prepare_banded_scores(&noted->workspace, costs);
        // Seeds 1 to 3 use thresholds 30, 40 and 50, and seeds 4 to 6 use 90.
        const int64_t threshold = seed <= 3 ? 20 + 10 * static_cast<int64_t>(seed) : 90;
        plain->threshold.store(threshold);
        noted->threshold.store(threshold);
        // With recycling on, tuples and lists that are done with are collected in the record's
        // return arrays. That lets the test compare their order, and it is why no free_list is
        // called here.
        plain->recycle = noted->recycle = true;
        std::vector<tuple_list *> plain_lists, noted_lists;
        std::vector<closed_list> notes;
        std::vector<first_link> plain_links(shapes.size()), noted_links(shapes.size());
        std::vector<join_request> plain_requests(shapes.size()), noted_requests(shapes.size());
        std::vector<size_t> plain_asked, noted_asked;
        for (size_t k = 0; k < shapes.size(); k++) {
            plain_lists.push_back(make_list(shapes[k], L));
            noted_lists.push_back(make_list(shapes[k], L));
            // The note is taken while the list is untouched. It holds pointers into the list as
            // well as copies, so the list has to stay alive and unchanged until AssembleNotedList
            // has used the note.
            notes.push_back(note_of(noted_lists[k]));
            if (StartFirstLink(plain_lists[k], query.data(), subject.data(), plain,
                               &plain_links[k], &plain_requests[plain_asked.size()]))
                plain_asked.push_back(k);
            if (StartNotedLink(notes[k], query.data(), subject.data(), noted, &noted_links[k],
                               &noted_requests[noted_asked.size()]))
                noted_asked.push_back(k);
        }
        // Both ways must ask for joins for the same lists in the same order. If they differed, the
        // scores of the two batches would belong to different lists and everything after this
        // would be meaningless.
        ASSERT_EQ(noted_asked, plain_asked);
        // Runs the same batch step for both records, each with its own requests, links and
        // workspace, so neither can profit from the other's results.
        for (auto [requests, asked, links, record] :
             {std::make_tuple(&plain_requests, &plain_asked, &plain_links, plain),
              std::make_tuple(&noted_requests, &noted_asked, &noted_links, noted)}) {
            std::vector<int64_t> scores(asked->size());
            alignment_SG_score_Border_batch(query.data(), subject.data(), requests->data(),
                                            static_cast<int64_t>(asked->size()), scores.data(),
                                            costs, &record->workspace);
            for (size_t j = 0; j < asked->size(); j++)
                (*links)[(*asked)[j]].Lk = scores[j];
        }
        // Where each tuple and list came from, to compare the returns.
        std::vector<std::pair<const void *, int64_t>> plain_ids, noted_ids;
        // Tuples get the number k * 8 + i and the list itself k * 8 + 7. With at most four tuples
        // per list the numbers cannot clash: the second tuple of list 5 is 41 and list 5 is 47.
        // This has to run before the assembly, which takes the tuples off their lists.
        for (size_t k = 0; k < shapes.size(); k++) {
            int64_t i = 0;
            for (const tuple *x = plain_lists[k]->first; x != nullptr; x = x->next)
                plain_ids.push_back({x, static_cast<int64_t>(k) * 8 + i++});
            i = 0;
            for (const tuple *x = noted_lists[k]->first; x != nullptr; x = x->next)
                noted_ids.push_back({x, static_cast<int64_t>(k) * 8 + i++});
            plain_ids.push_back({plain_lists[k], static_cast<int64_t>(k) * 8 + 7});
            noted_ids.push_back({noted_lists[k], static_cast<int64_t>(k) * 8 + 7});
        }
        auto id = [](const std::vector<std::pair<const void *, int64_t>> &ids, const void *x) {
            for (const auto &entry : ids)
                if (entry.first == x) return entry.second;
            return int64_t{-1};
        };
        int64_t fast = 0;
        for (size_t k = 0; k < shapes.size(); k++) {
            // The plain way needs two calls, assembly and then the return of the list, where
            // AssembleNotedList does both. Their returns can be compared one by one only if each
            // list is finished before the next starts.
            AssembleTupleList(plain_lists[k], query.data(), n, subject.data(), n, plain,
                              &plain_links[k]);
            return_tuple_list(plain, plain_lists[k]);
            // This is asked before the list is assembled, because the answer is taken from the
            // record as it stands and assembling changes the record's counts and threshold.
            fast += NotedListNeedsTuples(notes[k], noted_links[k], noted) ? 0 : 1;
            AssembleNotedList(notes[k], query.data(), n, subject.data(), n, noted,
                              noted_links[k]);
        }
        // At least 101 of the 300 lists must get by without having their tuples read; otherwise
        // the short way would hardly be tested.
        EXPECT_GT(fast, 100);
        EXPECT_EQ(noted->threshold.load(), plain->threshold.load());
        for (int64_t c = 0; c < MA_COUNT_CLASSES; c++)
            EXPECT_EQ(noted->MAcount[c], plain->MAcount[c]) << "class " << c;
        ASSERT_EQ(count_alignments(noted), count_alignments(plain));
        EXPECT_GT(count_alignments(plain), 5);
        for (const MA *x = plain->ma_head, *y = noted->ma_head; x != nullptr;
             x = x->next, y = y->next) {
            EXPECT_EQ(y->query_begin, x->query_begin);
            EXPECT_EQ(y->subject_begin, x->subject_begin);
            EXPECT_EQ(y->query_end, x->query_end);
            EXPECT_EQ(y->subject_end, x->subject_end);
            EXPECT_EQ(y->score, x->score);
            const std::vector<block> a = tuples_of(x), b = tuples_of(y);
            ASSERT_EQ(b.size(), a.size());
            for (size_t i = 0; i < a.size(); i++) {
                EXPECT_EQ(b[i].query_start, a[i].query_start);
                EXPECT_EQ(b[i].subject_start, a[i].subject_start);
                EXPECT_EQ(b[i].size, a[i].size);
            }
        }
        ASSERT_EQ(noted->tuple_returns.count, plain->tuple_returns.count);
        // The records hold different tuples, so the pointers themselves can never be equal. The
        // numbers given above are compared instead, position by position, which checks the order
        // of the returns and not just their set.
        for (int64_t k = 0; k < plain->tuple_returns.count; k++)
            EXPECT_EQ(id(noted_ids, noted->tuple_returns.items[k]),
                      id(plain_ids, plain->tuple_returns.items[k]))
                << "return " << k;
        ASSERT_EQ(noted->list_returns.count, plain->list_returns.count);
        for (int64_t k = 0; k < plain->list_returns.count; k++)
            EXPECT_EQ(id(noted_ids, noted->list_returns.items[k]),
                      id(plain_ids, plain->list_returns.items[k]));
        // The pools go first, since free_record destroys the record that holds them and frees only
        // its alignments and buffers.
        free_pools(plain);
        free_pools(noted);
        free_record(plain);
        free_record(noted);
    }
}

// ---------------------------------------------------------------------------
// Pieces.

TEST(Entropy, known_windows)
{
    // A window of n bases has n - 2 words of three letters, and the expected value counts one word
    // fewer while still dividing by n - 2. For n = 4 this is p = 1/2 and an entropy of 0.5. ACGTA
    // has three different words, two of them counted at 1/3 each, which gives 2/3 * log2(3).
    const auto homopolymer = [](double n) {
        const double p = (n - 3) / (n - 2);
        return -p * std::log2(p);
    };
    const struct {
        const char *name;
        std::string bases;
        double expected;
    } rows[] = {
        {"homopolymer of 20", std::string(20, 'A'), homopolymer(20)},
        {"homopolymer of 4", "AAAA", 0.5},
        {"three bases", "ACG", 0.0},
        {"empty", "", 0.0},
        {"two distinct words", "ACGTA", 2.0 / 3.0 * std::log2(3.0)},
        {"lower case counts as upper", "acgta", 2.0 / 3.0 * std::log2(3.0)},
    };
    for (const auto &row : rows) {
        const std::vector<uint8_t> data = codes(row.bases);
        EXPECT_NEAR(Entropy(data.data(), 0, static_cast<int64_t>(data.size()), 3), row.expected,
                    1e-12)
            << row.name;
    }
    EXPECT_LT(homopolymer(20), 0.1);
}

TEST(RESOLVE_OVERLAPS, trims_overlaps_and_reports_reversed_tuples)
{
    const int64_t L = 100;
    // The overlap is the larger one of query and subject, and each tuple loses at most its own
    // size. With a at [0, 100) and b at [40, 50) it is 60: a is cut to 40 bases, while b loses all
    // 10 and ends up empty at 50. A tuple b lying wholly before a is reported and both stay as
    // they were.
    const struct {
        const char *name;
        block a, b;
        block expected_a, expected_b;
        bool warns;
    } rows[] = {
        {"apart", {10, 10, 5}, {20, 22, 5}, {10, 10, 5}, {20, 22, 5}, false},
        {"touching", {10, 10, 5}, {15, 15, 5}, {10, 10, 5}, {15, 15, 5}, false},
        {"overlap in the subject only", {10, 10, 10}, {22, 17, 8}, {10, 10, 7}, {25, 20, 5}, false},
        {"b inside a", {0, 0, 100}, {40, 40, 10}, {0, 0, 40}, {50, 50, 0}, false},
        {"a shorter than the overlap",
         {30, 30, 10},
         {10, 10, 40},
         {30, 30, 0},
         {40, 40, 10},
         false},
        {"b before a", {50, 50, 10}, {20, 20, 10}, {50, 50, 10}, {20, 20, 10}, true},
    };
    for (const auto &row : rows) {
        tuple *a = make_tuple(row.a.query_start, row.a.subject_start, row.a.size, L);
        tuple *b = make_tuple(row.b.query_start, row.b.subject_start, row.b.size, L);
        const tuple a_before = *a, b_before = *b;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        RESOLVE_OVERLAPS(a, b, L);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const tuple *results[] = {a, b};
        const block *expected[] = {&row.expected_a, &row.expected_b};
        for (int i = 0; i < 2; i++) {
            const tuple *x = results[i];
            // These tuples still carry the offset, so L is added back to get the query start,
            // unlike in tuples_of.
            EXPECT_EQ(x->pos - x->diag + L - x->size, expected[i]->query_start) << row.name;
            EXPECT_EQ(x->pos - x->size, expected[i]->subject_start) << row.name;
            EXPECT_EQ(x->size, expected[i]->size) << row.name;
        }
        if (row.warns) {
            EXPECT_EQ(err, "* Warning : \"negative tuple size in RESOLVE_OVERLAPS\" \n")
                << row.name;
            char line_a[200], line_b[200];
            // The expected line is built from the copies made before the call and leaves the
            // offset in. For a at [50, 60), pos is 60 and diag 100, so the query range is printed
            // as (-50, -40) beside the subject range (50, 60).
            std::snprintf(line_a, sizeof line_a,
                          "\t tuple : [(%9ld,%9ld),(%9ld,%9ld)] \t diag : %9ld \t size : %9ld \n",
                          static_cast<long>(a_before.pos - a_before.diag - a_before.size),
                          static_cast<long>(a_before.pos - a_before.diag),
                          static_cast<long>(a_before.pos - a_before.size),
                          static_cast<long>(a_before.pos), static_cast<long>(a_before.diag),
                          static_cast<long>(a_before.size));
            std::snprintf(line_b, sizeof line_b,
                          "\t tuple : [(%9ld,%9ld),(%9ld,%9ld)] \t diag : %9ld \t size : %9ld \n",
                          static_cast<long>(b_before.pos - b_before.diag - b_before.size),
                          static_cast<long>(b_before.pos - b_before.diag),
                          static_cast<long>(b_before.pos - b_before.size),
                          static_cast<long>(b_before.pos), static_cast<long>(b_before.diag),
                          static_cast<long>(b_before.size));
            EXPECT_EQ(out, std::string(line_a) + line_b) << row.name;
        } else {
            EXPECT_EQ(err, "") << row.name;
            EXPECT_EQ(out, "") << row.name;
        }
        std::free(a);
        std::free(b);
    }
}

TEST(print_tuple, writes_the_tuple_line)
{
    // The values are next, pos, diag and size. The query end is 120 - 20 = 100 and both starts lie
    // 15 lower, which gives query 85 to 100 and subject 105 to 120.
    tuple x = {nullptr, 120, 20, 15};
    testing::internal::CaptureStdout();
    print_tuple(&x);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\t tuple : [(       85,      100),(      105,      120)] \t diag :        20 \t "
              "size :        15 \n");
}

TEST(tuple_operations, remove_run_and_create_alignment_relink_the_list)
{
    gv_param = Params();
    feature *record = make_record(1000);
    tuple_list *list =
        make_list({{0, 0, 5}, {10, 10, 5}, {20, 20, 5}, {30, 31, 5}, {40, 41, 5}}, 1000);
    tuple *t0 = list->first;
    tuple *t1 = t0->next;
    tuple *t2 = t1->next;
    tuple *t3 = t2->next;
    tuple *t4 = t3->next;

    // The run includes both t1 and t2. The list is linked one way only, so the tuple before the
    // run has to be passed in for its next pointer to be changed. The test does not touch t1 or t2
    // again.
    remove_tuple_run(list, t0, t1, t2); // middle run
    EXPECT_EQ(t0->next, t3);
    // A null predecessor means that the run starts at the head, so list->first is moved instead of
    // a next pointer.
    remove_tuple_run(list, nullptr, t0, t0); // run at the head
    EXPECT_EQ(list->first, t3);

    // The four positions are query begin, subject begin, query end and subject end. The tuple
    // leaves the list for the alignment and its diagonal drops from 1001 to 1.
    MA *first = CreateMA(4.0, 30, 31, 35, 36, list, nullptr, t3, t3, 25, record);
    EXPECT_EQ(list->first, t4);
    EXPECT_EQ(first->tuples, t3);
    EXPECT_EQ(t3->next, nullptr);
    EXPECT_EQ(t3->diag, 1); // 1000 + 1 - offset
    // A second alignment shows that new ones are appended at the tail. It also takes the last
    // tuple, so free_list has only the head left to free, and t3 and t4 go with the record.
    MA *second = CreateMA(4.0, 40, 41, 45, 46, list, nullptr, t4, t4, 25, record);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(record->ma_head, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(record->ma_tail, second);
    EXPECT_EQ(second->query_begin, 40);
    EXPECT_EQ(second->subject_begin, 41);
    EXPECT_EQ(second->query_end, 45);
    EXPECT_EQ(second->subject_end, 46);
    EXPECT_EQ(second->score, 25);
    EXPECT_EQ(record->align_detected.load(), 2);
    free_list(list);
    free_record(record);
}

TEST_F(AssemblyTest, tuple_score_reads_subject_row_first)
{
    // An asymmetric table cell shows the orientation: S[C][A] = 7, S[A][C] = -1.
    gp_score_table[1][0] = 7;
    gp_score_table[0][1] = -1;
    const std::vector<uint8_t> query = codes("AAG");
    const std::vector<uint8_t> subject = codes("CCG");
    EXPECT_EQ(tuple_score(query.data(), 0, subject.data(), 0, 3), 7 + 7 + 5);
    // A tuple of size zero reads no column and scores 0, a size that overlap trimming can produce.
    EXPECT_EQ(tuple_score(query.data(), 1, subject.data(), 1, 0), 0);
}

} // namespace
