/*
 * Turns each long option into a checked setting in gv_long, using one table that pairs every name
 * with its usage text and its apply function. A word from argv is matched by find_long_option, its
 * value is taken by apply_long_option, and the row's function then stores it or ends the process.
 * apply_early_long_options has to run before the ordinary pass, so that a preset's values are in
 * place when explicit options are read. Two arrays parallel to the table remember what was given,
 * which makes the second meeting with a preset harmless. check_output_format_options comes last,
 * when the whole command line is known.
 */
#include "driver/long_options.h"

#include "base/memory_budget.h"
#include "base/messages.h"
#include "base/params.h"
#include "driver/command_line.h"
#include "driver/part_file.h"
#include "output/format_writer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Each section below belongs to one feature: its apply functions, then its rows in
// LONG_OPTIONS. Keep a feature's code inside its own section.

// --- threads -----------------------------------------------------------------------------

constexpr int64_t THREADS_MAX = 4096;
static const char THREADS_USAGE[] = "search as tasks on N threads (0: every online\n"
                                    "core), with the same results, byte for byte, as\n"
                                    "without it; a run that reaches the -O limit\n"
                                    "searches some tasks twice to keep them the same.\n"
                                    "One progress line replaces the dots and stage\n"
                                    "messages\n";

// Stores the number as typed: 0 is kept as 0 here and is not turned into a core count. "8" stores
// 8, while "4097", "-1" and "two" all end in the error.
static void apply_threads(const LongOption &option, const char *value)
{
    // The error call does not return, so the store below is reached only with a value that passed
    // the range check. The other apply functions rely on this too.
    int64_t threads = 0;
    if (!parse_whole_number(value, 0, THREADS_MAX, threads))
        long_option_error(option,
                          "takes a whole number of threads from 0 (every core) to %ld, "
                          "not \"%s\"",
                          static_cast<long>(THREADS_MAX), value);
    gv_long.threads = threads;
}

// --- output formats and names ------------------------------------------------------------

static void apply_format(const LongOption &option, const char *value)
{
    // The search starts at 1, so the name at index 0 of gv_format_names is not accepted as a
    // value. A new format is found here as soon as it has a name in that array, but the list in
    // the message below and the one in the --format usage text are written by hand and must be
    // extended with it.
    for (int64_t format = 1; format < FORMAT_COUNT; format++) {
        if (std::strcmp(value, gv_format_names[format]) == 0) {
            gv_long.output_format = format;
            return;
        }
    }
    long_option_error(option, "unknown format \"%s\" (paf, maf, sam, blast6, blast7, bed6, psl)",
                      value);
}

// Matching is exact, including case. The default depends on whether --format is used, so it is not
// chosen here: this function runs only when the option is given.
static void apply_names(const LongOption &option, const char *value)
{
    if (std::strcmp(value, "first-word") == 0)
        gv_long.name_rule = NAMES_FIRST_WORD;
    else if (std::strcmp(value, "whole") == 0)
        gv_long.name_rule = NAMES_WHOLE;
    else
        long_option_error(option, "unknown value \"%s\" (first-word or whole)", value);
}

// Stores 0 for the query and 1 for the subject. check_output_format_options tests for a nonzero
// side, so an explicit "query" is accepted with every format, whereas "subject" needs bed6.
static void apply_bed_side(const LongOption &option, const char *value)
{
    if (std::strcmp(value, "query") == 0)
        gv_long.bed_side = 0;
    else if (std::strcmp(value, "subject") == 0)
        gv_long.bed_side = 1;
    else
        long_option_error(option, "unknown value \"%s\" (query or subject)", value);
}

// --- dot plot ----------------------------------------------------------------------------

static void apply_dotplot(const LongOption &option, const char *value)
{
    // An empty value can come from "--dotplot=" or from an empty word. Only emptiness is tested
    // here; the file is not opened, so a path that cannot be written is not noticed at this point.
    if (*value == '\0') long_option_error(option, "needs a file name");
    gv_long.dotplot_path = value;
}

