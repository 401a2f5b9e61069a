// The six output formats on hand-built alignments of a small store: two query
// chunks q1 (100 bases) and q2 (40), two subject chunks s1 and s2 (80 each).
// s1[10, 60) copies q1[0, 50) and s1[60, 80) copies q2[5, 25); s2[10, 60) copies
// the first 50 letters of the reverse complement of q1 with a transition at
// offset 4 and a transversion at offset 8. Every alignment is one tuple, so the
// text display and the PSL blocks are fixed by its ends. lambda = ln 2 and
// K = 1 make the bit score equal to the score and E = m n / 2^S.

#include "output/output_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/params.h"
#include "hits/feature.h"
#include "sequence/fasta_reader.h"
#include "sequence/reverse_complement.h"

namespace {

// Runs short linked lists of alignments through write_results in each display mode and compares
// the text with literals, so a changed byte in a format shows up. The fixture encodes two small
// stores and points the global stores, reverse data and parameters at them; a test links the
// records it wants, and Write sets the mode, captures the stream and returns the text. These
// globals are shared with the code under test, so they are set before each test and reset after
// it. The last tests call triplet_probability directly and need no fixture.
const char *const Q1 = "GCTaaaGACAATTACATAACNTACACGTCAGCACGAAACTTGTTGGCCCA"
                       "GTGTGAATCGcttaAGGGTTnAGTANGTGTGATGCATACGCCTTTACTTG";
// Case and N stay with their letters when the strand is turned, so offset i here pairs with offset
// 99 - i of Q1. Reverse alignments count their query positions on this string: [0, 50) here is
// [50, 100) of Q1.
const char *const Q1_REVERSE = "CAAGTAAAGGCGTATGCATCACACNTACTnAACCCTtaagCGATTCACAC"
                               "TGGGCCAACAAGTTTCGTGCTGACGTGTANGTTATGTAATTGTCtttAGC";
const char *const Q2 = "CTGTGTCCACCCCATCGGACTGGCATTTTTATTACACTCA";
// Ten letters of filler come first, so the copy of q1 starts at 10 and the copy of q2 follows it
// directly at 60.
const char *const S1 = "GAAACAGAACGCTaaaGACAATTACATAACNTACACGTCAGCACGAAACTTG"
                       "TTGGCCCATCCACCCCATCGGACTGGCA";
const char *const S2 = "GATTTACCCACAAGCAAATGCGTATGCATCACACNTACTnAACCCTtaagCG"
                       "ATTCACACATGCGTTCGCTCTATTGACT";

// Turns letters into the codes the stores hold. Lower case and N must pass through as they are,
// since the text display and the PSL counts depend on them.
std::vector<uint8_t> Codes(const std::string &letters)
{
    std::vector<uint8_t> codes;
    for (char letter : letters)
        codes.push_back(static_cast<uint8_t>(gv_letter_code[static_cast<uint8_t>(letter)]));
    return codes;
}

// The sequence_store holds bare pointers into the vectors beside it, so the vectors must not grow
// after construction. Use the object in place: the store of a copy would still point into the
// original.
struct test_store {
    std::vector<uint8_t> data;
    std::vector<char *> names;
    std::vector<int64_t> sizes;
    std::vector<int64_t> starts;
    sequence_store store{};

    test_store(std::vector<const char *> chunk_names, std::vector<const char *> chunks)
    {
        for (size_t i = 0; i < chunks.size(); i++) {
            names.push_back(const_cast<char *>(chunk_names[i]));
            // The chunk starts where the letters gathered so far end: 0 and 100 for the query
            // store, 0 and 80 for the subject store.
            starts.push_back(static_cast<int64_t>(data.size()));
            const std::vector<uint8_t> codes = Codes(chunks[i]);
            sizes.push_back(static_cast<int64_t>(codes.size()));
            data.insert(data.end(), codes.begin(), codes.end());
        }
        // The pointers are taken only once the loop is done, because each insert or push_back may
        // move a vector's memory.
        store.data = data.data();
        store.size = static_cast<int64_t>(data.size());
        store.nbchunks = static_cast<int64_t>(chunks.size());
        store.chunkname = names.data();
        store.chunksize = sizes.data();
        store.chunkstart = starts.data();
    }
};

// One alignment of a single tuple from (qb, sb) to (qe, se); the caller keeps
// both records alive.
struct test_alignment {
    tuple block{};
    MA record{};

