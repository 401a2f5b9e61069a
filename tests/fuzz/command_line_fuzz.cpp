// libFuzzer harness of the command line. The input bytes, split at NUL bytes,
// are the arguments after "dorv". An argument that starts with byte 0x01 names
// a long option by its second byte (the option of that number, modulo their
// count), its remaining bytes being the value (as `--name=value` when the
// second byte's top bit is set, else as the next argument), so that every long
// option is reached without the fuzzer having to guess its name. Every exit of
// the parser (errors, -h, -v) jumps back here through gp_exit_handler; a parse
// that returns must leave the parameter record, the seed table and the file
// names consistent, or the harness aborts. Parsing writes no file (-o only
// records the name), which the harness checks: the two input files keep their
// content and nothing else appears in the private temporary directory it works
// in; '/' in arguments is replaced by '_' to keep every name inside it.

#include "base/messages.h"
#include "base/params.h"
#include "driver/command_line.h"
#include "driver/long_options.h"
#include "seed/seed.h"

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

static jmp_buf gv_exit_jump;
static char gv_work_dir[] = "/tmp/dorv_command_line_fuzz_XXXXXX";

[[noreturn]] static void jump_back(int status)
{
    std::longjmp(gv_exit_jump, status + 1);
}

static void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stdout, "invariant broken: %s\n", what);
        std::abort();
    }
}

static void reset_state()
{
    gv_param = Params{};
    ResetSeedMask();
    InstallDefaultSeeds();
    gv_max_abs_score = 0;
    build_score_table();
    ResetFileNames();
    ResetLongOptions();
}

static const char INPUT_TEXT[] = ">s\nACGT\n";

static bool is_input_name(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
           std::strcmp(name, "a") == 0 || std::strcmp(name, "b") == 0;
}

// Removes anything but the two readable inputs (at exit).
static void clean_work_dir()
{
    DIR *dir = opendir(".");
    if (dir == nullptr) return;
    while (struct dirent *entry = readdir(dir))
        if (!is_input_name(entry->d_name)) unlink(entry->d_name);
    closedir(dir);
}

// The parser writes nothing: the inputs are whole and no other file exists.
static void check_nothing_written()
{
    static const char *const INPUTS[2] = {"a", "b"};
    for (const char *name : INPUTS) {
        struct stat status;
        check(stat(name, &status) == 0 && status.st_size == sizeof(INPUT_TEXT) - 1,
              "an input file was changed");
    }
    DIR *dir = opendir(".");
    if (dir == nullptr) return;
    bool only_inputs = true;
    while (struct dirent *entry = readdir(dir))
        if (!is_input_name(entry->d_name)) only_inputs = false;
    closedir(dir);
    check(only_inputs, "a file was created while parsing");
}

static bool only_seed_characters(const char *pattern)
{
    for (const char *p = pattern; *p != '\0'; p++)
        if (*p != '#' && *p != '@' && *p != '-') return false;
    return true;
}

