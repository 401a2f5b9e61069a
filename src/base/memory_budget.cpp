#include "base/memory_budget.h"

#include "base/messages.h"
#include "base/params.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

// The kinds of limit, each compared with the measure of use that the kernel
// applies to it: resident memory for the physical ones, the size of the address
// space for RLIMIT_AS, the private writable mappings for RLIMIT_DATA.
enum budget_measure { MEASURE_RESIDENT, MEASURE_ADDRESS_SPACE, MEASURE_DATA, MEASURE_COUNT };

struct budget_limit {
    int64_t bytes;      // INT64_MAX: no limit of this kind
    const char *source; // what sets it, for the message
};

struct budget_state {
    budget_limit physical; // the machine's physical memory or the control group's limit
    budget_limit address_space;
    budget_limit data;
    int statm; // open /proc/self/statm, or -1
    int64_t page_size;
};

static budget_state gv_budget;
static pthread_once_t gv_budget_once = PTHREAD_ONCE_INIT;
static std::atomic<int64_t> gv_budget_reserved{0}; // reserved, not yet filled

// A control group limit file holds a number of bytes or "max".
static int64_t read_limit_file(const char *path)
{
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) return INT64_MAX;
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!read) return INT64_MAX;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || value == 0 ||
        value >= static_cast<unsigned long long>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(value);
}

// The smallest memory.max on the path of this process's group (version 2), or
// memory.limit_in_bytes of version 1. INT64_MAX when there is none.
static int64_t control_group_limit()
{
    int64_t smallest = read_limit_file("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    FILE *file = std::fopen("/proc/self/cgroup", "re");
    if (file == nullptr) return smallest;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "0::/", 4) != 0) continue;
        char *path = line + 3;
        path[std::strcspn(path, "\n")] = '\0';
        // Walk from the group up to the root: every level's limit applies.
        for (;;) {
            char name[4200];
            std::snprintf(name, sizeof name, "/sys/fs/cgroup%s/memory.max", path);
            const int64_t limit = read_limit_file(name);
            if (limit < smallest) smallest = limit;
            char *slash = std::strrchr(path, '/');
            if (slash == nullptr || slash == path) break;
            *slash = '\0';
        }
    }
    std::fclose(file);
    return smallest;
}

static int64_t resource_limit(int resource)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

static void read_limits()
{
    budget_state &state = gv_budget;
    const long page = sysconf(_SC_PAGESIZE);
    const long pages = sysconf(_SC_PHYS_PAGES);
    state.page_size = page > 0 ? page : 4096;
    state.physical = {INT64_MAX, "the physical memory of the machine"};
    if (pages > 0 && pages < INT64_MAX / state.page_size)
        state.physical.bytes = static_cast<int64_t>(pages) * state.page_size;
    const int64_t group = control_group_limit();
    if (group < state.physical.bytes)
        state.physical = {group, "the memory limit of the control group"};
    state.address_space = {resource_limit(RLIMIT_AS), "the address-space limit (ulimit -v)"};
    state.data = {resource_limit(RLIMIT_DATA), "the data-segment limit (ulimit -d)"};
    state.statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
}

// Bytes the process holds by each measure; zeros when the kernel does not say.
static void measure_use(int64_t use[MEASURE_COUNT])
{
    for (int m = 0; m < MEASURE_COUNT; m++)
        use[m] = 0;
    if (gv_budget.statm < 0) return;
    char text[256];
    const ssize_t got = pread(gv_budget.statm, text, sizeof text - 1, 0);
    if (got <= 0) return;
    text[got] = '\0';
    // size resident shared text lib data dt, in pages.
    long long size = 0, resident = 0, shared = 0, code = 0, library = 0, data = 0;
    if (std::sscanf(text, "%lld %lld %lld %lld %lld %lld", &size, &resident, &shared, &code,
                    &library, &data) != 6)
        return;
    use[MEASURE_RESIDENT] = resident * gv_budget.page_size;
    use[MEASURE_ADDRESS_SPACE] = size * gv_budget.page_size;
    use[MEASURE_DATA] = data * gv_budget.page_size;
}

