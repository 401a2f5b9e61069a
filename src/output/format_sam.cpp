// SAM: the query is the read and the subject the reference. The header has @HD
// (sorted by coordinate), one @SQ per subject chunk and @PG with the command line;
// the records follow in coordinate order (subject chunk, then position), so that
// samtools sort and index take them as they are. CIGAR uses = X I D with hard
// clips (H) for the query outside the alignment, and SEQ holds the aligned query
// letters on the subject's strand, in upper case (U as T). Each query chunk's best
// alignment is primary; its other alignments are supplementary (flag 2048). Tags:
// NM (mismatches and gap letters), AS (raw score), ZE (E-value, as BLAST+ prints
// it) and ZB (bit score).
#include "base/memory.h"
#include "base/params.h"
#include "hits/feature.h"
#include "output/format_writer.h"
#include "sequence/fasta_reader.h"

#include <algorithm>

constexpr int SAM_REVERSE = 16;
constexpr int SAM_SUPPLEMENTARY = 2048;
constexpr int SAM_NO_MAPQ = 255;

namespace
{

struct sam_item {
    const MA *alignment;
    int64_t index;
    int64_t position; // subject position of the first aligned column
};

} // namespace

// The subject position of the first written column without walking the alignment:
// a left piece always opens with an aligned pair at the alignment's begin; without
// one the first tuple's first column opens it. Only an empty first tuple without a
// left piece needs the walk.
static int64_t first_subject_position(const MA *alignment, int64_t index)
{
    const tuple *t = alignment->tuples;
    if (t != nullptr) {
        const int64_t qs = tuple_query_start(t);
        const int64_t ss = tuple_subject_start(t);
        if (qs - alignment->query_begin > 0 && ss - alignment->subject_begin > 0)
            return alignment->subject_begin;
        if (t->size > 0) return ss;
    }
    written_alignment record;
    BuildWrittenAlignment(alignment, index, &record);
    return record.subject_begin;
}

static void write_sam_header(FILE *out)
{
    std::fputs("@HD\tVN:1.6\tSO:coordinate\n", out);
    const sequence_store *store2 = gp_store2;
    for (int64_t chunk = 0; chunk < store2->nbchunks; chunk++) {
        std::fputs("@SQ\tSN:", out);
        print_name(out, chunk_name(store2, chunk));
        std::fprintf(out, "\tLN:%ld\n", store2->chunksize[chunk]);
    }
    std::fprintf(out, "@PG\tID:dorv\tPN:dorv\tVN:1.14\tCL:%s\n", gv_output_context.command_line);
}

static void write_sam_line(FILE *out, const written_alignment &r, bool primary)
{
    const int flag = (r.reverse ? SAM_REVERSE : 0) | (primary ? 0 : SAM_SUPPLEMENTARY);
    print_name(out, r.query_name);
    std::fprintf(out, "\t%d\t", flag);
    print_name(out, r.subject_name);
    std::fprintf(out, "\t%ld\t%d\t", r.subject_begin + 1, SAM_NO_MAPQ);
    if (r.query_begin > 0) std::fprintf(out, "%ldH", r.query_begin);
    for (int64_t k = 0; k < r.run_count; k++)
        std::fprintf(out, "%ld%c", r.runs[k].length, r.runs[k].op);
    if (r.query_size > r.query_end) std::fprintf(out, "%ldH", r.query_size - r.query_end);
    std::fputs("\t*\t0\t0\t", out);
    char line[4096];
    size_t used = 0;
    for (int64_t x = r.query_begin; x < r.query_end; x++) {
        char letter = gv_alphabet[r.query_text[x] & 15];
        if (letter == 'U') letter = 'T';
        line[used++] = letter;
        if (used == sizeof line) {
            std::fwrite(line, 1, used, out);
            used = 0;
        }
    }
    std::fwrite(line, 1, used, out);
    std::fprintf(out, "\t*\tNM:i:%ld\tAS:i:%ld\tZE:Z:%s\tZB:f:%.1f\n",
                 r.mismatched + r.query_gap_bases + r.subject_gap_bases, r.score, r.evalue_text,
                 r.bit_score);
}

void write_sam(FILE *out, const alignment_list &list)
{
    write_sam_header(out);
    // The primary alignment of each query chunk: its best score, the first on ties.
    const sequence_store *store1 = gp_store1;
    int64_t *best =
        allocate_array<int64_t>(static_cast<size_t>(store1->nbchunks), "best", "write_sam");
    for (int64_t chunk = 0; chunk < store1->nbchunks; chunk++)
        best[chunk] = -1;
    for (int64_t k = 0; k < list.count; k++) {
        const int64_t chunk = list.items[k]->query_chunk;
        if (best[chunk] < 0 || list.items[k]->score > list.items[best[chunk]]->score)
            best[chunk] = k;
    }
    sam_item *items =
        allocate_array<sam_item>(static_cast<size_t>(list.count + 1), "items", "write_sam");
    for (int64_t k = 0; k < list.count; k++)
        items[k] = {list.items[k], k, first_subject_position(list.items[k], k)};
    std::sort(items, items + list.count, [](const sam_item &a, const sam_item &b) {
        if (a.alignment->subject_chunk != b.alignment->subject_chunk)
            return a.alignment->subject_chunk < b.alignment->subject_chunk;
        if (a.position != b.position) return a.position < b.position;
        return a.index < b.index;
    });
    written_alignment record;
    for (int64_t k = 0; k < list.count; k++) {
        BuildWrittenAlignment(items[k].alignment, items[k].index, &record);
        write_sam_line(out, record, best[items[k].alignment->query_chunk] == items[k].index);
    }
    std::free(items);
    std::free(best);
}
