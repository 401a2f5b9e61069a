#pragma once
// The command line: the argument loop that applies every option to the
// parameter record in argument order, the file-name checks, the usage text, the
// version line and the option errors. Runs on the main thread before anything
// else of the run.

#include <cstdint>

// The one or two file names given (heap copies of the whole names).
extern char *gv_file_name[2];
extern int64_t gv_file_count;

// The -o file name (a heap copy of the last one given), or null. Nothing is
// opened while parsing: the run driver creates the results file afterwards.
extern char *gv_output_name;

// True when the second file name names the first file again (same device and
// inode): the file is then read once.
extern bool gv_second_file_is_first;

// Frees the file-name copies and sets the count to 0 (for repeated parses in
// tests and harnesses). Cannot fail.
void ResetFileNames();

// Returns only when the arguments are acceptable; every error, -h and -v end
// the process.
void parse_command_line(int argc, char **argv);

// Applies the single-letter options in words[0 .. count - 1] (options and their values only, no
// file names), exactly as parse_command_line would. Used by the presets.
void parse_designed_options(int count, char **words);

// "** ERROR:\n  " a b c "\n", then the usage text; exit status 1.
[[noreturn]] void report_option_error(const char *a, const char *b, const char *c);

// Writes the usage text (with the current defaults) to standard error and exits
// with status 0.
[[noreturn]] void print_usage();

// Writes the usage text only.
void write_usage_text();
