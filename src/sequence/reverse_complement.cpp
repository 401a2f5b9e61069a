#include "sequence/reverse_complement.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/params.h"

uint8_t *gp_data_rev = nullptr;
int64_t *gp_dots = nullptr;

uint8_t *CreateDataReverseComplement(const uint8_t *data,
                                     int64_t size,
                                     int64_t nbchunks,
                                     const int64_t *chunksize,
                                     const int64_t *chunkstart)
{
    memory_budget_check(size, "the reverse complement of the first file",
                        "-r 1 and -r 2 search the reverse strand; -r 0 does not need it");
    // Zeroed so that bytes outside every chunk hold a defined code (A) rather
    // than whatever the heap left there.
    uint8_t *data_rev = allocate_zeroed<uint8_t>(size > 0 ? static_cast<size_t>(size) : 0,
                                                 "data_rev", "CreateDataReverseComplement");
    for (int64_t i = 0; i < nbchunks; i++) {
        const int64_t s = chunkstart[i];
        const int64_t L = chunksize[i];
        // A chunk that does not lie inside the store is skipped rather than
        // read or written out of bounds.
        if (L < 1 || s < 0 || s > size || L > size - s) continue;
        const uint8_t *forward = data + s;
        uint8_t *backward = data_rev + s + L - 1;
        for (int64_t k = 0; k < L; k++)
            backward[-k] = gv_complement[forward[k] & 31];
    }
    return data_rev;
}

int64_t *ComputeDotsTable(int64_t nbchunks, const int64_t *chunksize)
{
    const int64_t D = gv_param.strand_mode == 2 ? 40 : 80;
    const size_t entries = nbchunks > 0 ? static_cast<size_t>(nbchunks) : 0;
    int64_t *dots = allocate_array<int64_t>(entries, "dots", "ComputeDotsTable");
    // A size below 1 (never made by the reader) weighs nothing, so the total
    // cannot shrink and the loop below always ends.
    int64_t total = 0;
    for (size_t i = 0; i < entries; i++) {
        dots[i] = 0;
        total += chunksize[i] > 0 ? chunksize[i] : 0;
    }
    // Dots of chunks 0..i add up to ceil(D * cumulative / total): the loop
    // stops once printed * total reaches D * cumulative, at most D dots in all.
    int64_t printed = 0;
    int64_t cumulative = 0;
    for (size_t i = 0; i < entries; i++) {
        cumulative += chunksize[i] > 0 ? chunksize[i] : 0;
        while (D * cumulative > printed * total) {
            dots[i]++;
            printed++;
        }
    }
    return dots;
}
