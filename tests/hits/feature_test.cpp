/*
 * Checks that a fresh record starts from its expected state with usable tables, and that freeing
 * an alignment also frees its chained tuples. The tests use non-fatal EXPECT checks, so a mismatch
 * still reaches the cleanup below it.
 */
#include "hits/feature.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(FeatureTest, new_record_has_cleared_counters_and_its_tables)
{
    feature *record = InitFeature();
    // This counter starts at 1, so it stays out of the zero list below.
    EXPECT_EQ(record->dots_printed, 1);
    const int64_t counters[] = {record->keys_removed,     record->single_hit,
                                record->single_hit_tests, record->single_hit_exts,
                                record->align_tested,     record->chains_built,
                                record->align_detected,   record->grouping_tests,
                                record->align_postpros,   record->align_linked,
                                record->time_preproc,     record->time_search,
                                record->time_align,       record->time_postproc,
                                record->threshold,        record->subject_position,
                                record->subject_chunk,    record->diagonal_offset,
                                record->assembly_starts};
    for (int64_t value : counters)
        EXPECT_EQ(value, 0);
    EXPECT_EQ(record->ma_head, nullptr);
    EXPECT_EQ(record->ma_tail, nullptr);
    EXPECT_FALSE(record->assembly_running);
    // The alignment buffer holds 2^22 + 1 words; the last one is usable.
    record->workspace.rows[ALIGNMENT_BUFFER_WORDS] = 1;
    for (int64_t n = 0; n < MA_COUNT_CLASSES; n++)
        EXPECT_EQ(record->MAcount[n], 0);
    // Counting first gives one failure for the table instead of up to 64 * 64 = 4096.
    int64_t nonzero = 0;
    for (int row = 0; row < 64; row++)
        for (int column = 0; column < 64; column++)
            nonzero += record->pair_table[row][column] != 0;
    EXPECT_EQ(nonzero, 0);
    // The three tables go first, because their pointers are read from the record.
    std::free(record->workspace.rows);
    std::free(record->MAcount);
    std::free(record->pair_table);
    // std::free runs no destructor, so it is called explicitly while the storage still exists.
    record->~feature();
    std::free(record);
}

// Under the leak checker a tuple left behind fails the run.
TEST(FeatureTest, free_MA_releases_its_tuples)
{
    MA *alignment = static_cast<MA *>(std::calloc(1, sizeof(MA)));
    tuple *first = static_cast<tuple *>(std::calloc(1, sizeof(tuple)));
    // Two links show whether the release follows next beyond the head; calloc's zeroed next ends
    // the list.
    first->next = static_cast<tuple *>(std::calloc(1, sizeof(tuple)));
    alignment->tuples = first;
    free_MA(alignment);
    // A null alignment must be accepted.
    free_MA(nullptr);
}

}  // namespace