static void apply_dotplot_min_identity(const LongOption &option, const char *value)
{
    // strtod reports a number out of range only through errno, which it does not clear on success,
    // so an old error would otherwise reject a good value.
    errno = 0;
    char *end = nullptr;
    const double percent = std::strtod(value, &end);
    // The lower bound is written as a negated comparison because strtod accepts "nan", and every
    // comparison with NaN is false: percent < 0.0 would let it through. "inf" fails the upper
    // bound, "95%" fails because the percent sign is left over, and "1e2" is accepted as 100.
    if (*value == '\0' || end == value || *end != '\0' || errno != 0 || !(percent >= 0.0) ||
        percent > 100.0)
        long_option_error(option, "needs a percentage from 0 to 100, not \"%s\"", value);
    gv_long.dotplot_min_identity = percent;
}

static void apply_dotplot_min_length(const LongOption &option, const char *value)
{
    // The only upper limit is that of the type. 0 is allowed and is the documented default, which
    // leaves no alignment out for its length.
    int64_t length = 0;
    if (!parse_whole_number(value, 0, INT64_MAX, length))
        long_option_error(option, "needs a whole number of bases, not \"%s\"", value);
    gv_long.dotplot_min_length = length;
}

// --- presets -----------------------------------------------------------------------------

// Named settings of the single-letter options, chosen by measurement on simulated genome pairs
// (bench/genome_bench.sh; what each is for is in PRESET_USAGE). Columns: name, then the value
// of each option it sets, as typed on the command line: -p seed patterns, -t trim,
// -e entropy limit, -X x-drop, -m mutation rate; null keeps that option's default.
// `distant` adds a third seed of the same weight to the two default ones.
struct Preset {
    const char *name;
    const char *seeds;
    const char *trim;
    const char *entropy;
    const char *xdrop;
    const char *mutations;
};

// The names are what --preset accepts, and they are also described by hand in PRESET_USAGE, so a
// new row needs a line there. The values are text because they pass through the same checks as
// typed options.
static const Preset PRESETS[] = {
    {"close", "####-#@-##@###,###@#-##-#@-###", "20", "4.0", "30", "20"},
    {"distant", "###-#@-##@##,###--#-#--#-###,#@#-##@-####", "20", "4.0", "40", nullptr},
};

// Applies the preset's values through the parser of the single-letter options, in column order,
// as if they had been typed first on the command line.
static void apply_preset(const LongOption &option, const char *value)
{
    const Preset *preset = nullptr;
    // The loop does not stop at a match, so names must be unique: with two equal names the later
    // row would win.
    for (const Preset &row : PRESETS)
        if (std::strcmp(row.name, value) == 0) preset = &row;
    if (preset == nullptr) long_option_error(option, "names no preset (\"%s\"); see -h", value);
    // The order of these pairs is the order in which the options are applied. A new column in
    // Preset takes effect only when it also gets a pair here.
    const char *const pairs[][2] = {{"-p", preset->seeds},
                                    {"-t", preset->trim},
                                    {"-e", preset->entropy},
                                    {"-X", preset->xdrop},
                                    {"-m", preset->mutations}};
    // Room for an option and a value from every pair: five pairs give 10 words. "close" fills all
    // 10, while "distant" has no mutation rate and passes 8.
    char *words[2 * sizeof pairs / sizeof pairs[0]];
    int count = 0;
    for (const auto &pair : pairs) {
        if (pair[1] == nullptr) continue;
        // The casts only satisfy the parameter type. The words point to string literals, which
        // must not be written to.
        words[count++] = const_cast<char *>(pair[0]);
        words[count++] = const_cast<char *>(pair[1]);
    }
    parse_designed_options(count, words);
}

static const char PRESET_USAGE[] = "settings for a kind of comparison, applied before\n"
                                   "all other options wherever it stands (explicit\n"
                                   "options override it):\n"
                                   "  close   : large, close genomes (up to about 15%\n"
                                   "            divergence)\n"
                                   "  distant : distant genomes (30-40% divergence)\n";

// Makes a pass over the arguments before the ordinary one and applies only presets. In "-X 25
// --preset close" the preset sets 30 first, and the ordinary pass then sets 25, so the explicit
// option wins although it stands earlier.
void apply_early_long_options(int argc, char **argv)
{
    for (int64_t index = 1; index < argc && argv[index] != nullptr; index++) {
        const char *argument = argv[index];
        // Nothing after -h or -v is examined.
        static const char *const STOP_WORDS[] = {"-h", "--help", "-v", "--version"};
        for (const char *stop : STOP_WORDS)
            if (std::strcmp(argument, stop) == 0) return;
        // Single-letter options and file names are passed over. An unknown long option is passed
        // over as well, because find_long_option returns null for it and no error is raised in
        // this pass.
        if (argument[0] != '-' || argument[1] != '-') continue;
        const LongOption *option = find_long_option(argument);
        // The row is recognised by its function, not by its name, so the option can be renamed in
        // the table without touching this test. The call moves index past a value given as a
        // separate word, and the loop then continues behind it.
        if (option != nullptr && option->apply == apply_preset)
            apply_long_option(*option, argc, argv, index);
    }
}

