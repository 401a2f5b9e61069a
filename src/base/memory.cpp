#include "base/memory.h"

#include "base/messages.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

// Blocks of at least LARGE_BLOCK bytes (the sequence stores, key lists and
// diagonal tables) are aligned to huge pages and marked for them, because the
// search reads them at random and would otherwise miss the TLB on most reads.
// Blocks under 8 MiB are rounded up to whole huge pages (at most half of
// the block is padding). Blocks that are read and written in order gain
// nothing from huge pages and take checked_sequential_malloc instead.
constexpr size_t LARGE_BLOCK = size_t{1} << 20;
constexpr size_t ROUNDED_BLOCK = size_t{8} << 20;
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t TRIM_THRESHOLD = size_t{256} << 20;

void configure_allocator()
{
    // Fixing the threshold also stops the allocator from raising it after each
    // freed mapping, which would move the next large blocks into its heaps.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK));
    // Freed small blocks stay with the process: the searches of many short
    // query chunks allocate and free their tables again and again, and giving
    // the pages back each time costs a fault per page when they are taken again.
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(TRIM_THRESHOLD));
}

static void *allocate_block(size_t bytes)
{
    if (bytes < LARGE_BLOCK) return std::malloc(bytes);
    if (bytes < ROUNDED_BLOCK) bytes = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    void *block = nullptr;
    if (posix_memalign(&block, HUGE_PAGE, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    // Only the whole huge pages inside the block are advised; failure is harmless.
    madvise(block, bytes & ~(HUGE_PAGE - 1), MADV_HUGEPAGE);
#endif
    return block;
}

static size_t checked_bytes(size_t count, size_t size, const char *variable, const char *function)
{
    if (size != 0 && count > SIZE_MAX / size) fatal_allocation(variable, function);
    size_t bytes = count * size;
    return bytes == 0 ? 1 : bytes;
}

void *checked_malloc(size_t count, size_t size, const char *variable, const char *function)
{
    void *block = allocate_block(checked_bytes(count, size, variable, function));
    if (block == nullptr) fatal_allocation(variable, function);
    return block;
}

void *checked_calloc(size_t count, size_t size, const char *variable, const char *function)
{
    size_t bytes = checked_bytes(count, size, variable, function);
    if (bytes < LARGE_BLOCK) {
        void *block = std::calloc(bytes, 1);
        if (block == nullptr) fatal_allocation(variable, function);
        return block;
    }
    void *block = allocate_block(bytes);
    if (block == nullptr) fatal_allocation(variable, function);
    std::memset(block, 0, bytes);
    return block;
}

void *
checked_sequential_malloc(size_t count, size_t size, const char *variable, const char *function)
{
    const size_t bytes = checked_bytes(count, size, variable, function);
    void *block = std::malloc(bytes);
    if (block == nullptr) fatal_allocation(variable, function);
#ifdef MADV_NOHUGEPAGE
    // A mapping of its own (configure_allocator): its whole pages are kept off
    // huge pages also where the kernel would use them unasked. Failure is
    // harmless.
    if (bytes >= LARGE_BLOCK) {
        static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
        if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_NOHUGEPAGE);
    }
#endif
    return block;
}

void *checked_sparse_calloc(size_t count, size_t size, const char *variable, const char *function)
{
    // Blocks this large are mapped afresh by the allocator, which then knows
    // them to be zero and leaves their pages untouched.
    void *block = std::calloc(checked_bytes(count, size, variable, function), 1);
    if (block == nullptr) fatal_allocation(variable, function);
    return block;
}

// Both cell types are 8 bytes, so one layout serves both tables.
static void **directtable(int64_t rows, int64_t columns)
{
    if (rows < 0 || columns < 0) fatal_allocation("itable", "int_directtable");
    size_t row_count = static_cast<size_t>(rows);
    size_t cells = static_cast<size_t>(columns);
    if (row_count != 0 && cells > (SIZE_MAX / 8 - row_count) / row_count)
        fatal_allocation("itable", "int_directtable");
    void **table = static_cast<void **>(
        checked_malloc(row_count + row_count * cells, 8, "itable", "int_directtable"));
    char *first_cell = reinterpret_cast<char *>(table + row_count);
    for (size_t r = 0; r < row_count; r++)
        table[r] = first_cell + r * cells * 8;
    return table;
}

int64_t **int_directtable(int64_t rows, int64_t columns)
{
    return reinterpret_cast<int64_t **>(directtable(rows, columns));
}

double **real_directtable(int64_t rows, int64_t columns)
{
    return reinterpret_cast<double **>(directtable(rows, columns));
}
