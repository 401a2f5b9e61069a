/*
 * Turns the command line into the settings of a run: the options in gv_param, up to two input
 * names and the output name. parse_command_line walks the arguments with one index; a parser here
 * that takes an argument moves that index onto it, and the loop then steps past it. Words with two
 * dashes go to driver/long_options.h first, then to the option table here, and what is left is a
 * file name. Options act as they are met, so a later one overrides an earlier one. The file
 * identity checks wait for the end of the line, as they need all names.
 */
#include "driver/command_line.h"

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"
#include "driver/long_options.h"
#include "seed/seed.h"
#include "sequence/fasta_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Heap copies owned here, filled from slot 0 upwards by accept_file_name and released by
// ResetFileNames. A slot below gv_file_count holds a name that passed can_open_for_reading.
char *gv_file_name[2] = {nullptr, nullptr};
// Also the slot the next name goes into; accept_file_name raises it only once the name in that
// slot has proved readable.
int64_t gv_file_count = 0;
// Owned heap copy of the last -o argument; null means that no -o was given.
char *gv_output_name = nullptr;
// Set by check_file_identities: true when both names lead to the same file and reading each would
// give the whole of it.
bool gv_second_file_is_first = false;

// Brings the names back to their state at program start, so that another command line can be read
// in the same process. Calling it twice does no harm, since the pointers are null after the first
// call and free ignores null.
void ResetFileNames()
{
    // The loop variable is a reference to the slot itself; with a plain copy the array would keep
    // its freed pointers.
    for (char *&name : gv_file_name) {
        std::free(name);
        name = nullptr;
    }
    gv_file_count = 0;
    std::free(gv_output_name);
    gv_output_name = nullptr;
    gv_second_file_is_first = false;
}

// ---------------------------------------------------------------------------
// Usage text and errors

static const char SEPARATOR_LINE[] =
    "                                                                               \n";
// sizeof counts the newline and the closing zero as well as the spaces, so the literal must take
// 79 + 2 = 81 bytes.
static_assert(sizeof(SEPARATOR_LINE) == 79 + 2, "79 spaces and a line end");

// The format strings use %ld, and int64_t is not the type long on every platform; a variadic call
// needs the exact type.
static long as_long(int64_t value)
{
    return static_cast<long>(value);
}

// Prints two presets side by side. Column 3 of a preset, which parse_matrix stores as cost_other,
// is left out, so the printed columns are 0, 1, 2 and then the gap pair 4, 5.
static void write_preset_pair(int64_t first, int64_t second)
{
    const int64_t(&a)[6] = gv_matrix_presets[first];
    const int64_t(&b)[6] = gv_matrix_presets[second];
    message(
        "               %2ld : [%3ld,%3ld,%3ld],(%3ld,%3ld)  %2ld : [%3ld,%3ld,%3ld],(%3ld,%3ld)\n",
        as_long(first), as_long(a[0]), as_long(a[1]), as_long(a[2]), as_long(a[4]), as_long(a[5]),
        as_long(second), as_long(b[0]), as_long(b[1]), as_long(b[2]), as_long(b[4]), as_long(b[5]));
}