// --- memory and safety -------------------------------------------------------------------

static void apply_max_memory(const LongOption &option, const char *value)
{
    // The suffixes are handled by parse_memory_size; this function only turns its refusal into an
    // error that names the option.
    int64_t bytes = 0;
    if (!parse_memory_size(value, bytes))
        long_option_error(option,
                          "needs a size in bytes, or with K, M, G or T (for example 512M or 4G), "
                          "not \"%s\"",
                          value);
    gv_long.max_memory = bytes;
}

// --- cluster parts -----------------------------------------------------------------------

static const char PART_USAGE[] = "search only part K of a comparison split into N\n"
                                 "parts (K from 1 to N) and write its partial\n"
                                 "results to the -o file, for --gather\n";
static const char GATHER_USAGE[] = "merge the part files in dir (every file not\n"
                                   "starting with '.') and write the results of the\n"
                                   "whole comparison, the same bytes as one run with\n"
                                   "the same files and options (-d and -o may differ)\n";

// Splits the value at the first slash and requires 1 <= K <= N. For "3/8" the slash is at offset
// 1, so "3" is copied out and parsed as the part and "8" is parsed in place as the count. "9/8"
// fails the comparison, "/8" has no part, and "3/8/2" fails because "8/2" is not a number.
static void apply_part(const LongOption &option, const char *value)
{
    const char *slash = std::strchr(value, '/');
    int64_t part = 0;
    int64_t parts = 0;
    bool good = slash != nullptr && slash != value;
    if (good) {
        char number[32];
        const size_t length = static_cast<size_t>(slash - value);
        // The length is tested before the copy, with one byte kept for the terminating NUL, so at
        // most 31 characters are copied. A longer number is refused even if it consists of leading
        // zeros.
        good = length < sizeof number;
        if (good) {
            std::memcpy(number, value, length);
            number[length] = '\0';
            // The second number needs no copy because it runs to the end of the value. The final
            // comparison reads both results and must therefore stay behind both calls.
            good = parse_whole_number(number, 1, PART_COUNT_MAX, part) &&
                   parse_whole_number(slash + 1, 1, PART_COUNT_MAX, parts) && part <= parts;
        }
    }
    if (!good)
        long_option_error(option, "takes K/N with 1 <= K <= N <= %ld, not \"%s\"",
                          static_cast<long>(PART_COUNT_MAX), value);
    gv_long.part_number = part;
    gv_long.part_count = parts;
}

static void apply_gather(const LongOption &option, const char *value)
{
    // stat follows symbolic links, so a link to a folder is accepted. The empty value is tested
    // first only to avoid asking the system about it; both cases give the same message.
    struct stat status;
    if (*value == '\0' || stat(value, &status) != 0 || !S_ISDIR(status.st_mode))
        long_option_error(option, "takes the folder of the part files: \"%s\" is not one", value);
    gv_long.gather_directory = value;
}

// --- quiet runs --------------------------------------------------------------------------

static const char QUIET_USAGE[] = "no progress dots or lines, stage messages or run\n"
                                  "report on standard error: only warnings and errors\n";

// As a flag this receives a null value, which it must not read.
static void apply_quiet(const LongOption &, const char *)
{
    gv_long.quiet = true;
}

// -----------------------------------------------------------------------------------------

