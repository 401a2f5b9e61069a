#pragma once
// The writer layer of the field's formats (--format paf, maf, sam, blast6, blast7,
// bed6, psl). For each alignment it walks the columns once and keeps them as runs of
// =, X, I and D operations with the counts every format reads; each format is then
// a small writer over that record (src/output/format_*.cpp). Main thread only,
// after the last query chunk: the run-buffer and the run context are process-wide.

#include "output/names.h"

#include <cstdint>
#include <cstdio>

struct MA;

// Values of gv_long.output_format; gv_format_names holds the --format words.
enum output_format : int64_t {
    FORMAT_DESIGNED = 0, // the -d output
    FORMAT_PAF = 1,
    FORMAT_MAF = 2,
    FORMAT_SAM = 3,
    FORMAT_BLAST6 = 4,
    FORMAT_BLAST7 = 5,
    FORMAT_BED6 = 6,
    FORMAT_PSL = 7,
    FORMAT_COUNT = 8,
};
extern const char *const gv_format_names[FORMAT_COUNT]; // [0] is ""

// What the run driver knows and the headers show: the command line (for SAM's @PG)
// and the subject file name (BLAST's "# Database:"). Set once before the output.
struct output_context {
    const char *command_line; // arguments joined by single spaces; "" when unset
    const char *subject_file;
};
extern output_context gv_output_context;

// Joins argv into gv_output_context.command_line and records the subject file.
// Ends the process with an allocation message.
void SetOutputContext(int argc, char **argv, const char *subject_file);

// One column class. The query is the read: I is a query letter against a gap (an
// insertion into the subject), D a subject letter against a gap.
constexpr char OP_MATCH = '=';
constexpr char OP_MISMATCH = 'X';
constexpr char OP_INSERT = 'I';
constexpr char OP_DELETE = 'D';

struct op_run {
    char op;
    int64_t length;
};

// One alignment as the field's formats write it. The written alignment runs from
// its first to its last aligned column: gap columns at either end are not part of
// it (SAM, PSL and PAF have no place for them). Query positions are those of the
// alignment's own strand (reverse complement for a reverse-strand alignment), 0-based,
// ends exclusive, unless named forward.
struct written_alignment {
    const MA *alignment;
    int64_t index; // position in the written list, from 0
    written_name query_name;
    written_name subject_name;
    int64_t query_size;
    int64_t subject_size;
    bool reverse;
    int64_t query_begin;
    int64_t query_end;
    int64_t forward_query_begin; // query_begin on the forward strand of the chunk
    int64_t forward_query_end;
    int64_t subject_begin;
    int64_t subject_end;
    const uint8_t *query_text; // the chunk's text on the alignment's strand
    const uint8_t *subject_text;
    const op_run *runs; // owned by the writer layer, valid until the next build
    int64_t run_count;
    int64_t columns;           // all columns
    int64_t identical;         // = : same nucleotide (case ignored, U as T), N excluded
    int64_t mismatched;        // X : every other aligned column, N columns included
    int64_t n_columns;         // aligned columns with an N on either side
    int64_t repeat_matches;    // identical columns with a lower-case letter
    int64_t query_gap_opens;   // runs of I
    int64_t query_gap_bases;   // I columns
    int64_t subject_gap_opens; // runs of D
    int64_t subject_gap_bases; // D columns
    int64_t score;             // raw score
    double bit_score;
    double evalue;
    char evalue_text[32];    // E-value as BLAST+ prints it
    char bit_score_text[32]; // bit score as BLAST+ prints it
};

// Walks the alignment's columns and fills *record; index is its place in the
// list. Ends the process with the engine's allocation messages.
void BuildWrittenAlignment(const MA *alignment, int64_t index, written_alignment *record);

// The E-value and bit score texts of BLAST+'s tabular output. Cannot fail.
void format_blast_evalue(double evalue, char text[32]);
void format_blast_bit_score(double bit_score, char text[32]);

// Percent identity of the written columns (0 without columns). Cannot fail.
double written_identity(const written_alignment &record);

// The first alignments of the result list, at most max_alignments of them, in list
// order; the caller frees items. Ends the process with an allocation message.
struct alignment_list {
    const MA **items;
    int64_t count;
};
alignment_list CollectWrittenAlignments(const MA *head);

// Writes the list in gv_long.output_format to out (one function per format file).
void write_field_format(FILE *out, const MA *head);
void write_paf(FILE *out, const alignment_list &list);
void write_maf(FILE *out, const alignment_list &list);
void write_sam(FILE *out, const alignment_list &list);
void write_blast_tabular(FILE *out, const alignment_list &list, bool comments);
void write_bed6(FILE *out, const alignment_list &list);
void write_psl(FILE *out, const alignment_list &list);

// Prints a name slice. Cannot fail.
static inline void print_name(FILE *out, const written_name &name)
{
    std::fprintf(out, "%.*s", name.length, name.text);
}
