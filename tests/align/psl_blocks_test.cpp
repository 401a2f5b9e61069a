// The four PSL block fields of an alignment: single tuples, gaps between
// tuples, pairs that extend a block, empty tuples, gaps in the left and right
// pieces, and query starts of a reverse-strand alignment.

#include "align/psl_blocks.h"
#include "base/params.h"
#include "hits/feature.h"
#include "stats/seed_statistics.h"
#include "align/align_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// The four fields as the PSL line writes them: count, sizes, query starts,
// subject starts.
std::string psl_fields(const std::vector<uint8_t> &query,
                       const std::vector<uint8_t> &subject,
                       const MA &alignment)
{
    return capture_results([&] {
        psl_block_list(query.data(), subject.data(), 0, &alignment, 4);
        std::fputs("\t", results_stream());
        psl_block_list(query.data(), subject.data(), 0, &alignment, 3);
        std::fputs("\t", results_stream());
        psl_block_list(query.data(), subject.data(), 0, &alignment, 1);
        std::fputs("\t", results_stream());
        psl_block_list(query.data(), subject.data(), 0, &alignment, 2);
    });
}

class PslBlocksTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params{};
        build_score_table();
        gv_delta = 2;
    }
};

TEST_F(PslBlocksTest, block_fields_of_tuples_and_pieces)
{
    const std::string unit = "ACGTTGCAAGCTTCGA";
    std::string base;
    for (int k = 0; k < 8; k++)
        base += unit;
    struct row {
        const char *name;
        std::string query;
        std::string subject;
        std::vector<block> tuples;
        int64_t query_begin, subject_begin, query_end, subject_end;
        const char *expected;
    } rows[] = {
        {"one_tuple", base, base, {{5, 7, 30}}, 5, 7, 35, 37, "1\t30,\t5,\t7,"},
        // Two extra subject letters between tuples of 10 and 12.
        {"pure_gap_between_tuples",
         base.substr(0, 22),
         base.substr(0, 10) + "TT" + base.substr(10, 12),
         {{0, 0, 10}, {10, 12, 12}},
         0,
         0,
         22,
         24,
         "2\t10,12,\t0,10,\t0,12,"},
        // One pair between two tuples of 10 on one diagonal joins them.
        {"pair_between_tuples",
         base,
         base,
         {{3, 3, 10}, {14, 14, 10}},
         3,
         3,
         24,
         24,
         "1\t21,\t3,\t3,"},
        // A tuple of size 0 adds nothing.
        {"empty_tuple",
         base,
         base,
         {{0, 0, 10}, {10, 10, 0}, {10, 10, 5}},
         0,
         0,
         15,
         15,
         "1\t15,\t0,\t0,"},
        // Left piece C/A then A/-: the leftmost pair is kept, the gap run
        // touching the first tuple ends the first block.
        {"left_piece_gap_touching_tuple",
         "GCAACGTTGCAAG",
         "GAACGTTGCAAG",
         {{3, 2, 10}},
         1,
         1,
         13,
         12,
         "2\t1,10,\t1,3,\t1,2,"},
        // The right piece has three query letters against gaps, then pairs.
        {"right_piece_with_gap",
         base.substr(0, 10) + "AAA" + base.substr(10, 12),
         base.substr(0, 22),
         {{0, 0, 8}},
         0,
         0,
         25,
         22,
         "2\t10,12,\t0,13,\t0,10,"},
        // The right piece ACC against A ends in a gap run: the empty block that
        // would follow it is not written, and the count stays 1.
        {"right_piece_ending_in_gap",
         base.substr(0, 10) + "ACC",
         base.substr(0, 10) + "A",
         {{0, 0, 10}},
         0,
         0,
         13,
         11,
         "1\t11,\t0,\t0,"},
    };
    for (const row &r : rows) {
        const std::vector<uint8_t> query = encode(r.query), subject = encode(r.subject);
        MA alignment =
            make_ma(r.tuples, r.query_begin, r.subject_begin, r.query_end, r.subject_end);
        EXPECT_EQ(psl_fields(query, subject, alignment), r.expected) << r.name;
        free_tuples(alignment.tuples);
    }
}

// On the reverse strand the query text is the reverse complement and PSL
// reports starts in it: the fields do not depend on the reverse flag and
// increase from left to right.
TEST_F(PslBlocksTest, reverse_strand_query_starts_increase)
{
    const std::string text = "ACGTTGCAAGCTTCGAACGTTGCA";
    const std::vector<uint8_t> query = encode(text),
                               subject = encode(text.substr(0, 10) + "CC" + text.substr(10, 14));
    MA alignment = make_ma({{0, 0, 10}, {10, 12, 14}}, 0, 0, 24, 26);
    const std::string forward = psl_fields(query, subject, alignment);
    alignment.reverse = 1;
    EXPECT_EQ(psl_fields(query, subject, alignment), forward);
    EXPECT_EQ(forward, "2\t10,14,\t0,10,\t0,12,");
    free_tuples(alignment.tuples);
}

} // namespace
