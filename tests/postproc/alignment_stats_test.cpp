// Alignment statistics and the filter: the score test, trinucleotide
// histograms and entropy, the conserved code reset by mismatches, transitions
// and transversions, gap counts, the pair table, mutual information (with the
// treatment of empty background cells) and the list surgery of FilterMAList.

#include "align/align_fixtures.h"
#include "base/memory.h"
#include "base/params.h"
#include "hits/feature.h"
#include "postproc/alignment_stats.h"
#include "stats/seed_statistics.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

MA *make_ma(const std::vector<block> &tuples,
            int64_t query_begin,
            int64_t subject_begin,
            int64_t query_end,
            int64_t subject_end,
            int64_t score)
{
    MA *alignment = static_cast<MA *>(std::calloc(1, sizeof(MA)));
    alignment->tuples = make_tuples(tuples);
    alignment->query_begin = query_begin;
    alignment->subject_begin = subject_begin;
    alignment->query_end = query_end;
    alignment->subject_end = subject_end;
    alignment->score = score;
    return alignment;
}

// Trinucleotide index of three letters (first letter highest).
int64_t trinucleotide(const char *letters)
{
    const std::vector<uint8_t> codes = encode(letters);
    return gv_nucleotide_value[codes[0]] * 16 + gv_nucleotide_value[codes[1]] * 4 +
           gv_nucleotide_value[codes[2]];
}

int64_t histogram_total(const int64_t counts[64])
{
    int64_t total = 0;
    for (int k = 0; k < 64; k++)
        total += counts[k];
    return total;
}

int64_t pair_table_total(int64_t *const *table)
{
    int64_t total = 0;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            total += table[i][j];
    return total;
}

class AlignmentStatsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params{};
        build_score_table();
        gv_delta = 2;
        if (record == nullptr) record = InitFeature();
        record->threshold.store(10, std::memory_order_relaxed);
        record->ma_head = record->ma_tail = nullptr;
        gp_word_probabilities = nullptr;
    }
    static feature *record;
};
feature *AlignmentStatsTest::record = nullptr;

TEST_F(AlignmentStatsTest, score_at_threshold_is_removed_without_statistics)
{
    const std::vector<uint8_t> text = encode("ACGTTGCAAGCTTCGAACGT");
    MA *alignment = make_ma({{0, 0, 20}}, 0, 0, 20, 20, 10);
    alignment->transitions = 77; // would be cleared if statistics ran
    alignment->entropy = 9.0f;
    EXPECT_EQ(ComputeMAStatistics(record, alignment, text.data(), text.data()), 1);
    EXPECT_EQ(alignment->transitions, 77);
    EXPECT_EQ(alignment->entropy, 9.0f);
    alignment->score = 11;
    gv_param.min_entropy = 0.0;
    EXPECT_EQ(ComputeMAStatistics(record, alignment, text.data(), text.data()), 0);
    EXPECT_EQ(alignment->transitions, 0);
    free_MA(alignment);
}

// ACGTACGTACGT against itself: ten trinucleotides ACG CGT GTA TAC ACG CGT GTA
// TAC ACG CGT in each histogram, entropy about 1.97 bits, below 2.8.
TEST_F(AlignmentStatsTest, periodic_alignment_has_low_entropy_and_is_removed)
{
    const std::vector<uint8_t> text = encode("ACGTACGTACGT");
    MA *alignment = make_ma({{0, 0, 12}}, 0, 0, 12, 12, 60);
    EXPECT_EQ(ComputeMAStatistics(record, alignment, text.data(), text.data()), 1);
    const double expected = -(0.3 * std::log2(0.3) * 2 + 0.2 * std::log2(0.2) * 2);
    EXPECT_NEAR(alignment->entropy, expected, 1e-6);
    EXPECT_NEAR(expected, 1.97, 0.01);
    for (const int64_t *histogram :
         {record->hist_query, record->hist_subject, record->hist_conserved}) {
        EXPECT_EQ(histogram[trinucleotide("ACG")], 3);
        EXPECT_EQ(histogram[trinucleotide("CGT")], 3);
        EXPECT_EQ(histogram[trinucleotide("GTA")], 2);
        EXPECT_EQ(histogram[trinucleotide("TAC")], 2);
        EXPECT_EQ(histogram_total(histogram), 10);
    }
    EXPECT_EQ(alignment->transitions + alignment->transversions, 0);
    // The same alignment passes with -e 0.
    gv_param.min_entropy = 0.0;
    EXPECT_EQ(ComputeMAStatistics(record, alignment, text.data(), text.data()), 0);
    free_MA(alignment);
}

