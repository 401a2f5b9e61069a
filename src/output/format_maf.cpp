// MAF as LAST writes pairwise alignments: a "##maf version=1" header, then per
// alignment an "a score=" line with the raw score and two "s" lines, the subject
// (always '+') first and the query second. A '-' query line gives its start on the
// reverse-complement strand, as MAF defines; sizes are the chunk sizes. Letters keep
// their case (lower case marks masked sequence).
#include "base/params.h"
#include "output/format_writer.h"

// Writes the aligned letters of one side: the query (I and the pairs) or the
// subject (D and the pairs), '-' against a gap.
static void write_maf_text(FILE *out, const written_alignment &r, bool query_side)
{
    const uint8_t *text = query_side ? r.query_text : r.subject_text;
    int64_t position = query_side ? r.query_begin : r.subject_begin;
    const char own_gap = query_side ? OP_DELETE : OP_INSERT; // columns without a letter here
    char line[4096];
    size_t used = 0;
    for (int64_t k = 0; k < r.run_count; k++) {
        const op_run &run = r.runs[k];
        const bool letters = run.op != own_gap;
        for (int64_t c = 0; c < run.length; c++) {
            line[used++] = letters ? gv_alphabet[text[position++]] : '-';
            if (used == sizeof line) {
                std::fwrite(line, 1, used, out);
                used = 0;
            }
        }
    }
    std::fwrite(line, 1, used, out);
}

static void write_maf_block(FILE *out, const written_alignment &r)
{
    std::fprintf(out, "a score=%ld\n", r.score);
    std::fputs("s ", out);
    print_name(out, r.subject_name);
    std::fprintf(out, " %ld %ld + %ld ", r.subject_begin, r.subject_end - r.subject_begin,
                 r.subject_size);
    write_maf_text(out, r, false);
    std::fputs("\ns ", out);
    print_name(out, r.query_name);
    std::fprintf(out, " %ld %ld %c %ld ", r.query_begin, r.query_end - r.query_begin,
                 r.reverse ? '-' : '+', r.query_size);
    write_maf_text(out, r, true);
    std::fputs("\n\n", out);
}

void write_maf(FILE *out, const alignment_list &list)
{
    std::fputs("##maf version=1 scoring=dorv\n\n", out);
    written_alignment record;
    for (int64_t k = 0; k < list.count; k++) {
        BuildWrittenAlignment(list.items[k], k, &record);
        write_maf_block(out, record);
    }
}
