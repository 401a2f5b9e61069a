/*
 * Prints the result list to the results stream, either by handing the whole list to
 * write_field_format or by looping over it here in one of six display modes. In the loop,
 * collect_entry_values derives positions, scores and identity for one alignment, and the writer of
 * the mode prints them together with the alignment's own counters. Entries appear in list order
 * and are cut off at the limit, so the list has to be in its final order beforehand. The stream is
 * checked after each entry and once more after the flush, so that a failed write ends the run.
 */
#include "output/output_formats.h"

#include "align/display.h"
#include "align/psl_blocks.h"
#include "base/messages.h"
#include "base/params.h"
#include "hits/feature.h"
#include "output/format_writer.h"
#include "output/names.h"
#include "sequence/fasta_reader.h"
#include "sequence/reverse_complement.h"
#include "stats/evalue.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

// Codes 16 to 31 are the lower-case letters; 6 and 22 are N and n.
constexpr uint8_t LOWER_CASE_FIRST_CODE = 16;
constexpr uint8_t CODE_N = 6;
constexpr uint8_t CODE_LOWER_N = 22;

// What every format reads of one alignment, in the alignment's own strand
// (query positions of a reverse-strand alignment are reverse-complement
// positions) and on the forward strand of the query chunk.
struct entry_values {
    written_name query_name; // under the --names rule
    written_name subject_name;
    int64_t query_size; // L
    int64_t subject_size;
    int64_t query_length; // Lq
    int64_t subject_length;
    int64_t forward_query_begin; // qb, or L - qe on the reverse strand
    int64_t forward_query_end;   // qe, or L - qb
    double bit_score;
    double evalue;
    double identity; // percent
    // Both texts start at the chunk's first letter, so positions within the chunk index them
    // directly. They point into the sequence buffers, and the record owns nothing.
    const uint8_t *query_text;
    const uint8_t *subject_text;
};

// Needs both stores loaded and, for a reverse-strand alignment, gp_data_rev filled. The result
// holds pointers only into those buffers and is built afresh for each entry.
static entry_values collect_entry_values(const MA *alignment)
{
    const sequence_store *store1 = gp_store1;
    const sequence_store *store2 = gp_store2;
    const int64_t query_chunk = alignment->query_chunk;
    const int64_t subject_chunk = alignment->subject_chunk;

    entry_values values;
    values.query_name = chunk_name(store1, query_chunk);
    values.subject_name = chunk_name(store2, subject_chunk);
    values.query_size = store1->chunksize[query_chunk];
    values.subject_size = store2->chunksize[subject_chunk];
    values.query_length = alignment->query_end - alignment->query_begin;
    values.subject_length = alignment->subject_end - alignment->subject_begin;
    // Mirrors the half-open range within the chunk: with L = 100, [10, 30) on the reverse strand
    // is [70, 90) on the forward strand. Swapping begin and end keeps the range ascending and its
    // length at 20.
    if (alignment->reverse) {
        values.forward_query_begin = values.query_size - alignment->query_end;
        values.forward_query_end = values.query_size - alignment->query_begin;
    } else {
        values.forward_query_begin = alignment->query_begin;
        values.forward_query_end = alignment->query_end;
    }

    // With -S the search space of a query is its own chunk, otherwise the whole file.
    const int64_t m = gv_param.selected_chunk != 0 ? values.query_size : store1->size;
    // The subject side of the search space is the whole second store, with or without -S.
    const int64_t n = store2->size;
    values.bit_score = computeBitScore(alignment->score, gv_param.K, gv_param.lambda);
    values.evalue = computeEvalue(m, n, alignment->score, gv_param.K, gv_param.lambda);

    // An aligned column holds two letters and a gap column one, so the two lengths plus the gap
    // columns make twice the number of columns; the differences are doubled to match. With 18
    // aligned columns, 1 of them a mismatch, and 2 gap columns, the lengths sum to 38, the divisor
    // is 40, the differences are 3, and the identity is 100 - 100 * 6 / 40 = 85.
    const int64_t differences =
        alignment->transitions + alignment->transversions + alignment->gap_columns;
    values.identity = 100.0 + (-100.0) * static_cast<double>(2 * differences) /
                                  static_cast<double>(values.query_length + values.subject_length +
                                                      alignment->gap_columns);

    // The reverse-complement buffer is addressed with the same chunk offsets as the forward data,
    // so the alignment's own-strand positions fit whichever text is chosen here.
    const uint8_t *query_data = alignment->reverse ? gp_data_rev : store1->data;
    values.query_text = query_data + store1->chunkstart[query_chunk];
    values.subject_text = store2->data + store2->chunkstart[subject_chunk];
    return values;
}

