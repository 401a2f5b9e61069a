// The writer layer of the field's formats: BLAST+'s number printing (the values
// below are what blastn 2.12.0 printed for such E-values and bit scores), and
// the written record of an alignment: columns classed as =, X, I, D with N and
// lower case, gap runs at the ends left out, and the PSL line built from it.

#include "align/align_fixtures.h"
#include "base/params.h"
#include "hits/feature.h"
#include "output/format_writer.h"
#include "sequence/fasta_reader.h"
#include "sequence/reverse_complement.h"
#include "stats/seed_statistics.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

TEST(FormatWriter, numbers_as_blast_prints_them)
{
    const struct {
        double value;
        const char *evalue;
    } evalues[] = {
        {871.3, "871"},    {19.4, "19"},          {5.21, "5.2"},         {0.404, "0.40"},
        {0.0314, "0.031"}, {6.68e-4, "6.68e-04"}, {1.86e-4, "1.86e-04"}, {2.09e-103, "2.09e-103"},
        {1e-181, "0.0"},   {0.0, "0.0"},
    };
    for (const auto &row : evalues) {
        char text[32];
        format_blast_evalue(row.value, text);
        EXPECT_STREQ(text, row.evalue) << row.value;
    }
    const struct {
        double value;
        const char *bits;
    } bit_scores[] = {
        {1478.9, "1478"}, {135.93, "135"}, {78.66, "78.7"}, {19.6, "19.6"}, {110800.0, "1.108e+05"},
    };
    for (const auto &row : bit_scores) {
        char text[32];
        format_blast_bit_score(row.value, text);
        EXPECT_STREQ(text, row.bits) << row.value;
    }
}

// One query chunk and one subject chunk; the alignments are built on them.
class WrittenAlignment : public ::testing::Test
{
  protected:
    std::vector<uint8_t> data1, data2, reverse;
    char name1[8] = "q";
    char name2[8] = "s";
    char *names1[1] = {name1};
    char *names2[1] = {name2};
    int64_t size1[1], size2[1], start[1] = {0};
    sequence_store store1{}, store2{};
    Params saved = gv_param;

    void Use(const std::string &query, const std::string &subject)
    {
        data1 = encode(query);
        data2 = encode(subject);
        reverse = data1; // never read: the alignments here are forward
        size1[0] = static_cast<int64_t>(data1.size());
        size2[0] = static_cast<int64_t>(data2.size());
        store1 = {data1.data(), size1[0], 1, names1, nullptr, nullptr, size1, start};
        store2 = {data2.data(), size2[0], 1, names2, nullptr, nullptr, size2, start};
        gp_store1 = &store1;
        gp_store2 = &store2;
        gp_data_rev = reverse.data();
    }
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params{};
        build_score_table();
        gv_param.lambda = 0.6931471805599453;
        gv_param.K = 1.0;
        gv_delta = 2;
        gv_long = LongParams{};
        gv_long.output_format = FORMAT_PSL;
    }
    void TearDown() override
    {
        gv_param = saved;
        gv_long = LongParams{};
        gp_store1 = gp_store2 = nullptr;
        gp_data_rev = nullptr;
    }
};

std::string runs_of(const written_alignment &r)
{
    std::string text;
    for (int64_t k = 0; k < r.run_count; k++)
        text += std::to_string(r.runs[k].length) + r.runs[k].op;
    return text;
}

TEST_F(WrittenAlignment, columns_counts_and_trimmed_ends)
{
    const std::string unit = "ACGTTGCAAGCTTCGA";
    // Tuple 1 holds an N against A and four lower-case letters, then two subject
    // letters against gaps, then tuple 2; the right piece ACC against A ends in
    // a gap run, which the written alignment leaves out.
    const std::string query = "ACGTNacgtTGCAAGCTTC" + std::string("ACC");
    const std::string subject = "ACGTAACGTT" + std::string("GG") + "GCAAGCTTC" + "A";
    Use(query, subject);
    MA alignment = make_ma({{0, 0, 10}, {10, 12, 9}}, 0, 0, 22, 22);
    written_alignment r;
    BuildWrittenAlignment(&alignment, 0, &r);
    EXPECT_EQ(runs_of(r), "4=1X5=2D10=");
    EXPECT_EQ(r.query_begin, 0);
    EXPECT_EQ(r.query_end, 20);
    EXPECT_EQ(r.subject_end, 22);
    EXPECT_EQ(r.columns, 22);
    EXPECT_EQ(r.identical, 19);
    EXPECT_EQ(r.mismatched, 1);
    EXPECT_EQ(r.n_columns, 1);
    EXPECT_EQ(r.repeat_matches, 4);
    EXPECT_EQ(r.subject_gap_opens, 1);
    EXPECT_EQ(r.subject_gap_bases, 2);
    EXPECT_EQ(r.query_gap_opens, 0);

    // The PSL line: each aligned column counted once, blocks that end where the
    // gap begins, and ranges that end with the last aligned column.
    const MA *items[1] = {&alignment};
    const std::string line = capture_results([&] { write_psl(results_stream(), {items, 1}); });
    EXPECT_EQ(line,
              "15\t0\t4\t1\t0\t0\t1\t2\t+\tq\t22\t0\t20\ts\t22\t0\t22\t2\t10,10,\t0,10,\t0,12,\n");
    free_tuples(alignment.tuples);
}

} // namespace
