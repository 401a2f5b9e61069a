/*
 * Wraps allocation so that size overflow and a failed request both go to fatal_allocation with the
 * names the caller passed. The two tables of rows share one builder, which places row pointers and
 * cells in a single block.
 */
#include "driver/memory.h"

#include <cstdlib>

#include "driver/messages.h"

static size_t checked_bytes(size_t count, size_t size, const char *variable, const char *function)
{
    if (size != 0 && count > SIZE_MAX / size)
        fatal_allocation(variable, function);
    size_t bytes = count * size;
    // An empty request becomes one byte, because malloc(0) may return null and would look like a
    // failure.
    return bytes == 0 ? 1 : bytes;
}

void *checked_malloc(size_t count, size_t size, const char *variable, const char *function)
{
    void *block = std::malloc(checked_bytes(count, size, variable, function));
    if (block == nullptr)
        fatal_allocation(variable, function);
    return block;
}

void *checked_calloc(size_t count, size_t size, const char *variable, const char *function)
{
    size_t bytes = checked_bytes(count, size, variable, function);
    void *block = std::calloc(bytes, 1);
    if (block == nullptr)
        fatal_allocation(variable, function);
    return block;
}

// Both cell types are 8 bytes, so one layout serves both tables.
static void **directtable(int64_t rows, int64_t columns)
{
    if (rows < 0 || columns < 0)
        fatal_allocation("itable", "int_directtable");
    size_t row_count = static_cast<size_t>(rows);
    size_t cells = static_cast<size_t>(columns);
    if (row_count != 0 && cells > (SIZE_MAX / 8 - row_count) / row_count)
        fatal_allocation("itable", "int_directtable");
    void **table = static_cast<void **>(
        checked_malloc(row_count + row_count * cells, 8, "itable", "int_directtable"));
    // The cells follow the row pointers in the same block, so freeing the table pointer releases
    // everything. With 2 rows of 3 columns the block has 64 bytes, and the rows start at bytes 16
    // and 40.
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