static void check_accepted_state()
{
    const Params &p = gv_param;
    check(gv_file_count >= 1 && gv_file_count <= 2, "file count");
    for (int64_t i = 0; i < gv_file_count; i++)
        check(gv_file_name[i] != nullptr, "file name");
    check(gv_motif_count >= 1 && gv_motif_count <= MAX_SEEDS, "seed count");
    int64_t min_span = gv_motif_span[0];
    for (int64_t i = 0; i < gv_motif_count; i++) {
        check(gp_motif[i] != nullptr && only_seed_characters(gp_motif[i]), "seed pattern");
        check(static_cast<int64_t>(std::strlen(gp_motif[i])) == gv_motif_span[i], "seed span");
        if (i > 0) check(gv_motif_span[i - 1] <= gv_motif_span[i], "seed order");
        if (gv_motif_span[i] < min_span) min_span = gv_motif_span[i];
    }
    check(min_span == gv_motif_min_span, "smallest span");
    for (int64_t i = 0; i < gv_motif_count; i++)
        check(gv_motif_bitweight[i] > 0, "seed without a position that counts");
    check(gv_param.output_stream == nullptr, "results stream opened while parsing");
    check(p.display_mode >= 0 && p.display_mode <= 5, "display");
    check(p.strand_mode >= 0 && p.strand_mode <= 2, "strand");
    check(p.sort_mode >= 0 && p.sort_mode <= 89 && p.sort_mode % 10 != 9, "sort mode");
    check(p.sort_group == p.sort_mode / 10 && p.sort_key == p.sort_mode % 10, "sort digits");
    check(p.hit_criterion >= 1 && p.hit_criterion <= 2, "hit criterion");
    check(p.xdrop >= 0 && p.xdrop <= 100, "xdrop");
    check(p.max_alignments >= 1, "max alignments");
    check(p.mutation_rate >= 0 && p.mutation_rate <= 99, "mutation rate");
    check(p.alpha >= 1 && p.alpha <= 99, "alpha");
    check(p.indel_rate >= 0 && p.indel_rate <= 100, "indel rate");
    check(p.gap_open <= 0 && p.gap_extend <= 0, "gap signs");
    check(p.evalue_threshold >= 1e-100 && p.evalue_threshold <= 1e10, "E-value");
    check(p.min_entropy >= 0.0 && p.min_entropy <= 6.0, "entropy");
    check(p.trim_threshold >= 0.0 && p.trim_threshold <= 1e100, "trim");
    check(p.window_coefficient >= 0.0 && p.window_coefficient <= 1e16, "window coefficient");
    check((p.lambda == -1.0 && p.K == -1.0) ||
              (p.lambda >= 1e-9 && p.lambda <= 1e9 && p.K >= 1e-9 && p.K <= 1e9),
          "lambda and K");
    if (!p.full_matrix_given)
        check(p.cost_match >= 0 && p.cost_transversion <= 0 && p.cost_transition <= 0 &&
                  p.cost_other <= 0,
              "cost signs");
    for (int64_t x = 0; x < CODE_COUNT; x++)
        for (int64_t y = 0; y < CODE_COUNT; y++)
            check(std::llabs(gp_score_table[x][y]) <= gv_max_abs_score, "largest score");
}

// The fuzzer's own paths (corpus folders, inputs, crash artifacts) are relative
// to the starting folder; they are made absolute before the harness moves to its
// private folder. libFuzzer reads its arguments after this function returns.
static char **gp_fuzzer_argv = nullptr;
static char *gp_start_prefix = nullptr;

static char *joined(const char *first, const char *second)
{
    const size_t length = std::strlen(first) + std::strlen(second) + 1;
    char *text = static_cast<char *>(std::malloc(length));
    if (text == nullptr) std::abort();
    std::snprintf(text, length, "%s%s", first, second);
    return text;
}

static void make_fuzzer_paths_absolute(int *argc, char ***argv)
{
    char *start_dir = getcwd(nullptr, 0);
    if (start_dir == nullptr) std::abort();
    gp_start_prefix = joined(start_dir, "/");
    const char *prefix = gp_start_prefix;
    gp_fuzzer_argv =
        static_cast<char **>(std::calloc(static_cast<size_t>(*argc) + 2, sizeof(char *)));
    if (gp_fuzzer_argv == nullptr) std::abort();
    bool has_artifact_prefix = false;
    for (int i = 0; i < *argc; i++) {
        char *argument = (*argv)[i];
        if (std::strncmp(argument, "-artifact_prefix=", 17) == 0) has_artifact_prefix = true;
        const bool relative_path = i > 0 && argument[0] != '-' && argument[0] != '/';
        gp_fuzzer_argv[i] = relative_path ? joined(prefix, argument) : argument;
    }
    int count = *argc;
    if (!has_artifact_prefix) gp_fuzzer_argv[count++] = joined("-artifact_prefix=", prefix);
    gp_fuzzer_argv[count] = nullptr;
    *argc = count;
    *argv = gp_fuzzer_argv;
    std::free(start_dir);
}