// Lower-case letters and N letters among the query letters [qb, qe) of the
// alignment's own strand, the range clipped to the chunk.
static void count_query_letters(const MA *alignment,
                                const entry_values &values,
                                int64_t *lower_case,
                                int64_t *n_letters)
{
    // Clipping keeps the reads inside the chunk; a range that is empty afterwards gives zero for
    // both counts.
    int64_t begin = alignment->query_begin < 0 ? 0 : alignment->query_begin;
    int64_t end =
        alignment->query_end > values.query_size ? values.query_size : alignment->query_end;
    int64_t lower = 0;
    int64_t unknown = 0;
    for (int64_t x = begin; x < end; x++) {
        const uint8_t code = values.query_text[x];
        // Each comparison adds 0 or 1. The tests are independent, so a lower-case n (code 22)
        // counts both as lower case and as N.
        lower += code >= LOWER_CASE_FIRST_CODE;
        unknown += code == CODE_N || code == CODE_LOWER_N;
    }
    *lower_case = lower;
    *n_letters = unknown;
}

// Modes 0, 1 and 5 have no header line. The column titles must be kept in step by hand with the
// writer of the same mode.
static void write_header(FILE *out, int64_t mode)
{
    switch (mode) {
    case 2:
        std::fprintf(out, "# Fields: Query id, Subject id, %% identity, alignment length, "
                          "mismatches, gap openings, q. start, q. end, s. start, s. end, "
                          "e-value, bit score\n");
        break;
    case 3:
        std::fprintf(out, "# q. start,\tq. end,\ts. start,\ts. end,\tq. length,\ts.length,"
                          "\tf/r\tbit score\te-value\n");
        break;
    case 4:
        std::fprintf(out, "# s. id,\ts. start,\ts. end,\tstrand,\tq. start,\tq. end,"
                          "\tbit score\te-value\t%%identity\n");
        break;
    default: break;
    }
}

// Formats 0 and 1: positions, and for format 1 the statistics and the text.
static void
write_positions_entry(FILE *out, const MA *alignment, const entry_values &values, bool with_text)
{
    const int64_t L = values.query_size;
    // A reverse hit shows its query range descending, in 1-based forward positions: L = 100 with
    // [10, 30) prints 90-71. Only the second number needs the + 1, because the exclusive end
    // becomes the lowest position.
    if (alignment->reverse)
        std::fprintf(out, "*(%ld-%ld)(%ld-%ld)", L - alignment->query_begin,
                     L - alignment->query_end + 1, alignment->subject_begin + 1,
                     alignment->subject_end);
    else
        std::fprintf(out, "*(%ld-%ld)(%ld-%ld)", alignment->query_begin + 1, alignment->query_end,
                     alignment->subject_begin + 1, alignment->subject_end);
    std::fprintf(out, " Ev: %g s: %ld/%ld %c\n", values.evalue, values.query_length,
                 values.subject_length, alignment->reverse ? 'r' : 'f');
    if (!with_text) return;

    std::fprintf(out, "* \"%.*s\" (%ld bp) / \"%.*s\" (%ld bp)\n", values.query_name.length,
                 values.query_name.text, L, values.subject_name.length, values.subject_name.text,
                 values.subject_size);
    // The bit score goes through float first, so the two decimals are those of the
    // single-precision value, which can differ from rounding the double directly.
    std::fprintf(out, "* score = %ld : bitscore = %.2f\n", alignment->score,
                 static_cast<double>(static_cast<float>(values.bit_score)));
    // The three counters are the split whose probability is printed in the parentheses; see
    // triplet_probability.
    const int64_t *mutations = alignment->mutations_q;
    const float spread =
        static_cast<float>(triplet_probability(mutations[0], mutations[1], mutations[2]));
    std::fprintf(out,
                 "* mutations per triplet %ld, %ld, %ld (%.2e) | ts : %ld tv : %ld | "
                 "entropy : %g\n\n",
                 mutations[0], mutations[1], mutations[2], static_cast<double>(spread),
                 alignment->transitions, alignment->transversions,
                 static_cast<double>(alignment->entropy));
    display_alignment_MA(values.query_text, values.subject_text, alignment);
}

// Format 2: blast-like tabular.
static void write_blast_entry(FILE *out, const MA *alignment, const entry_values &values)
{
    std::fprintf(out, "%.*s\t%.*s\t", values.query_name.length, values.query_name.text,
                 values.subject_name.length, values.subject_name.text);
    std::fprintf(out, "%3.2f\t", values.identity);
    // Number of alignment columns, gaps included: lengths 19 and 19 with 2 gap columns give 40 / 2
    // = 20.
    std::fprintf(out, "%ld\t",
                 (values.query_length + values.subject_length + alignment->gap_columns) / 2);
    // The gap field counts openings, not gap columns, so one gap of five columns adds 1.
    std::fprintf(out, "%ld\t%ld\t", alignment->transitions + alignment->transversions,
                 alignment->gap_opens_q + alignment->gap_opens_s);
    // The query range ascends on the forward strand; a reverse hit gives the
    // subject range from its end to its start.
    if (alignment->reverse)
        std::fprintf(out, "%ld\t%ld\t%ld\t%ld\t", values.forward_query_begin + 1,
                     values.forward_query_end, alignment->subject_end,
                     alignment->subject_begin + 1);
    else
        std::fprintf(out, "%ld\t%ld\t%ld\t%ld\t", alignment->query_begin + 1, alignment->query_end,
                     alignment->subject_begin + 1, alignment->subject_end);
    std::fprintf(out, "%.2g\t%.3g\n", values.evalue, values.bit_score);
}

