/*
 * Checks what standard error and the exit status look like when the program ends through its error
 * functions: one message, a pending progress line closed first, and the registered cleanup run
 * after the message. Each scenario runs in an EXPECT_EXIT child, so the flags and handlers it sets
 * do not reach the next one.
 */
#include "base/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

namespace
{

std::atomic<int> gv_ready{0};

void *fail_at_once(void *argument)
{
    const long number = reinterpret_cast<long>(argument);
    gv_ready.fetch_add(1);
    // Holds the threads back until all eight have arrived, so that their calls to fatal_error
    // overlap.
    while (gv_ready.load() < 8) {
    }
    fatal_error("thread %ld failed\n", number);
}

// Eight threads fail at the same moment: one message, one exit.
[[noreturn]] void eight_threads_fail()
{
    pthread_t threads[8];
    for (long i = 0; i < 8; i++)
        pthread_create(&threads[i], nullptr, fail_at_once, reinterpret_cast<void *>(i));
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    // Reached only if the joins return without the process having ended; abort ends it by a
    // signal, which ExitedWithCode(1) does not accept.
    std::abort();
}

void cleanup_says_so()
{
    std::fputs("cleaned up\n", stderr);
}

} // namespace

TEST(error_path, concurrent_errors_print_one_message_and_exit_once)
{
    // A race may show in some runs only, hence the rounds. gv_ready is raised in the children
    // alone, so it starts at 0 in each.
    for (int round = 0; round < 20; round++)
        EXPECT_EXIT(eight_threads_fail(), ::testing::ExitedWithCode(1),
                    "^\\* Error : thread [0-7] failed\n$");
}

TEST(error_path, pending_progress_line_is_ended_first)
{
    EXPECT_EXIT(
        {
            std::fputs("...", stderr);
            note_progress_line(true);
            fatal_quoted_error("stop");
        },
        ::testing::ExitedWithCode(1), "^\\.\\.\\.\n\\* Error : \"stop\" \n$");
    // With the flag cleared, the error adds no line end of its own; the single one expected here
    // is written by the test.
    EXPECT_EXIT(
        {
            std::fputs("...", stderr);
            note_progress_line(true);
            note_progress_line(false);
            std::fputs("\n", stderr);
            fatal_error("stop\n");
        },
        ::testing::ExitedWithCode(1), "^\\.\\.\\.\n\\* Error : stop\n$");
}

TEST(error_path, cleanup_runs_once_after_the_message_and_not_on_success)
{
    EXPECT_EXIT(
        {
            set_error_cleanup(cleanup_says_so);
            fatal_error("first\n");
        },
        ::testing::ExitedWithCode(1), "^\\* Error : first\ncleaned up\n$");
    EXPECT_EXIT(
        {
            set_error_cleanup(cleanup_says_so);
            dorv_exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}