static void remove_work_dir()
{
    if (chdir(gv_work_dir) != 0) return;
    clean_work_dir();
    unlink("a");
    unlink("b");
    if (chdir("/") == 0) rmdir(gv_work_dir);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    make_fuzzer_paths_absolute(argc, argv);
    if (mkdtemp(gv_work_dir) == nullptr || chdir(gv_work_dir) != 0) std::abort();
    std::atexit(remove_work_dir);
    static const char *const INPUTS[2] = {"a", "b"};
    for (const char *name : INPUTS) {
        FILE *file = std::fopen(name, "w");
        if (file == nullptr) std::abort();
        std::fputs(INPUT_TEXT, file);
        std::fclose(file);
    }
    // Silence the program's own messages (the usage text on every error); the
    // fuzzer and the sanitizers keep writing to the original stream and fd 2.
    stderr = std::fopen("/dev/null", "w");
    AllocateScoreTable();
    gp_exit_handler = jump_back;
    return 0;
}

// Freed blocks stay in AddressSanitizer's quarantine (256 MB by default,
// counted in requested bytes) so that a use after free is caught. The parser
// allocates a few dozen small blocks per input and frees them all, so the
// default quarantine fills with tiny blocks whose headers and red zones take
// several times their size: with the same inputs the process held 550 MB after
// eight minutes with the default and 43 MB with no quarantine, so nothing is kept
// by the harness or the parser. 16 MB still holds the frees of thousands of inputs.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}

constexpr size_t MAX_ARGUMENTS = 256;
static char gv_text[1 << 16];
static char *gv_argv[MAX_ARGUMENTS + 2];

// The arguments after the long-option mapping: at most one name and one value
// per input argument, all inside gv_mapped.
static char gv_mapped[2 * sizeof(gv_text) + 64 * MAX_ARGUMENTS];
static char *gv_mapped_argv[2 * MAX_ARGUMENTS + 2];

// Appends first, second and third as one argument.
static void append_argument(size_t &used, int &count, const char *first, const char *second,
                            const char *third)
{
    char *start = gv_mapped + used;
    const int length = std::sprintf(start, "%s%s%s", first, second, third);
    used += static_cast<size_t>(length) + 1;
    gv_mapped_argv[count++] = start;
}

static int map_long_options(int argc, char **argv)
{
    const int64_t options = long_option_count();
    size_t used = 0;
    int count = 0;
    for (int i = 0; i < argc; i++) {
        const char *argument = argv[i];
        if (i == 0 || options == 0 || argument[0] != '\x01' || argument[1] == '\0') {
            append_argument(used, count, argument, "", "");
            continue;
        }
        const unsigned char selector = static_cast<unsigned char>(argument[1]);
        const char *name = long_option_at((selector & 0x7f) % options).name;
        const char *value = argument + 2;
        if (selector & 0x80) {
            append_argument(used, count, name, "=", value);
        } else {
            append_argument(used, count, name, "", "");
            if (*value != '\0') append_argument(used, count, value, "", "");
        }
    }
    gv_mapped_argv[count] = nullptr;
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= sizeof(gv_text)) return 0;
    std::memcpy(gv_text, data, size);
    gv_text[size] = '\0';
    int argc = 0;
    gv_argv[argc++] = const_cast<char *>("dorv");
    char *start = gv_text;
    for (size_t i = 0; i <= size && static_cast<size_t>(argc) <= MAX_ARGUMENTS; i++) {
        if (gv_text[i] == '/') gv_text[i] = '_';
        if (gv_text[i] == '\0') {
            gv_argv[argc++] = start;
            start = gv_text + i + 1;
        }
    }
    if (size == 0) argc = 1;
    gv_argv[argc] = nullptr;

    const int mapped_argc = map_long_options(argc, gv_argv);
    reset_state();
    if (setjmp(gv_exit_jump) == 0) {
        parse_command_line(mapped_argc, gv_mapped_argv);
        check_accepted_state();
    }
    check_nothing_written();
    return 0;
}
