// BED6: chrom start end name score strand, one interval per alignment, no header
// and no track line. The interval lies on the query (forward-strand positions) or,
// with --bed-side subject, on the subject; the name is the other side's name and
// interval ("subject:start-end", 0-based, end exclusive), the score the percent
// identity times 10 (0 to 1000) and the strand that of the alignment. Lines are
// sorted by chunk (in file order), start and end, as tabix and bedtools merge need.
#include "base/memory.h"
#include "base/params.h"
#include "hits/feature.h"
#include "output/format_writer.h"

#include <algorithm>
#include <cmath>

namespace
{

// One line, taken from the written record (the walk tells where the aligned
// columns end), kept until the lines are sorted.
struct bed_line {
    int64_t index;
    int64_t chunk; // chunk of the interval's side
    written_name chrom;
    int64_t start;
    int64_t end;
    written_name other;
    int64_t other_start;
    int64_t other_end;
    long score;
    char strand;
};

} // namespace

void write_bed6(FILE *out, const alignment_list &list)
{
    const bool subject_side = gv_long.bed_side == 1;
    bed_line *lines =
        allocate_array<bed_line>(static_cast<size_t>(list.count + 1), "lines", "write_bed6");
    written_alignment r;
    for (int64_t k = 0; k < list.count; k++) {
        BuildWrittenAlignment(list.items[k], k, &r);
        bed_line &line = lines[k];
        line.index = k;
        line.chunk = subject_side ? list.items[k]->subject_chunk : list.items[k]->query_chunk;
        line.chrom = subject_side ? r.subject_name : r.query_name;
        line.start = subject_side ? r.subject_begin : r.forward_query_begin;
        line.end = subject_side ? r.subject_end : r.forward_query_end;
        line.other = subject_side ? r.query_name : r.subject_name;
        line.other_start = subject_side ? r.forward_query_begin : r.subject_begin;
        line.other_end = subject_side ? r.forward_query_end : r.subject_end;
        line.score = std::lround(written_identity(r) * 10.0);
        line.strand = r.reverse ? '-' : '+';
    }
    std::sort(lines, lines + list.count, [](const bed_line &a, const bed_line &b) {
        if (a.chunk != b.chunk) return a.chunk < b.chunk;
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        return a.index < b.index;
    });
    for (int64_t k = 0; k < list.count; k++) {
        const bed_line &line = lines[k];
        print_name(out, line.chrom);
        std::fprintf(out, "\t%ld\t%ld\t", line.start, line.end);
        print_name(out, line.other);
        std::fprintf(out, ":%ld-%ld\t%ld\t%c\n", line.other_start, line.other_end, line.score,
                     line.strand);
    }
    std::free(lines);
}
