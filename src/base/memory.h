#pragma once
// Checked allocation. Every heap block of the program comes from these wrappers,
// which take the variable and function words of the allocation message and end
// the process with it when the allocation fails (or its size overflows).
// Any thread may call them. Blocks are released with std::free.

#include <cstddef>
#include <cstdint>

// Makes every block of at least 1 MiB a mapping of its own, given back to the
// kernel when it is freed. Without it the allocator serves such blocks from its
// heaps once a large block has been freed, where the pages of freed key lists
// and tables stay resident between the chunks and searches of a run. Called
// once by main before anything is allocated. Cannot fail.
void configure_allocator();

// Uninitialised block of count × size bytes (at least one byte).
void *checked_malloc(size_t count, size_t size, const char *variable, const char *function);

// Zero-filled block of count × size bytes (at least one byte).
void *checked_calloc(size_t count, size_t size, const char *variable, const char *function);

// Uninitialised block of count × size bytes (at least one byte) that is read
// and written in order (stacks, lists, work rows), never on huge pages: only
// the pages it has used become resident, where a huge page makes a whole 2 MiB
// resident at its first write. Fails as checked_malloc.
void *
checked_sequential_malloc(size_t count, size_t size, const char *variable, const char *function);

// Zero-filled block of count × size bytes whose pages the kernel provides (and
// clears) only when they are first written, so that a large table written in a
// few places costs only those pages. No huge-page alignment. Fails as
// checked_calloc.
void *checked_sparse_calloc(size_t count, size_t size, const char *variable, const char *function);

// Typed shorthands for arrays of T.
template <typename T> T *allocate_array(size_t count, const char *variable, const char *function)
{
    return static_cast<T *>(checked_malloc(count, sizeof(T), variable, function));
}
template <typename T>
T *allocate_sequential(size_t count, const char *variable, const char *function)
{
    return static_cast<T *>(checked_sequential_malloc(count, sizeof(T), variable, function));
}
template <typename T> T *allocate_zeroed(size_t count, const char *variable, const char *function)
{
    return static_cast<T *>(checked_calloc(count, sizeof(T), variable, function));
}

// A rows × columns table of 8-byte cells as one block: one pointer per row, then
// the cells, row r starting at cell r × columns. Cells are not initialised.
// Released with one std::free. Fails with "itable", "int_directtable".
int64_t **int_directtable(int64_t rows, int64_t columns);

// The same layout with double cells (the same message on failure).
double **real_directtable(int64_t rows, int64_t columns);