// The numbers shown as defaults are read from gv_param at the time of the call, and the presets
// from gv_matrix_presets, so they need no second copy here. The strings are printf-style formats:
// a literal percent sign must be written twice.
void write_usage_text()
{
    const Params &p = gv_param;
    message("*  usage:\n");
    message("  dorv [options] { file.mfas | file1.mfas file2.mfas }\n");
    message("      -h       display this Help screen\n");
    message("      -d <int>    0 : Display alignment positions (kept for compatibility)\n"
            "                  1 : Display alignment positions + alignments + stats (default)\n"
            "                  2 : Display blast-like tabular output\n"
            "                  3 : Display light tabular output (better for post-processing)\n"
            "                  4 : Display BED file output\n"
            "                  5 : Display PSL file output\n");
    message("      -r <int>    0 : process forward (query) strand\n"
            "                  1 : process Reverse complement strand\n"
            "                  2 : process both forward and Reverse complement strands "
            "(default)\n");
    message("      -o <str> Output file\n");
    message("      -l       mask Lowercase regions (seed algorithm only)\n");
    message("      -s <int> Sort according to\n"
            "                  0 : alignment scores\n"
            "                  1 : entropy\n"
            "                  2 : mutual information (experimental)\n"
            "                  3 : both entropy and score\n"
            "                  4 : positions on the 1st file\n"
            "                  5 : positions on the 2nd file\n"
            "                  6 : alignment %% id\n"
            "                  7 : 1st file sequence %% id\n"
            "                  8 : 2nd file sequence %% id\n");
    message("                  10-18 : (0-8) + sort by first fasta chunks first\n"
            "                  20-28 : (0-8) + sort by second fasta chunks first\n"
            "                  30-38 : (0-8) + sort by both first/second chunks first\n");
    message("                  40-48 : (10-18) + sort chunk results with (0-8) criterion (first "
            "fasta file)\n"
            "                  50-58 : (20-28) + sort chunk results with (0-8) criterion (second "
            "fasta file)\n"
            "                  60-68 : (30-38) + sort chunk results with (0-8) criterion (first "
            "fasta file)\n"
            "                  70-75 : (30-38) + sort chunk results with (0-8) criterion (second "
            "fasta file)\n"
            "                  80-85 : (30-38) + sort chunk results with (0-8) criterion (both "
            "fasta files)\n");
    message("      -v       display the current Version\n");
    message("%s", SEPARATOR_LINE);
    message("      -M <int> select a scoring Matrix (default 3):\n"
            "               [Match,Transversion,Transition],(Gopen,Gext)\n");
    // Presets 0 to 3 go two to a line and preset 4 gets a line of its own. These indexes are
    // written out, so a preset added to the table does not show up here by itself.
    write_preset_pair(0, 1);
    write_preset_pair(2, 3);
    const int64_t(&last)[6] = gv_matrix_presets[4];
    message("               %2ld : [%3ld,%3ld,%3ld],(%3ld,%3ld)\n", 4L, as_long(last[0]),
            as_long(last[1]), as_long(last[2]), as_long(last[4]), as_long(last[5]));
    message("      -C <int>[,<int>[,<int>[,<int>]]]\n"
            "               reset match/mismatch/transistion/other Costs (penalties)\n"
            "               you can also give the 16 values of matrix (ACGT order)\n");
    message("      -G <int>,<int> reset Gap opening/extension penalties\n");
    message("      -L <real>,<real> reset Lambda and K parameters of Gumbel law\n");
    message("      -X <int>  Xdrop threshold score (default %ld)\n", as_long(p.xdrop));
    message("      -E <int>  E-value threshold (default %1.2g)\n", p.evalue_threshold);
    message("      -e <real> low complexity filter :\n"
            "                minimal allowed Entropy of trinucleotide distribution\n"
            "                ranging between 0 (no filter) and 6 (default %1.2f)\n",
            p.min_entropy);
    message("%s", SEPARATOR_LINE);
    message("      -O <int> limit number of Output alignments (default %ld)\n",
            as_long(p.max_alignments));
    message("      -S <int> Select sequence from the first multi-fasta file (default %ld)\n"
            "                 * use 0 to select the full first multi-fasta file\n",
            as_long(p.selected_chunk));
    message("      -T <int> forbid aligning too close regions (e.g. Tandem repeats)\n"
            "               valid for single sequence comparison only (default %ld bp)\n",
            as_long(p.tandem_distance));
    message("%s", SEPARATOR_LINE);
    message("      -p <str> seed Pattern(s)\n"
            "                 * use '#' for match\n"
            "                 * use '@' for match or transition\n"
            "                 * use '-' or '_' for joker\n"
            "                 * use ',' for seed separator (max: %ld seeds)\n"
            "                 - example with one seed :\n"
            "                    dorv file.fas -p  \"#@#--##--#-##@#\"\n"
            "                 - example with two complementary seeds :\n"
            "                    dorv file.fas -p \"##-#-#@#-##@-##,##@#--@--##-#--###\"\n",
            as_long(MAX_SEEDS));
    message("                 (default  \"");
    // The closing quote takes the place of the comma after the last seed: two seeds A and B come
    // out as A,B followed by the quote.
    for (int64_t i = 0; i < gv_motif_count; i++)
        message("%s%c", gp_motif[i], i + 1 < gv_motif_count ? ',' : '"');
    message(")\n");
    message("      -c <int> seed hit Criterion : 1 or 2 seeds to consider a hit (default %ld)\n",
            as_long(p.hit_criterion));
    message("%s", SEPARATOR_LINE);
    message("      -t <real> Trim out over-represented seeds codes\n"
            "                ranging between 0.0 (no trim) and +inf (default %1.2g)\n",
            p.trim_threshold);
    message("      -a <int> statistical tolerance Alpha (%%) (default %ld%%)\n", as_long(p.alpha));
    message("      -i <int> Indel rate (%%)                  (default %ld%%)\n",
            as_long(p.indel_rate));
    message("      -m <int> Mutation rate (%%)               (default %ld%%)\n",
            as_long(p.mutation_rate));
    message("%s", SEPARATOR_LINE);
    message("      -W <int>,<int> Window <min,max> range for post-processing and grouping\n"
            "                     alignments (default <%ld,%ld>)\n",
            as_long(p.window_min), as_long(p.window_max));
    message("      -w <real> Window size coefficient for post-processing and grouping\n"
            "                alignments (default %g)\n"
            "                NOTE : -w 0 disables post-processing\n",
            p.window_coefficient);
}

