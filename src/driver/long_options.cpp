#include "driver/long_options.h"

#include "base/messages.h"
#include "base/params.h"
#include "driver/command_line.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each section below belongs to one feature: its apply functions, then its rows in
// LONG_OPTIONS. Keep a feature's code inside its own section.

// --- threads -----------------------------------------------------------------------------

// --- output formats and names ------------------------------------------------------------

// --- dot plot ----------------------------------------------------------------------------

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

static const Preset PRESETS[] = {
    {"close", "####-#@-##@###,###@#-##-#@-###", "20", "4.0", "30", "20"},
    {"distant", "###-#@-##@##,###--#-#--#-###,#@#-##@-####", "20", "4.0", "40", nullptr},
};

// Applies the preset's values through the parser of the single-letter options, in column order,
// as if they had been typed first on the command line.
static void apply_preset(const LongOption &option, const char *value)
{
    const Preset *preset = nullptr;
    for (const Preset &row : PRESETS)
        if (std::strcmp(row.name, value) == 0) preset = &row;
    if (preset == nullptr) long_option_error(option, "names no preset (\"%s\"); see -h", value);
    const char *const pairs[][2] = {{"-p", preset->seeds},
                                    {"-t", preset->trim},
                                    {"-e", preset->entropy},
                                    {"-X", preset->xdrop},
                                    {"-m", preset->mutations}};
    char *words[2 * sizeof pairs / sizeof pairs[0]];
    int count = 0;
    for (const auto &pair : pairs) {
        if (pair[1] == nullptr) continue;
        words[count++] = const_cast<char *>(pair[0]);
        words[count++] = const_cast<char *>(pair[1]);
    }
    parse_designed_options(count, words);
}

static const char PRESET_USAGE[] =
    "      --preset <name>  settings for a kind of comparison, applied before all other\n"
    "               options wherever it stands (explicit options override it):\n"
    "                 close   : large, close genomes (up to about 15% divergence)\n"
    "                 distant : distant genomes (30-40% divergence)\n";

void apply_early_long_options(int argc, char **argv)
{
    for (int64_t index = 1; index < argc && argv[index] != nullptr; index++) {
        const char *argument = argv[index];
        // Nothing after -h or -v is examined.
        static const char *const STOP_WORDS[] = {"-h", "--help", "-v", "--version"};
        for (const char *stop : STOP_WORDS)
            if (std::strcmp(argument, stop) == 0) return;
        if (argument[0] != '-' || argument[1] != '-') continue;
        const LongOption *option = find_long_option(argument);
        if (option != nullptr && option->apply == apply_preset)
            apply_long_option(*option, argc, argv, index);
    }
}

// --- memory and safety -------------------------------------------------------------------

// --- cluster parts -----------------------------------------------------------------------

// -----------------------------------------------------------------------------------------

static const LongOption LONG_OPTIONS[] = {
    // threads

    // output formats and names

    // dot plot

    // presets
    {"--preset", "name", PRESET_USAGE, apply_preset},

    // memory and safety

    // cluster parts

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
