#pragma once
// Every message form that ends the process or warns, each in one function that
// holds its text and its exit status. Any thread may call them; each message is
// one formatted write to standard error followed by a flush of all streams.
// All process exits go through dorv_exit, so that a test or fuzz harness can
// catch an exit by installing its own handler before the code under test runs.

#include <cstdarg>

// Exit status after every error. -h, -v and a complete run exit with 0.
constexpr int EXIT_ERROR_STATUS = 1;

// The handler that ends the process; it must not return. Defaults to exit().
using exit_handler = void (*)(int status);
extern exit_handler gp_exit_handler;

// Flushes all streams and ends the process through gp_exit_handler. A status
// other than 0 first runs the error clean-up, if one is set.
[[noreturn]] void dorv_exit(int status);

// Work to do once before an exit after an error (removing an unfinished results
// file). Runs on the thread that exits; it may print. Set to null to clear.
using error_cleanup = void (*)();
void set_error_cleanup(error_cleanup cleanup);

// Takes the error path for the calling thread before it prints an error: a
// thread that comes second never returns (it waits for the first one to end
// the process). Starts a new line when progress output left one open.
void begin_error_message();

// Tells whether progress output (dots, stage texts) has just left the line on
// standard error unfinished. Any thread. Cannot fail.
void note_progress_line(bool open);

// Whether progress output left the line open, marking it closed. Lock-free, so
// a signal handler may call it.
bool take_progress_line();

// "* Allocation Error :"<variable>", function "<function>()"\n", exit 1.
// The function word is printed as given (some carry their own quotes).
[[noreturn]] void fatal_allocation(const char *variable, const char *function);

// "* Error : " followed by the printf-formatted text (which carries its own
// line end), exit 1. Used for input-file and output errors.
[[noreturn]] void fatal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "* Error : "<text>"" then " \n", exit 1. Statistics and tree errors.
[[noreturn]] void fatal_quoted_error(const char *text);

// "ERROR :  cant create thread\n" "please use mono-threaded dorv\n", exit 1.
[[noreturn]] void fatal_thread_start();

// "* Warning : "<text>"" then " \n"; the run goes on.
void warning(const char *text);

// The same warning, on a new line when progress output left one open.
void warning_on_own_line(const char *text);

// Writes the printf-formatted text to standard error and flushes all streams.
void message(const char *format, ...) __attribute__((format(printf, 1, 2)));