// Format 3: light tabular.
static void write_light_entry(FILE *out, const MA *alignment, const entry_values &values)
{
    // Unlike format 2, the subject range ascends for both strands; the f/r column alone tells the
    // strand.
    std::fprintf(out, "%ld\t%ld\t%ld\t%ld", values.forward_query_begin + 1,
                 values.forward_query_end, alignment->subject_begin + 1, alignment->subject_end);
    // The 2 and 3 in these conversions are minimum widths, not precisions, so both values print
    // with the default six significant digits.
    std::fprintf(out, "\t%ld\t%ld\t%c\t%2g\t%3g\n", values.query_length, values.subject_length,
                 alignment->reverse ? 'r' : 'f', values.bit_score, values.evalue);
}

// Format 4: BED-like, 0-based half-open query interval on the forward strand.
static void write_bed_entry(FILE *out, const MA *alignment, const entry_values &values)
{
    std::fprintf(out, "%.*s\t", values.query_name.length, values.query_name.text);
    // No + 1 on either sequence: the subject interval is 0-based with an exclusive end too. A
    // forward range [70, 90) prints as 70 and 90, where format 2 prints 71 and 90.
    std::fprintf(out, "%ld\t%ld\t%c\t%ld\t%ld\t", values.forward_query_begin,
                 values.forward_query_end, alignment->reverse ? '-' : '+', alignment->subject_begin,
                 alignment->subject_end);
    std::fprintf(out, "%.3g\t%.2g\t", values.bit_score, values.evalue);
    std::fprintf(out, "%3.2f\n", values.identity);
}

// Format 5: PSL, 21 tab-separated fields.
static void write_psl_entry(FILE *out, const MA *alignment, const entry_values &values)
{
    const int64_t mismatches = alignment->transitions + alignment->transversions;
    // Taking the gap columns off the summed lengths leaves two letters per aligned column. Lengths
    // 19 and 19 with 2 gap columns give 36 / 2 = 18 aligned columns, and 1 mismatch leaves 17
    // matches.
    const int64_t matches =
        (values.query_length + values.subject_length - alignment->gap_columns) / 2 - mismatches;
    int64_t lower_case = 0;
    int64_t n_letters = 0;
    // Counts over the whole query range, so query letters that stand against a gap are included.
    count_query_letters(alignment, values, &lower_case, &n_letters);

    std::fprintf(out, "%ld\t", matches);
    std::fprintf(out, "%ld\t", mismatches);
    std::fprintf(out, "%ld\t%ld\t", lower_case, n_letters);
    std::fprintf(out, "%ld\t%ld\t", alignment->gap_opens_q, alignment->gap_columns_q);
    std::fprintf(out, "%ld\t%ld\t", alignment->gap_opens_s, alignment->gap_columns_s);
    std::fprintf(out, "%c\t", alignment->reverse ? '-' : '+');
    // The query start and end are forward-strand positions even when the strand column is '-',
    // while the block lists below are built from the text of the alignment's own strand.
    std::fprintf(out, "%.*s\t%ld\t%ld\t%ld\t", values.query_name.length, values.query_name.text,
                 values.query_size, values.forward_query_begin, values.forward_query_end);
    std::fprintf(out, "%.*s\t%ld\t%ld\t%ld\t", values.subject_name.length, values.subject_name.text,
                 values.subject_size, alignment->subject_begin, alignment->subject_end);
    // These calls fill fields 18 to 21, and their order is the field order although the selectors
    // do not ascend. psl_block_list takes no stream, so the tabs printed in between fall into
    // place only if it writes to the same stream as out.
    psl_block_list(values.query_text, values.subject_text, 0, alignment, 4);
    std::fprintf(out, "\t");
    psl_block_list(values.query_text, values.subject_text, 0, alignment, 3);
    std::fprintf(out, "\t");
    psl_block_list(values.query_text, values.subject_text, 0, alignment, 1);
    std::fprintf(out, "\t");
    psl_block_list(values.query_text, values.subject_text, 0, alignment, 2);
    std::fprintf(out, "\n");
}