// a + b held within the int64_t range (either may be negative: a release can
// leave the reserved bytes below zero for a moment).
static int64_t saturating_add(int64_t a, int64_t b)
{
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
    return a + b;
}

// Bytes the kernel says it could still give without swapping (MemAvailable), or
// INT64_MAX when it does not say. Read only for large blocks: the file is long.
static int64_t available_memory()
{
    FILE *file = std::fopen("/proc/meminfo", "re");
    if (file == nullptr) return INT64_MAX;
    char line[256];
    int64_t available = INT64_MAX;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) {
            available = kib * 1024;
            break;
        }
    }
    std::fclose(file);
    return available;
}

// MemAvailable is read at most once per AVAILABLE_PERIOD_NS; in between, what the
// process took since the reading is subtracted from it.
constexpr int64_t AVAILABLE_PERIOD_NS = 10'000'000;
static std::atomic<int64_t> gv_available_read_at{-1};
static std::atomic<int64_t> gv_available_bytes{INT64_MAX};
static std::atomic<int64_t> gv_available_resident{0};

static int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

static int64_t recent_available_memory(int64_t resident)
{
    const int64_t now = monotonic_ns();
    const int64_t read_at = gv_available_read_at.load(std::memory_order_relaxed);
    if (read_at < 0 || now - read_at >= AVAILABLE_PERIOD_NS) {
        const int64_t available = available_memory();
        gv_available_bytes.store(available, std::memory_order_relaxed);
        gv_available_resident.store(resident, std::memory_order_relaxed);
        gv_available_read_at.store(now, std::memory_order_relaxed);
        return available;
    }
    const int64_t available = gv_available_bytes.load(std::memory_order_relaxed);
    if (available == INT64_MAX) return available;
    const int64_t taken = resident - gv_available_resident.load(std::memory_order_relaxed);
    return taken > 0 ? available - taken : available;
}

// Blocks from this size on are also compared with the memory still available on
// the machine, so that a run that cannot fit ends with its message rather than
// at the hands of the out-of-memory killer.
constexpr int64_t AVAILABLE_CHECK_BYTES = int64_t{4} << 20;

// Whether `bytes` more would pass a limit; if so, *passed gets that limit and
// *held the use it was compared with.
static bool exceeds_limit(int64_t bytes, int64_t mapped, budget_limit *passed, int64_t *held)
{
    pthread_once(&gv_budget_once, read_limits);
    if (bytes < 0) bytes = 0;
    if (mapped < bytes) mapped = bytes;
    int64_t use[MEASURE_COUNT];
    measure_use(use);
    const int64_t reserved = gv_budget_reserved.load(std::memory_order_relaxed);
    const int64_t resident = saturating_add(use[MEASURE_RESIDENT], reserved);
    const budget_limit given = {gv_long.max_memory, "--max-memory"};
    const struct {
        budget_limit limit;
        int64_t held;
        int64_t added;
    } checks[] = {
        {given, resident, bytes},
        {gv_budget.physical, resident, bytes},
        {gv_budget.address_space, use[MEASURE_ADDRESS_SPACE], mapped},
        {gv_budget.data, use[MEASURE_DATA], mapped},
    };
    for (const auto &check : checks) {
        if (check.limit.bytes <= 0 || check.limit.bytes == INT64_MAX) continue;
        if (saturating_add(check.held, check.added) > check.limit.bytes) {
            *passed = check.limit;
            *held = check.held;
            return true;
        }
    }
    if (bytes >= AVAILABLE_CHECK_BYTES) {
        const int64_t available = recent_available_memory(use[MEASURE_RESIDENT]);
        // Reserved bytes are not resident yet: they will take from what is available.
        // An eighth of the machine is left to the others: the out-of-memory
        // killer acts before the last page is taken, and may pick another process.
        const int64_t margin =
            gv_budget.physical.bytes == INT64_MAX ? 0 : gv_budget.physical.bytes / 8;
        if (available != INT64_MAX &&
            saturating_add(saturating_add(bytes, reserved), margin) > available) {
            *passed = {saturating_add(resident, available - margin),
                       "the memory available on the machine (less an eighth kept free)"};
            *held = resident;
            return true;
        }
    }
    return false;
}

