/*
 * Turns alignments into the records that the field formats print, and sends them to the writer
 * chosen by gv_long.output_format. write_field_format gathers the head of the result list into an
 * array; the writers then call BuildWrittenAlignment for one alignment at a time. That call walks
 * the alignment, and run_builder turns its columns into runs and counts, from which positions, gap
 * totals and statistics follow. The runs lie in one static buffer shared by all records, so a
 * record's runs last until the next build and two threads must not build at once. SetOutputContext
 * has to run earlier for the headers to carry the command line and subject name.
 */
#include "output/format_writer.h"

#include "align/alignment_walk.h"
#include "base/memory.h"
#include "base/params.h"
#include "hits/feature.h"
#include "sequence/fasta_reader.h"
#include "sequence/reverse_complement.h"
#include "stats/evalue.h"

#include <cstdlib>
#include <cstring>

const char *const gv_format_names[FORMAT_COUNT] = {"",       "paf",    "maf",  "sam",
                                                   "blast6", "blast7", "bed6", "psl"};

// Empty strings rather than null, because the SAM and blast7 writers print these with %s.
output_context gv_output_context = {"", ""};

// Joins the arguments with single spaces, without quoting them, in two passes: one to measure, one
// to copy. The subject_file pointer is stored as given, so its text must outlive the writing.
void SetOutputContext(int argc, char **argv, const char *subject_file)
{
    // One byte for the terminator, then one per argument for its separator: "dorv" and "a.fa"
    // reserve 1 + 5 + 5 = 11 bytes and use 10.
    size_t length = 1;
    for (int k = 0; k < argc; k++)
        if (argv[k] != nullptr) length += std::strlen(argv[k]) + 1;
    char *line = allocate_array<char>(length, "command_line", "SetOutputContext");
    size_t used = 0;
    for (int k = 0; k < argc; k++) {
        if (argv[k] == nullptr) continue;
        if (used > 0) line[used++] = ' ';
        // Tabs and line ends would break a header line; they become spaces.
        for (const char *c = argv[k]; *c != '\0'; c++)
            line[used++] = (*c == '\t' || *c == '\n' || *c == '\r') ? ' ' : *c;
    }
    line[used] = '\0';
    gv_output_context.command_line = line;
    gv_output_context.subject_file = subject_file != nullptr ? subject_file : "";
}

// The runs of the alignment being written, reused from one alignment to the next.
static op_run *gp_runs = nullptr;
static int64_t gv_run_capacity = 0;

// Makes room for at least needed runs by doubling from 256, so 257 runs give a capacity of 512.
// The buffer may move, so pointers into it must not be held across a call.
static void grow_runs(int64_t needed)
{
    if (needed <= gv_run_capacity) return;
    int64_t capacity = gv_run_capacity > 0 ? gv_run_capacity : 256;
    while (capacity < needed)
        capacity *= 2;
    op_run *runs =
        allocate_array<op_run>(static_cast<size_t>(capacity), "runs", "BuildWrittenAlignment");
    // Skipped on the first growth, when gp_runs is still null and must not be passed to memcpy.
    if (gv_run_capacity > 0)
        std::memcpy(runs, gp_runs, static_cast<size_t>(gv_run_capacity) * sizeof(op_run));
    std::free(gp_runs);
    gp_runs = runs;
    gv_run_capacity = capacity;
}

// Case folded (code mod 16), U (7) read as T (3); N is code 6.
static inline int fold_code(uint8_t code)
{
    // Code 23, for example, folds to 7 and then to 3, so a lower-case U equals a T of either case.
    const int folded = code & 15;
    return folded == 7 ? 3 : folded;
}
constexpr int FOLDED_N = 6;
constexpr uint8_t FIRST_LOWER_CASE_CODE = 16;

namespace
{

// Turns the columns into runs and counts the aligned pairs; remembers where the
// first and the last aligned column lie.
struct run_builder {
    const uint8_t *query;
    const uint8_t *subject;
    int64_t run_count = 0;
    int64_t identical = 0;
    int64_t mismatched = 0;
    int64_t n_columns = 0;
    int64_t repeat_matches = 0;
    bool any_pair = false;
    // Half-open positions within the chunk, on the strand of the alignment; they mean nothing
    // until any_pair is set.
    int64_t query_begin = 0, subject_begin = 0, query_end = 0, subject_end = 0;

    // Lengthens the last run when the operation repeats, otherwise opens a new one. Neighbouring
    // runs therefore differ in operation, which lets BuildWrittenAlignment count each gap run as
    // one opening.
    void push(char op)
    {
        if (run_count > 0 && gp_runs[run_count - 1].op == op) {
            gp_runs[run_count - 1].length += 1;
            return;
        }
        grow_runs(run_count + 1);
        gp_runs[run_count].op = op;
        gp_runs[run_count].length = 1;
        run_count++;
    }

