/*
 * Checks how memory sizes are read and printed, and how the limit in gv_long.max_memory decides
 * whether a further block may be held. The limit tests share that global: a test sets it, then
 * asks the budget functions about extra bytes on top of what the process already holds. Calls that
 * are expected to end the process run in death-test children, so the parent's limit and
 * reservations stay as they were.
 */
#include "base/memory_budget.h"

#include "base/params.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace
{

// The T rows sit on the two sides of the signed 64-bit limit: 8388607T is 2^63 - 2^40 and fits,
// while 8388608T is exactly 2^63 and is refused.
TEST(MemoryBudgetTest, sizes_parse_with_binary_suffixes_and_refuse_the_rest)
{
    struct {
        const char *name;
        const char *text;
        bool valid;
        int64_t bytes;
    } rows[] = {
        {"plain_bytes", "1048576", true, 1048576},
        {"kilo", "64K", true, 64 << 10},
        {"mega_lower", "512m", true, int64_t{512} << 20},
        {"giga", "4G", true, int64_t{4} << 30},
        {"tera", "2T", true, int64_t{2} << 40},
        {"largest_tera", "8388607T", true, int64_t{8388607} << 40},
        {"overflow_tera", "8388608T", false, 0},
        {"overflow_digits", "99999999999999999999", false, 0},
        {"zero", "0", false, 0},
        {"zero_with_unit", "0G", false, 0},
        {"empty", "", false, 0},
        {"unit_alone", "G", false, 0},
        {"negative", "-1G", false, 0},
        {"two_units", "1GB", false, 0},
        {"unknown_unit", "12X", false, 0},
        {"fraction", "1.5G", false, 0},
        {"blank", " 1G", false, 0},
    };
    for (const auto &row : rows) {
        // No row expects -7, so a refused text that still wrote to the output would show up in the
        // second check.
        int64_t bytes = -7;
        EXPECT_EQ(parse_memory_size(row.text, bytes), row.valid) << row.name;
        EXPECT_EQ(bytes, row.valid ? row.bytes : -7) << row.name;
    }
}

// 3 << 29 is 1.5 times 2^30, hence 1.5 GiB. INT64_MAX is one byte short of 8 EiB and rounds up to
// 8.0.
TEST(MemoryBudgetTest, sizes_format_in_the_largest_unit_under_1024)
{
    struct {
        int64_t bytes;
        const char *text;
    } rows[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {int64_t{3} << 29, "1.5 GiB"},
        {INT64_MAX, "8.0 EiB"},
    };
    for (const auto &row : rows) {
        char text[32];
        format_memory_size(row.bytes, text, sizeof text);
        EXPECT_EQ(std::string(text), row.text) << row.bytes;
    }
}

// gv_long is process-wide, so a limit left behind would change the outcome of later tests; it is
// reset on both sides of a test.
class MemoryBudgetLimitTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        gv_long = LongParams{};
    }
    void TearDown() override
    {
        gv_long = LongParams{};
    }
};

TEST_F(MemoryBudgetLimitTest, max_memory_bounds_what_fits)
{
    EXPECT_TRUE(memory_budget_fits(1 << 20));
    // The process already holds more than 4 KiB, so nothing more fits.
    gv_long.max_memory = 4096;
    EXPECT_FALSE(memory_budget_fits(0));
    gv_long.max_memory = int64_t{1} << 40;
    EXPECT_TRUE(memory_budget_fits(1 << 20));
    // 2 TiB is above the 1 TiB limit on its own, whatever the process holds.
    EXPECT_FALSE(memory_budget_fits(int64_t{1} << 41));
}

TEST_F(MemoryBudgetLimitTest, refusal_message_names_what_why_and_the_limit)
{
    gv_long.max_memory = int64_t{1} << 40;
    char message[512];
    EXPECT_FALSE(memory_budget_refuses(1 << 20, "the thing", "the cause", message, sizeof message));
    ASSERT_TRUE(memory_budget_refuses(int64_t{3} << 40, "the thing", "the cause", message,
                                      sizeof message));
    const std::string text = message;
    // rfind from position 0 can match only at the start, so 0 means the text begins with this
    // prefix. The amount held varies from run to run, so the check skips it and resumes at the
    // limit.
    EXPECT_EQ(text.rfind("not enough memory: the thing needs 3.0 TiB (the cause), the run holds ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("and --max-memory allows 1.0 TiB\n"), std::string::npos) << text;
}

TEST_F(MemoryBudgetLimitTest, reservations_count_until_released)
{
    // The test holds a few MiB: half the limit reserved leaves less than half.
    gv_long.max_memory = int64_t{256} << 20;
    EXPECT_TRUE(memory_budget_fits(int64_t{128} << 20));
    memory_budget_reserve(int64_t{128} << 20, "first", "test");
    EXPECT_FALSE(memory_budget_fits(int64_t{128} << 20));
    // This reservation fails in the child, so the parent still has just the first 128 MiB to
    // release.
    EXPECT_EXIT(memory_budget_reserve(int64_t{128} << 20, "the second block", "test"),
                ::testing::ExitedWithCode(1), "\\* Error : not enough memory: the second block");
    memory_budget_release(int64_t{128} << 20);
    EXPECT_TRUE(memory_budget_fits(int64_t{128} << 20));
}

TEST_F(MemoryBudgetLimitTest, check_ends_the_process_with_status_1)
{
    gv_long.max_memory = 4096;
    EXPECT_EXIT(memory_budget_check(1, "the index", "why"), ::testing::ExitedWithCode(1),
                "^\\* Error : not enough memory: the index needs 1 bytes \\(why\\), the run holds "
                "[0-9.]+ MiB and --max-memory allows 4.0 KiB\n$");
}

} // namespace
