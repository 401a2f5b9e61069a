/*
 * Reports a search's advance either by adding it to a shared counter, when the record has one, or
 * by printing dots to stderr up to the record's budget.
 */
#include "hits/progress.h"

#include "base/messages.h"
#include "base/params.h"
#include "hits/feature.h"
#include "sequence/reverse_complement.h"

#include <cstdio>

void print_progress_dots(int64_t done, int64_t total, feature *record)
{
    if (record->progress != nullptr) {
        // A run on several task threads shows one display for all tasks.
        record->progress->fetch_add(done - record->progress_done, std::memory_order_relaxed);
        // Kept so that the next call adds only the units done since this one.
        record->progress_done = done;
        return;
    }
    if (gv_long.quiet) return;
    const double done_units = static_cast<double>(done);
    const double total_units = static_cast<double>(total);
    int64_t budget;
    if (gv_param.selected_chunk != 0)
        budget = gv_param.strand_mode == 2 ? 40 : 80;
    else
        budget = gp_dots[record->query_chunk];
    int64_t &d = record->dots_printed;
    // Cross-multiplied in doubles, so a zero total prints nothing. With budget 40 and 50 of 100
    // units done, it stops at d = 20, since 2000 > 2000 fails.
    while (static_cast<double>(budget) * done_units > static_cast<double>(d) * total_units &&
           d < budget) {
        std::fputc('.', stderr);
        note_progress_line(true);
        std::fflush(nullptr);
        d += 1;
    }
}