// One mismatch in the middle: the conserved code restarts after it, the query
// and subject codes run on across it.
TEST_F(AlignmentStatsTest, mismatch_resets_only_the_conserved_code)
{
    const std::vector<uint8_t> query = encode("ACGTACGT"), subject = encode("ACGAACGT");
    MA *alignment = make_ma({{0, 0, 8}}, 0, 0, 8, 8, 30);
    gv_param.min_entropy = 0.0;
    EXPECT_EQ(ComputeMAStatistics(record, alignment, query.data(), subject.data()), 0);
    EXPECT_EQ(histogram_total(record->hist_query), 6);
    EXPECT_EQ(histogram_total(record->hist_subject), 6);
    EXPECT_EQ(histogram_total(record->hist_conserved), 3); // ACG, then ACG CGT
    EXPECT_EQ(record->hist_subject[trinucleotide("GAA")], 1);
    EXPECT_EQ(record->hist_query[trinucleotide("GTA")], 1);
    EXPECT_EQ(alignment->mutations_q[0], 1); // query position 3
    EXPECT_EQ(alignment->mutations_s[0], 1);
    EXPECT_EQ(alignment->transversions, 1); // T/A
    free_MA(alignment);
}

TEST_F(AlignmentStatsTest, mismatch_kinds_by_folded_codes)
{
    struct row {
        const char *name;
        const char *query;
        const char *subject;
        int64_t transitions;
        int64_t transversions;
    } rows[] = {
        {"A_G_transition", "A", "G", 1, 0},       {"A_C_transversion", "A", "C", 0, 1},
        {"U_C_transition", "U", "C", 1, 0},       {"U_T_match", "U", "T", 0, 0},
        {"lower_c_T_transition", "c", "T", 1, 0}, {"lower_g_G_match", "g", "G", 0, 0},
    };
    for (const row &r : rows) {
        const std::vector<uint8_t> q = encode(std::string("AC") + r.query),
                                   s = encode(std::string("AC") + r.subject);
        MA alignment{};
        uint32_t cq = TRINUCLEOTIDE_RESET, cs = TRINUCLEOTIDE_RESET, cc = TRINUCLEOTIDE_RESET;
        stats_gapless_run(q.data(), 0, s.data(), 0, 3, &cq, &cs, &cc, &alignment, record);
        EXPECT_EQ(alignment.transitions, r.transitions) << r.name;
        EXPECT_EQ(alignment.transversions, r.transversions) << r.name;
        EXPECT_EQ(alignment.mutations_q[2], r.transitions + r.transversions) << r.name;
        // A match completes the conserved trinucleotide, a mismatch resets it.
        EXPECT_EQ((cc & TRINUCLEOTIDE_RESET) == 0, r.transitions + r.transversions == 0) << r.name;
    }
}

// Three query letters against gaps between two tuples: three gap columns of
// the query kind, one opening; the trinucleotides of the query and subject
// are formed from aligned letters only.
TEST_F(AlignmentStatsTest, query_gap_run_counts_columns_and_one_opening)
{
    const std::vector<uint8_t> query = encode("ACGTTGCAAGTTTCTTCGAACGT");
    const std::vector<uint8_t> subject = encode("ACGTTGCAAGCTTCGAACGT");
    MA *alignment = make_ma({{0, 0, 10}, {13, 10, 9}}, 0, 0, 22, 19, 50);
    gv_param.min_entropy = 0.0;
    EXPECT_EQ(ComputeMAStatistics(record, alignment, query.data(), subject.data()), 0);
    EXPECT_EQ(alignment->gap_columns, 3);
    EXPECT_EQ(alignment->gap_columns_q, 3);
    EXPECT_EQ(alignment->gap_columns_s, 0);
    EXPECT_EQ(alignment->gap_opens_q, 1);
    EXPECT_EQ(alignment->gap_opens_s, 0);
    EXPECT_EQ(alignment->transitions + alignment->transversions, 0);
    // 19 aligned columns: 17 query and subject trinucleotides; the conserved
    // run restarts after the gap: 8 + 7.
    EXPECT_EQ(histogram_total(record->hist_query), 17);
    EXPECT_EQ(histogram_total(record->hist_subject), 17);
    EXPECT_EQ(histogram_total(record->hist_conserved), 15);
    free_MA(alignment);
}

