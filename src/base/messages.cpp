#include "base/messages.h"

#include <cstdio>
#include <cstdlib>

static void exit_process(int status)
{
    std::exit(status);
}

exit_handler gp_exit_handler = exit_process;

void dorv_exit(int status)
{
    std::fflush(nullptr);
    gp_exit_handler(status);
    // A handler that returns would break the contract of every caller.
    std::abort();
}

void fatal_allocation(const char *variable, const char *function)
{
    std::fprintf(stderr, "* Allocation Error :\"%s\", function \"%s()\"\n", variable, function);
    dorv_exit(EXIT_ERROR_STATUS);
}

void fatal_error(const char *format, ...)
{
    std::fputs("* Error : ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    dorv_exit(EXIT_ERROR_STATUS);
}

void fatal_quoted_error(const char *text)
{
    std::fprintf(stderr, "* Error : \"%s\"", text);
    std::fputs(" \n", stderr);
    dorv_exit(EXIT_ERROR_STATUS);
}

void fatal_thread_start()
{
    std::fputs("ERROR :  cant create thread\n", stderr);
    std::fputs("please use mono-threaded dorv\n", stderr);
    dorv_exit(EXIT_ERROR_STATUS);
}

void warning(const char *text)
{
    std::fprintf(stderr, "* Warning : \"%s\"", text);
    std::fputs(" \n", stderr);
    std::fflush(nullptr);
}

void message(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(nullptr);
}
