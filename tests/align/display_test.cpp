// The alignment display: 80-column blocks, rulers and their labels, markers,
// reverse-strand labels, a gapped alignment shown exactly; and one check that
// the display, the PSL blocks and the statistics see the same columns of
// random gapped alignments.

#include "postproc/alignment_stats.h"
#include "align/display.h"
#include "align/psl_blocks.h"
#include "base/memory.h"
#include "base/params.h"
#include "hits/feature.h"
#include "sequence/fasta_reader.h"
#include "stats/seed_statistics.h"
#include "align/align_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// getline drops each newline and yields nothing after the last one, so a full display block
// (ruler, query, markers, subject, ruler, blank) becomes six entries, the last of them empty.
// Empty text gives an empty vector.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream stream(text);
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// Builds a store with one chunk that starts at 0. The store and its arrays are static, so a second
// call overwrites what the first one returned, and the caller must not free the result.
sequence_store *make_store(int64_t chunk_length)
{
    static int64_t chunksize[1];
    static int64_t chunkstart[1] = {0};
    static sequence_store store;
    chunksize[0] = chunk_length;
    store.nbchunks = 1;
    store.chunksize = chunksize;
    store.chunkstart = chunkstart;
    store.size = chunk_length;
    return &store;
}

class DisplayTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params{};
        build_score_table();
        gv_delta = 2;
        // Columns collect in this global between calls. A test that stops before its block is
        // written would otherwise leave columns that show up in the next test's output.
        gv_display = display_buffer{};
    }
    void TearDown() override
    {
        gp_store1 = nullptr;
    }
};

// Appends whole units until the text is long enough, then cuts the surplus: "ACGTTGCA" to length
// 20 grows to 24 and is cut back. The unit must not be empty, or the loop would not end for a
// positive length.
std::string repeat(const std::string &unit, size_t length)
{
    std::string text;
    while (text.size() < length)
        text += unit;
    return text.substr(0, length);
}

TEST_F(DisplayTest, blocks_of_80_and_81_columns)
{
    // Each block takes six lines, so 80 columns give 6 lines, and 81 give 12 with a single column
    // in the second block.
    struct row {
        const char *name;
        int64_t size;
        size_t lines;
        size_t last_width;
    } rows[] = {{"80_columns", 80, 6, 80}, {"81_columns", 81, 12, 1}};
    for (const row &r : rows) {
        const std::vector<uint8_t> text = encode(repeat("ACGTTGCA", 100));
        // The one tuple covers the alignment from start to end, so the display is a single gapless
        // run with nothing to align on either side of it.
        MA alignment = make_ma({{0, 0, r.size}}, 0, 0, r.size, r.size);
        const auto lines = split_lines(
            capture_results([&] { display_alignment_MA(text.data(), text.data(), &alignment); }));
        ASSERT_EQ(lines.size(), r.lines) << r.name;
        EXPECT_EQ(lines[5], "") << r.name;
        EXPECT_EQ(lines[lines.size() - 1], "") << r.name;
        EXPECT_EQ(lines[1].size(), 80u) << r.name;
        // Five from the end is the query row of the last block: index 1 of 6 lines, or index 7 of
        // 12.
        EXPECT_EQ(lines[lines.size() - 5].size(), r.last_width) << r.name;
        EXPECT_EQ(lines[2], std::string(80, '|')) << r.name;
        // |10 over position 10 (column 9) ... |70; |80 at column 79 would not fit.
        EXPECT_EQ(lines[0].substr(0, 22), "         |10       |20") << r.name;
        EXPECT_EQ(lines[0].substr(69), "|70        ") << r.name;
        // Both sequences are the same text from the same start, so the upper (query) and lower
        // (subject) rulers must agree.
        EXPECT_EQ(lines[0], lines[4]) << r.name;
        free_tuples(alignment.tuples);
    }
}

