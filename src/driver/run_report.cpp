/*
 * Formats the run's inputs, settings and results as text on standard error, reading shared globals
 * and changing none of them. One entry point prints the files and parameters, the other the
 * statistics, and both end by flushing. The statistics go through a block printer that takes a
 * pair of feature records, forward and reverse, and passes each pair of values to a line printer
 * that adds the total. Parameters, sequence stores, score table, feature records and elapsed time
 * must therefore be filled in before the calls.
 */
#include "driver/run_report.h"

#include "base/params.h"
#include "driver/command_line.h"
#include "driver/run_driver.h"
#include "hits/feature.h"
#include "seed/seed.h"
#include "sequence/fasta_reader.h"
#include "stats/karlin_altschul.h"
#include "stats/seed_statistics.h"

#include <cinttypes>
#include <cstdio>

// Adds columns 1 and 2 of the file's frequency row, which hold fractions, so 0.21 and 0.20 give
// 41.0. Row 0 is the first file and row 1 the second.
static double gc_percent(int64_t file_row)
{
    return (gp_frequencies[file_row][1] + gp_frequencies[file_row][2]) * 100.0;
}

void print_run_header()
{
    FILE *out = stderr;
    std::fprintf(out, "\n");
    std::fprintf(
        out, "-------------------------------------------------------------------------------\n");
    const bool two_files = gv_file_count == 2;
    std::fprintf(out, two_files ? "  first DNA file : " : "  DNA file : ");
    // The selected chunk counts from 1, and 0 means that all chunks are used, hence the - 1 when
    // indexing chunksize. The GC figure is the same row 0 value in both branches.
    if (gv_param.selected_chunk != 0) {
        std::fprintf(
            out, "\"%s\", %ld chunk(s), selected chunk: %ld (size : %ld bp, GC: %2.2f%%)\n",
            gv_file_name[0], static_cast<long>(gp_store1->nbchunks),
            static_cast<long>(gv_param.selected_chunk),
            static_cast<long>(gp_store1->chunksize[gv_param.selected_chunk - 1]), gc_percent(0));
    } else {
        std::fprintf(out, "\"%s\", %ld chunk(s), (overall size : %ld bp, GC: %2.2f%%)\n",
                     gv_file_name[0], static_cast<long>(gp_store1->nbchunks),
                     static_cast<long>(gp_store1->size), gc_percent(0));
    }
    // The second name, store and frequency row are read for the report only when two files were
    // given.
    if (two_files) {
        std::fprintf(out, "  second DNA file : ");
        std::fprintf(out, "\"%s\"  %ld chunk(s), (overall size : %ld bp,  GC: %2.2f%%)\n\n",
                     gv_file_name[1], static_cast<long>(gp_store2->nbchunks),
                     static_cast<long>(gp_store2->size), gc_percent(1));
    }
    std::fprintf(out, "* Parameters\n");
    for (int64_t i = 0; i < gv_motif_count; i++)
        std::fprintf(out, "  seed[%ld]: pattern = \"%s\", weight = %ld bits, span = %ld bases\n",
                     static_cast<long>(i), gp_motif[i], static_cast<long>(gv_motif_bitweight[i]),
                     static_cast<long>(gv_motif_span[i]));
    // The value labelled mismatch is the transversion cost; transitions have their own figure
    // after it.
    std::fprintf(
        out, " original substitution costs (match,mismatch,transition,other) = %ld,%ld,%ld,%ld\n",
        static_cast<long>(gv_param.cost_match), static_cast<long>(gv_param.cost_transversion),
        static_cast<long>(gv_param.cost_transition), static_cast<long>(gv_param.cost_other));
    // Prints the leading 4 by 4 part of the score table, one row per line; column 0 takes the
    // format without a comma.
    for (int row = 0; row < 4; row++) {
        std::fprintf(out, "\t");
        for (int column = 0; column < 4; column++)
            std::fprintf(out, column == 0 ? "%2ld" : ",%2ld",
                         static_cast<long>(gp_score_table[row][column]));
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "  gap costs (open,extend) = %ld,%ld\n", static_cast<long>(gv_param.gap_open),
                 static_cast<long>(gv_param.gap_extend));
    std::fprintf(out, "  x-drop cost = %ld\n", static_cast<long>(gv_param.xdrop));
    std::fprintf(out, "  mutation rate = %ld%%\n", static_cast<long>(gv_param.mutation_rate));
    std::fprintf(out, "  indels rate = %ld%%\n", static_cast<long>(gv_param.indel_rate));
    std::fprintf(out, "  tolerance  = %ld%%\n", static_cast<long>(gv_param.alpha));
    // A null argument flushes every open output stream, not just standard error.
    std::fflush(nullptr);
}

