// PSL as BLAT writes it with -noHead: 21 columns per alignment, no header and no
// track line. Every aligned column counts once in matches, misMatches, repMatches
// (identical, with a lower-case letter on either side) or nCount (an N on either
// side). Blocks are the runs of aligned columns; the insert counts are the gaps
// between them, so the line passes the readers' block checks. Query starts of a
// '-' line are positions on the reverse-complement strand.
#include "output/format_writer.h"

// Writes one block field: 0 sizes, 1 query starts, 2 subject starts.
static void write_block_field(FILE *out, const written_alignment &r, int field)
{
    int64_t query = r.query_begin;
    int64_t subject = r.subject_begin;
    int64_t k = 0;
    while (k < r.run_count) {
        const char op = r.runs[k].op;
        if (op == OP_INSERT) {
            query += r.runs[k++].length;
            continue;
        }
        if (op == OP_DELETE) {
            subject += r.runs[k++].length;
            continue;
        }
        int64_t size = 0;
        while (k < r.run_count && (r.runs[k].op == OP_MATCH || r.runs[k].op == OP_MISMATCH))
            size += r.runs[k++].length;
        const int64_t value = field == 0 ? size : field == 1 ? query : subject;
        std::fprintf(out, "%ld,", value);
        query += size;
        subject += size;
    }
}

static int64_t block_count(const written_alignment &r)
{
    int64_t count = 0;
    bool in_block = false;
    for (int64_t k = 0; k < r.run_count; k++) {
        const bool aligned = r.runs[k].op == OP_MATCH || r.runs[k].op == OP_MISMATCH;
        if (aligned && !in_block) count++;
        in_block = aligned;
    }
    return count;
}

static void write_psl_line(FILE *out, const written_alignment &r)
{
    std::fprintf(out, "%ld\t%ld\t%ld\t%ld\t", r.identical - r.repeat_matches,
                 r.mismatched - r.n_columns, r.repeat_matches, r.n_columns);
    std::fprintf(out, "%ld\t%ld\t%ld\t%ld\t%c\t", r.query_gap_opens, r.query_gap_bases,
                 r.subject_gap_opens, r.subject_gap_bases, r.reverse ? '-' : '+');
    print_name(out, r.query_name);
    std::fprintf(out, "\t%ld\t%ld\t%ld\t", r.query_size, r.forward_query_begin,
                 r.forward_query_end);
    print_name(out, r.subject_name);
    std::fprintf(out, "\t%ld\t%ld\t%ld\t%ld\t", r.subject_size, r.subject_begin, r.subject_end,
                 block_count(r));
    write_block_field(out, r, 0);
    std::fputc('\t', out);
    write_block_field(out, r, 1);
    std::fputc('\t', out);
    write_block_field(out, r, 2);
    std::fputc('\n', out);
}

void write_psl(FILE *out, const alignment_list &list)
{
    written_alignment record;
    for (int64_t k = 0; k < list.count; k++) {
        BuildWrittenAlignment(list.items[k], k, &record);
        write_psl_line(out, record);
    }
}