// A label of four digits fits when its bar is on column 75 (it then fills
// 75..79); on column 76 it is left out and the column becomes a space.
TEST_F(DisplayTest, label_needs_room_up_to_column_79)
{
    struct row {
        const char *name;
        int64_t bar_column;
        std::string ruler;
    } rows[] = {
        {"bar_on_75", 75, std::string(75, ' ') + "|1230"},
        {"bar_on_76", 76, std::string(80, ' ')},
    };
    for (const row &r : rows) {
        const auto lines = split_lines(capture_results([&] {
            // The 80th column completes the block and writes it out, so no flush is needed here.
            // Position 1 gets no label, which leaves 1230 as the only one that could appear.
            for (int64_t c = 0; c < 80; c++)
                display_column('A', c == r.bar_column ? 1230 : 1, '|', 'A', 1);
        }));
        ASSERT_EQ(lines.size(), 6u) << r.name;
        EXPECT_EQ(lines[0], r.ruler) << r.name;
        EXPECT_EQ(lines[4], std::string(80, ' ')) << r.name;
    }
}

// A label running past the last column of a partial block is dropped whole:
// the ruler ends at the space before its bar.
TEST_F(DisplayTest, partial_block_drops_label_running_past_its_end)
{
    const auto lines = split_lines(capture_results([] {
        for (int64_t c = 0; c < 35; c++)
            display_column('C', c == 33 ? 1230 : 1, '.', 'A', 1);
        // 35 columns do not fill a block, so they stay in the buffer until this call writes them.
        display_flush();
    }));
    ASSERT_EQ(lines.size(), 6u);
    // The label |1230 would need columns 33 to 37, but the block ends at column 34. Only this row
    // comes out shorter than the 35 columns of the others.
    EXPECT_EQ(lines[0], std::string(32, ' '));
    EXPECT_EQ(lines[1], std::string(35, 'C'));
    EXPECT_EQ(lines[2], std::string(35, '.'));
    EXPECT_EQ(lines[4], std::string(35, ' '));
}

TEST_F(DisplayTest, gap_character_gets_no_label)
{
    const auto lines = split_lines(capture_results([] {
        // Position 10 would be labelled over a letter, but the query has a gap here. The next
        // column does the same for the subject with position 20, while the query's own 20 over G
        // keeps its label.
        display_column('-', 10, ' ', 'A', 1);
        display_column('G', 20, ' ', '-', 20);
        // These columns give |20, which starts at column 1, the room it needs. Without them the
        // label would run past the end of the partial block and be dropped.
        for (int k = 0; k < 4; k++)
            display_column('A', 1, '|', 'A', 1);
        display_flush();
    }));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], " |20  ");
    EXPECT_EQ(lines[1], "-GAAAA");
    EXPECT_EQ(lines[2], "  ||||");
    EXPECT_EQ(lines[3], "A-AAAA");
    EXPECT_EQ(lines[4], "      ");
}

TEST_F(DisplayTest, empty_runs_and_empty_flush_write_nothing)
{
    const std::vector<uint8_t> text = encode("ACGTACGT");
    const std::string out = capture_results([&] {
        display_gapless_run(0, 0, text.data(), 0, text.data(), 0, 0);
        // A negative length must behave like zero: no column is added and no output is written.
        display_gapless_run(0, 0, text.data(), 0, text.data(), 0, -3);
        display_flush();
    });
    EXPECT_EQ(out, "");
    // Empty output alone would not show this: no column may be left waiting in the buffer either.
    EXPECT_EQ(gv_display.column_count, 0);
}

// The expected markers are '|' for the same letter, with case ignored and U read as T, ':' for A
// with G or C with T, and '.' for pairs such as A with C. The last rows fix the results for N and
// R too.
TEST_F(DisplayTest, markers_follow_codes_ignoring_case_and_u)
{
    struct row {
        const char *pair;
        char marker;
    } rows[] = {{"AA", '|'}, {"aA", '|'}, {"UT", '|'}, {"UC", ':'}, {"AG", ':'}, {"cC", '|'},
                {"cT", ':'}, {"AC", '.'}, {"GT", '.'}, {"NN", '|'}, {"RN", ':'}, {"AN", '.'}};
    for (const row &r : rows) {
        const std::vector<uint8_t> codes = encode(r.pair);
        EXPECT_EQ(display_marker(codes[0], codes[1]), r.marker) << r.pair;
    }
}