// Help that was asked for counts as success, hence status 0; report_option_error prints the same
// main text but ends with the error status.
void print_usage()
{
    write_usage_text();
    write_long_option_usage();
    dorv_exit(0);
}

// The three pieces are printed with nothing between them, so callers supply their own quotes and
// spaces. Does not return, which lets the parsers go on after a check without an else branch.
void report_option_error(const char *a, const char *b, const char *c)
{
    begin_error_message();
    message("** ERROR:\n  %s%s%s\n", a, b, c);
    write_usage_text();
    dorv_exit(EXIT_ERROR_STATUS);
}

// The common error form: the option in double quotes, then the tail.
[[noreturn]] static void option_error(const char *option, const char *tail)
{
    // Only the opening quote is added here; the tail must begin with the closing one.
    report_option_error("\"", option, tail);
}

// ---------------------------------------------------------------------------
// Argument conversions. Each consumes argv[index + 1]; `option` is argv[index]
// as typed.

static const char *next_argument(int argc, char **argv, int64_t &index, const char *tail)
{
    // Read before the index moves, because the message has to name the option and not the argument
    // that is absent.
    const char *option = argv[index];
    index++;
    // Reached both when the option is the last word and when the list holds a null element. On
    // success the index stays on the argument, so the caller's loop goes on with the word after
    // it.
    if (index >= argc || argv[index] == nullptr) option_error(option, tail);
    return argv[index];
}

// Reads a decimal integer and accepts it when min <= value <= max, both ends included. With the
// bounds 0 and 100 of -X, 100 is stored and 101 ends the process. The target is written last, so
// it keeps its old value until every check has passed.
static void
parse_int_argument(int argc, char **argv, int64_t &index, int64_t &target, int64_t min, int64_t max)
{
    const char *option = argv[index];
    const char *argument = next_argument(argc, argv, index, "\" found without argument");
    // strtol sets errno on overflow but never clears it, so a leftover ERANGE from an earlier call
    // would otherwise reject a good number.
    errno = 0;
    const long value = std::strtol(argument, nullptr, 10);
    // On overflow strtol returns the nearest long, which might lie inside the allowed range; errno
    // therefore has to be looked at before the value.
    if (errno == ERANGE)
        option_error(option, "\" is not followed by an integer or by an integer outside the range");
    if (value < min || value > max)
        option_error(option, "\" is followed by an integer outside the range");
    target = value;
}

// Not a number fails the range test too (no comparison with it holds).
static bool real_in_range(double value, double min, double max)
{
    return value >= min && value <= max;
}

// The counterpart of parse_int_argument for real numbers, with the same inclusive bounds and the
// same late write to the target.
static void
parse_real_argument(int argc, char **argv, int64_t &index, double &target, double min, double max)
{
    const char *option = argv[index];
    const char *argument = next_argument(argc, argv, index, "\" found without argument");
    errno = 0;
    const double value = std::strtod(argument, nullptr);
    if (errno == ERANGE) option_error(option, "\" is not followed by a double");
    // strtod also reads the words inf and nan, without setting ERANGE. This test refuses both,
    // provided that the bounds given by the caller are finite.
    if (!real_in_range(value, min, max))
        option_error(option, "\" is followed by a double outside the range");
    target = value;
}

// Scans "<int>,<int>" like the format "%ld,%ld" (white space and a sign before
// each number, the comma right after the first); returns the number of values
// read. An out-of-range number reads as the nearest representable value.
static int scan_int_pair(const char *text, int64_t &first, int64_t &second)
{
    char *end = nullptr;
    first = std::strtol(text, &end, 10);
    // strtol leaves end at the start of the text when it finds no number, which tells a missing
    // number from a real 0.
    if (end == text) return 0;
    // The comma must touch the first number: "5 ,7" counts as one value, while "5, 7" counts as
    // two because strtol skips white space before a number.
    if (*end != ',') return 1;
    const char *rest = end + 1;
    second = std::strtol(rest, &end, 10);
    // For "5,-7" the second conversion moves end past rest and the result is 2; for "5," end stays
    // at rest and the result is 1.
    return end == rest ? 1 : 2;
}

