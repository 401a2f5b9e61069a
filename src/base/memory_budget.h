#pragma once
// The memory budget: before a large allocation, the code that makes it asks
// whether the run would still fit once the block is filled. The limit is the
// smallest of the machine's physical memory, the control group's memory limit,
// --max-memory (gv_long.max_memory), and the address-space and data-segment limits of the process
// (RLIMIT_AS, RLIMIT_DATA). What the run holds is read from the kernel at each
// check, plus what callers reserved for blocks not yet filled. Any thread may
// call these; the limits are read once, on first use.

#include <cstdint>

// Ends the process with the "not enough memory" error when `bytes` more would not
// fit. `what` names the allocation ("the index of seed 1"), `why` the option or
// input that sizes it ("-p: a seed of weight 13 ..."); both appear in the message.
void memory_budget_check(int64_t bytes, const char *what, const char *why);

// memory_budget_check for a block that maps `mapped` bytes of address space but
// of which only `bytes` become resident (a table written in a few places): the
// address-space and data limits are compared with `mapped`, the others with
// `bytes`. Fails as memory_budget_check.
void memory_budget_check_mapped(int64_t bytes, int64_t mapped, const char *what, const char *why);

// memory_budget_check, then counts `bytes` as held until memory_budget_release:
// for blocks allocated now whose pages the kernel only provides once they are
// written. Fails as memory_budget_check.
void memory_budget_reserve(int64_t bytes, const char *what, const char *why);
// Gives back bytes reserved earlier. Cannot fail.
void memory_budget_release(int64_t bytes);

// Whether `bytes` more would fit, without ending the process. Cannot fail.
bool memory_budget_fits(int64_t bytes);

// For callers that must release what they hold before the process ends: when
// `bytes` more would not fit, writes the message of memory_budget_check (without
// "* Error : ") into message and returns true; the caller then releases and
// passes it to fatal_error. Cannot fail.
bool memory_budget_refuses(
    int64_t bytes, const char *what, const char *why, char *message, int64_t capacity);

// Parses a size: a whole number of bytes, or one followed by K, M, G or T (powers
// of 1024, either case). False for anything else, 0, or more than INT64_MAX bytes.
bool parse_memory_size(const char *text, int64_t &bytes);

// Writes bytes as a short human-readable size ("3.1 GiB", "512.0 MiB", "900 bytes")
// into text (at least 32 characters). Cannot fail.
void format_memory_size(int64_t bytes, char *text, int64_t capacity);
