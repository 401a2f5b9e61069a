#include "driver/long_options.h"

#include "base/messages.h"
#include "base/params.h"
#include "driver/part_file.h"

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
static const char THREADS_USAGE[] =
    "      --threads N  search as tasks on N threads (0: every online core), with the\n"
    "                   same results, byte for byte, as without it; a run that reaches\n"
    "                   the -O limit searches some tasks twice to keep them the same.\n"
    "                   One progress line replaces the dots and stage messages\n";

static void apply_threads(const LongOption &option, const char *value)
{
    int64_t threads = 0;
    if (!parse_whole_number(value, 0, THREADS_MAX, threads))
        long_option_error(option,
                          "takes a whole number of threads from 0 (every core) to %ld, "
                          "not \"%s\"",
                          static_cast<long>(THREADS_MAX), value);
    gv_long.threads = threads;
}

// --- output formats and names ------------------------------------------------------------

// --- dot plot ----------------------------------------------------------------------------

// --- presets -----------------------------------------------------------------------------

// --- memory and safety -------------------------------------------------------------------

// --- cluster parts -----------------------------------------------------------------------

static const char PART_USAGE[] =
    "      --part <K/N> search only part K of a comparison split into N parts (K from 1\n"
    "                to N) and write its partial results to the -o file, for --gather\n";
static const char GATHER_USAGE[] =
    "      --gather <dir> merge the part files in dir (every file not starting with\n"
    "                '.') and write the results of the whole comparison, the same bytes\n"
    "                as one run with the same files and options (-d and -o may differ)\n";

static void apply_part(const LongOption &option, const char *value)
{
    const char *slash = std::strchr(value, '/');
    int64_t part = 0;
    int64_t parts = 0;
    bool good = slash != nullptr && slash != value;
    if (good) {
        char number[32];
        const size_t length = static_cast<size_t>(slash - value);
        good = length < sizeof number;
        if (good) {
            std::memcpy(number, value, length);
            number[length] = '\0';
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
    struct stat status;
    if (*value == '\0' || stat(value, &status) != 0 || !S_ISDIR(status.st_mode))
        long_option_error(option, "takes the folder of the part files: \"%s\" is not one", value);
    gv_long.gather_directory = value;
}

// -----------------------------------------------------------------------------------------

static const LongOption LONG_OPTIONS[] = {
    // threads
    {"--threads", "N", THREADS_USAGE, apply_threads},

    // output formats and names

    // dot plot

    // presets

    // memory and safety

    // cluster parts
    {"--part", "K/N", PART_USAGE, apply_part},
    {"--gather", "DIR", GATHER_USAGE, apply_gather},

    {nullptr, nullptr, nullptr, nullptr},
};

constexpr int64_t LONG_OPTION_COUNT = sizeof(LONG_OPTIONS) / sizeof(LONG_OPTIONS[0]) - 1;

// The value each option was first given with (null: not given), for the check that a
// repeated option repeats its value.
static const char *gv_long_value_seen[LONG_OPTION_COUNT + 1];
static bool gv_long_given[LONG_OPTION_COUNT + 1];

void ResetLongOptions()
{
    for (int64_t i = 0; i <= LONG_OPTION_COUNT; i++) {
        gv_long_value_seen[i] = nullptr;
        gv_long_given[i] = false;
    }
    gv_long = LongParams{};
}

static size_t name_length(const char *argument)
{
    const char *equals = std::strchr(argument, '=');
    return equals != nullptr ? static_cast<size_t>(equals - argument) : std::strlen(argument);
}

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

void long_option_error(const LongOption &option, const char *format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    fatal_error("%s %s\n", option.name, text);
}

bool parse_whole_number(const char *value, int64_t min, int64_t max, int64_t &result)
{
    if (value == nullptr || *value == '\0') return false;
    for (const char *c = value; *c != '\0'; c++)
        if ((*c < '0' || *c > '9') && !(c == value && (*c == '-' || *c == '+'))) return false;
    errno = 0;
    char *end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0') return false;
    if (number < min || number > max) return false;
    result = number;
    return true;
}

void apply_long_option(const LongOption &option, int argc, char **argv, int64_t &index)
{
    const char *argument = argv[index];
    const char *equals = std::strchr(argument, '=');
    const char *value = nullptr;
    if (option.value_word == nullptr) {
        if (equals != nullptr) long_option_error(option, "takes no value");
    } else if (equals != nullptr) {
        value = equals + 1;
    } else {
        if (index + 1 >= argc || argv[index + 1] == nullptr)
            long_option_error(option, "needs a value (%s)", option.value_word);
        value = argv[++index];
    }
    const int64_t slot = &option - LONG_OPTIONS;
    if (gv_long_given[slot]) {
        const char *before = gv_long_value_seen[slot];
        if (value != nullptr && std::strcmp(before, value) != 0)
            long_option_error(option, "is given twice with different values (\"%s\" and \"%s\")",
                              before, value);
        return;
    }
    gv_long_given[slot] = true;
    gv_long_value_seen[slot] = value;
    if (option.apply != nullptr) option.apply(option, value);
}

void write_long_option_usage()
{
    if (LONG_OPTION_COUNT == 0) return;
    message("\n*  long options (each also as --name=value):\n");
    for (int64_t i = 0; i < LONG_OPTION_COUNT; i++)
        message("%s", LONG_OPTIONS[i].usage);
}