    // Positions are half-open and relative to their chunk; for a reverse alignment the query ones
    // count on the reverse strand. The score and the ends are taken as given, and the statistics
    // fields stay zero unless a test sets them.
    test_alignment(bool reverse, int64_t query_chunk, int64_t subject_chunk, int64_t qb,
                   int64_t qe, int64_t sb, int64_t se, int64_t score)
    {
        // A tuple is described by its end on the subject, its diagonal and its length. For q2[5,
        // 25) on s1[60, 80) that is pos 80, diag 55 and size 20, and 80 - 55 - 20 leads back to
        // query start 5.
        block.pos = se;
        block.diag = se - qe;
        block.size = qe - qb;
        record.tuples = &block;
        record.query_begin = qb;
        record.query_end = qe;
        record.subject_begin = sb;
        record.subject_end = se;
        record.score = score;
        record.query_chunk = query_chunk;
        record.subject_chunk = subject_chunk;
        record.reverse = reverse ? 1 : 0;
    }
};

// Sets the next pointer of every listed record, the last one to null, so a record keeps no link
// from an earlier list. The list must not be empty, as back() needs an element.
void Link(std::vector<test_alignment *> list)
{
    for (size_t i = 0; i + 1 < list.size(); i++)
        list[i]->record.next = &list[i + 1]->record;
    list.back()->record.next = nullptr;
}

class OutputFormats : public ::testing::Test {
protected:
    test_store store1{{"q1", "q2"}, {Q1, Q2}};
    test_store store2{{"s1", "s2"}, {S1, S2}};
    std::vector<uint8_t> reverse_data;
    // Copied while the fixture is constructed, which comes before SetUp, so it holds the
    // parameters from before the test changed them.
    Params saved_param = gv_param;
    char *buffer = nullptr;
    size_t buffer_size = 0;

    // Forward q1[0, 50) on s1[10, 60): identical letters, 3 lower case, 1 N.
    test_alignment forward{false, 0, 0, 0, 50, 10, 60, 20};
    // Reverse strand q1 (reverse complement [0, 50)) on s2[10, 60): 5 lower
    // case, 2 N, one transition and one transversion.
    test_alignment reverse{true, 0, 1, 0, 50, 10, 60, 10};
    // Forward q2[5, 25) on s1[60, 80).
    test_alignment second_chunk{false, 1, 0, 5, 25, 60, 80, 30};
    // Forward q1[20, 50) on s1[30, 60), back on the first query chunk.
    test_alignment back_to_first{false, 0, 0, 20, 50, 30, 60, 15};

    void SetUp() override
    {
        gp_store1 = &store1.store;
        gp_store2 = &store2.store;
        // Laid out like store 1, with each chunk reversed in its own place: q1 fills [0, 100) and
        // q2 starts at 100.
        reverse_data = Codes(std::string(Q1_REVERSE) + Q2);  // q2 is never read reversed
        gp_data_rev = reverse_data.data();
        gv_param.lambda = 0.6931471805599453;
        gv_param.K = 1.0;
        gv_param.selected_chunk = 0;
        // High enough to cut no list here; the test of the limit lowers it.
        gv_param.max_alignments = 1000000;

        // Entropy, substitutions and mutation counts are set by hand because the writers print
        // them from the record. Lower-case and N counts have no such field set: the PSL values 3
        // and 1 for the forward alignment come from the letters.
        forward.record.entropy = 3.5f;
        reverse.record.transitions = 1;
        reverse.record.transversions = 1;
        reverse.record.mutations_q[1] = 1;
        reverse.record.mutations_q[2] = 1;
        reverse.record.entropy = 3.25f;
    }