// No three consecutive matching columns: the conserved histogram stays empty,
// its entropy is 0, and the alignment goes unless -e 0.
TEST_F(AlignmentStatsTest, empty_conserved_histogram_gives_zero_entropy)
{
    const std::vector<uint8_t> query = encode("ACGTACGTACGT"), subject = encode("ACTTAGGTCCGA");
    MA *alignment = make_ma({{0, 0, 12}}, 0, 0, 12, 12, 20);
    EXPECT_EQ(ComputeMAStatistics(record, alignment, query.data(), subject.data()), 1);
    EXPECT_EQ(histogram_total(record->hist_conserved), 0);
    EXPECT_EQ(alignment->entropy, 0.0f);
    gv_param.min_entropy = 0.0;
    EXPECT_EQ(ComputeMAStatistics(record, alignment, query.data(), subject.data()), 0);
    free_MA(alignment);
}

// AAA (code 0) enters the histograms but never the pair table.
TEST_F(AlignmentStatsTest, pair_table_skips_aaa)
{
    const std::vector<uint8_t> query = encode("AAAAAC"), subject = encode("AAAAAC");
    MA *alignment = make_ma({{0, 0, 6}}, 0, 0, 6, 6, 30);
    gv_param.min_entropy = 0.0;
    ComputeMAStatistics(record, alignment, query.data(), subject.data());
    EXPECT_EQ(record->hist_query[0], 3);
    EXPECT_EQ(record->pair_table[0][0], 0);
    EXPECT_EQ(record->pair_table[1][1], 1); // AAC
    EXPECT_EQ(pair_table_total(record->pair_table), 1);
    free_MA(alignment);
}

TEST_F(AlignmentStatsTest, counts_entropy_limits)
{
    int64_t counts[64] = {};
    EXPECT_EQ(CountsEntropy(counts), 0.0);
    counts[5] = 7;
    EXPECT_EQ(CountsEntropy(counts), 0.0);
    for (int k = 0; k < 64; k++)
        counts[k] = 3;
    EXPECT_NEAR(CountsEntropy(counts), 6.0, 1e-12);
}

// Diagonal cells use their share of the total, off-diagonal cells the
// background W; an off-diagonal cell whose W is 0 adds nothing (d ln d -> 0).
TEST_F(AlignmentStatsTest, mutual_information_cells)
{
    double **background = real_directtable(64, 64);
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            background[i][j] = 0.0;
    background[1][2] = 0.25;
    gp_word_probabilities = background;
    int64_t **table = record->pair_table;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            table[i][j] = 0;
    EXPECT_EQ(MutualInformation(table), 0.0);
    table[3][3] = 2;
    table[4][4] = 2;
    EXPECT_NEAR(MutualInformation(table), -1.0, 1e-12);
    table[1][2] = 5; // W = 0.25 adds 0.25 log2 0.25 = -0.5
    table[5][6] = 9; // W = 0 adds nothing
    // The shares of the diagonal cells are now 2/18 each.
    const double share = 2.0 / 18.0;
    EXPECT_NEAR(MutualInformation(table), 2 * share * std::log2(share) - 0.5, 1e-12);
    gp_word_probabilities = nullptr;
    EXPECT_NEAR(MutualInformation(table), 2 * share * std::log2(share), 1e-12);
    std::free(background);
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            table[i][j] = 0;
}