    void pair(int64_t i, int64_t j)
    {
        const uint8_t a = query[i];
        const uint8_t b = subject[j];
        const int fa = fold_code(a);
        const int fb = fold_code(b);
        // N against anything (N included) is a mismatch, as samtools calmd counts it.
        const bool same = fa == fb && fa != FOLDED_N;
        if (same) {
            identical++;
            // repeat_matches is a part of identical, just as n_columns is a part of mismatched;
            // the PSL writer subtracts them to count each column once.
            if (a >= FIRST_LOWER_CASE_CODE || b >= FIRST_LOWER_CASE_CODE) repeat_matches++;
        } else {
            mismatched++;
            if (fa == FOLDED_N || fb == FOLDED_N) n_columns++;
        }
        push(same ? OP_MATCH : OP_MISMATCH);
        if (!any_pair) {
            any_pair = true;
            query_begin = i;
            subject_begin = j;
        }
        // Overwritten by each pair, so the last one decides; this relies on columns arriving in
        // ascending order.
        query_end = i + 1;
        subject_end = j + 1;
    }

    // Piece borders leave no mark: a run carries on across them when the operation stays the same.
    void piece_begin(int, int64_t, int64_t, int64_t, int64_t) {}
    void piece_end(int, int64_t, int64_t, int64_t, int64_t) {}

    // COLUMN_SEQ1_GAP becomes the operation that uses up a query letter, COLUMN_SEQ2_GAP the one
    // that uses up a subject letter. Gaps leave the begin and end positions alone, as pair
    // receives its positions from the walk.
    void take(const piece_column &column)
    {
        switch (column.kind) {
        case COLUMN_PAIR: pair(column.position1, column.position2); break;
        case COLUMN_SEQ1_GAP: push(OP_INSERT); break;
        case COLUMN_SEQ2_GAP: push(OP_DELETE); break;
        default: break;
        }
    }

    // Compares letter by letter, since a stretch without gaps can still hold mismatches and then
    // splits into several runs.
    void gapless_run(int64_t query_start, int64_t subject_start, int64_t size)
    {
        for (int64_t k = 0; k < size; k++)
            pair(query_start + k, subject_start + k);
    }
};

} // namespace

static inline bool is_gap_op(char op)
{
    return op == OP_INSERT || op == OP_DELETE;
}

// Fills the record for one alignment. Its runs point into gp_runs, so a caller must print or copy
// them before building the next record.
void BuildWrittenAlignment(const MA *alignment, int64_t index, written_alignment *record)
{
    const sequence_store *store1 = gp_store1;
    const sequence_store *store2 = gp_store2;
    const int64_t query_chunk = alignment->query_chunk;
    const int64_t subject_chunk = alignment->subject_chunk;
    written_alignment &r = *record;
    r.alignment = alignment;
    r.index = index;
    r.query_name = chunk_name(store1, query_chunk);
    r.subject_name = chunk_name(store2, subject_chunk);
    r.query_size = store1->chunksize[query_chunk];
    r.subject_size = store2->chunksize[subject_chunk];
    r.reverse = alignment->reverse != 0;
    const uint8_t *query_data = r.reverse ? gp_data_rev : store1->data;
    // The same chunk offset serves both strands, so gp_data_rev must hold each chunk's reverse
    // complement at that chunk's own place.
    r.query_text = query_data + store1->chunkstart[query_chunk];
    r.subject_text = store2->data + store2->chunkstart[subject_chunk];

    run_builder builder;
    builder.query = r.query_text;
    builder.subject = r.subject_text;
    walk_alignment(r.query_text, r.subject_text, alignment, gv_piece_messages[CONSUMER_DISPLAY],
                   builder);

    // Gap runs before the first and after the last aligned column are dropped.
    int64_t first = 0;
    // Runs 2I 5= 1X 3D give first = 1 and last = 3, leaving 5= 1X. Trimming comes before the gap
    // totals below, so dropped gaps are not counted.
    int64_t last = builder.run_count;
    while (first < last && is_gap_op(gp_runs[first].op))
        first++;
    while (last > first && is_gap_op(gp_runs[last - 1].op))
        last--;
    r.runs = gp_runs != nullptr ? gp_runs + first : nullptr;
    r.run_count = last - first;
    if (builder.any_pair) {
        r.query_begin = builder.query_begin;
        r.query_end = builder.query_end;
        r.subject_begin = builder.subject_begin;
        r.subject_end = builder.subject_end;
    } else {
        // Without an aligned pair the record is an empty interval at the alignment's begin, with
        // no runs and no columns.
        r.query_begin = r.query_end = alignment->query_begin;
        r.subject_begin = r.subject_end = alignment->subject_begin;
    }
    if (r.reverse) {
        // Mirrors the half-open interval: in a chunk of 100, reverse positions 10 to 30 become
        // forward 70 to 90.
        r.forward_query_begin = r.query_size - r.query_end;
        r.forward_query_end = r.query_size - r.query_begin;
    } else {
        r.forward_query_begin = r.query_begin;
        r.forward_query_end = r.query_end;
    }

    r.identical = builder.identical;
    r.mismatched = builder.mismatched;
    r.n_columns = builder.n_columns;
    r.repeat_matches = builder.repeat_matches;
    r.columns = 0;
    r.query_gap_opens = r.query_gap_bases = 0;
    r.subject_gap_opens = r.subject_gap_bases = 0;
    // Afterwards columns equals identical + mismatched + both gap base totals.
    for (int64_t k = 0; k < r.run_count; k++) {
        const op_run &run = r.runs[k];
        r.columns += run.length;
        if (run.op == OP_INSERT) {
            r.query_gap_opens++;
            r.query_gap_bases += run.length;
        } else if (run.op == OP_DELETE) {
            r.subject_gap_opens++;
            r.subject_gap_bases += run.length;
        }
    }

    // The same search space as the designed formats: with -S the query's own chunk.
    const int64_t m = gv_param.selected_chunk != 0 ? r.query_size : store1->size;
    const int64_t n = store2->size;
    r.score = alignment->score;
    r.bit_score = computeBitScore(alignment->score, gv_param.K, gv_param.lambda);
    r.evalue = computeEvalue(m, n, alignment->score, gv_param.K, gv_param.lambda);
    format_blast_evalue(r.evalue, r.evalue_text);
    format_blast_bit_score(r.bit_score, r.bit_score_text);
}