// Reverse strand: query position x of the reverse complement is shown as
// chunksize - x, so a chunk of 1000 starting at 0 shows 1000 first.
TEST_F(DisplayTest, reverse_strand_labels_count_down_from_chunk_length)
{
    // The store must be set before the display runs, since the reverse-strand labels are computed
    // from its chunk length.
    gp_store1 = make_store(1000);
    const std::vector<uint8_t> text = encode(repeat("acgtTGCA", 1000));
    MA alignment = make_ma({{0, 0, 20}}, 0, 0, 20, 20);
    alignment.reverse = 1;
    const auto lines = split_lines(
        capture_results([&] { display_alignment_MA(text.data(), text.data(), &alignment); }));
    ASSERT_EQ(lines.size(), 6u);
    // Column 0 is position 0, shown as 1000 - 0, and column 10 is shown as 1000 - 10 = 990.
    EXPECT_EQ(lines[0], "|1000     |990      ");
    // The letters are printed as stored, lower case included. Only the labels change for the
    // reverse strand.
    EXPECT_EQ(lines[1], repeat("acgtTGCA", 20));
    // Subject labels stay forward; |20 would run past column 19.
    EXPECT_EQ(lines[4], "         |10      ");
    free_tuples(alignment.tuples);
}

// Two tuples with two extra subject letters between them: the middle piece
// shows them against gaps, and labels follow the letters, not the columns.
TEST_F(DisplayTest, gapped_alignment_is_shown_column_by_column)
{
    const std::vector<uint8_t> query = encode("ACGTACGTGGCATGCA");
    const std::vector<uint8_t> subject = encode("ACGTACGTTTGGCATGCA");
    // The first tuple ends at query 8 and subject 8, the second starts at query 8 and subject 10,
    // so subject letters 8 and 9 (TT) have no partner.
    MA alignment = make_ma({{0, 0, 8}, {8, 10, 8}}, 0, 0, 16, 18);
    const std::string out =
        capture_results([&] { display_alignment_MA(query.data(), subject.data(), &alignment); });
    // Position 10 is the letter at index 9. In the subject that is column 9, but in the query the
    // two gap columns push it to column 11.
    EXPECT_EQ(out, "           |10    \n"
                   "ACGTACGT--GGCATGCA\n"
                   "||||||||  ||||||||\n"
                   "ACGTACGTTTGGCATGCA\n"
                   "         |10      \n"
                   "\n");
    free_tuples(alignment.tuples);
}

// ---------------------------------------------------------------------------
// Display, PSL blocks and statistics of the same alignment.

struct planted {
    std::vector<uint8_t> query;
    std::vector<uint8_t> subject;
    // Each tuple holds query start, subject start and length, in the order of the alignment.
    std::vector<block> tuples;
    int64_t query_end;
    int64_t subject_end;
};