    void TearDown() override
    {
        gv_param = saved_param;
        gp_store1 = nullptr;
        gp_store2 = nullptr;
        gp_data_rev = nullptr;
        // Write leaves buffer null after a normal run, and freeing null does nothing.
        std::free(buffer);
    }

    // Captures one complete run of write_results. It can be called repeatedly in a test on the
    // same list, as each call opens a new memory stream; the display mode stays set afterwards.
    std::string Write(int64_t mode, const MA *head)
    {
        gv_param.display_mode = mode;
        FILE *stream = open_memstream(&buffer, &buffer_size);
        gv_param.output_stream = stream;
        write_results(head);
        // buffer and buffer_size are final only after the stream is closed, so the text is copied
        // after this call.
        std::fclose(stream);
        gv_param.output_stream = nullptr;
        std::string text(buffer, buffer_size);
        std::free(buffer);
        // Cleared so that TearDown does not free the same memory again.
        buffer = nullptr;
        return text;
    }
};

const char *const HEADER_2 =
    "# Fields: Query id, Subject id, % identity, alignment length, mismatches, gap openings, "
    "q. start, q. end, s. start, s. end, e-value, bit score\n";
const char *const HEADER_3 =
    "# q. start,\tq. end,\ts. start,\ts. end,\tq. length,\ts.length,\tf/r\tbit score\te-value\n";
const char *const HEADER_4 =
    "# s. id,\ts. start,\ts. end,\tstrand,\tq. start,\tq. end,\tbit score\te-value\t%identity\n";

// The display blocks of the forward and the reverse alignment.
const char *const FORWARD_TEXT =
    "         |10       |20       |30       |40      \n"
    "GCTaaaGACAATTACATAACNTACACGTCAGCACGAAACTTGTTGGCCCA\n"
    "||||||||||||||||||||||||||||||||||||||||||||||||||\n"
    "GCTaaaGACAATTACATAACNTACACGTCAGCACGAAACTTGTTGGCCCA\n"
    "         |20       |30       |40       |50      \n"
    "\n";
// The upper ruler runs downwards because reverse positions are shown on the forward strand: column
// 0 is base 100 and column 10 is base 90. The subject ruler still rises, with base 20 at column 9
// as the block starts at base 11. In the middle line ':' marks the transition and '.' the
// transversion.
const char *const REVERSE_TEXT =
    "|100      |90       |80       |70       |60       \n"
    "CAAGTAAAGGCGTATGCATCACACNTACTnAACCCTtaagCGATTCACAC\n"
    "||||:|||.|||||||||||||||||||||||||||||||||||||||||\n"
    "CAAGCAAATGCGTATGCATCACACNTACTnAACCCTtaagCGATTCACAC\n"
    "         |20       |30       |40       |50      \n"
    "\n";

TEST_F(OutputFormats, every_format_writes_both_strands_byte_for_byte)
{
    // m = 140 (all of store 1), n = 160: E = 22400 / 2^20 for the forward
    // alignment and 22400 / 2^10 = 21.875 for the reverse one.
    Link({&forward, &reverse});
    struct row {
        int64_t mode;
        std::string expected;
    };
    // One reverse alignment appears in several conventions. Query [0, 50) of the reverse strand is
    // written 100-51 in formats 0 and 1, 51 to 100 with the subject ends swapped in format 2, 51
    // to 100 with an r in format 3, and as the zero-based range 50 to 100 with a minus in formats
    // 4 and 5. Its two substitutions give 100 - 100 * 2 * 2 / 100 = 96 % identity, and its triplet
    // value is 2! / 3^2 = 0.222.
    const row rows[] = {
        {0, "*(1-50)(11-60) Ev: 0.0213623 s: 50/50 f\n"
            "*(100-51)(11-60) Ev: 21.875 s: 50/50 r\n"},
        {1, std::string("*(1-50)(11-60) Ev: 0.0213623 s: 50/50 f\n"
                        "* \"q1\" (100 bp) / \"s1\" (80 bp)\n"
                        "* score = 20 : bitscore = 20.00\n"
                        "* mutations per triplet 0, 0, 0 (1.00e+00) | ts : 0 tv : 0 | "
                        "entropy : 3.5\n\n") +
                FORWARD_TEXT +
                "*(100-51)(11-60) Ev: 21.875 s: 50/50 r\n"
                "* \"q1\" (100 bp) / \"s2\" (80 bp)\n"
                "* score = 10 : bitscore = 10.00\n"
                "* mutations per triplet 0, 1, 1 (2.22e-01) | ts : 1 tv : 1 | "
                "entropy : 3.25\n\n" +
                REVERSE_TEXT},
        {2, std::string(HEADER_2) +
                "q1\ts1\t100.00\t50\t0\t0\t1\t50\t11\t60\t0.021\t20\n"
                "q1\ts2\t96.00\t50\t2\t0\t51\t100\t60\t11\t22\t10\n"},
        {3, std::string(HEADER_3) +
                "1\t50\t11\t60\t50\t50\tf\t20\t0.0213623\n"
                "51\t100\t11\t60\t50\t50\tr\t10\t21.875\n"},
        {4, std::string(HEADER_4) +
                "track name=\"q1\" description=\"empty\"\n"
                "q1\t0\t50\t+\t10\t60\t20\t0.021\t100.00\n"
                "q1\t50\t100\t-\t10\t60\t10\t22\t96.00\n"},
        {5, "track name=\"q1\" description=\"empty\"\n"
            "50\t0\t3\t1\t0\t0\t0\t0\t+\tq1\t100\t0\t50\ts1\t80\t10\t60\t1\t50,\t0,\t10,\n"
            "48\t2\t5\t2\t0\t0\t0\t0\t-\tq1\t100\t50\t100\ts2\t80\t10\t60\t1\t50,\t0,\t10,\n"},
    };
    // All modes read the same linked list in turn, so a writer has to leave the records and their
    // links as it found them.
    for (const row &r : rows)
        EXPECT_EQ(Write(r.mode, &forward.record), r.expected) << "format " << r.mode;
}

// A null head is a valid empty result. Formats 2, 3 and 4 still print their column header, while
// the track line waits for a first alignment and is absent from formats 4 and 5.
TEST_F(OutputFormats, empty_list_writes_only_the_header)
{
    const std::string expected[] = {"", "", HEADER_2, HEADER_3, HEADER_4, ""};
    for (int64_t mode = 0; mode <= 5; mode++)
        EXPECT_EQ(Write(mode, nullptr), expected[mode]) << "format " << mode;
}

TEST_F(OutputFormats, track_line_opens_each_run_of_one_query_chunk)
{
    // The query chunks run q1, q1, q2, q1. A track line is due when the chunk differs from the one
    // before, not when it is new, so q1 gets a second line and there are three in total.
    Link({&forward, &reverse, &second_chunk, &back_to_first});
    EXPECT_EQ(Write(4, &forward.record),
              std::string(HEADER_4) +
                  "track name=\"q1\" description=\"empty\"\n"
                  "q1\t0\t50\t+\t10\t60\t20\t0.021\t100.00\n"
                  "q1\t50\t100\t-\t10\t60\t10\t22\t96.00\n"
                  "track name=\"q2\" description=\"empty\"\n"
                  "q2\t5\t25\t+\t60\t80\t30\t2.1e-05\t100.00\n"
                  "track name=\"q1\" description=\"empty\"\n"
                  "q1\t20\t50\t+\t30\t60\t15\t0.68\t100.00\n");
    const std::string psl = Write(5, &forward.record);
    // Only the stretch from q2 to the end of the list is searched for. The last record counts one
    // N, as q1[20, 50) begins on the N at offset 20, and no repeat letters, as the lower-case ones
    // lie before it.
    EXPECT_NE(psl.find("track name=\"q2\" description=\"empty\"\n"
                       "20\t0\t0\t0\t0\t0\t0\t0\t+\tq2\t40\t5\t25\ts1\t80\t60\t80\t1\t20,\t5,\t60,\n"
                       "track name=\"q1\" description=\"empty\"\n"
                       "30\t0\t0\t1\t0\t0\t0\t0\t+\tq1\t100\t20\t50\ts1\t80\t30\t60\t1\t30,\t20,"
                       "\t30,\n"),
              std::string::npos)
        << psl;
    // rfind with position 0 can match only at the very start, so this checks that no header comes
    // before the first track line.
    EXPECT_EQ(psl.rfind("track", 0), 0u);
}

TEST_F(OutputFormats, max_alignments_stops_after_that_many_entries)
{
    Link({&forward, &reverse, &second_chunk, &back_to_first});
    // The limit counts alignments, not lines, and starts afresh with each call: the second Write
    // again prints three entries, with their two track lines on top.
    gv_param.max_alignments = 3;
    EXPECT_EQ(Write(0, &forward.record), "*(1-50)(11-60) Ev: 0.0213623 s: 50/50 f\n"
                                         "*(100-51)(11-60) Ev: 21.875 s: 50/50 r\n"
                                         "*(6-25)(61-80) Ev: 2.08616e-05 s: 20/20 f\n");
    // The fourth entry's track line goes with it.
    EXPECT_EQ(Write(4, &forward.record),
              std::string(HEADER_4) +
                  "track name=\"q1\" description=\"empty\"\n"
                  "q1\t0\t50\t+\t10\t60\t20\t0.021\t100.00\n"
                  "q1\t50\t100\t-\t10\t60\t10\t22\t96.00\n"
                  "track name=\"q2\" description=\"empty\"\n"
                  "q2\t5\t25\t+\t60\t80\t30\t2.1e-05\t100.00\n");
}

TEST_F(OutputFormats, statistics_fields_land_in_their_columns)
{
    // Distinct counts in every statistics field of one forward alignment.
    MA &a = forward.record;
    // The counts are set on the record while its tuple stays one block without gaps. The gap and
    // mismatch columns must therefore come from these fields, while the block list still shows a
    // single block of 50.
    a.transitions = 3;
    a.transversions = 1;
    a.gap_columns = 6;
    a.gap_columns_q = 2;
    a.gap_columns_s = 4;
    a.gap_opens_q = 1;
    a.gap_opens_s = 2;
    a.mutations_q[0] = 2;
    a.mutations_q[1] = 1;
    a.mutations_q[2] = 1;
    a.entropy = 2.9f;
    a.next = nullptr;
    // identity 100 - 100 * 2 * 10 / 106; length 106 / 2; matches 94 / 2 - 4.
    EXPECT_EQ(Write(2, &a),
              std::string(HEADER_2) + "q1\ts1\t81.13\t53\t4\t3\t1\t50\t11\t60\t0.021\t20\n");
    // Matches are (50 + 50 - 6) / 2 - 4 = 43. After the 4 mismatches, 3 repeat letters and 1 N
    // come the query's gap opens and columns, 1 and 2, and then the subject's, 2 and 4; swapping
    // any of these pairs would show.
    EXPECT_EQ(Write(5, &a),
              "track name=\"q1\" description=\"empty\"\n"
              "43\t4\t3\t1\t1\t2\t2\t4\t+\tq1\t100\t0\t50\ts1\t80\t10\t60\t1\t50,\t0,\t10,\n");
    // The display after the blank line is cut off, keeping both newlines, since only the
    // statistics lines depend on the changed fields. The triplet value is 4! / (2! * 3^4) = 12 /
    // 81 = 0.148.
    const std::string text = Write(1, &a);
    EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
              "*(1-50)(11-60) Ev: 0.0213623 s: 50/50 f\n"
              "* \"q1\" (100 bp) / \"s1\" (80 bp)\n"
              "* score = 20 : bitscore = 20.00\n"
              "* mutations per triplet 2, 1, 1 (1.48e-01) | ts : 3 tv : 1 | entropy : 2.9\n\n");
}