// The same for "%lf,%lf".
static int scan_real_pair(const char *text, double &first, double &second)
{
    char *end = nullptr;
    // The pair form needs a locale whose decimal point is not a comma; otherwise strtod would take
    // "1,2" as a single number and the pair would count as one value.
    first = std::strtod(text, &end);
    if (end == text) return 0;
    if (*end != ',') return 1;
    const char *rest = end + 1;
    second = std::strtod(rest, &end);
    return end == rest ? 1 : 2;
}

// Reads "<int>,<int>" with separate inclusive bounds for each number. Both go through local
// variables and are stored only when both are in range, so a pair is never half applied.
static void parse_int_pair_argument(int argc,
                                    char **argv,
                                    int64_t &index,
                                    int64_t &first_target,
                                    int64_t min1,
                                    int64_t max1,
                                    int64_t &second_target,
                                    int64_t min2,
                                    int64_t max2)
{
    const char *option = argv[index];
    const char *argument = next_argument(argc, argv, index, "\" found without argument");
    int64_t first = 0;
    int64_t second = 0;
    if (scan_int_pair(argument, first, second) < 2)
        option_error(option, "\" is not followed by an <int>,<int>");
    if (first < min1 || first > max1 || second < min2 || second > max2)
        option_error(option, "\" is followed by integers  outside the range");
    first_target = first;
    second_target = second;
}

// -value without overflow: the most negative value becomes the largest one.
static int64_t negated(int64_t value)
{
    return value == INT64_MIN ? INT64_MAX : -value;
}

// Gives -|value|: 5 and -5 both become -5, and 0 stays 0. Only positive values are negated, and
// each of them has a negative counterpart, so this cannot overflow.
static int64_t minus_absolute(int64_t value)
{
    return value > 0 ? -value : value;
}

// ---------------------------------------------------------------------------
// Options with their own rules

static void parse_sort(int argc, char **argv, int64_t &index)
{
    const char *option = argv[index];
    // Read into a local first, because a mode within 0 to 89 can still be refused by the next
    // test.
    int64_t mode = 0;
    parse_int_argument(argc, argv, index, mode, 0, 89);
    // The last digit is the criterion, and 0 to 8 are the ones that exist; 9, 19 and so on up to
    // 89 pass the range test but name none.
    if (mode % 10 == 9) option_error(option, "\" is followed by integers outside the range");
    // The tens digit gives the grouping and the last digit the criterion: mode 34 yields
    // sort_group 3, sort_key 4 and chunk_sort_key 3.
    gv_param.sort_mode = mode;
    gv_param.sort_group = mode / 10;
    gv_param.sort_key = mode % 10;
    gv_param.chunk_sort_key = mode / 10;
}

// Only the name is kept: the file is created after the whole command line is
// known, so that -o naming an input file (given before or after it) is refused
// before anything is written. A later -o replaces an earlier one.
static void parse_output(int argc, char **argv, int64_t &index)
{
    const char *name = next_argument(argc, argv, index, "\" found without filename");
    const size_t length = std::strlen(name);
    char *copy = allocate_array<char>(length + 1, "gv_output_name", "parse_command_line");
    std::memcpy(copy, name, length + 1);
    // At the first -o this is null and the call does nothing; at a later one it releases the name
    // being replaced.
    std::free(gv_output_name);
    gv_output_name = copy;
}

// Loads a whole preset, gap penalties included. A -C or -G given earlier on the line is therefore
// overridden, while one given later adjusts the preset.
static void parse_matrix(int argc, char **argv, int64_t &index)
{
    int64_t row = 0;
    // The upper bound is the last valid row, so the lookup below stays within the preset table.
    parse_int_argument(argc, argv, index, row, 0, MATRIX_PRESET_COUNT - 1);
    const int64_t(&preset)[6] = gv_matrix_presets[row];
    gv_param.matrix_index = row;
    gv_param.cost_match = preset[0];
    gv_param.cost_transversion = preset[1];
    gv_param.cost_transition = preset[2];
    gv_param.cost_other = preset[3];
    gv_param.gap_open = preset[4];
    gv_param.gap_extend = preset[5];
    gv_param.full_matrix_given = false;
    // The call takes no arguments, so the new costs must already stand in gv_param when it is
    // made.
    build_score_table();
}