// A query, a mutated copy with substitutions and short indels, and as tuples
// the exact runs of at least 10 pairs of the planted alignment. The planted
// alignment starts and ends with 6 identical pairs (where an extension would
// stop), and tuples lie in the columns after the first 8 and before the last
// 8, so that every alignment has a left and a right piece.
planted plant(uint64_t seed)
{
    std::mt19937_64 random(seed);
    const char *letters = "ACGT";
    std::string q, s;
    // One column of the planted alignment. The positions i and j are those of the next letter of
    // each sequence, taken before the column's own letters are appended. In a gap column one of
    // them therefore points at a letter that belongs to a later column.
    struct column {
        bool pair;
        bool same;
        int64_t i;
        int64_t j;
    };
    std::vector<column> columns;
    auto add_pair = [&](bool same) {
        const char a = letters[random() % 4];
        char b = a;
        // Redraws until the letters differ, so a column marked as a substitution is never an
        // identical pair by chance.
        while (!same && b == a)
            b = letters[random() % 4];
        columns.push_back(
            {true, same, static_cast<int64_t>(q.size()), static_cast<int64_t>(s.size())});
        q += a;
        s += b;
    };
    for (int k = 0; k < 6; k++)
        add_pair(true);
    for (int k = 0; k < 260; k++) {
        const uint64_t event = random() % 100;
        // Of 100 values, 0 to 2 add one to three letters to the query alone, and 3 and 4 add them
        // to the subject alone. The pair added after this keeps neighbouring planted gaps apart.
        if (event < 5) {
            const int run = 1 + static_cast<int>(random() % 3);
            for (int t = 0; t < run; t++) {
                columns.push_back(
                    {false, false, static_cast<int64_t>(q.size()), static_cast<int64_t>(s.size())});
                if (event < 3)
                    q += letters[random() % 4];
                else
                    s += letters[random() % 4];
            }
        }
        add_pair(random() % 100 >= 12);
    }
    for (int k = 0; k < 6; k++)
        add_pair(true);

    planted p;
    p.query = encode(q);
    p.subject = encode(s);
    p.query_end = static_cast<int64_t>(q.size());
    p.subject_end = static_cast<int64_t>(s.size());
    // Cannot wrap below zero: the 6 + 260 + 6 pairs alone make 272 columns.
    const size_t last = columns.size() - 8;
    size_t c = 8;
    while (c < last) {
        size_t e = c;
        while (e < last && columns[e].pair && columns[e].same)
            e++;
        if (e - c >= 10)
            p.tuples.push_back({columns[c].i, columns[c].j, static_cast<int64_t>(e - c)});
        // After a run, scanning resumes at the column that ended it. If column c is not an
        // identical pair, e equals c, and the step of one keeps the loop moving.
        c = e > c ? e : c + 1;
    }
    return p;
}