static const LongOption LONG_OPTIONS[] = {
    // threads
    {"--threads", "int", THREADS_USAGE, apply_threads},

    // output formats and names
    {"--format", "name",
     "write the alignments in a standard format instead of -d:\n"
     "paf, maf, sam, blast6, blast7, bed6 or psl\n",
     apply_format},
    {"--names", "rule",
     "sequence names: first-word (default with --format) or\n"
     "whole (the header with blanks as '_', default with -d)\n",
     apply_names},
    {"--bed-side", "side", "bed6 intervals on the query (default) or the subject\n",
     apply_bed_side},

    // dot plot
    {"--dotplot", "file",
     "also draw the alignments of the results as an SVG\n"
     "dot plot (subject along x, query along y)\n",
     apply_dotplot},
    {"--dotplot-min-identity", "real",
     "leave alignments under this identity (percent)\n"
     "out of the dot plot (default 0)\n",
     apply_dotplot_min_identity},
    {"--dotplot-min-length", "int",
     "leave alignments shorter than this (bases) out of\n"
     "the dot plot (default 0)\n",
     apply_dotplot_min_length},

    // presets
    {"--preset", "name", PRESET_USAGE, apply_preset},

    // memory and safety
    {"--max-memory", "size",
     "memory the run may hold, in bytes or with K, M, G\n"
     "or T (default: what the machine and the process\n"
     "limits allow)\n",
     apply_max_memory},

    // cluster parts
    {"--part", "K/N", PART_USAGE, apply_part},
    {"--gather", "dir", GATHER_USAGE, apply_gather},

    // quiet runs
    {"--quiet", nullptr, QUIET_USAGE, apply_quiet},

    {nullptr, nullptr, nullptr, nullptr},
};

// The closing row of nulls is not counted. It must stay last, since the loops run over the first
// LONG_OPTION_COUNT rows and read their names without a null test.
constexpr int64_t LONG_OPTION_COUNT = sizeof(LONG_OPTIONS) / sizeof(LONG_OPTIONS[0]) - 1;

// The value each option was first given with (null: not given), for the check that a
// repeated option repeats its value.
static const char *gv_long_value_seen[LONG_OPTION_COUNT + 1];
// Kept apart from the values because a flag that was given also has a null value. The extra
// element gives both arrays a nonzero size even if the table held no options.
static bool gv_long_given[LONG_OPTION_COUNT + 1];

// Clears both records and also puts gv_long back to its defaults. Without the first step, a second
// parse with a different value for some option would be refused as a contradictory repeat; without
// the second, settings of the earlier parse would carry over.
void ResetLongOptions()
{
    for (int64_t i = 0; i <= LONG_OPTION_COUNT; i++) {
        gv_long_value_seen[i] = nullptr;
        gv_long_given[i] = false;
    }
    gv_long = LongParams{};
}

int64_t long_option_count()
{
    return LONG_OPTION_COUNT;
}

// The index is not checked. Passing the count itself yields the closing row, whose name is null.
const LongOption &long_option_at(int64_t i)
{
    return LONG_OPTIONS[i];
}

// Length of the name part of an argument: 9 for both "--threads" and "--threads=4". Only the first
// '=' counts, so a value may contain more of them.
static size_t name_length(const char *argument)
{
    const char *equals = std::strchr(argument, '=');
    return equals != nullptr ? static_cast<size_t>(equals - argument) : std::strlen(argument);
}

// Requires equal length as well as equal characters. Without the length test "--dotplot" and
// "--dotplot-min-length" could be confused; with it, abbreviations such as "--thread" are not
// accepted either.
const LongOption *find_long_option(const char *argument)
{
    const size_t length = name_length(argument);
    for (int64_t i = 0; i < LONG_OPTION_COUNT; i++) {
        const char *name = LONG_OPTIONS[i].name;
        if (std::strlen(name) == length && std::strncmp(argument, name, length) == 0)
            return &LONG_OPTIONS[i];
    }
    return nullptr;
}

// Formats into a fixed buffer, so a very long value is cut in the message. The result is handed on
// through %s and not as a format, because it may contain percent signs typed by the user.
void long_option_error(const LongOption &option, const char *format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    fatal_error("%s %s\n", option.name, text);
}

// Accepts an optional sign followed by decimal digits and nothing else. result is written only on
// success, so a caller's initial value survives a failure.
bool parse_whole_number(const char *value, int64_t min, int64_t max, int64_t &result)
{
    if (value == nullptr || *value == '\0') return false;
    // strtoll would skip leading blanks, so this loop rejects them first: " 7" fails and "+7"
    // passes. A lone "-" also passes here and is refused below, where strtoll consumes nothing and
    // leaves end at value.
    for (const char *c = value; *c != '\0'; c++)
        if ((*c < '0' || *c > '9') && !(c == value && (*c == '-' || *c == '+'))) return false;
    // A number too large for the type makes strtoll return the nearest limit and set errno.
    // Without this test, such a number would pass for INT64_MAX when max is INT64_MAX.
    errno = 0;
    char *end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0') return false;
    if (number < min || number > max) return false;
    result = number;
    return true;
}

