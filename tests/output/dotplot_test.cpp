// The whole dot plot on hand-built stores and alignments: a gapped alignment drawn through
// its blocks, a short one as a straight line, and a million alignments in a file of bounded
// size. Only the chunk names and sizes of the stores are read.

#include "base/params.h"
#include "hits/feature.h"
#include "output/dotplot.h"
#include "sequence/fasta_reader.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct fake_store {
    std::vector<std::string> name_text;
    std::vector<char *> names;
    std::vector<int64_t> sizes;
    std::vector<int64_t> starts;
    sequence_store store{};

    explicit fake_store(const std::vector<int64_t> &chunk_sizes)
    {
        int64_t total = 0;
        for (size_t i = 0; i < chunk_sizes.size(); i++) {
            name_text.push_back("chunk" + std::to_string(i));
            starts.push_back(total);
            sizes.push_back(chunk_sizes[i]);
            total += chunk_sizes[i];
        }
        for (std::string &name : name_text)
            names.push_back(&name[0]);
        store.size = total;
        store.nbchunks = static_cast<int64_t>(chunk_sizes.size());
        store.chunkname = names.data();
        store.chunksize = sizes.data();
        store.chunkstart = starts.data();
    }
};

class DotplotTest : public ::testing::Test
{
  protected:
    std::string path;
    void SetUp() override
    {
        gv_param = Params{};
        gv_long = LongParams{};
        char name[] = "/tmp/dotplot_test_XXXXXX";
        const int descriptor = mkstemp(name);
        ASSERT_GE(descriptor, 0);
        close(descriptor);
        path = name;
        gv_long.dotplot_path = path.c_str();
    }
    void TearDown() override
    {
        std::remove(path.c_str());
        gv_long = LongParams{};
        gp_store1 = gp_store2 = nullptr;
    }
    std::string picture() const
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

MA alignment(int64_t qb, int64_t qe, int64_t sb, int64_t se, bool reverse, tuple *tuples)
{
    MA a{};
    a.query_begin = qb;
    a.query_end = qe;
    a.subject_begin = sb;
    a.subject_end = se;
    a.reverse = reverse ? 1 : 0;
    a.tuples = tuples;
    return a;
}

std::string path_data(const std::string &svg, const char *strand)
{
    const size_t path = svg.find(std::string("<path class=\"") + strand + "\"");
    if (path == std::string::npos) return "";
    const size_t start = svg.find(" d=\"", path) + 4;
    return svg.substr(start, svg.find('"', start) - start);
}

char *arguments[] = {const_cast<char *>("dorv"), const_cast<char *>("q.fa"),
                     const_cast<char *>("s.fa")};

TEST_F(DotplotTest, long_alignment_follows_its_blocks_and_short_one_is_one_line)
{
    // One 8000-base chunk on each axis: 10 bases per pixel.
    fake_store query({8000});
    fake_store subject({8000});
    gp_store1 = &query.store;
    gp_store2 = &subject.store;
    // Forward: blocks subject [0, 4000) on query [0, 4000), then subject [4000, 8000) on
    // query [4400, 8400) clipped to the chunk: 400 query bases between the blocks shift the line
    // 40 pixels down at x = 400.
    tuple second{nullptr, 8000, -400, 4000};
    tuple first{&second, 4000, 0, 4000};
    MA gapped = alignment(0, 8000, 0, 8000, false, &first);
    // Reverse and 30 bases long: 3 pixels, one straight line even with a bent block chain.
    tuple bent{nullptr, 5020, 4000, 5};
    MA short_one = alignment(1000, 1030, 5000, 5030, true, &bent);
    gapped.next = &short_one;
    write_dotplot(&gapped, "q.fa", "s.fa", nullptr, 3, arguments);
    const std::string svg = picture();
    EXPECT_EQ(path_data(svg, "forward"), "M0 0L400 400L400 440L799 799");
    // Reverse query positions [1000, 1030) lie at [6970, 7000) on the forward strand.
    EXPECT_EQ(path_data(svg, "reverse"), "M500 700L503 697");
    EXPECT_NE(svg.find("2 alignments in the results, 2 drawn"), std::string::npos);
}

TEST_F(DotplotTest, million_alignments_stay_under_two_megabytes)
{
    // 10 Mb in 20 query chunks against 10 Mb in 50 subject chunks, with short, medium and
    // long alignments of both strands, the long ones with several blocks.
    std::vector<int64_t> query_sizes(20, 500000);
    std::vector<int64_t> subject_sizes(50, 200000);
    fake_store query(query_sizes);
    fake_store subject(subject_sizes);
    gp_store1 = &query.store;
    gp_store2 = &subject.store;
    const int64_t count = 1000000;
    std::vector<MA> alignments(count);
    std::vector<tuple> tuples(3 * count);
    std::mt19937_64 random(14);
    for (int64_t i = 0; i < count; i++) {
        const int64_t length = i % 100 == 0 ? 60000 : (i % 10 == 0 ? 5000 : 80);
        const int64_t qb = static_cast<int64_t>(random() % (500000 - 60000));
        const int64_t sb = static_cast<int64_t>(random() % (200000 - 60000));
        MA &a = alignments[i];
        a = alignment(qb, qb + length, sb, sb + length, random() % 3 == 0, &tuples[3 * i]);
        a.query_chunk = static_cast<int64_t>(random() % 20);
        a.subject_chunk = static_cast<int64_t>(random() % 50);
        for (int64_t k = 0; k < 3; k++) {
            const int64_t end = sb + (k + 1) * length / 3;
            tuples[3 * i + k] = {k < 2 ? &tuples[3 * i + k + 1] : nullptr, end,
                                 sb - qb + (k == 1 ? 7 : 0), length / 4};
        }
        a.next = i + 1 < count ? &alignments[i + 1] : nullptr;
    }
    write_dotplot(alignments.data(), "q.fa", "s.fa", nullptr, 3, arguments);
    const std::string svg = picture();
    EXPECT_LT(svg.size(), 2u * 1024 * 1024);
    EXPECT_NE(svg.find("1000000 alignments in the results, 1000000 drawn"), std::string::npos);
    EXPECT_NE(svg.find("<image "), std::string::npos) << "segments past the limit not painted";
}

TEST_F(DotplotTest, selected_query_chunk_is_the_whole_y_axis_and_filters_leave_out)
{
    fake_store query({1000, 3000});
    fake_store subject({4000});
    gp_store1 = &query.store;
    gp_store2 = &subject.store;
    gv_param.selected_chunk = 2;
    gv_long.dotplot_min_length = 100;
    MA kept = alignment(0, 3000, 0, 3000, false, nullptr);
    kept.query_chunk = 1;
    MA short_one = alignment(0, 50, 0, 50, false, nullptr);
    short_one.query_chunk = 1;
    kept.next = &short_one;
    write_dotplot(&kept, "q.fa", "s.fa", nullptr, 3, arguments);
    const std::string svg = picture();
    // 3000 query bases over 800 pixels: the line ends at the bottom of the plot.
    EXPECT_EQ(path_data(svg, "forward"), "M0 0L600 799");
    EXPECT_NE(svg.find("(1 chunk, 3000 bp)"), std::string::npos);
    EXPECT_NE(svg.find("2 alignments in the results, 1 drawn, 1 left out"), std::string::npos);
}

} // namespace