// Accepts 1 to 4 costs or all 16 entries of a matrix; 5 to 15 values are refused. Costs left out
// are derived from those given: "5" means 5,-5,-5,-5, "5,-4" means 5,-4,-4,-4, and "5,-4,-3" means
// 5,-4,-3,-4 in the order match, transversion, transition, other.
static void parse_costs(int argc, char **argv, int64_t &index)
{
    const char *option = argv[index];
    const char *argument = next_argument(argc, argv, index, "\" found without argument");
    // Maps the place of a value in the list to the field it sets, so this order is the order the
    // user types.
    int64_t *const costs[4] = {&gv_param.cost_match, &gv_param.cost_transversion,
                               &gv_param.cost_transition, &gv_param.cost_other};
    int64_t values[16] = {};
    int64_t count = 0;
    // Each piece ends at its comma; the conversion stops there at the latest
    // (a comma is neither white space, a sign nor a digit).
    const char *piece = argument;
    for (;;) {
        errno = 0;
        const long value = std::strtol(piece, nullptr, 10);
        if (errno == ERANGE) option_error(option, "\" is not followed by a list of integers");
        if (count < 4) *costs[count] = value;
        values[count] = value;
        count++;
        const char *comma = std::strchr(piece, ',');
        if (comma == nullptr) break;
        // Tested when a further comma follows the sixteenth value, before another piece is read,
        // so values is never written past its end.
        if (count == 16) report_option_error(" -\"", option, "\" has too many arguments");
        piece = comma + 1;
    }
    // A full matrix is used as typed: the return comes before the sign conversions and the filling
    // in of omitted costs, which apply to the short form only.
    if (count == 16) {
        build_score_table_from_matrix(values);
        gv_param.full_matrix_given = true;
        return;
    }
    if (count > 4) report_option_error(" -\"", option, "\" has an incorrect number of arguments");
    // Signs are put right before omitted costs are filled in, as those are copies of the corrected
    // ones. "-5" first becomes a match of 5, with a warning, and then gives -5 for the three
    // mismatch costs.
    if (gv_param.cost_match < 0) {
        warning("match costs are converted into positive value");
        gv_param.cost_match = negated(gv_param.cost_match);
    }
    // One positive value among the three is enough to enter; minus_absolute leaves those that are
    // already negative as they are.
    if (gv_param.cost_transversion > 0 || gv_param.cost_transition > 0 || gv_param.cost_other > 0) {
        warning(
            "mismatch costs (transition/transversion/other) are converted into negative values");
        gv_param.cost_transversion = minus_absolute(gv_param.cost_transversion);
        gv_param.cost_transition = minus_absolute(gv_param.cost_transition);
        gv_param.cost_other = minus_absolute(gv_param.cost_other);
    }
    gv_param.full_matrix_given = false;
    // With one value the mismatch costs are the match cost with its sign turned, replacing
    // whatever an earlier option had set.
    if (count == 1) {
        gv_param.cost_transversion = negated(gv_param.cost_match);
        gv_param.cost_transition = gv_param.cost_transversion;
        gv_param.cost_other = gv_param.cost_transversion;
    } else if (count == 2) {
        gv_param.cost_transition = gv_param.cost_transversion;
        gv_param.cost_other = gv_param.cost_transversion;
    } else if (count == 3) {
        // With three values the last cost follows the transversion, not the transition.
        gv_param.cost_other = gv_param.cost_transversion;
    }
    build_score_table();
}

// Penalties may be typed with either sign: "16,4" and "-16,-4" both store -16 and -4, the first
// with a warning. The bounds are symmetric for that reason.
static void parse_gaps(int argc, char **argv, int64_t &index)
{
    int64_t open = 0;
    int64_t extend = 0;
    parse_int_pair_argument(argc, argv, index, open, -100000, 100000, extend, -100000, 100000);
    if (open > 0 || extend > 0) {
        warning("gaps costs are converted into negative values");
        open = minus_absolute(open);
        extend = minus_absolute(extend);
    }
    gv_param.gap_open = open;
    gv_param.gap_extend = extend;
}

static void parse_lambda(int argc, char **argv, int64_t &index)
{
    const char *option = argv[index];
    const char *argument = next_argument(argc, argv, index, "\" found without argument");
    double lambda = 0.0;
    double K = 0.0;
    if (scan_real_pair(argument, lambda, K) < 2)
        option_error(option, "\" is not followed by an <real>,<real>");
    // The lower bound shuts out zero and negative values. The scan does not look at errno, so a
    // number too large for a double arrives as infinity and is refused here, as is nan.
    if (!real_in_range(lambda, 1e-9, 1e9) || !real_in_range(K, 1e-9, 1e9))
        option_error(option, "\" is followed by integers outside the range");
    gv_param.lambda = lambda;
    gv_param.K = K;
}

// The copy that parse_pattern cuts into seeds; null whenever no -p is being worked on.
static char *gp_pattern_pieces = nullptr;