TEST_F(OutputFormats, selected_chunk_takes_the_chunk_as_query_length)
{
    // m = L = 100 instead of the 140 bases of store 1.
    Link({&forward, &reverse});
    // Chunks are selected counting from 1, with 0 for the whole store, whereas query_chunk in the
    // records counts from 0. The subject length stays 160, so E is 16000 / 2^20 = 0.0152588 for
    // the forward alignment and 16000 / 2^10 = 15.625 for the reverse one.
    gv_param.selected_chunk = 1;
    EXPECT_EQ(Write(0, &forward.record), "*(1-50)(11-60) Ev: 0.0152588 s: 50/50 f\n"
                                         "*(100-51)(11-60) Ev: 15.625 s: 50/50 r\n");
}

TEST_F(OutputFormats, failed_write_of_results_ends_with_error_status)
{
    Link({&forward, &reverse});
    // Format 2 prints a header even for an empty list, so the null case below also has output that
    // can fail.
    gv_param.display_mode = 2;
    // The statement runs in a child process, so the exit and the changed output stream do not
    // reach this one. Writes to /dev/full fail for lack of space, but a short text may sit in the
    // stdio buffer until it is flushed. write_results has to notice the failure before it returns,
    // or the child does not exit with status 1.
    EXPECT_EXIT(
        {
            gv_param.output_stream = std::fopen("/dev/full", "w");
            write_results(&forward.record);
        },
        ::testing::ExitedWithCode(1), "^\\* Error : unable to write the results: No space left");
    // Without alignments only the header is pending, and losing it must end the run in the same
    // way.
    EXPECT_EXIT(
        {
            gv_param.output_stream = std::fopen("/dev/full", "w");
            write_results(nullptr);
        },
        ::testing::ExitedWithCode(1), "^\\* Error : unable to write the results: No space left");
}