TEST_F(DisplayTest, display_psl_and_statistics_see_the_same_columns)
{
    gv_delta = 3;
    gv_param.min_entropy = 0.0;
    gp_store1 = nullptr;
    feature *record = InitFeature();
    record->threshold.store(0, std::memory_order_relaxed);
    int64_t checked = 0;
    int64_t gapped = 0;
    for (uint64_t seed = 1; seed <= 12; seed++) {
        const planted p = plant(seed);
        // A seed may plant no run of 10 identical pairs. Such a seed is skipped, and the count at
        // the end guards against skipping too many.
        if (p.tuples.empty()) continue;
        MA alignment = make_ma(p.tuples, 0, 0, p.query_end, p.subject_end);
        const uint8_t *query = p.query.data();
        const uint8_t *subject = p.subject.data();
        const std::string where = "seed " + std::to_string(seed);

        // The columns as displayed.
        const auto lines =
            split_lines(capture_results([&] { display_alignment_MA(query, subject, &alignment); }));
        // Every block, the partial last one included, must be six lines, because the loop below
        // picks its rows by that step.
        ASSERT_EQ(lines.size() % 6, 0u) << where;
        std::string shown_query, shown_markers, shown_subject;
        for (size_t k = 0; k < lines.size(); k += 6) {
            shown_query += lines[k + 1];
            shown_markers += lines[k + 2];
            shown_subject += lines[k + 3];
            EXPECT_EQ(lines[k + 5], "") << where;
        }
        ASSERT_EQ(shown_query.size(), shown_subject.size()) << where;
        ASSERT_EQ(shown_query.size(), shown_markers.size()) << where;

        // Walk them: they must spell both texts completely, and give the
        // blocks and the counts that PSL and the statistics report.
        std::vector<block> blocks;
        int64_t i = 0, j = 0;
        int64_t mismatches = 0, transitions = 0, transversions = 0;
        int64_t mutations_q[3] = {0, 0, 0}, mutations_s[3] = {0, 0, 0};
        int64_t gaps_q = 0, gaps_s = 0, gap_runs = 0;
        bool in_block = false, in_gap = false;
        for (size_t c = 0; c < shown_query.size(); c++) {
            const char a = shown_query[c];
            const char b = shown_subject[c];
            if (a != '-' && b != '-') {
                ASSERT_EQ(a, gv_alphabet[query[i]]) << where << " column " << c;
                ASSERT_EQ(b, gv_alphabet[subject[j]]) << where << " column " << c;
                // A block opens at the first pair after a gap or at the start, and only a gap
                // closes it. Mismatches stay inside the block, as they do in the PSL lists.
                if (!in_block) blocks.push_back({i, j, 0});
                blocks.back().size++;
                in_block = true;
                in_gap = false;
                if (shown_markers[c] != '|') {
                    mismatches++;
                    // Mismatches are sorted by position modulo 3, separately for each sequence,
                    // because after a gap i and j may differ modulo 3. This must happen before i
                    // and j advance.
                    mutations_q[i % 3]++;
                    mutations_s[j % 3]++;
                    (shown_markers[c] == ':' ? transitions : transversions)++;
                }
                i++;
                j++;
            } else {
                EXPECT_EQ(shown_markers[c], ' ') << where;
                // Counts a stretch of gap columns once, whatever its length. A change of side with
                // no pair between would still be the same run.
                if (!in_gap) gap_runs++;
                in_gap = true;
                in_block = false;
                if (b == '-') {
                    ASSERT_EQ(a, gv_alphabet[query[i]]) << where << " column " << c;
                    // A gap shown in the subject counts for the query, whose letter stands
                    // unpaired. The statistics' gap_columns_q is compared on that basis.
                    gaps_q++;
                    i++;
                } else {
                    ASSERT_EQ(b, gv_alphabet[subject[j]]) << where << " column " << c;
                    gaps_s++;
                    j++;
                }
            }
        }
        // Together with the letter checks above, reaching both ends proves that the display left
        // out no letter at the end of either sequence.
        EXPECT_EQ(i, p.query_end) << where;
        EXPECT_EQ(j, p.subject_end) << where;
        gapped += gap_runs > 0;

        std::string expected_count = std::to_string(blocks.size());
        std::string expected_sizes, expected_query, expected_subject;
        for (const block &b : blocks) {
            expected_sizes += std::to_string(b.size) + ",";
            expected_query += std::to_string(b.query_start) + ",";
            expected_subject += std::to_string(b.subject_start) + ",";
        }
        const std::string psl = capture_results([&] {
            // The last argument selects the list: 4 gives the block count, 3 the sizes, 1 the
            // query starts and 2 the subject starts. The tabs go to the same stream, so they land
            // between the lists.
            psl_block_list(query, subject, 0, &alignment, 4);
            std::fputs("\t", results_stream());
            psl_block_list(query, subject, 0, &alignment, 3);
            std::fputs("\t", results_stream());
            psl_block_list(query, subject, 0, &alignment, 1);
            std::fputs("\t", results_stream());
            psl_block_list(query, subject, 0, &alignment, 2);
        });
        EXPECT_EQ(psl, expected_count + "\t" + expected_sizes + "\t" + expected_query + "\t" +
                           expected_subject)
            << where;

        // Fills in the alignment's counters, which the checks below compare with those counted
        // from the displayed columns.
        EXPECT_EQ(ComputeMAStatistics(record, &alignment, query, subject), 0) << where;
        EXPECT_EQ(alignment.transitions + alignment.transversions, mismatches) << where;
        EXPECT_EQ(alignment.transitions, transitions) << where;
        EXPECT_EQ(alignment.transversions, transversions) << where;
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(alignment.mutations_q[k], mutations_q[k]) << where;
            EXPECT_EQ(alignment.mutations_s[k], mutations_s[k]) << where;
        }
        EXPECT_EQ(alignment.gap_columns, gaps_q + gaps_s) << where;
        EXPECT_EQ(alignment.gap_columns_q, gaps_q) << where;
        EXPECT_EQ(alignment.gap_columns_s, gaps_s) << where;
        EXPECT_EQ(alignment.gap_opens_q + alignment.gap_opens_s, gap_runs) << where;
        free_tuples(alignment.tuples);
        checked++;
    }
    // Without these minimums the test could pass with few or no alignments compared, or with
    // hardly any that contain a gap.
    EXPECT_GE(checked, 8);
    EXPECT_GE(gapped, 6);
    // The buffers are reached through the record, so they are freed first. The record itself is
    // released with std::free, which runs no destructor, hence the explicit call before it.
    std::free(record->workspace.rows);
    std::free(record->MAcount);
    std::free(record->pair_table);
    record->~feature();
    std::free(record);
}

} // namespace