static void parse_pattern(int argc, char **argv, int64_t &index)
{
    const char *option = argv[index];
    const char *argument = next_argument(argc, argv, index, "\" found without motif");
    // Looks at the argument as a whole; "#,-" passes here and is caught by the test of each seed
    // further down.
    if (std::strpbrk(argument, "#@") == nullptr)
        report_option_error(" pattern \"", argument, "\"  doesn't have any \"#\" or \"@\" symbol");
    // There is one seed more than there are commas, so an empty piece counts as a seed too.
    int64_t count = 1;
    for (const char *p = argument; *p != '\0'; p++)
        if (*p == ',') count++;
    // Must come before the cutting: patterns has MAX_SEEDS slots, and the loop that fills it does
    // not check its bound.
    if (count > MAX_SEEDS) report_option_error(" pattern \"", option, "\" has too many seeds");
    // Cut a private copy at the commas; SetSeedPatterns copies each piece again.
    // The copy stays reachable until the next -p, as an error names a piece of it.
    const size_t length = std::strlen(argument);
    std::free(gp_pattern_pieces);
    gp_pattern_pieces = allocate_array<char>(length + 1, "gp_motif", "parse_command_line");
    char *pieces = gp_pattern_pieces;
    std::memcpy(pieces, argument, length + 1);
    const char *patterns[MAX_SEEDS];
    int64_t stored = 0;
    patterns[stored++] = pieces;
    // Each comma becomes a string end and the next character starts a new seed: "##,#@" turns into
    // two strings at offsets 0 and 3. The loop runs on past a zero it has just written, because it
    // steps forward before it tests the next character.
    for (char *p = pieces; *p != '\0'; p++) {
        if (*p == ',') {
            *p = '\0';
            patterns[stored++] = p + 1;
        }
    }
    // Each seed needs a position that counts: an empty seed or one of jokers
    // only would give every window the same code, and so a hit everywhere.
    for (int64_t i = 0; i < stored; i++)
        if (std::strpbrk(patterns[i], "#@") == nullptr)
            report_option_error(" pattern \"", patterns[i],
                                "\"  doesn't have any \"#\" or \"@\" symbol");
    SetSeedPatterns(patterns, stored);
    std::free(gp_pattern_pieces);
    gp_pattern_pieces = nullptr;
    // Has to follow SetSeedPatterns, since it is handed no seeds and works on those already
    // stored.
    NormaliseSeeds();
}

// ---------------------------------------------------------------------------
// Option table, tried in order; an argument must equal a form entirely.

enum class OptionId {
    help,
    display,
    reverse,
    lowercase,
    sort,
    output,
    tandems,
    max_output,
    selected,
    matrix,
    costs,
    gaps,
    xdrop,
    expectation,
    lambda,
    windows,
    window,
    pattern,
    hit_criterion,
    entropy,
    trim,
    version,
    mutations,
    alpha,
    indels,
};

// Both forms are whole words with their dashes, compared exactly and with case. An argument cannot
// be attached to its option: "-X 20" is understood, "-X20" is not.
struct OptionName {
    const char *short_form;
    const char *long_form;
    OptionId id;
};

// Several letters serve twice and differ only in case, such as -o and -O or -t and -T. A new row
// also needs its OptionId and a case in parse_option, whose switch has no default branch.
static const OptionName OPTIONS[] = {
    {"-h", "--help", OptionId::help},
    {"-d", "--display", OptionId::display},
    {"-r", "--reverse", OptionId::reverse},
    {"-l", "--lowercase", OptionId::lowercase},
    {"-s", "--sort", OptionId::sort},
    {"-o", "--output", OptionId::output},
    {"-T", "--Tandems", OptionId::tandems},
    {"-O", "--nbO", OptionId::max_output},
    {"-S", "--nbs", OptionId::selected},
    {"-M", "--Matrix", OptionId::matrix},
    {"-C", "--Costs", OptionId::costs},
    {"-G", "--Gaps", OptionId::gaps},
    {"-X", "--Xdrop", OptionId::xdrop},
    {"-E", "--Expectation", OptionId::expectation},
    {"-L", "--Lambda", OptionId::lambda},
    {"-W", "--Windows", OptionId::windows},
    {"-w", "--window", OptionId::window},
    {"-p", "--pattern", OptionId::pattern},
    {"-c", "--hitcriterion", OptionId::hit_criterion},
    {"-e", "--entropy", OptionId::entropy},
    {"-t", "--trim", OptionId::trim},
    {"-v", "--version", OptionId::version},
    {"-m", "--mutations", OptionId::mutations},
    {"-a", "--alpha", OptionId::alpha},
    {"-i", "--indels", OptionId::indels},
};