// The filter keeps the passing alignments in order, frees the others and
// leaves head and tail on the first and last kept ones (null when none).
TEST_F(AlignmentStatsTest, filter_unlinks_failing_alignments)
{
    gv_param.min_entropy = 0.0;
    const std::vector<uint8_t> query = encode("ACGTTGCAAGCTTCGAACGT");
    // Store text with two chunks; the alignments lie in chunk 1 at offset 20.
    const std::vector<uint8_t> store = encode("TTTTTTTTTTTTTTTTTTTTACGTTGCAAGCTTCGAACGT");
    const int64_t chunkstart[2] = {0, 20};
    struct row {
        const char *name;
        std::vector<int64_t> scores;
        std::vector<int64_t> kept;
    } rows[] = {
        {"keep_middle", {5, 50, 10}, {50}},
        {"drop_middle", {50, 5, 60}, {50, 60}},
        {"drop_all", {1, 2}, {}},
        {"keep_all", {40, 30}, {40, 30}},
    };
    for (const row &r : rows) {
        record->ma_head = record->ma_tail = nullptr;
        for (int64_t score : r.scores) {
            MA *alignment = make_ma({{0, 0, 20}}, 0, 0, 20, 20, score);
            alignment->subject_chunk = 1;
            if (record->ma_tail == nullptr)
                record->ma_head = alignment;
            else
                record->ma_tail->next = alignment;
            record->ma_tail = alignment;
        }
        FilterMAList(record, query.data(), store.data(), chunkstart);
        std::vector<int64_t> kept;
        for (MA *a = record->ma_head; a != nullptr; a = a->next) {
            kept.push_back(a->score);
            // Statistics ran against the subject chunk: all columns match.
            EXPECT_EQ(a->transitions + a->transversions, 0) << r.name;
            EXPECT_EQ(histogram_total(record->hist_conserved), 18) << r.name;
        }
        EXPECT_EQ(kept, r.kept) << r.name;
        if (r.kept.empty()) {
            EXPECT_EQ(record->ma_head, nullptr) << r.name;
            EXPECT_EQ(record->ma_tail, nullptr) << r.name;
        } else {
            ASSERT_NE(record->ma_tail, nullptr) << r.name;
            EXPECT_EQ(record->ma_tail->score, r.kept.back()) << r.name;
            EXPECT_EQ(record->ma_tail->next, nullptr) << r.name;
        }
        while (record->ma_head != nullptr) {
            MA *next = record->ma_head->next;
            free_MA(record->ma_head);
            record->ma_head = next;
        }
    }
}

// The two strand workers run the statistics at the same time, each with its
// own record: the engine keeps no state of its own between calls.
TEST_F(AlignmentStatsTest, two_workers_compute_statistics_concurrently)
{
    gv_param.min_entropy = 0.0;
    const std::vector<uint8_t> query = encode("ACGTTGCAAGTTTCTTCGAACGTAGGCTAGCTTAGC");
    const std::vector<uint8_t> subject = encode("ACGATGCAAGCTTCGAACGTAGGCTCAGCTTAGC");
    auto run = [&](feature *own, std::vector<int64_t> *out) {
        for (int k = 0; k < 200; k++) {
            MA *alignment = make_ma({{0, 0, 10}, {13, 10, 10}}, 0, 0, 36, 34, 50);
            ComputeMAStatistics(own, alignment, query.data(), subject.data());
            out->push_back(alignment->gap_columns * 1000 + alignment->transitions * 100 +
                           alignment->transversions * 10 + alignment->gap_opens_q);
            free_MA(alignment);
        }
    };
    feature *second = InitFeature();
    second->threshold.store(10, std::memory_order_relaxed);
    std::vector<int64_t> first_results, second_results, alone;
    std::thread a(run, record, &first_results);
    std::thread b(run, second, &second_results);
    a.join();
    b.join();
    run(record, &alone);
    EXPECT_EQ(first_results, alone);
    EXPECT_EQ(second_results, alone);
    EXPECT_EQ(alone.front(), alone.back());
    EXPECT_GT(alone.front(), 3000); // three gap columns at least
    std::free(second->workspace.rows);
    std::free(second->MAcount);
    std::free(second->pair_table);
    second->~feature();
    std::free(second);
}

} // namespace
