#pragma once
// The long options: settings that extend the designed command line (threads, output
// formats, the dot plot, presets, memory limits, cluster parts). Each is written
// `--name VALUE` or `--name=VALUE`; a flag takes no value. They apply in argument order
// with the designed options (--preset before all of them) and store their values in
// gv_long. Main thread only, before the run starts.

#include <cstdint>

// One long option: its name with the two dashes, the word shown for its value in the
// usage block ("int", "file", ...; null for a flag), what it does (one or more lines,
// each ended by '\n', laid out by write_long_option_usage), and the function that
// checks and stores the value. `apply` ends the process through long_option_error on a
// bad value.
struct LongOption {
    const char *name;
    const char *value_word;
    const char *usage;
    void (*apply)(const LongOption &option, const char *value);
};

// Finds the long option named by `argument` (`--name` or `--name=value`), or null.
const LongOption *find_long_option(const char *argument);

// Applies the long option at argv[index], taking its value from `--name=value` or from
// argv[index + 1] (then index moves past it). A missing value, or a second use of the
// option with a different value, ends the process through long_option_error.
void apply_long_option(const LongOption &option, int argc, char **argv, int64_t &index);

// Applies the options that act before all others (--preset), wherever they stand before a
// -h or -v; parse_command_line then meets them again and finds them already applied.
void apply_early_long_options(int argc, char **argv);

// Writes the block that lists the long options, printed after the usage text by -h.
void write_long_option_usage();

// "* Error : <option> <printf-formatted text>\n", exit status 1.
[[noreturn]] void long_option_error(const LongOption &option, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Parses a whole decimal number from `value` into `result`; false when `value` is not one
// or lies outside [min, max]. Cannot fail.
bool parse_whole_number(const char *value, int64_t min, int64_t max, int64_t &result);

// The number of long options and the i-th of them in table order (0 <= i < count), for
// harnesses that try every option. Cannot fail.
int64_t long_option_count();
const LongOption &long_option_at(int64_t i);

// Forgets which long options were given (for repeated parses in tests). Cannot fail.
void ResetLongOptions();

// After the whole command line: --format excludes an explicit -d, and --bed-side
// needs --format bed6. Ends the process through long_option_error. Cannot fail
// otherwise.
void check_output_format_options();