// 2^31 - 1, the largest value accepted by the options that use it as their upper bound.
constexpr int64_t INT32_LIMIT = 2147483647;

// Handles the one option at argv[index] and leaves the index on the last word it used: unchanged
// for a flag such as -l, one further for an option with an argument.
static void parse_option(int argc, char **argv, int64_t &index)
{
    const char *argument = argv[index];
    const OptionName *match = nullptr;
    for (const OptionName &name : OPTIONS) {
        if (std::strcmp(argument, name.short_form) == 0 ||
            std::strcmp(argument, name.long_form) == 0) {
            match = &name;
            break;
        }
    }
    // From here on match is not null, because option_error ends the process.
    if (match == nullptr) option_error(argument, "\" is not a valid argument");
    Params &p = gv_param;
    switch (match->id) {
    // print_usage does not return, so no break is needed before the next case.
    case OptionId::help: print_usage();
    case OptionId::display:
        parse_int_argument(argc, argv, index, p.display_mode, 0, 5);
        // Records that -d was typed, which display_mode alone cannot tell: "-d 1" stores the same
        // number as the default.
        gv_long.display_given = true;
        break;
    case OptionId::reverse: parse_int_argument(argc, argv, index, p.strand_mode, 0, 2); break;
    case OptionId::lowercase: p.lowercase_masking = true; break;
    case OptionId::sort: parse_sort(argc, argv, index); break;
    case OptionId::output: parse_output(argc, argv, index); break;
    case OptionId::tandems:
        parse_int_argument(argc, argv, index, p.tandem_distance, 0, INT32_LIMIT);
        break;
    case OptionId::max_output:
        parse_int_argument(argc, argv, index, p.max_alignments, 1, INT32_LIMIT);
        break;
    case OptionId::selected:
        parse_int_argument(argc, argv, index, p.selected_chunk, 0, INT32_LIMIT);
        break;
    case OptionId::matrix: parse_matrix(argc, argv, index); break;
    case OptionId::costs: parse_costs(argc, argv, index); break;
    case OptionId::gaps: parse_gaps(argc, argv, index); break;
    case OptionId::xdrop: parse_int_argument(argc, argv, index, p.xdrop, 0, 100); break;
    case OptionId::expectation:
        parse_real_argument(argc, argv, index, p.evalue_threshold, 1e-100, 1e10);
        break;
    case OptionId::lambda: parse_lambda(argc, argv, index); break;
    case OptionId::windows:
        parse_int_pair_argument(argc, argv, index, p.window_min, 0, INT32_LIMIT, p.window_max, 0,
                                INT32_LIMIT);
        break;
    case OptionId::window:
        parse_real_argument(argc, argv, index, p.window_coefficient, 0.0, 1e16);
        break;
    case OptionId::pattern: parse_pattern(argc, argv, index); break;
    case OptionId::hit_criterion:
        parse_int_argument(argc, argv, index, p.hit_criterion, 1, 2);
        break;
    case OptionId::entropy: parse_real_argument(argc, argv, index, p.min_entropy, 0.0, 6.0); break;
    case OptionId::trim:
        parse_real_argument(argc, argv, index, p.trim_threshold, 0.0, 1e100);
        break;
    // Ends the process at once, so the words after it are never looked at.
    case OptionId::version: message("version 1.14\n"); dorv_exit(0);
    case OptionId::mutations: parse_int_argument(argc, argv, index, p.mutation_rate, 0, 99); break;
    case OptionId::alpha: parse_int_argument(argc, argv, index, p.alpha, 1, 99); break;
    case OptionId::indels: parse_int_argument(argc, argv, index, p.indel_rate, 0, 100); break;
    }
}

// ---------------------------------------------------------------------------
// File names

// A readable regular file (or anything else fopen can read that is not a
// directory: fopen succeeds on directories, whose reads then fail). A named
// pipe is only checked for read permission: opening it here would wait for
// its writer and take away what the reader is meant to read.
static bool can_open_for_reading(const char *name)
{
    struct stat status;
    // The type is learned without opening anything, which the pipe case below depends on.
    if (stat_input(name, &status) != 0 || S_ISDIR(status.st_mode)) return false;
    // Standard input is already open, so there is nothing to try with fopen.
    if (names_standard_input(name)) return true;
    if (S_ISFIFO(status.st_mode)) return access(name, R_OK) == 0;
    FILE *file = std::fopen(name, "r");
    if (file == nullptr) return false;
    // Opened only as a test; the reading itself happens elsewhere.
    std::fclose(file);
    return true;
}

