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

static int64_t saturating_add(int64_t a, int64_t b)
{
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

// The first limit that `bytes` more would pass, or null; *held gets the use it
// was compared with.
static const budget_limit *exceeded_limit(int64_t bytes, int64_t *held, budget_limit *given)
{
    pthread_once(&gv_budget_once, read_limits);
    if (bytes < 0) bytes = 0;
    int64_t use[MEASURE_COUNT];
    measure_use(use);
    const int64_t reserved = gv_budget_reserved.load(std::memory_order_relaxed);
    const int64_t resident = saturating_add(use[MEASURE_RESIDENT], reserved);
    *given = {gv_long.max_memory, "--max-memory"};
    const struct {
        const budget_limit *limit;
        int64_t held;
    } checks[] = {
        {given, resident},
        {&gv_budget.physical, resident},
        {&gv_budget.address_space, use[MEASURE_ADDRESS_SPACE]},
        {&gv_budget.data, use[MEASURE_DATA]},
    };
    for (const auto &check : checks) {
        if (check.limit->bytes <= 0 || check.limit->bytes == INT64_MAX) continue;
        if (saturating_add(check.held, bytes) > check.limit->bytes) {
            *held = check.held;
            return check.limit;
        }
    }
    return nullptr;
}

bool memory_budget_fits(int64_t bytes)
{
    int64_t held = 0;
    budget_limit given;
    return exceeded_limit(bytes, &held, &given) == nullptr;
}

void memory_budget_check(int64_t bytes, const char *what, const char *why)
{
    int64_t held = 0;
    budget_limit given;
    const budget_limit *limit = exceeded_limit(bytes, &held, &given);
    if (limit == nullptr) return;
    char needed[32], holding[32], allowed[32];
    format_memory_size(bytes, needed, sizeof needed);
    format_memory_size(held, holding, sizeof holding);
    format_memory_size(limit->bytes, allowed, sizeof allowed);
    fatal_error("not enough memory: %s needs %s (%s), the run holds %s and %s allows %s\n", what,
                needed, why, holding, limit->source, allowed);
}

void memory_budget_reserve(int64_t bytes, const char *what, const char *why)
{
    memory_budget_check(bytes, what, why);
    if (bytes > 0) gv_budget_reserved.fetch_add(bytes, std::memory_order_relaxed);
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