TEST(TripletProbability, spread_of_mutations_over_codon_positions)
{
    struct row {
        const char *name;
        int64_t c1, c2, c3;
        double expected;
    };
    // The expected values follow N! / (c1! c2! c3!) / 3^N with N the sum of the counts: the chance
    // of this split if each mutation falls on any codon position equally often. No mutation gives
    // 1, and moving three mutations from the first position to the last changes nothing.
    const row rows[] = {
        {"no mutation", 0, 0, 0, 1.0},
        {"one in each position", 1, 1, 1, 6.0 / 27.0},
        {"three in the first", 3, 0, 0, 1.0 / 27.0},
        {"three in the last", 0, 0, 3, 1.0 / 27.0},
        {"two one one", 2, 1, 1, 24.0 / (2.0 * 81.0)},
        {"single mutation", 0, 1, 0, 1.0 / 3.0},
    };
    for (const row &r : rows)
        EXPECT_NEAR(triplet_probability(r.c1, r.c2, r.c3), r.expected, 1e-15) << r.name;
}

TEST(TripletProbability, many_mutations_stay_a_finite_probability)
{
    // 300! / 3^300 alone overflows a double; the quotient is still a
    // probability and keeps the multinomial ratio
    // P(c1 + 1, c2, c3) = P(c1, c2, c3) (N + 1) / (3 (c1 + 1)).
    const double p = triplet_probability(100, 100, 100);
    // One more mutation in the first position, so with N = 300 and c1 = 100 the ratio to p must be
    // 301 / 303.
    const double next = triplet_probability(101, 100, 100);
    // Checked first and fatally, because a quotient built on an infinite or undefined value would
    // say nothing.
    ASSERT_TRUE(std::isfinite(p));
    EXPECT_GT(p, 0.0);
    EXPECT_LT(p, 1.0);
    EXPECT_NEAR(next / p, 301.0 / (3.0 * 101.0), 1e-9);
    // 215! / 3^215 still fits and 216! / 3^216 does not: both ways of
    // computing agree across that point.
    const double below = triplet_probability(72, 72, 71);
    const double above = triplet_probability(73, 72, 71);
    EXPECT_NEAR(above / below, 216.0 / (3.0 * 73.0), 1e-9);
}

}  // namespace
