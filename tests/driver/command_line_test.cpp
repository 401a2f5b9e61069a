/*
 * Runs parse_command_line inside the test process and checks what it leaves in the globals: the
 * parameters, the score table, the seeds, and the input and output names. As that state outlives a
 * parse, the loops over accepted command lines reset it before each row. Command lines that end
 * the process, through an error, help or version, run in EXPECT_EXIT children and are judged by
 * exit status and standard error. The input files live in a temporary directory that is made on
 * first use and removed at exit by the process that made it.
 */
#include "base/params.h"
#include "driver/command_line.h"
#include "driver/long_options.h"
#include "seed/seed.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
// holds the real path, which remove_work_dir uses.
char gv_work_dir[] = "/tmp/dorv_command_line_XXXXXX";
pid_t gv_work_dir_owner = 0;

// Death-test children exit through here too; only the creating process removes it.
void remove_work_dir()
{
    // A forked child inherits the exit handler and the stored process id, while getpid gives its
    // own. Removing the directory there would take away files that later tests in the parent still
    // need.
    if (getpid() != gv_work_dir_owner) return;
    const std::string command = std::string("rm -rf '") + gv_work_dir + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", gv_work_dir);
}

// A private directory holding two small readable files, made once.
const std::string &work_dir()
{
    // The static is initialised by the first call, and later calls return the same path. If that
    // first call happens inside a death-test child, the child owns the directory it made and the
    // parent makes another one later.
    static const std::string dir = [] {
        const char *made = mkdtemp(gv_work_dir);
        EXPECT_NE(made, nullptr);
        // If mkdtemp fails, the expectation above reports it and /tmp serves as the path. No owner
        // is set and no handler registered then, so the shared directory is not removed.
        const std::string path = made != nullptr ? made : "/tmp";
        if (made != nullptr) {
            gv_work_dir_owner = getpid();
            std::atexit(remove_work_dir);
        }
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a parse can open it.
        std::ofstream(path + "/a.mfas") << ">a\nACGT\n";
        std::ofstream(path + "/b.mfas") << ">b\nACGT\n";
        return path;
    }();
    return dir;
}

std::string file_a()
{
    return work_dir() + "/a.mfas";
}

std::string file_b()
{
    return work_dir() + "/b.mfas";
}

// Puts back the globals that a parse can change. The order matters for the score table: gv_param
// must hold the default costs and gv_max_abs_score must be 0 before the build, since the build
// reads the costs and does not lower an older maximum. The table itself is allocated once and
// reused.
void reset_state()
{
    gv_param = Params{};
    ResetSeedMask();
    InstallDefaultSeeds();
    if (gp_score_table == nullptr) AllocateScoreTable();
    gv_max_abs_score = 0;
    build_score_table();
    ResetFileNames();
    ResetLongOptions();
}

void close_output()
{
    if (gv_param.output_stream != nullptr) std::fclose(gv_param.output_stream);
    // Cleared so that a second call does not close the same stream again.
    gv_param.output_stream = nullptr;
}