// Takes the next input name in the order given. The limit of two is tested first because
// gv_file_count then serves as the index into the array.
static void accept_file_name(const char *name)
{
    if (gv_file_count >= 2)
        report_option_error("Too many files : \"", name, "\" is the third one ...");
    if (gv_file_count == 1 && names_standard_input(name) && names_standard_input(gv_file_name[0]))
        fatal_error("standard input (\"-\") is named for both files: it can be read only once\n");
    const size_t length = std::strlen(name);
    char *copy = allocate_array<char>(length + 1, "gv_file_name", "parse_command_line");
    std::memcpy(copy, name, length + 1);
    std::free(gv_file_name[gv_file_count]);
    gv_file_name[gv_file_count] = copy;
    if (!can_open_for_reading(copy)) report_option_error("Can't open file \"", copy, "\"");
    // Raised last, so the count never includes a name that could not be opened.
    gv_file_count++;
}

// An inode number is unique only within its device, so both must agree. Comparing them instead of
// the names also matches "a.fa" with "./a.fa" or with a link to it.
static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether reading the input gives the whole file it is: standard input redirected
// from a file is read from where it stands, which may be past the start.
static bool reads_whole_file(const char *name, const struct stat &status)
{
    // A file given by name is read from its start, and a pipe or terminal has no start to return
    // to, so both count as whole. For a redirected regular file, lseek by 0 reports the position
    // without moving it; 100 bytes already consumed, or a failed call (-1), give false.
    return !names_standard_input(name) || !S_ISREG(status.st_mode) ||
           lseek(STDIN_FILENO, 0, SEEK_CUR) == 0;
}

// The same file named twice is read once; results written over an input file
// would destroy it before it is read, so that is refused.
static void check_file_identities()
{
    struct stat input[2];
    // Tells which entries of input were filled in. An entry stays unset when the file does not
    // exist as a second input or its status cannot be read, so it must not be compared then.
    bool known[2] = {false, false};
    for (int64_t i = 0; i < gv_file_count; i++)
        known[i] = stat_input(gv_file_name[i], &input[i]) == 0;
    // The tests run from left to right, so input[1] is looked at only when there are two files and
    // both statuses are known. This has to be settled before the early return below, which a run
    // without -o takes.
    gv_second_file_is_first =
        gv_file_count == 2 && known[0] && known[1] && same_file(input[0], input[1]) &&
        reads_whole_file(gv_file_name[0], input[0]) && reads_whole_file(gv_file_name[1], input[1]);
    struct stat output;
    // An output that does not exist yet cannot be one of the inputs. stat follows symbolic links,
    // so an output name that links to an input is recognised.
    if (gv_output_name == nullptr || stat(gv_output_name, &output) != 0) return;
    for (int64_t i = 0; i < gv_file_count; i++)
        if (known[i] && same_file(input[i], output))
            fatal_error("the output file \"%s\" is the input file \"%s\": not overwritten\n",
                        gv_output_name, gv_file_name[i]);
}

// Applies a ready-made list of options. Unlike argv, it has no program name in front, so it starts
// at 0. It takes only what the option table knows: a file name or any other word ends the process.
void parse_designed_options(int count, char **words)
{
    for (int64_t index = 0; index < count; index++)
        parse_option(count, words, index);
}

void parse_command_line(int argc, char **argv)
{
    // Runs over the whole line before the main loop, so these options take effect before any
    // other, wherever they stand.
    apply_early_long_options(argc, argv);
    // Starts at 1 to skip the program name. The parsers also move the index, so one turn may use
    // up two words.
    for (int64_t index = 1; index < argc; index++) {
        // A missing element reads as an empty name, which no file has.
        const char *argument = argv[index] != nullptr ? argv[index] : "";
        const LongOption *long_option = nullptr;
        // A word with two dashes that find_long_option does not know goes on to parse_option,
        // which has long forms of its own such as --sort; one that neither knows ends the process
        // there. A lone "-" passes both dash tests and is taken as a file name, standard input.
        if (argument[0] == '-' && argument[1] == '-') long_option = find_long_option(argument);
        if (long_option != nullptr)
            apply_long_option(*long_option, argc, argv, index);
        else if (argument[0] == '-' && argument[1] != '\0')
            parse_option(argc, argv, index);
        else
            accept_file_name(argument);
    }
    // Checked after the loop, since the file names may stand anywhere among the options.
    if (gv_file_count == 0)
        report_option_error("No file found", " ... ", "give at least one file ...");
    // Needs both input names and the final -o, so it cannot run while arguments are still being
    // read.
    check_file_identities();
    check_output_format_options();
}