// A results stream in error state ends the run with the reason; the first
// failing write sets the flag, so the reason is read right after it.
static void check_results_stream(FILE *out)
{
    // The error flag stays set once a write has failed, so a later check still finds it. An errno
    // of 0 is replaced by EIO so that the message names an error.
    if (std::ferror(out))
        fatal_error("unable to write the results: %s\n", std::strerror(errno != 0 ? errno : EIO));
}

void write_results(const MA *head)
{
    FILE *out = results_stream();
    // The field's formats take this branch whatever the display mode is. The list is passed on
    // uncut, with no header or track line written here.
    if (gv_long.output_format != FORMAT_DESIGNED) {
        errno = 0;
        write_field_format(out, head);
        // Buffered text may reach the file only at this point, so a full disk can first show up as
        // a failed flush. The stream stays open.
        if (std::fflush(out) != 0)
            fatal_error("unable to write the results: %s\n",
                        std::strerror(errno != 0 ? errno : EIO));
        check_results_stream(out);
        return;
    }
    const int64_t mode = gv_param.display_mode;
    const int64_t limit = gv_param.max_alignments;
    // In modes 4 and 5 a track line introduces each stretch of consecutive entries from one query
    // chunk.
    const bool track_lines = mode == 4 || mode == 5;

    // Clears any code left by earlier work, which would otherwise be reported as the reason for a
    // failed write.
    errno = 0;
    write_header(out, mode);
    int64_t written = 0;
    int64_t previous_chunk = -1;
    // A limit of 0 writes the header alone, and an empty list does the same.
    for (const MA *alignment = head; alignment != nullptr && written < limit;
         alignment = alignment->next, written++) {
        const entry_values values = collect_entry_values(alignment);
        // Only the previous entry is compared, so a chunk that comes back later gets a new track
        // line: chunks 3, 3, 5, 3 give one before the first, third and fourth entries.
        if (track_lines && (written == 0 || alignment->query_chunk != previous_chunk))
            std::fprintf(out, "track name=\"%.*s\" description=\"%s\"\n", values.query_name.length,
                         values.query_name.text, "empty");
        previous_chunk = alignment->query_chunk;
        switch (mode) {
        case 0: write_positions_entry(out, alignment, values, false); break;
        case 1: write_positions_entry(out, alignment, values, true); break;
        case 2: write_blast_entry(out, alignment, values); break;
        case 3: write_light_entry(out, alignment, values); break;
        case 4: write_bed_entry(out, alignment, values); break;
        case 5: write_psl_entry(out, alignment, values); break;
        default: break;
        }
        // Checking per entry stops a long run soon after the failure and reads errno before
        // further calls can change it.
        check_results_stream(out);
    }
    if (std::fflush(out) != 0)
        fatal_error("unable to write the results: %s\n", std::strerror(errno != 0 ? errno : EIO));
    check_results_stream(out);
}

// Probability that N mutations, each equally likely to fall in one of three classes, split exactly
// as c1, c2, c3. For 2, 1, 0 the product is 1/3 * 2/3 * 3/3 = 2/9, and dividing by 2! gives 1/9.
double triplet_probability(int64_t c1, int64_t c2, int64_t c3)
{
    const int64_t N = c1 + c2 + c3;
    if (N == 0) return 1.0;
    // N! / 3^N, built factor by factor, then divided by the three factorials.
    double p = 1.0 / 3.0;
    // The start value 1/3 already covers k = 1. The factors exceed 1 from k = 4 on, so p grows for
    // large N; the loop stops as soon as it overflows, and the logarithmic form takes over.
    for (int64_t k = 2; k <= N && std::isfinite(p); k++)
        p *= static_cast<double>(k) / 3.0;
    if (!std::isfinite(p)) {
        // N! / 3^N exceeds the double range from about 250 mutations on, where
        // the quotient itself is still an ordinary probability: take it through
        // logarithms instead of printing an infinity.
        const double log_p =
            std::lgamma(static_cast<double>(N) + 1.0) - std::lgamma(static_cast<double>(c1) + 1.0) -
            std::lgamma(static_cast<double>(c2) + 1.0) -
            std::lgamma(static_cast<double>(c3) + 1.0) - static_cast<double>(N) * std::log(3.0);
        // lgamma(n + 1) is the logarithm of n!, so the large terms cancel in the sum before the
        // exponential is taken.
        return std::exp(log_p);
    }
    // Reached only with a finite p. Counts of 0 and 1 skip their loop, which is right because both
    // factorials are 1.
    for (int64_t k = 2; k <= c1; k++)
        p /= static_cast<double>(k);
    for (int64_t k = 2; k <= c2; k++)
        p /= static_cast<double>(k);
    for (int64_t k = 2; k <= c3; k++)
        p /= static_cast<double>(k);
    return p;
}
