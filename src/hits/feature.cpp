#include "hits/feature.h"

#include "base/memory.h"
#include "base/messages.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <time.h>

// The 64 MA count classes of a record, zeroed once per run: the classes run on
// across all query chunks.
static void CreateCountMA(feature *record)
{
    // The assembly thread counts in these cells for every group: whole cache
    // lines of their own keep them off lines that the worker's allocations
    // may share.
    static_assert(MA_COUNT_CLASSES * sizeof(int64_t) % CACHE_LINE == 0, "whole lines");
    void *block = nullptr;
    if (posix_memalign(&block, CACHE_LINE, MA_COUNT_CLASSES * sizeof(int64_t)) != 0)
        fatal_allocation("f->MAcount", "CreateCountMA");
    std::memset(block, 0, MA_COUNT_CLASSES * sizeof(int64_t));
    record->MAcount = static_cast<int64_t *>(block);
}

void initialise_aligment(int64_t n, feature *record)
{
    if (n < 0) fatal_allocation("feature->buffer01", "initialise_aligment");
    // The rows are used from their start, a band at a time: most runs use a
    // small part of the buffer, and only that part becomes resident.
    record->workspace.rows = allocate_sequential<int64_t>(
        static_cast<size_t>(n) + 1, "feature->buffer01", "initialise_aligment");
}

feature *InitFeature()
{
    void *memory = checked_malloc(1, sizeof(feature), "feature", "InitFeature");
    // Value-initialisation zeroes every field, the atomics and thread handles
    // included; the record holds atomics, so it is constructed in place.
    feature *record = new (memory) feature();
    record->dots_printed = 1;
    initialise_aligment(ALIGNMENT_BUFFER_WORDS, record);
    CreateCountMA(record);
    record->pair_table = int_directtable(64, 64);
    for (int64_t row = 0; row < 64; row++)
        for (int64_t column = 0; column < 64; column++)
            record->pair_table[row][column] = 0;
    return record;
}

void FreeFeature(feature *record)
{
    if (record == nullptr) return;
    std::free(record->workspace.rows);
    std::free(record->MAcount);
    std::free(record->pair_table);
    record->~feature();
    std::free(record);
}

clock_t cpu_clock(const feature *record)
{
    return cpu_clock_of(record != nullptr && record->thread_clock);
}

clock_t cpu_clock_of(bool thread_clock)
{
    if (!thread_clock) return std::clock();
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<clock_t>(now.tv_sec * 1000000 + now.tv_nsec / 1000);
}

void free_tuples(tuple *first)
{
    while (first != nullptr) {
        tuple *next = first->next;
        std::free(first);
        first = next;
    }
}

void free_MA(MA *alignment)
{
    if (alignment == nullptr) return;
    free_tuples(alignment->tuples);
    std::free(alignment);
}