bool memory_budget_fits(int64_t bytes)
{
    budget_limit passed;
    int64_t held = 0;
    return !exceeds_limit(bytes, bytes, &passed, &held);
}

static bool refuses(int64_t bytes,
                    int64_t mapped,
                    const char *what,
                    const char *why,
                    char *message,
                    int64_t capacity)
{
    budget_limit passed;
    int64_t held = 0;
    if (!exceeds_limit(bytes, mapped, &passed, &held)) return false;
    if (std::strcmp(passed.source, gv_budget.address_space.source) == 0 ||
        std::strcmp(passed.source, gv_budget.data.source) == 0)
        bytes = mapped;
    char needed[32], holding[32], allowed[32];
    format_memory_size(bytes, needed, sizeof needed);
    format_memory_size(held, holding, sizeof holding);
    format_memory_size(passed.bytes, allowed, sizeof allowed);
    std::snprintf(message, static_cast<size_t>(capacity),
                  "not enough memory: %s needs %s (%s), the run holds %s and %s allows %s\n", what,
                  needed, why, holding, passed.source, allowed);
    return true;
}

bool memory_budget_refuses(
    int64_t bytes, const char *what, const char *why, char *message, int64_t capacity)
{
    return refuses(bytes, bytes, what, why, message, capacity);
}

void memory_budget_check(int64_t bytes, const char *what, const char *why)
{
    memory_budget_check_mapped(bytes, bytes, what, why);
}

void memory_budget_check_mapped(int64_t bytes, int64_t mapped, const char *what, const char *why)
{
    char message[2048];
    if (refuses(bytes, mapped, what, why, message, sizeof message)) fatal_error("%s", message);
}

// Reservations check and add under one lock, so that two threads that reserve at
// once cannot both fit in room that holds only one of them.
static pthread_mutex_t gv_reserve_mutex = PTHREAD_MUTEX_INITIALIZER;

void memory_budget_reserve(int64_t bytes, const char *what, const char *why)
{
    pthread_mutex_lock(&gv_reserve_mutex);
    memory_budget_check(bytes, what, why);
    if (bytes > 0) gv_budget_reserved.fetch_add(bytes, std::memory_order_relaxed);
    pthread_mutex_unlock(&gv_reserve_mutex);
}

void memory_budget_release(int64_t bytes)
{
    if (bytes > 0) gv_budget_reserved.fetch_sub(bytes, std::memory_order_relaxed);
}

bool parse_memory_size(const char *text, int64_t &bytes)
{
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint64_t value = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9'; c++) {
        if (value > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    int shift = 0;
    switch (*c) {
    case 'k':
    case 'K': shift = 10; break;
    case 'm':
    case 'M': shift = 20; break;
    case 'g':
    case 'G': shift = 30; break;
    case 't':
    case 'T': shift = 40; break;
    case '\0': break;
    default: return false;
    }
    if (shift != 0 && *++c != '\0') return false;
    if (value == 0 || value > (static_cast<uint64_t>(INT64_MAX) >> shift)) return false;
    bytes = static_cast<int64_t>(value << shift);
    return true;
}

void format_memory_size(int64_t bytes, char *text, int64_t capacity)
{
    static const char *const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const size_t room = static_cast<size_t>(capacity);
    if (bytes < 1024) {
        std::snprintf(text, room, "%" PRId64 " bytes", bytes < 0 ? 0 : bytes);
        return;
    }
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        unit++;
    }
    std::snprintf(text, room, "%.1f %s", value, UNITS[unit]);
}
