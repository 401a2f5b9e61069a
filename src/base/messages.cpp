#include "base/messages.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static void exit_process(int status)
{
    std::exit(status);
}

exit_handler gp_exit_handler = exit_process;

// Set by the first thread that takes the error path; that thread alone prints
// and exits. A later error on another thread waits for the process to end.
static std::atomic<bool> gv_error_taken{false};
static thread_local bool tv_error_owner = false;

// True while progress output (dots, a stage text) has left a line unfinished
// on standard error.
static std::atomic<bool> gv_progress_line_open{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

static std::atomic<error_cleanup> gp_error_cleanup{nullptr};

void note_progress_line(bool open)
{
    gv_progress_line_open.store(open, std::memory_order_relaxed);
}

bool take_progress_line()
{
    return gv_progress_line_open.exchange(false);
}

void set_error_cleanup(error_cleanup cleanup)
{
    gp_error_cleanup.store(cleanup);
}

void begin_error_message()
{
    // The owner may come back: an exit handler that returns control to a
    // harness keeps its thread as the owner, so its next error prints too.
    if (!tv_error_owner) {
        if (gv_error_taken.exchange(true)) {
            for (;;)
                pause();
        }
        tv_error_owner = true;
    }
    if (take_progress_line()) std::fputc('\n', stderr);
}

void dorv_exit(int status)
{
    if (status != 0) {
        const error_cleanup cleanup = gp_error_cleanup.exchange(nullptr);
        if (cleanup != nullptr) cleanup();
    }
    std::fflush(nullptr);
    gp_exit_handler(status);
    // A handler that returns would break the contract of every caller.
    std::abort();
}

void fatal_allocation(const char *variable, const char *function)
{
    begin_error_message();
    std::fprintf(stderr, "* Allocation Error :\"%s\", function \"%s()\"\n", variable, function);
    dorv_exit(EXIT_ERROR_STATUS);
}

void fatal_error(const char *format, ...)
{
    begin_error_message();
    std::fputs("* Error : ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    dorv_exit(EXIT_ERROR_STATUS);
}

void fatal_quoted_error(const char *text)
{
    begin_error_message();
    std::fprintf(stderr, "* Error : \"%s\"", text);
    std::fputs(" \n", stderr);
    dorv_exit(EXIT_ERROR_STATUS);
}

void fatal_thread_start()
{
    begin_error_message();
    std::fputs("ERROR :  cant create thread\n", stderr);
    std::fputs("please use mono-threaded dorv\n", stderr);
    dorv_exit(EXIT_ERROR_STATUS);
}

void warning(const char *text)
{
    // One call, so that the warnings of two strands' threads printed at once
    // do not mix on a line.
    std::fprintf(stderr, "* Warning : \"%s\" \n", text);
    std::fflush(nullptr);
}

void warning_on_own_line(const char *text)
{
    if (take_progress_line()) std::fputc('\n', stderr);
    warning(text);
}

void message(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(nullptr);
}
