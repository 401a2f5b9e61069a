#pragma once
// The parameter record, the nucleotide code tables, the scoring presets and the
// 32 × 32 score table. The record starts with the defaults below; the command
// line overwrites fields in argument order and the run driver derives the
// fractions and the lower-case seed mask, all on the main thread, before the
// first worker starts. From then on everything here is read-only.

#include <cstdint>
#include <cstdio>

struct Params {
    int64_t gap_open = -16;           // -G -M  gap opening score (negative)
    int64_t gap_extend = -4;          // -G -M  gap extension score (negative)
    int64_t cost_match = 5;           // -C -M  score of a match
    int64_t cost_transversion = -4;   // -C -M  score of a transversion ("mismatch")
    int64_t cost_transition = -3;     // -C -M  score of a transition (A<->G, C<->T)
    int64_t cost_other = -4;          // -C -M  any pair with a letter other than ACGTURY
    int64_t matrix_index = 3;         // -M     preset last selected
    double lambda = -1.0;             // -L     Karlin-Altschul lambda; negative: computed
    double K = -1.0;                  // -L     Karlin-Altschul K; negative: computed
    int64_t xdrop = 25;               // -X     X-drop threshold
    double trim_threshold = 0.001;    // -t     trimming of over-represented seed codes
    int64_t mutation_rate = 25;       // -m     substitution rate, percent
    double mutation_fraction = 0.25;  //        mutation_rate / 100
    int64_t indel_rate = 8;           // -i     indel rate, percent
    double indel_fraction = 0.08;     //        indel_rate / 100
    int64_t alpha = 5;                // -a     statistical tolerance, percent
    double alpha_fraction = 0.05;     //        alpha / 100
    int64_t hit_criterion = 2;        // -c     seed hits needed for a hit (1 or 2)
    int64_t strand_mode = 2;          // -r     0 forward, 1 reverse complement, 2 both
    int64_t display_mode = 1;         // -d     output format 0 to 5
    int64_t max_alignments = 1000000; // -O     alignments kept and written
    int64_t tandem_distance = 16;     // -T     minimal hit distance in a self comparison
    double min_entropy = 2.8;         // -e     minimal trinucleotide entropy
    double evalue_threshold = 10.0;   // -E     E-value threshold
    int64_t window_min = 64;          // -W     lower bound of the regrouping window
    int64_t window_max = 65536;       // -W     upper bound of the regrouping window
    double window_coefficient = 16.0; // -w     window size coefficient
    int64_t sort_mode = 70;           // -s     sort code
    int64_t sort_key = 0;             // -s     units digit: key number of the sort
    int64_t sort_group = 7;           // -s     tens digit
    int64_t chunk_sort_key = 7;       // -s     tens digit: chunk key number
    bool lowercase_masking = false;   // -l     lower case takes no part in seeds
    int64_t selected_chunk = 0;       // -S     1-based query chunk; 0 selects all
    FILE *output_stream = nullptr;    // -o     results stream; standard output when null
    bool full_matrix_given = false;   // -C     score table given as 16 values
};

// The one parameter record of the process.
extern Params gv_param;

// Settings of the long options, which extend the designed command line. At their defaults
// the run is exactly the designed one. Written by the command line on the main thread,
// read-only once the first worker starts.
struct LongParams {
    // Each unit that owns a long option keeps its settings here, one field per line:
    //   type name = default;  // --option  meaning
    int64_t max_memory = 0; // --max-memory  bytes the run may hold (0: what the machine allows)
    // dot plot
    const char *dotplot_path = nullptr; // --dotplot               SVG file; null: no picture
    double dotplot_min_identity = 0.0;  // --dotplot-min-identity  percent, alignments below
                                        //                         are left out of the picture
    int64_t dotplot_min_length = 0;     // --dotplot-min-length    alignment length, bases

    // output formats and names
    int64_t output_format = 0;  // --format    0: the designed -d output; else a field format
    int64_t name_rule = 0;      // --names     0: by format, 1: first word, 2: whole name
    int64_t bed_side = 0;       // --bed-side  bed6 intervals on 0: the query, 1: the subject
    bool display_given = false; // -d          given explicitly (it excludes --format)
    int64_t threads = -1;       // --threads  task threads (0: every online core); -1: not given

    // cluster parts
    int64_t part_number = 0;                // --part    K of --part K/N; 0: not given
    int64_t part_count = 0;                 // --part    N of --part K/N
    const char *gather_directory = nullptr; // --gather  folder of the part files to merge

    // quiet runs
    bool quiet = false; // --quiet  no progress, stage lines or run report on standard error
};

extern LongParams gv_long;

// The results stream: the -o file, or standard output.
FILE *results_stream();

constexpr int64_t CODE_COUNT = 32;

// Presets of -M. Columns: match, transversion, transition, other, gap open, gap extend.
constexpr int64_t MATRIX_PRESET_COUNT = 5;
extern const int64_t gv_matrix_presets[MATRIX_PRESET_COUNT][6];

// Code -> letter. Codes 0-15 are upper case, code c + 16 the lower case of c.
extern const char gv_alphabet[CODE_COUNT + 1];
// Code -> 2-bit nucleotide value (A 0, C 1, G 2, T 3; R as A, Y as C, U as T, others 0).
extern const uint8_t gv_nucleotide_value[CODE_COUNT];
// Code -> code of the complementary letter; case kept, U -> A.
extern const uint8_t gv_complement[CODE_COUNT];
// Code -> 1 when the code may not lie under a seed. Starts from the constant
// default; the run driver sets the lower-case entries with -l before any search.
extern uint8_t gv_seed_mask[CODE_COUNT];
// Restores gv_seed_mask to its constant default (no lower-case masking). Cannot fail.
void ResetSeedMask();

// Letter (any byte) -> code, or -1 for a byte that is not a sequence letter.
extern const int8_t (&gv_letter_code)[256];

// The score table S[x][y], 32 × 32, made by int_directtable at start-up and
// rebuilt by -M and -C; the composition correction rewrites cells before the
// search. Read-only once the workers start.
extern int64_t **gp_score_table;
// Largest absolute value ever written into the score table; never lowered.
extern int64_t gv_max_abs_score;

// Allocates the score table (cannot fail but with the "itable" message).
void AllocateScoreTable();
// Rebuilds every cell from the four costs and raises gv_max_abs_score. Cannot fail.
void build_score_table();
// Fills the table from 16 values in A, C, G, T order (row letter first) and
// raises gv_max_abs_score. Cannot fail.
void build_score_table_from_matrix(const int64_t values[16]);