// Takes the value, checks for a repeat, and calls the row's function at most once between resets.
// index is left on the last word used, so the caller's own increment leads to the next argument.
void apply_long_option(const LongOption &option, int argc, char **argv, int64_t &index)
{
    const char *argument = argv[index];
    const char *equals = std::strchr(argument, '=');
    const char *value = nullptr;
    if (option.value_word == nullptr) {
        if (equals != nullptr) long_option_error(option, "takes no value");
    } else if (equals != nullptr) {
        // Everything behind the first '=' is the value: "--dotplot=a=b.svg" gives "a=b.svg", and
        // "--dotplot=" gives an empty string, which is left to the apply function to judge.
        value = equals + 1;
    } else {
        if (index + 1 >= argc || argv[index + 1] == nullptr)
            long_option_error(option, "needs a value <%s>", option.value_word);
        // The next word is taken even when it starts with a dash, so "--threads -1" is reported as
        // a bad number and not as a missing value.
        value = argv[++index];
    }
    // The position in the table is found by pointer subtraction, so option must refer to a row of
    // LONG_OPTIONS itself; a copy of a row would give a meaningless slot.
    const int64_t slot = &option - LONG_OPTIONS;
    // A repeat with the same text returns without applying it again. This is essential for
    // --preset: the early pass has applied it already, and doing so again in the ordinary pass
    // would overwrite explicit options that stand before it. Values are compared as text, so "4"
    // and "04" count as different.
    if (gv_long_given[slot]) {
        const char *before = gv_long_value_seen[slot];
        if (value != nullptr && std::strcmp(before, value) != 0)
            long_option_error(option, "is given twice with different values (\"%s\" and \"%s\")",
                              before, value);
        return;
    }
    gv_long_given[slot] = true;
    // Only the pointer is kept, so the argument strings must stay valid and unchanged until the
    // last option has been applied.
    gv_long_value_seen[slot] = value;
    if (option.apply != nullptr) option.apply(option, value);
}

// Column where the descriptions start, as in the designed usage text's option lines.
constexpr int USAGE_TEXT_COLUMN = 34;

// Lays out each option in two columns, with the name on the left and the usage lines from column
// 34. "--dotplot-min-length <int>" takes 32 characters with its indent and shares its first line
// with the text; "--dotplot-min-identity <real>" takes 35 and stands alone above it.
void write_long_option_usage()
{
    if (LONG_OPTION_COUNT == 0) return;
    message("\n*  long options (each also as --name=value):\n");
    for (int64_t i = 0; i < LONG_OPTION_COUNT; i++) {
        const LongOption &option = LONG_OPTIONS[i];
        char left[128];
        int width = std::snprintf(left, sizeof left, "      %s", option.name);
        if (option.value_word != nullptr)
            width =
                std::snprintf(left, sizeof left, "      %s <%s>", option.name, option.value_word);
        // A name too long for the column takes a line of its own.
        if (width >= USAGE_TEXT_COLUMN - 1) message("%s\n", left);
        const char *line = option.usage;
        // When the name already has its own line, the first usage line gets an empty left column,
        // like the lines after it.
        bool first = width < USAGE_TEXT_COLUMN - 1;
        while (*line != '\0') {
            const char *end = std::strchr(line, '\n');
            const int length = static_cast<int>(end != nullptr ? end - line : std::strlen(line));
            message("%-*s%.*s\n", USAGE_TEXT_COLUMN, first ? left : "", length, line);
            first = false;
            // Steps over the line break as well, if there is one, so a usage text whose last line
            // lacks it still ends the loop.
            line += length + (end != nullptr ? 1 : 0);
        }
    }
}

// These rules concern pairs of options that may come in either order, so neither apply function
// could test them when it runs. The names looked up here must exist in the table, because the
// result is dereferenced without a null test.
void check_output_format_options()
{
    if (gv_long.output_format != FORMAT_DESIGNED && gv_long.display_given)
        long_option_error(*find_long_option("--format"), "cannot be combined with -d");
    if (gv_long.bed_side != 0 && gv_long.output_format != FORMAT_BED6)
        long_option_error(*find_long_option("--bed-side"), "applies only with --format bed6");
}
