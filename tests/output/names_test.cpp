// Sequence names: the first word that the reader keeps for every header (leading
// blanks skipped, a space or a tab ends it, a name without blank is whole), and
// the rule that picks the first word or the whole name for the run's format.

#include "base/params.h"
#include "output/format_writer.h"
#include "output/names.h"
#include "sequence/fasta_reader.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

std::string text(const written_name &name)
{
    return std::string(name.text, static_cast<size_t>(name.length));
}

TEST(Names, first_word_of_every_header)
{
    char path[] = "/tmp/dorv_names_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Letters before the first header form a chunk named after the file.
    const std::string bytes = "ACGT\n>chr1 first chromosome\nACGT\n>  lead blanks\nACGT\n"
                              ">tab\tafter\nACGT\n>plain\nACGT\n>under_score x\nACGT\n";
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    sequence_store store{};
    int64_t counts[4] = {};
    int64_t trinucleotides[64] = {};
    CreateData(path, &store, counts, trinucleotides);
    unlink(path);
    ASSERT_EQ(store.nbchunks, 6);
    const struct {
        const char *whole;
        const char *first;
    } expected[] = {
        {path, path},
        {"chr1_first_chromosome", "chr1"},
        {"__lead_blanks", "lead"},
        {"tab_after", "tab"},
        {"plain", "plain"},
        {"under_score_x", "under_score"},
    };
    for (int64_t k = 0; k < 6; k++) {
        EXPECT_EQ(text(whole_name(&store, k)), expected[k].whole) << k;
        EXPECT_EQ(text(first_word_name(&store, k)), expected[k].first) << k;
    }

    // The designed formats keep the whole name unless --names first-word; the
    // field's formats take the first word unless --names whole.
    const struct {
        int64_t format;
        int64_t rule;
        const char *name;
    } rules[] = {
        {FORMAT_DESIGNED, NAMES_BY_FORMAT, "chr1_first_chromosome"},
        {FORMAT_DESIGNED, NAMES_FIRST_WORD, "chr1"},
        {FORMAT_SAM, NAMES_BY_FORMAT, "chr1"},
        {FORMAT_SAM, NAMES_WHOLE, "chr1_first_chromosome"},
    };
    for (const auto &rule : rules) {
        gv_long.output_format = rule.format;
        gv_long.name_rule = rule.rule;
        EXPECT_EQ(text(chunk_name(&store, 1)), rule.name) << rule.format << " " << rule.rule;
    }
    gv_long = LongParams{};
    FreeData(&store);
}

} // namespace