// Callers pad the labels to 16 characters so that the columns line up.
static void counter_line(const char *label, int64_t f, int64_t r)
{
    // The casts make the int64_t arguments match %ld on platforms where int64_t is not long.
    std::fprintf(stderr, "  # %s =   f:%9ld   r:%9ld   total:%9ld \n", label, static_cast<long>(f),
                 static_cast<long>(r), static_cast<long>(f + r));
}

// Takes microseconds and prints seconds, with this stage's share of the block's CPU time.
static void time_line(const char *label, int64_t f, int64_t r, double block_seconds)
{
    const double fs = static_cast<double>(f) / 1000000.0;
    const double rs = static_cast<double>(r) / 1000000.0;
    // The tiny addend keeps the division defined when no time was recorded at all. The cast drops
    // the fraction: 2.1 s of 8 s is 26.25 and prints as 26%, so the shares of a block can add up
    // to less than 100.
    const long percent = static_cast<long>(100.0 * (fs + rs) / (block_seconds + 0.000001));
    std::fprintf(stderr, "  %s cpu-time =   f:%8.2fs   r:%8.2fs   total:%8.2fs [%ld%%]\n", label,
                 fs, rs, fs + rs, percent);
}

// Both records are dereferenced without a check, so neither may be null.
static void counter_block(const feature *f, const feature *r)
{
    std::fprintf(stderr, "  ----\n");
    counter_line("keys removed    ", f->keys_removed, r->keys_removed);
    std::fprintf(stderr, "  -\n");
    counter_line("single hit      ", f->single_hit, r->single_hit);
    // The single hit tests and extensions are reported only under hit criterion 1.
    if (gv_param.hit_criterion == 1) {
        counter_line("single hit tests", f->single_hit_tests, r->single_hit_tests);
        counter_line("single hit ext.s", f->single_hit_exts, r->single_hit_exts);
    }
    counter_line("chains built    ", f->chains_built, r->chains_built);
    // These two counters are atomic; relaxed loads are enough because just the number is wanted,
    // with no ordering against other data.
    counter_line("align. tested   ", f->align_tested.load(std::memory_order_relaxed),
                 r->align_tested.load(std::memory_order_relaxed));
    counter_line("align. detected ", f->align_detected.load(std::memory_order_relaxed),
                 r->align_detected.load(std::memory_order_relaxed));
    std::fprintf(stderr, "  -\n");
    counter_line("grouping tests  ", f->grouping_tests, r->grouping_tests);
    counter_line("align. linked   ", f->align_linked, r->align_linked);
    counter_line("align. postpros ", f->align_postpros, r->align_postpros);
    std::fprintf(stderr, "  ----\n");
    // The base for the percentages is the CPU time of all four stages over both records of this
    // block, so they are shares of CPU time, not of elapsed time.
    const int64_t total_micro = f->time_preproc + r->time_preproc + f->time_search +
                                r->time_search + f->time_align + r->time_align + f->time_postproc +
                                r->time_postproc;
    const double block_seconds = static_cast<double>(total_micro) / 1000000.0;
    time_line("pre-proc.", f->time_preproc, r->time_preproc, block_seconds);
    // The same search time is printed under either label; only the name follows the hit criterion.
    time_line(gv_param.hit_criterion == 1 ? "ch./h.(+)" : "chain.(+)", f->time_search,
              r->time_search, block_seconds);
    time_line("align.(-)", f->time_align, r->time_align, block_seconds);
    time_line("post-pro.", f->time_postproc, r->time_postproc, block_seconds);
}

void print_run_statistics()
{
    std::fprintf(stderr, "* Statistical parameters\n");
    std::fprintf(stderr, "  lambda = %g\n", gv_param.lambda);
    std::fprintf(stderr, "  K      = %g\n", gv_param.K);
    std::fprintf(stderr, "  rho    = %ld\n", static_cast<long>(gv_rho));
    std::fprintf(stderr, "  delta  = %ld\n", static_cast<long>(gv_delta));
    counter_block(gp_features[0], gp_features[1]);
    // The second pair of records is read only when no single chunk was selected, so all four must
    // exist in that case.
    if (gv_param.selected_chunk == 0) counter_block(gp_features[2], gp_features[3]);
    std::fprintf(stderr, "     real-time spent = %ds\n", static_cast<int>(gv_elapsed_seconds));
    std::fflush(nullptr);
}
