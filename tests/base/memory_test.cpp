#include "base/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{

// Resident pages of [block, block + bytes), read by mincore over the whole
// pages inside it.
int64_t resident_pages(const void *block, size_t bytes)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
    std::vector<unsigned char> state((end - first) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void *>(first), end - first, state.data()), 0);
    int64_t resident = 0;
    for (unsigned char s : state)
        resident += s & 1;
    return resident;
}

// A block used in order holds only the pages written so far, at every size on
// either side of the huge-page and rounding thresholds, and keeps what is
// written; a zero count still gives a block.
TEST(Memory, sequential_block_holds_only_the_pages_written)
{
    configure_allocator(); // as main: these sizes are mappings of their own
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t bytes :
         {size_t{1} << 20, (size_t{2} << 20) + 8, size_t{6} << 20, size_t{32} << 20}) {
        SCOPED_TRACE(bytes);
        uint8_t *block = static_cast<uint8_t *>(checked_sequential_malloc(bytes, 1, "v", "f"));
        // The first 16 pages, written in order.
        std::memset(block, 0x5a, 16 * page);
        const int64_t resident = resident_pages(block, bytes);
        EXPECT_GE(resident, 15);
        EXPECT_LE(resident, 17);
        EXPECT_EQ(block[16 * page - 1], 0x5a);
        std::free(block);
    }
    void *empty = checked_sequential_malloc(0, 8, "v", "f");
    EXPECT_NE(empty, nullptr);
    std::free(empty);
}

TEST(Memory, sequential_block_size_overflow_ends_with_allocation_message)
{
    EXPECT_EXIT(checked_sequential_malloc(SIZE_MAX / 4, 8, "rows", "grow_rows"),
                ::testing::ExitedWithCode(1),
                "\\* Allocation Error :\"rows\", function \"grow_rows\\(\\)\"");
}

} // namespace
