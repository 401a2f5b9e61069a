// PAF as minimap2 writes it: twelve columns, then SAM-style tags. Query positions
// are on the query's forward strand; the CIGAR (cg:Z, with = and X) runs along the
// subject's forward strand, so on '-' lines it reads the query reverse-complemented.
#include "output/format_writer.h"

// Mapping quality 255: not available.
constexpr int PAF_NO_MAPQ = 255;

static void write_paf_line(FILE *out, const written_alignment &r)
{
    print_name(out, r.query_name);
    std::fprintf(out, "\t%ld\t%ld\t%ld\t%c\t", r.query_size, r.forward_query_begin,
                 r.forward_query_end, r.reverse ? '-' : '+');
    print_name(out, r.subject_name);
    std::fprintf(out, "\t%ld\t%ld\t%ld\t%ld\t%ld\t%d", r.subject_size, r.subject_begin,
                 r.subject_end, r.identical, r.columns, PAF_NO_MAPQ);
    std::fprintf(out, "\tNM:i:%ld\tAS:i:%ld\tZE:Z:%s\tZB:f:%.1f\tcg:Z:",
                 r.mismatched + r.query_gap_bases + r.subject_gap_bases, r.score, r.evalue_text,
                 r.bit_score);
    for (int64_t k = 0; k < r.run_count; k++)
        std::fprintf(out, "%ld%c", r.runs[k].length, r.runs[k].op);
    std::fputc('\n', out);
}

void write_paf(FILE *out, const alignment_list &list)
{
    written_alignment record;
    for (int64_t k = 0; k < list.count; k++) {
        BuildWrittenAlignment(list.items[k], k, &record);
        write_paf_line(out, record);
    }
}
