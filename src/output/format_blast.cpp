// BLAST+ tabular output: -outfmt 6 (blast6) and -outfmt 7 (blast7, with BLAST+'s
// comment lines). The twelve columns are qseqid sseqid pident length mismatch
// gapopen qstart qend sstart send evalue bitscore, numbers printed as BLAST+ prints
// them. Query ranges ascend on the query's forward strand; a '-' hit gives the
// subject range from its end to its start. blast7 writes one comment block per
// query chunk searched, in chunk order (those without hits too), each followed by
// its hits in result order.
#include "base/memory.h"
#include "base/params.h"
#include "hits/feature.h"
#include "output/format_writer.h"
#include "sequence/fasta_reader.h"

#include <algorithm>

static void write_blast_line(FILE *out, const written_alignment &r)
{
    print_name(out, r.query_name);
    std::fputc('\t', out);
    print_name(out, r.subject_name);
    std::fprintf(out, "\t%.3f\t%ld\t%ld\t%ld\t", written_identity(r), r.columns, r.mismatched,
                 r.query_gap_opens + r.subject_gap_opens);
    if (r.reverse)
        std::fprintf(out, "%ld\t%ld\t%ld\t%ld\t", r.forward_query_begin + 1, r.forward_query_end,
                     r.subject_end, r.subject_begin + 1);
    else
        std::fprintf(out, "%ld\t%ld\t%ld\t%ld\t", r.forward_query_begin + 1, r.forward_query_end,
                     r.subject_begin + 1, r.subject_end);
    std::fprintf(out, "%s\t%s\n", r.evalue_text, r.bit_score_text);
}

static const char BLAST_FIELDS[] =
    "# Fields: query id, subject id, % identity, alignment length, mismatches, gap opens, "
    "q. start, q. end, s. start, s. end, evalue, bit score\n";

void write_blast_tabular(FILE *out, const alignment_list &list, bool comments)
{
    written_alignment record;
    if (!comments) {
        for (int64_t k = 0; k < list.count; k++) {
            BuildWrittenAlignment(list.items[k], k, &record);
            write_blast_line(out, record);
        }
        return;
    }
    // Hits grouped by query chunk, each group in result order.
    const MA **order = allocate_array<const MA *>(static_cast<size_t>(list.count + 1), "order",
                                                  "write_blast_tabular");
    std::copy(list.items, list.items + list.count, order);
    std::stable_sort(order, order + list.count,
                     [](const MA *a, const MA *b) { return a->query_chunk < b->query_chunk; });
    const sequence_store *store1 = gp_store1;
    const int64_t first = gv_param.selected_chunk != 0 ? gv_param.selected_chunk - 1 : 0;
    const int64_t end = gv_param.selected_chunk != 0 ? gv_param.selected_chunk : store1->nbchunks;
    int64_t next = 0;
    int64_t queries = 0;
    for (int64_t chunk = first; chunk < end && chunk < store1->nbchunks; chunk++) {
        while (next < list.count && order[next]->query_chunk < chunk)
            next++;
        int64_t hits = 0;
        while (next + hits < list.count && order[next + hits]->query_chunk == chunk)
            hits++;
        std::fputs("# DORV 1.14\n# Query: ", out);
        print_name(out, chunk_name(store1, chunk));
        std::fprintf(out, "\n# Database: %s\n", gv_output_context.subject_file);
        if (hits > 0) std::fputs(BLAST_FIELDS, out);
        std::fprintf(out, "# %ld hits found\n", hits);
        for (int64_t k = 0; k < hits; k++) {
            BuildWrittenAlignment(order[next + k], next + k, &record);
            write_blast_line(out, record);
        }
        next += hits;
        queries++;
    }
    std::fprintf(out, "# BLAST processed %ld queries\n", queries);
    std::free(order);
}