// Runs the parser on "dorv" followed by the arguments.
void parse(const std::vector<std::string> &arguments)
{
    // The words are writable copies, as the argv of main would be, and they are gone when this
    // function returns. Tests that read gv_file_name afterwards thus rely on the parser having
    // kept the names itself.
    std::vector<std::string> words = {"dorv"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers are taken once words is complete, because adding a word could move the strings
    // they point to. The closing null follows the convention of main and is not counted in the
    // first argument.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    parse_command_line(static_cast<int>(words.size()), argv.data());
}

// Puts a backslash before the characters that have a meaning in a regular expression, so that
// messages can be matched as plain text: "** ERROR" becomes "\*\* ERROR".
std::string regex_literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// A file that cannot be opened gives an empty string rather than an error, so a test that depends
// on the text should check that it is not empty.
std::string expected_usage()
{
    std::ifstream in(std::string(DORV_TEST_DATA) + "/../cli/expected/usage.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The designed usage text alone: option errors print it without the long-option block.
std::string designed_usage()
{
    const std::string usage = expected_usage();
    const size_t block = usage.find("\n\n*  long options");
    // Adding 1 keeps the first of the two line ends found, so the text still ends its last line
    // but drops the blank line and the block after it.
    return block == std::string::npos ? usage : usage.substr(0, block + 1);
}

class CommandLineTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reset_state();
    }
    void TearDown() override
    {
        // The stream must be closed before the reset, which overwrites gv_param and with it the
        // pointer to the stream.
        close_output();
        reset_state();
    }
};

struct AcceptCase {
    const char *name;
    std::vector<std::string> arguments; // a valid file name is appended
    std::function<void()> check;
};

TEST_F(CommandLineTest, accepted_options_set_their_fields)
{
    // The checks capture this reference. reset_state assigns to gv_param in place, so the
    // reference stays valid and a check reads the values of the parse that has just run.
    const Params &p = gv_param;
    // Some rows fix lenient behaviour on purpose: "-X abc" reads 0, " +40xyz" reads 40 because
    // reading stops at the first character that is not a digit, and "-W 100,5" is accepted
    // although the minimum is above the maximum.
    const AcceptCase cases[] = {
        {"display", {"-d", "0"}, [&] { EXPECT_EQ(p.display_mode, 0); }},
        {"display_long", {"--display", "5"}, [&] { EXPECT_EQ(p.display_mode, 5); }},
        {"reverse", {"-r", "0"}, [&] { EXPECT_EQ(p.strand_mode, 0); }},
        {"lowercase", {"--lowercase"}, [&] { EXPECT_TRUE(p.lowercase_masking); }},
        {"sort_76_beyond_listed_range",
         {"-s", "76"},
         [&] {
             // The number is split into its decimal digits: the tens of 76 give 7 for the group
             // and the chunk key, the units give 6 for the sort key. A single digit such as 5 has
             // 0 as its tens.
             EXPECT_EQ(p.sort_mode, 76);
             EXPECT_EQ(p.sort_group, 7);
             EXPECT_EQ(p.sort_key, 6);
             EXPECT_EQ(p.chunk_sort_key, 7);
         }},
        {"sort_single_digit",
         {"--sort", "5"},
         [&] {
             EXPECT_EQ(p.sort_mode, 5);
             EXPECT_EQ(p.sort_group, 0);
             EXPECT_EQ(p.sort_key, 5);
             EXPECT_EQ(p.chunk_sort_key, 0);
         }},
        {"tandem_zero", {"-T", "0"}, [&] { EXPECT_EQ(p.tandem_distance, 0); }},
        {"max_alignments_one", {"--nbO", "1"}, [&] { EXPECT_EQ(p.max_alignments, 1); }},
        {"selected_chunk_largest",
         {"-S", "2147483647"},
         [&] { EXPECT_EQ(p.selected_chunk, 2147483647); }},
        {"xdrop_without_digits_reads_zero", {"-X", "abc"}, [&] { EXPECT_EQ(p.xdrop, 0); }},
        {"xdrop_white_space_sign_and_tail",
         {"--Xdrop", " +40xyz"},
         [&] { EXPECT_EQ(p.xdrop, 40); }},
        {"evalue_smallest", {"-E", "1e-100"}, [&] { EXPECT_EQ(p.evalue_threshold, 1e-100); }},
        {"lambda_and_K",
         {"-L", "0.2,0.1"},
         [&] {
             EXPECT_EQ(p.lambda, 0.2);
             EXPECT_EQ(p.K, 0.1);
         }},
        {"windows_not_compared",
         {"-W", "100,5"},
         [&] {
             EXPECT_EQ(p.window_min, 100);
             EXPECT_EQ(p.window_max, 5);
         }},
        {"window_coefficient_zero", {"-w", "0"}, [&] { EXPECT_EQ(p.window_coefficient, 0.0); }},
        {"hit_criterion", {"-c", "1"}, [&] { EXPECT_EQ(p.hit_criterion, 1); }},
        {"entropy_top", {"-e", "6"}, [&] { EXPECT_EQ(p.min_entropy, 6.0); }},
        {"trim_zero", {"-t", "0"}, [&] { EXPECT_EQ(p.trim_threshold, 0.0); }},
        {"rates",
         {"-m", "99", "-a", "1", "-i", "100"},
         [&] {
             EXPECT_EQ(p.mutation_rate, 99);
             EXPECT_EQ(p.alpha, 1);
             EXPECT_EQ(p.indel_rate, 100);
         }},
        {"later_option_wins", {"-d", "2", "-d", "3"}, [&] { EXPECT_EQ(p.display_mode, 3); }},
        {"gaps_negative_pair_is_the_argument",
         {"-G", "-8,-2"},
         [&] {
             EXPECT_EQ(p.gap_open, -8);
             EXPECT_EQ(p.gap_extend, -2);
         }},
        {"gaps_positive_converted",
         {"--Gaps", "16,4"},
         [&] {
             EXPECT_EQ(p.gap_open, -16);
             EXPECT_EQ(p.gap_extend, -4);
         }},
        {"matrix_preset_zero",
         {"-M", "0"},
         [&] {
             EXPECT_EQ(p.matrix_index, 0);
             // The preset brings its own gap costs along with the four substitution costs.
             EXPECT_EQ(p.gap_open, -8);
             EXPECT_EQ(p.gap_extend, -2);
             EXPECT_EQ(gp_score_table[0][0], 1);
             EXPECT_EQ(gp_score_table[0][3], -3);
             EXPECT_EQ(gp_score_table[1][3], -2);
             // The preset's own scores reach 3 at most; the 5 comes from the default build in
             // reset_state, as a later build does not lower the maximum.
             EXPECT_EQ(gv_max_abs_score, 5);
         }},
        {"matrix_replaces_full_matrix",
         {"-C", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", "-M", "4"},
         [&] {
             // The later option wins as a whole: -M clears the matrix flag and rebuilds the table,
             // so cell [0][2] holds -2 and no longer the 3 given by -C.
             EXPECT_FALSE(p.full_matrix_given);
             EXPECT_EQ(p.cost_transition, -2);
             EXPECT_EQ(gp_score_table[0][2], -2);
         }},
        {"pattern_two_equal_seeds",
         {"-p", "##,##"},
         [&] {
             // Equal seeds are both kept; the list is not reduced to distinct ones.
             ASSERT_EQ(gv_motif_count, 2);
             EXPECT_STREQ(gp_motif[0], "##");
             EXPECT_STREQ(gp_motif[1], "##");
         }},
        {"pattern_normalised_and_ordered",
         {"--pattern", "###,#_#,##"},
         [&] {
             // The joker "_" is stored as "-" and the seeds are ordered by span, so "##" with span
             // 2 comes first. Of the two with span 3, "#-#" is placed before "###" although it was
             // given after it.
             ASSERT_EQ(gv_motif_count, 3);
             EXPECT_STREQ(gp_motif[0], "##");
             EXPECT_STREQ(gp_motif[1], "#-#");
             EXPECT_STREQ(gp_motif[2], "###");
             EXPECT_EQ(gv_motif_min_span, 2);
         }},
        {"pattern_later_replaces_earlier",
         {"-p", "#,#,#", "-p", "@x@"},
         [&] {
             // A second -p replaces the whole list of three seeds instead of adding to it, and the
             // joker x is stored as "-".
             ASSERT_EQ(gv_motif_count, 1);
             EXPECT_STREQ(gp_motif[0], "@-@");
             EXPECT_EQ(gv_motif_bitweight[0], 2);
         }},
    };
    for (const AcceptCase &row : cases) {
        SCOPED_TRACE(row.name);
        reset_state();
        std::vector<std::string> arguments = row.arguments;
        // A command line without a file is an error, so each row gets a valid one at its end.
        arguments.push_back(file_a());
        parse(arguments);
        EXPECT_EQ(gv_file_count, 1);
        row.check();
    }
}

struct CostCase {
    const char *name;
    const char *argument;
    int64_t match, transversion, transition, other;
    bool full_matrix;
    const char *warnings; // expected standard error
};

// Missing costs are derived from those given. One value v gives a match of |v| and -|v| for the
// three others; two values use the second for all mismatches; with three, "6,-1,-2", the last cost
// repeats the transversion cost -1. Warnings concern given values only, so "-3" warns about the
// match and not about the mismatches derived from it. Sixteen values form the full matrix: their
// signs are kept, and the first four also appear as the costs.
TEST_F(CommandLineTest, costs_fill_in_convert_signs_and_warn)
{
    const char *match_warning = "* Warning : \"match costs are converted into positive value\" \n";
    const char *mismatch_warning = "* Warning : \"mismatch costs (transition/transversion/other) "
                                   "are converted into negative values\" \n";
    // A row below keeps a pointer into this string, so it must live as long as the table of cases.
    const std::string both = std::string(match_warning) + mismatch_warning;
    const CostCase cases[] = {
        {"one_value", "2", 2, -2, -2, -2, false, ""},
        {"negative_match", "-3", 3, -3, -3, -3, false, match_warning},
        {"positive_mismatch", "5,4", 5, -4, -4, -4, false, mismatch_warning},
        {"three_values", "6,-1,-2", 6, -1, -2, -1, false, ""},
        {"four_values", "6,-1,-2,-7", 6, -1, -2, -7, false, ""},
        {"both_signs_wrong", "-1,2,3,4", 1, -2, -3, -4, false, both.c_str()},
        {"empty_piece_reads_zero", ",-3", 0, -3, -3, -3, false, ""},
        {"piece_ends_at_its_comma", "7xy,-1z", 7, -1, -1, -1, false, ""},
        {"sixteen_values_no_conversion", "-1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", -1, 2, 3, 4,
         true, ""},
        // The most negative value has no positive counterpart; it becomes the largest.
        {"most_negative_match", "-9223372036854775808", INT64_MAX, -INT64_MAX, -INT64_MAX,
         -INT64_MAX, false, match_warning},
    };
    for (const CostCase &row : cases) {
        SCOPED_TRACE(row.name);
        reset_state();
        // The capture spans the parse alone and is compared as a whole, so a row with an empty
        // text also proves that no warning was printed.
        testing::internal::CaptureStderr();
        parse({"--Costs", row.argument, file_a()});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.warnings);
        EXPECT_EQ(gv_param.cost_match, row.match);
        EXPECT_EQ(gv_param.cost_transversion, row.transversion);
        EXPECT_EQ(gv_param.cost_transition, row.transition);
        EXPECT_EQ(gv_param.cost_other, row.other);
        EXPECT_EQ(gv_param.full_matrix_given, row.full_matrix);
    }
    // The table follows the last -C.
    reset_state();
    parse({"-C", "3,-1", file_a()});
    EXPECT_EQ(gp_score_table[0][0], 3);
    EXPECT_EQ(gp_score_table[0][2], -1);
    EXPECT_EQ(gp_score_table[0][6], -1);
    // There is no reset before this parse, so it shows the matrix replacing the table of the
    // earlier -C. Cell [3][3] is value number 4 * 3 + 3 + 1 = 16, and cell [1][2] is number 4 * 1
    // + 2 + 1 = 7.
    parse({"-C", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", file_b()});
    EXPECT_EQ(gp_score_table[3][3], 16);
    EXPECT_EQ(gp_score_table[1][2], 7);
}

// Both numbers are positive and both are converted, but one warning covers the pair.
TEST_F(CommandLineTest, gap_warning_is_printed_once)
{
    testing::internal::CaptureStderr();
    parse({"-G", "16,4", file_a()});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "* Warning : \"gaps costs are converted into negative values\" \n");
}

TEST_F(CommandLineTest, files_are_counted_in_order_and_may_follow_options)
{
    parse({file_a(), "-d", "2", file_b()});
    ASSERT_EQ(gv_file_count, 2);
    EXPECT_EQ(gv_file_name[0], file_a());
    EXPECT_EQ(gv_file_name[1], file_b());
    EXPECT_EQ(gv_param.display_mode, 2);
}

// A lone "-" names standard input, in either place, and only once; "--" is not a
// file name but an unknown option.
TEST_F(CommandLineTest, a_lone_dash_names_standard_input_once)
{
    parse({"-", "-d", "2", file_b()});
    ASSERT_EQ(gv_file_count, 2);
    EXPECT_STREQ(gv_file_name[0], "-");
    reset_state();
    parse({file_a(), "-"});
    ASSERT_EQ(gv_file_count, 2);
    EXPECT_STREQ(gv_file_name[1], "-");
    reset_state();
    // The pattern is anchored at both ends: this message comes without the usage text. The one for
    // "--" below is left open at its end because the usage follows it.
    EXPECT_EXIT(parse({"-", "-S", "1", "-"}), ::testing::ExitedWithCode(1),
                "^" +
                    regex_literal("* Error : standard input (\"-\") is named for both files: "
                                  "it can be read only once\n") +
                    "$");
    EXPECT_EXIT(parse({"--", file_a()}), ::testing::ExitedWithCode(1),
                "^" + regex_literal("** ERROR:\n  \"--\" is not a valid argument\n"));
}

TEST_F(CommandLineTest, output_option_keeps_the_last_name_and_writes_nothing)
{
    const std::string name = work_dir() + "/out.txt";
    const std::string earlier = work_dir() + "/earlier.txt";
    std::ofstream(name) << "old contents";
    parse({"-o", earlier, "-o", name, file_a()});
    EXPECT_EQ(gv_param.output_stream, nullptr);
    ASSERT_NE(gv_output_name, nullptr);
    EXPECT_EQ(std::string(gv_output_name), name);
    struct stat status;
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    // 12 is the length of "old contents": the parse has stored the name without opening or
    // emptying the file. The earlier name does not exist on disk at all, which the next check
    // shows.
    EXPECT_EQ(status.st_size, 12);
    EXPECT_NE(stat(earlier.c_str(), &status), 0);
}

TEST_F(CommandLineTest, output_naming_an_input_is_refused_on_either_side)
{
    const std::string link = work_dir() + "/link.mfas";
    // Removes a link left by an earlier run of this test in the same process, since symlink fails
    // when the name exists.
    unlink(link.c_str());
    ASSERT_EQ(symlink(file_b().c_str(), link.c_str()), 0);
    // The output is named before the inputs, after them, and through a symbolic link to the second
    // input. In the last row the names differ while the file is the same, so comparing names would
    // not be enough.
    const std::vector<std::vector<std::string>> cases = {
        {"-o", file_a(), file_a()},
        {file_a(), file_b(), "-o", file_b()},
        {"-o", link, file_a(), file_b()},
    };
    for (const std::vector<std::string> &arguments : cases) {
        EXPECT_EXIT(parse(arguments), ::testing::ExitedWithCode(1),
                    "^\\* Error : the output file \".*\" is the input file \".*\": not "
                    "overwritten\n$");
    }
    struct stat status;
    ASSERT_EQ(stat(file_b().c_str(), &status), 0);
    // The file still has contents, so the refused command lines did not empty it before the check.
    EXPECT_GT(status.st_size, 0);
}

TEST_F(CommandLineTest, same_file_twice_is_recognised)
{
    // The two names differ as text, and the extra "./" leads to the same file, so the flag depends
    // on the file and not on the spelling.
    parse({file_a(), work_dir() + "/./a.mfas"});
    EXPECT_TRUE(gv_second_file_is_first);
    reset_state();
    parse({file_a(), file_b()});
    EXPECT_FALSE(gv_second_file_is_first);
}

TEST_F(CommandLineTest, long_file_names_are_kept_whole)
{
    // A name of about 4000 bytes (within the system's path limit) opens and is kept whole;
    // longer names fail to open and are shown whole (see the error cases).
    std::string name;
    // Each pass adds "./", which does not change where the path leads. The result has the form
    // "/././.../tmp/...": the leading slash of the real path is dropped and one is put in front of
    // the whole, so the name stays absolute and opens the same file.
    while (name.size() < 4000)
        name += "./";
    name += file_a().substr(1);
    name = "/" + name;
    parse({name});
    ASSERT_EQ(gv_file_count, 1);
    EXPECT_EQ(std::string(gv_file_name[0]), name);
}

// Error cases: the message line, then the usage text; exit status 1.
struct ErrorCase {
    const char *name;
    std::vector<std::string> arguments;
    std::string message; // the line after "** ERROR:\n  "
};

TEST_F(CommandLineTest, errors_print_their_message_and_the_usage_then_exit_1)
{
    const std::string missing = work_dir() + "/missing.mfas";
    const std::string sixteen = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16";
    // One seed and 32 more make 33, the count that the pattern row expects to be refused.
    std::string too_many_seeds = "#";
    for (int i = 0; i < 32; i++)
        too_many_seeds += ",#";
    // Far beyond the system's path limit, so opening fails, and the message must still show the
    // name without cutting it.
    std::string huge_name(20000, 'x');
    // Several rows fix which error is reported. Arguments are handled from left to right, so a
    // missing file is named before the bad "-d 9" after it is seen. A comma after the sixteenth
    // cost already counts as one value too many. "1e-400" and "1e400" do not fit a double and
    // count as no number, whereas "nan" and "inf" are read and then refused as out of range. The
    // spacing inside the messages is matched exactly.
    const ErrorCase cases[] = {
        {"display_out_of_range",
         {"-d", "6", file_a()},
         "\"-d\" is followed by an integer outside the range"},
        {"long_form_shown_as_typed",
         {file_a(), "--display", "-1"},
         "\"--display\" is followed by an integer outside the range"},
        {"option_last", {file_a(), "-d"}, "\"-d\" found without argument"},
        {"integer_overflow",
         {"-X", "99999999999999999999", file_a()},
         "\"-X\" is not followed by an integer or by an integer outside the range"},
        {"sort_units_nine",
         {"-s", "19", file_a()},
         "\"-s\" is followed by integers outside the range"},
        {"sort_above_89",
         {"-s", "90", file_a()},
         "\"-s\" is followed by an integer outside the range"},
        {"max_alignments_zero",
         {"-O", "0", file_a()},
         "\"-O\" is followed by an integer outside the range"},
        {"tandem_beyond_32_bits",
         {"-T", "2147483648", file_a()},
         "\"-T\" is followed by an integer outside the range"},
        {"alpha_zero", {"-a", "0", file_a()}, "\"-a\" is followed by an integer outside the range"},
        {"real_out_of_range",
         {"-E", "0", file_a()},
         "\"-E\" is followed by a double outside the range"},
        {"real_underflow", {"-E", "1e-400", file_a()}, "\"-E\" is not followed by a double"},
        {"real_overflow", {"-t", "1e400", file_a()}, "\"-t\" is not followed by a double"},
        {"real_not_a_number",
         {"-e", "nan", file_a()},
         "\"-e\" is followed by a double outside the range"},
        {"real_infinite",
         {"-w", "inf", file_a()},
         "\"-w\" is followed by a double outside the range"},
        {"real_without_argument", {file_a(), "-e"}, "\"-e\" found without argument"},
        {"costs_five_values",
         {"-C", "1,2,3,4,5", file_a()},
         " -\"-C\" has an incorrect number of arguments"},
        {"costs_seventeen_values",
         {"--Costs", sixteen + ",17", file_a()},
         " -\"--Costs\" has too many arguments"},
        {"costs_sixteen_then_comma",
         {"-C", sixteen + ",", file_a()},
         " -\"-C\" has too many arguments"},
        {"costs_overflow",
         {"-C", "1,99999999999999999999", file_a()},
         "\"-C\" is not followed by a list of integers"},
        {"costs_without_argument", {file_a(), "-C"}, "\"-C\" found without argument"},
        {"gaps_single_value", {"-G", "-16", file_a()}, "\"-G\" is not followed by an <int>,<int>"},
        {"gaps_space_before_comma",
         {"-G", "1 ,2", file_a()},
         "\"-G\" is not followed by an <int>,<int>"},
        {"gaps_out_of_range",
         {"-G", "-100001,-4", file_a()},
         "\"-G\" is followed by integers  outside the range"},
        {"windows_negative",
         {"-W", "0,-1", file_a()},
         "\"-W\" is followed by integers  outside the range"},
        {"windows_without_argument",
         {file_a(), "--Windows"},
         "\"--Windows\" found without argument"},
        {"lambda_zero",
         {"-L", "0,0.1", file_a()},
         "\"-L\" is followed by integers outside the range"},
        {"lambda_not_a_number",
         {"-L", "nan,0.1", file_a()},
         "\"-L\" is followed by integers outside the range"},
        {"lambda_one_value", {"-L", "0.2", file_a()}, "\"-L\" is not followed by an <real>,<real>"},
        {"pattern_without_argument", {file_a(), "-p"}, "\"-p\" found without motif"},
        {"pattern_without_hash_or_at",
         {"-p", "--_x", file_a()},
         " pattern \"--_x\"  doesn't have any \"#\" or \"@\" symbol"},
        {"pattern_33_seeds",
         {"--pattern", too_many_seeds, file_a()},
         " pattern \"--pattern\" has too many seeds"},
        {"output_without_argument", {file_a(), "-o"}, "\"-o\" found without filename"},
        {"pattern_empty_seed",
         {"-p", ",#####", file_a()},
         " pattern \"\"  doesn't have any \"#\" or \"@\" symbol"},
        {"pattern_trailing_comma",
         {"-p", "##,", file_a()},
         " pattern \"\"  doesn't have any \"#\" or \"@\" symbol"},
        {"pattern_jokers_only_seed",
         {"-p", "##-#,-x_-", file_a()},
         " pattern \"-x_-\"  doesn't have any \"#\" or \"@\" symbol"},
        {"equals_form", {"--display=1", file_a()}, "\"--display=1\" is not a valid argument"},
        {"glued_value", {"-X25", file_a()}, "\"-X25\" is not a valid argument"},
        {"third_file",
         {file_a(), file_b(), file_a()},
         "Too many files : \"" + file_a() + "\" is the third one ..."},
        {"missing_file_before_options",
         {missing, "-d", "9"},
         "Can't open file \"" + missing + "\""},
        {"directory_as_file", {work_dir()}, "Can't open file \"" + work_dir() + "\""},
        {"empty_name", {""}, "Can't open file \"\""},
        {"name_beyond_path_limit_shown_whole",
         {huge_name},
         "Can't open file \"" + huge_name + "\""},
        {"no_file", {"-d", "2"}, "No file found ... give at least one file ..."},
        {"no_argument_at_all", {}, "No file found ... give at least one file ..."},
    };
    for (const ErrorCase &row : cases) {
        SCOPED_TRACE(row.name);
        // The pattern ends after the first usage line, which shows that the usage follows the
        // message; its full text is compared in a test of its own.
        const std::string expected = "^" + regex_literal("** ERROR:\n  " + row.message + "\n") +
                                     regex_literal("*  usage:\n");
        EXPECT_EXIT(parse(row.arguments), ::testing::ExitedWithCode(1), expected);
    }
}

TEST_F(CommandLineTest, unreadable_file_cannot_be_opened)
{
    // Permission bits do not stop root from opening the file, so the expected failure would not
    // occur.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string name = work_dir() + "/unreadable.mfas";
    std::ofstream(name) << ">u\nACGT\n";
    ASSERT_EQ(chmod(name.c_str(), 0), 0);
    EXPECT_EXIT(parse({name}), ::testing::ExitedWithCode(1),
                "^" + regex_literal("** ERROR:\n  Can't open file \"" + name + "\"\n"));
}

TEST_F(CommandLineTest, error_output_is_the_message_then_the_whole_usage_text)
{
    const std::string usage = designed_usage();
    // An empty text would mean that the expected file could not be read, and the comparison below
    // would then fail for the wrong reason.
    ASSERT_FALSE(usage.empty());
    // The usage prints current values, so matching the stored text also shows that the refused "-d
    // 6" left the defaults in place.
    EXPECT_EXIT(
        parse({"-d", "6", file_a()}), ::testing::ExitedWithCode(1),
        "^" +
            regex_literal("** ERROR:\n  \"-d\" is followed by an integer outside the range\n" +
                          usage) +
            "$");
}

TEST_F(CommandLineTest, help_and_version_exit_0_and_stop_the_parse)
{
    // Help prints the complete stored text, with the long-option block that option errors leave
    // out.
    EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(0),
                "^" + regex_literal(expected_usage()) + "$");
    // The "-d 9" would be an error on its own; exit status 0 shows that nothing after --version is
    // examined.
    EXPECT_EXIT(parse({"--version", "-d", "9"}), ::testing::ExitedWithCode(0),
                "^version 1\\.14\n$");
    EXPECT_EXIT(parse({"-v"}), ::testing::ExitedWithCode(0), "^version 1\\.14\n$");
    EXPECT_EXIT(parse({"--help", "-d", "9", "missing"}), ::testing::ExitedWithCode(0),
                "^\\*  usage:\n");
}

TEST_F(CommandLineTest, usage_shows_the_current_values)
{
    testing::internal::CaptureStderr();
    parse({"-X", "40", "-E", "0.001",  "-e", "1.5", "-O", "7",    "-S",    "3",
           "-T", "20", "-p", "#@,###", "-c", "1",   "-t", "0.25", "-a",    "10",
           "-i", "9",  "-m", "30",     "-W", "1,2", "-w", "2.5",  file_a()});
    testing::internal::GetCapturedStderr();
    // A fresh capture starts here so that text holds the usage alone, without anything the parse
    // may have written.
    testing::internal::CaptureStderr();
    write_usage_text();
    const std::string text = testing::internal::GetCapturedStderr();
    // These are ends of usage lines with the values given above in place of the defaults. The
    // number format is part of the check: 1.5 for -e is shown as 1.50, while 2.5 for -w stays 2.5.
    const char *expected[] = {
        "Xdrop threshold score (default 40)\n",
        "E-value threshold (default 0.001)\n",
        "ranging between 0 (no filter) and 6 (default 1.50)\n",
        "limit number of Output alignments (default 7)\n",
        "multi-fasta file (default 3)\n",
        "single sequence comparison only (default 20 bp)\n",
        "                 (default  \"#@,###\")\n",
        "1 or 2 seeds to consider a hit (default 1)\n",
        "0.0 (no trim) and +inf (default 0.25)\n",
        "Alpha (%) (default 10%)\n",
        "(%)                  (default 9%)\n",
        "(%)               (default 30%)\n",
        "alignments (default <1,2>)\n",
        "alignments (default 2.5)\n",
    };
    for (const char *line : expected)
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

std::vector<std::string> seed_patterns()
{
    // The patterns are copied into strings because the stored seeds are replaced by the next reset
    // or parse.
    std::vector<std::string> patterns;
    for (int64_t i = 0; i < gv_motif_count; i++)
        patterns.push_back(gp_motif[i]);
    return patterns;
}

TEST_F(CommandLineTest, presets_set_their_option_values)
{
    const Params &p = gv_param;
    const Params defaults{};
    // Must be read before the first parse, while the seeds installed by the fixture are still the
    // default ones.
    const std::vector<std::string> default_seeds = seed_patterns();
    const AcceptCase cases[] = {
        {"close",
         {"--preset", "close"},
         [&] {
             // Stored as the seed normalisation orders them: by increasing span.
             EXPECT_EQ(seed_patterns(),
                       (std::vector<std::string>{"####-#@-##@###", "###@#-##-#@-###"}));
             EXPECT_EQ(p.trim_threshold, 20.0);
             EXPECT_EQ(p.min_entropy, 4.0);
             EXPECT_EQ(p.xdrop, 30);
             EXPECT_EQ(p.mutation_rate, 20);
         }},
        {"distant",
         {"--preset=distant"},
         [&] {
             // The default seeds and a third one; the equal spans keep their order.
             std::vector<std::string> seeds = default_seeds;
             // The preset's own seed belongs between the defaults in the stored order, so it is
             // inserted at index 1 of the expected list.
             seeds.insert(seeds.begin() + 1, "#@#-##@-####");
             EXPECT_EQ(seed_patterns(), seeds);
             EXPECT_EQ(p.trim_threshold, 20.0);
             EXPECT_EQ(p.min_entropy, 4.0);
             EXPECT_EQ(p.xdrop, 40);
             EXPECT_EQ(p.mutation_rate, defaults.mutation_rate);
         }},
        // Explicit options win whether they come before or after the preset.
        {"option_after",
         {"--preset", "close", "-X", "50", "-p", "##-##"},
         [&] {
             // Explicit options replace just the values they name: the score limit and the seeds
             // change, while the mutation rate keeps the 20 set by the preset.
             EXPECT_EQ(p.xdrop, 50);
             EXPECT_EQ(seed_patterns(), std::vector<std::string>{"##-##"});
             EXPECT_EQ(p.mutation_rate, 20);
         }},
        {"option_before",
         {"-t", "0.5", "-p", "##-##", "-e", "0", "--preset", "close"},
         [&] {
             EXPECT_EQ(p.trim_threshold, 0.5);
             EXPECT_EQ(seed_patterns(), std::vector<std::string>{"##-##"});
             // A given 0 counts as an explicit choice, so the preset does not put its 4.0 in its
             // place. The score limit was not given and takes the preset's 30.
             EXPECT_EQ(p.min_entropy, 0.0);
             EXPECT_EQ(p.xdrop, 30);
         }},
        {"long_form_before",
         {"--Xdrop", "12", "--mutations", "10", "--preset=distant"},
         [&] {
             // The long spellings protect their values from a later preset just as the short ones
             // do.
             EXPECT_EQ(p.xdrop, 12);
             EXPECT_EQ(p.mutation_rate, 10);
             EXPECT_EQ(p.min_entropy, 4.0);
         }},
        {"same_preset_twice",
         {"--preset", "close", "-X", "50", "--preset=close"},
         [&] { EXPECT_EQ(p.xdrop, 50); }},
    };
    for (const AcceptCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the seeds and values of the preset in the row before, which would otherwise mix
        // with those of this row.
        reset_state();
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(file_a());
        parse(arguments);
        c.check();
        // Options no preset sets keep their defaults.
        EXPECT_EQ(p.hit_criterion, defaults.hit_criterion);
        EXPECT_EQ(p.indel_rate, defaults.indel_rate);
        EXPECT_EQ(p.evalue_threshold, defaults.evalue_threshold);
        EXPECT_EQ(p.strand_mode, defaults.strand_mode);
    }
}

TEST_F(CommandLineTest, preset_errors_and_help)
{
    // The anchored end shows that these messages come without the usage text, unlike the errors of
    // the short options.
    EXPECT_EXIT(parse({"--preset", "far", file_a()}), ::testing::ExitedWithCode(1),
                "^\\* Error : --preset names no preset \\(\"far\"\\); see -h\n$");
    EXPECT_EXIT(parse({file_a(), "--preset"}), ::testing::ExitedWithCode(1),
                "^\\* Error : --preset needs a value <name>\n$");
    // Two different presets conflict and end the run, whereas naming the same one twice is
    // accepted, as the last row of the preset table shows.
    EXPECT_EXIT(parse({"--preset", "close", "--preset=distant", file_a()}),
                ::testing::ExitedWithCode(1), "given twice with different values");
    // Nothing after -h is examined, a preset neither.
    EXPECT_EXIT(parse({"-h", "--preset", "far"}), ::testing::ExitedWithCode(0),
                "^" + regex_literal(expected_usage()) + "$");
    // A preset before -h shows its values as the current ones.
    EXPECT_EXIT(parse({"--preset", "close", "-h"}), ::testing::ExitedWithCode(0),
                regex_literal("Xdrop threshold score (default 30)\n"));
}

} // namespace