// BLAST+'s tabular output: "0.0" below 1e-180, two decimals of a power of ten
// below 0.0009, then three, two, one and no decimals up to and from 10.
void format_blast_evalue(double evalue, char text[32])
{
    // The branch is chosen before rounding, so 0.9999 prints as "1.00" and 9.97 as "10.0".
    if (evalue < 1.0e-180)
        std::snprintf(text, 32, "0.0");
    else if (evalue < 0.0009)
        std::snprintf(text, 32, "%.2e", evalue);
    else if (evalue < 0.1)
        std::snprintf(text, 32, "%.3f", evalue);
    else if (evalue < 1.0)
        std::snprintf(text, 32, "%.2f", evalue);
    else if (evalue < 10.0)
        std::snprintf(text, 32, "%.1f", evalue);
    else
        std::snprintf(text, 32, "%.0f", evalue);
}

// BLAST+: above 99999 three decimals of a power of ten, above 99.9 the whole
// bits (truncated), else one decimal in a field of four.
void format_blast_bit_score(double bit_score, char text[32])
{
    // 99.95 takes the middle branch and prints as "99", while 8.5 prints with a leading blank to
    // fill four places.
    if (bit_score > 99999.0)
        std::snprintf(text, 32, "%.3e", bit_score);
    else if (bit_score > 99.9)
        std::snprintf(text, 32, "%ld", static_cast<long>(bit_score));
    else
        std::snprintf(text, 32, "%4.1f", bit_score);
}

double written_identity(const written_alignment &record)
{
    // Gap columns count in the divisor, so gaps lower the identity; a record without columns gives
    // 0 instead of dividing by zero.
    if (record.columns == 0) return 0.0;
    return 100.0 * static_cast<double>(record.identical) / static_cast<double>(record.columns);
}

// Takes the first max_alignments entries in list order. The array holds pointers to the caller's
// alignments, and the caller frees the array alone.
alignment_list CollectWrittenAlignments(const MA *head)
{
    int64_t count = 0;
    for (const MA *a = head; a != nullptr && count < gv_param.max_alignments; a = a->next)
        count++;
    alignment_list list;
    list.count = count;
    list.items = allocate_array<const MA *>(static_cast<size_t>(count > 0 ? count : 1),
                                            "alignments", "CollectWrittenAlignments");
    int64_t k = 0;
    for (const MA *a = head; a != nullptr && k < count; a = a->next)
        list.items[k++] = a;
    return list;
}

// An empty list still reaches the writer, so MAF and SAM headers and the blast7 comment blocks
// appear without hits.
void write_field_format(FILE *out, const MA *head)
{
    const alignment_list list = CollectWrittenAlignments(head);
    switch (gv_long.output_format) {
    case FORMAT_PAF: write_paf(out, list); break;
    case FORMAT_MAF: write_maf(out, list); break;
    case FORMAT_SAM: write_sam(out, list); break;
    case FORMAT_BLAST6: write_blast_tabular(out, list, false); break;
    case FORMAT_BLAST7: write_blast_tabular(out, list, true); break;
    case FORMAT_BED6: write_bed6(out, list); break;
    case FORMAT_PSL: write_psl(out, list); break;
    default: break;
    }
    std::free(list.items);
}
