#include "driver/cluster_parts.h"

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"
#include "driver/command_line.h"
#include "driver/part_file.h"
#include "driver/run_driver.h"
#include "driver/task_runner.h"
#include "driver/tasks.h"
#include "hits/feature.h"
#include "sequence/fasta_reader.h"
#include "stats/evalue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

void part_task_range(
    const task_plan &plan, int64_t part, int64_t parts, int64_t *begin, int64_t *end)
{
    double total = 0;
    for (int64_t k = 0; k < plan.count; k++)
        total += plan.tasks[k].work;
    // Boundary b of the split: the first task whose middle reaches b / parts of the
    // total work (boundary 0 is task 0 and boundary `parts` the end of the plan).
    auto boundary = [&](int64_t b) {
        if (b <= 0) return int64_t{0};
        if (b >= parts) return plan.count;
        const double target = total * static_cast<double>(b) / static_cast<double>(parts);
        double before = 0;
        int64_t k = 0;
        while (k < plan.count && before + 0.5 * plan.tasks[k].work < target)
            before += plan.tasks[k++].work;
        return k;
    };
    *begin = boundary(part - 1);
    *end = boundary(part);
}

void check_part_options()
{
    const LongParams &l = gv_long;
    if (l.part_count > 0 && l.gather_directory != nullptr)
        fatal_error("--part and --gather are two steps: give one of them\n");
    if (l.part_count > 0 && l.threads >= 0)
        fatal_error("--part runs its tasks one after the other and takes no --threads: split "
                    "into more parts instead\n");
    if (l.gather_directory != nullptr && l.threads >= 0)
        fatal_error("--gather takes no --threads\n");
    if (l.part_count > 0 && gv_output_name == nullptr)
        fatal_error("--part writes its partial results to the file given with -o: give -o\n");
}

// Subject positions scanned; the tasks report their progress here instead of as dots.
static std::atomic<int64_t> gv_part_scanned{0};

// The working record the tasks of a part or of the gather run on, made on first use;
// like the run's other records it lives until the process ends.
static feature *gp_task_record = nullptr;

static feature *task_record()
{
    if (gp_task_record == nullptr) {
        gp_task_record = InitFeature();
        gp_task_record->thread_clock = true;
        gp_task_record->defer_raises = true;
        gp_task_record->progress = &gv_part_scanned;
    }
    return gp_task_record;
}

static void free_ma_list(MA *alignment)
{
    while (alignment != nullptr) {
        MA *next = alignment->next;
        free_MA(alignment);
        alignment = next;
    }
}

// The identity of this run that every part must share.
struct run_identity {
    part_input inputs[2];
    int64_t file_count;
    char *options;
};

static run_identity DescribeRun()
{
    run_identity identity{};
    identity.file_count = gv_file_count;
    DescribePartInput(gp_store1, &identity.inputs[0]);
    if (gv_file_count == 2) DescribePartInput(gp_store2, &identity.inputs[1]);
    identity.options = CreateResultOptionsText();
    return identity;
}

// Drops the alignments that the filter with `final` drops before it looks at them:
// those scoring at most the threshold. The rest keep their order.
static void drop_up_to(task_result &result, int64_t final)
{
    MA *head = nullptr;
    MA *tail = nullptr;
    for (MA *a = result.head; a != nullptr;) {
        MA *next = a->next;
        if (a->score <= final) {
            free_MA(a);
        } else {
            a->next = nullptr;
            if (tail == nullptr)
                head = a;
            else
                tail->next = a;
            tail = a;
        }
        a = next;
    }
    result.head = head;
    result.tail = tail;
}

// The threshold the filter of task k uses: that of the last range of its query chunk
// and strand after the search, or of the last of those ranges in this part.
static int64_t part_final_threshold(
    const task_plan &plan, const task_result *results, int64_t begin, int64_t end, int64_t k)
{
    const int64_t last = std::min(k - plan.tasks[k].range + plan.ranges - 1, end - 1);
    return results[last - begin].after.threshold;
}

void run_part(int64_t first_chunk, int64_t end_chunk)
{
    const int64_t part = gv_long.part_number;
    const int64_t parts = gv_long.part_count;
    task_plan plan = plan_run_tasks(first_chunk, end_chunk, parts);
    int64_t begin = 0;
    int64_t end = 0;
    part_task_range(plan, part, parts, &begin, &end);
    const int64_t count = end - begin;
    part_task *tasks =
        allocate_zeroed<part_task>(static_cast<size_t>(count) + 1, "part", "run_part");
    task_result *results =
        allocate_zeroed<task_result>(static_cast<size_t>(count) + 1, "part", "run_part");
    feature *record = task_record();

    // The -O record runs on from task to task of a strand as in the one-job run; the
    // first task of each strand assumes a fresh one, which the gather checks.
    count_carry carry[2] = {};
    for (int64_t k = begin; k < end; k++) {
        const search_task &task = plan.tasks[k];
        task_result &result = results[k - begin];
        result.chunk_threshold = query_chunk_threshold(task.query_chunk);
        count_carry &strand = carry[task.strand];
        if (task.range == 0 || k == begin) strand.threshold = result.chunk_threshold;
        result.assumed = strand;
        search_one(record, task, result);
        strand = result.after;
        if (!gv_long.quiet)
            message(" part %ld/%ld : task %ld of %ld searched\n", static_cast<long>(part),
                    static_cast<long>(parts), static_cast<long>(k - begin + 1),
                    static_cast<long>(count));
    }
    // A task filtered with the threshold its search ended with; a later range of its
    // query chunk in this part may have raised it since.
    for (int64_t k = begin; k < end; k++) {
        const search_task &task = plan.tasks[k];
        part_task &out = tasks[k - begin];
        out.filter_threshold = part_final_threshold(plan, results, begin, end, k);
        if (out.filter_threshold > results[k - begin].after.threshold)
            drop_up_to(results[k - begin], out.filter_threshold);
        out.index = k;
        out.query_chunk = task.query_chunk;
        out.strand = task.strand;
        out.first_subject = task.first_subject;
        out.end_subject = task.end_subject;
        out.result = results[k - begin];
        add_counters(gp_features[task.strand], out.result.counters);
    }

    run_identity identity = DescribeRun();
    part_header header{};
    header.version = PART_FILE_VERSION;
    header.part = part;
    header.parts = parts;
    header.plan_tasks = plan.count;
    header.file_count = identity.file_count;
    header.inputs[0] = identity.inputs[0];
    header.inputs[1] = identity.inputs[1];
    header.options = identity.options;
    WritePartFile(results_stream(), header, tasks, count);
    for (int64_t k = 0; k < count; k++)
        free_ma_list(tasks[k].result.head);
    std::free(identity.options);
    std::free(results);
    std::free(tasks);
    free_task_plan(&plan);
}

// ---------------------------------------------------------------------------
// Gathering

struct gathered_part {
    char *name; // path of the file
    part_file file;
};

// What the gather holds while it checks the parts. Kept process-wide, so that what an
// error leaves allocated when it ends the process is still reachable (leak checkers
// count nothing then); freed once the parts are merged.
struct gather_state {
    char **names;
    int64_t name_count;
    gathered_part *parts;
    uint8_t *bytes; // the file being read
    part_header header;
    run_identity run;
    task_plan plan;
    int64_t *owner;
};
static gather_state gv_gather;

static char *join_path(const char *directory, const char *name)
{
    const size_t a = std::strlen(directory);
    const size_t b = std::strlen(name);
    char *path = allocate_array<char>(a + b + 2, "part", "gather_parts");
    std::memcpy(path, directory, a);
    path[a] = '/';
    std::memcpy(path + a + 1, name, b + 1);
    return path;
}

static int compare_names(const void *a, const void *b)
{
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// The regular files of the folder not starting with '.', by name; the results file
// itself is left out (-o may name a file inside the folder).
static char **list_part_files(const char *directory, int64_t *count)
{
    DIR *folder = opendir(directory);
    if (folder == nullptr)
        fatal_error("cannot read the part folder \"%s\": %s\n", directory, std::strerror(errno));
    struct stat results_status;
    const bool results_known = fstat(fileno(results_stream()), &results_status) == 0;
    int64_t room = 16;
    int64_t used = 0;
    char **names = allocate_array<char *>(static_cast<size_t>(room), "part", "gather_parts");
    while (const dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        char *path = join_path(directory, entry->d_name);
        struct stat status;
        const bool regular = stat(path, &status) == 0 && S_ISREG(status.st_mode);
        const bool is_results = results_known && regular &&
                                status.st_dev == results_status.st_dev &&
                                status.st_ino == results_status.st_ino;
        if (!regular || is_results) {
            std::free(path);
            continue;
        }
        if (used == room) {
            char **larger =
                allocate_array<char *>(static_cast<size_t>(2 * room), "part", "gather_parts");
            std::memcpy(larger, names, static_cast<size_t>(used) * sizeof *names);
            std::free(names);
            names = larger;
            room *= 2;
        }
        names[used++] = path;
    }
    closedir(folder);
    std::qsort(names, static_cast<size_t>(used), sizeof *names, compare_names);
    *count = used;
    return names;
}

static uint8_t *read_whole_file(const char *path, size_t *size)
{
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        fatal_error("cannot read the part file \"%s\": %s\n", path, std::strerror(errno));
    struct stat status;
    if (fstat(fileno(file), &status) != 0)
        fatal_error("cannot read the part file \"%s\": %s\n", path, std::strerror(errno));
    const size_t length = static_cast<size_t>(status.st_size);
    uint8_t *bytes = allocate_array<uint8_t>(length + 1, "part", "gather_parts");
    gv_gather.bytes = bytes;
    errno = 0;
    if (std::fread(bytes, 1, length, file) != length || std::ferror(file))
        fatal_error("cannot read the part file \"%s\": %s\n", path,
                    std::strerror(errno != 0 ? errno : EIO));
    std::fclose(file);
    *size = length;
    return bytes;
}

// The first "; "-separated item that differs between two option texts, into a and b.
static void first_difference(const char *ours, const char *theirs, char *a, char *b, size_t room)
{
    while (*ours != '\0' || *theirs != '\0') {
        const char *ours_end = std::strstr(ours, "; ");
        const char *theirs_end = std::strstr(theirs, "; ");
        const size_t ours_length =
            ours_end != nullptr ? static_cast<size_t>(ours_end - ours) : std::strlen(ours);
        const size_t theirs_length =
            theirs_end != nullptr ? static_cast<size_t>(theirs_end - theirs) : std::strlen(theirs);
        if (ours_length != theirs_length || std::strncmp(ours, theirs, ours_length) != 0) {
            std::snprintf(a, room, "%.*s", static_cast<int>(std::min<size_t>(ours_length, 200)),
                          ours);
            std::snprintf(b, room, "%.*s", static_cast<int>(std::min<size_t>(theirs_length, 200)),
                          theirs);
            return;
        }
        ours += ours_length + (ours_end != nullptr ? 2 : 0);
        theirs += theirs_length + (theirs_end != nullptr ? 2 : 0);
    }
    std::snprintf(a, room, "?");
    std::snprintf(b, room, "?");
}

static void check_identity(const char *path, const part_header &header, const run_identity &run)
{
    static const char *const FILE_WORD[2] = {"first", "second"};
    if (header.file_count != run.file_count)
        fatal_error("part file \"%s\" comes from other input files: it compares %ld file(s), "
                    "this run %ld\n",
                    path, static_cast<long>(header.file_count), static_cast<long>(run.file_count));
    for (int64_t f = 0; f < run.file_count; f++) {
        const part_input &theirs = header.inputs[f];
        const part_input &ours = run.inputs[f];
        if (theirs.letters != ours.letters || theirs.chunks != ours.chunks)
            fatal_error("part file \"%s\" comes from other input files: the %s file has %ld "
                        "letters in %ld chunk(s) here, %ld in %ld in the part\n",
                        path, FILE_WORD[f], static_cast<long>(ours.letters),
                        static_cast<long>(ours.chunks), static_cast<long>(theirs.letters),
                        static_cast<long>(theirs.chunks));
        if (theirs.chunk_table_checksum != ours.chunk_table_checksum ||
            theirs.data_checksum != ours.data_checksum)
            fatal_error("part file \"%s\" comes from other input files: the %s file has other "
                        "chunk names, sizes or letters\n",
                        path, FILE_WORD[f]);
    }
    if (std::strcmp(header.options, run.options) != 0) {
        char ours[256];
        char theirs[256];
        first_difference(run.options, header.options, ours, theirs, sizeof ours);
        fatal_error("part file \"%s\" was made with other options: \"%s\" in the part, \"%s\" "
                    "here\n",
                    path, theirs, ours);
    }
}

// Whether the part's tasks are exactly those of its part of the split.
static bool holds_its_tasks(const task_plan &plan, const part_file &file)
{
    int64_t begin = 0;
    int64_t end = 0;
    part_task_range(plan, file.header.part, file.header.parts, &begin, &end);
    if (file.task_count != end - begin) return false;
    for (int64_t i = 0; i < file.task_count; i++) {
        const part_task &t = file.tasks[i];
        const search_task &p = plan.tasks[begin + i];
        if (t.index != begin + i || t.query_chunk != p.query_chunk || t.strand != p.strand ||
            t.first_subject != p.first_subject || t.end_subject != p.end_subject ||
            t.result.chunk_threshold != query_chunk_threshold(p.query_chunk))
            return false;
    }
    return true;
}

void gather_parts(int64_t first_chunk, int64_t end_chunk, MA **head, MA **tail)
{
    const char *directory = gv_long.gather_directory;
    gather_state &g = gv_gather;
    int64_t file_count = 0;
    char **names = list_part_files(directory, &file_count);
    g.names = names;
    g.name_count = file_count;
    if (file_count == 0) fatal_error("no part file in \"%s\"\n", directory);

    g.run = DescribeRun();
    const run_identity &run = g.run;
    const part_bounds bounds{gp_store1->nbchunks, gp_store1->chunksize, gp_store2->nbchunks,
                             gp_store2->chunksize};
    gathered_part *parts =
        allocate_zeroed<gathered_part>(static_cast<size_t>(file_count), "part", "gather_parts");
    g.parts = parts;
    for (int64_t i = 0; i < file_count; i++) {
        size_t size = 0;
        uint8_t *bytes = read_whole_file(names[i], &size);
        char reason[256];
        if (!ParsePartHeader(bytes, size, &g.header, reason, sizeof reason))
            fatal_error("part file \"%s\" cannot be used: %s\n", names[i], reason);
        check_identity(names[i], g.header, run);
        std::free(g.header.options);
        g.header = part_header{};
        if (!ParsePartBytes(bytes, size, bounds, &parts[i].file, reason, sizeof reason))
            fatal_error("part file \"%s\" cannot be used: %s\n", names[i], reason);
        std::free(bytes);
        g.bytes = nullptr;
        parts[i].name = names[i];
    }

    const int64_t split = parts[0].file.header.parts;
    for (int64_t i = 1; i < file_count; i++)
        if (parts[i].file.header.parts != split)
            fatal_error("part files \"%s\" and \"%s\" belong to different splits (%ld and %ld "
                        "parts)\n",
                        parts[0].name, parts[i].name, static_cast<long>(split),
                        static_cast<long>(parts[i].file.header.parts));
    g.plan = plan_run_tasks(first_chunk, end_chunk, split);
    task_plan &plan = g.plan;
    int64_t *owner =
        allocate_array<int64_t>(static_cast<size_t>(split) + 1, "part", "gather_parts");
    g.owner = owner;
    for (int64_t k = 0; k <= split; k++)
        owner[k] = -1;
    for (int64_t i = 0; i < file_count; i++) {
        const part_file &file = parts[i].file;
        const int64_t k = file.header.part;
        if (owner[k] >= 0)
            fatal_error("part files \"%s\" and \"%s\" are both part %ld of %ld\n",
                        parts[owner[k]].name, parts[i].name, static_cast<long>(k),
                        static_cast<long>(split));
        owner[k] = i;
        if (file.header.plan_tasks != plan.count || !holds_its_tasks(plan, file))
            fatal_error("part file \"%s\" does not hold the tasks of part %ld of %ld of this "
                        "comparison\n",
                        parts[i].name, static_cast<long>(k), static_cast<long>(split));
    }
    for (int64_t k = 1; k <= split; k++)
        if (owner[k] < 0)
            fatal_error("part %ld of %ld is missing from \"%s\"\n", static_cast<long>(k),
                        static_cast<long>(split), directory);

    // Every part is sound: take the tasks' results over in plan order.
    const size_t count = static_cast<size_t>(std::max<int64_t>(plan.count, 1));
    task_result *results = allocate_zeroed<task_result>(count, "part", "gather_parts");
    int64_t *filtered_with = allocate_array<int64_t>(count, "part", "gather_parts");
    bool *searched_again = allocate_zeroed<bool>(count, "part", "gather_parts");
    for (int64_t i = 0; i < file_count; i++) {
        part_file &file = parts[i].file;
        for (int64_t t = 0; t < file.task_count; t++) {
            const int64_t k = file.tasks[t].index;
            results[k] = file.tasks[t].result;
            results[k].accepted = false;
            results[k].rerun = false;
            filtered_with[k] = file.tasks[t].filter_threshold;
            file.tasks[t].result.head = file.tasks[t].result.tail = nullptr;
        }
    }

    // A part starts each strand with a fresh -O record and filters with the threshold
    // its own tasks end a chunk with. Tasks whose search saw another record than the
    // one-job run are searched again here, as --threads does (a search filters with
    // the threshold it ends with); a list filtered with a lower threshold than the
    // chunk's final one loses the alignments at or below it, which is what the filter
    // with the final one drops before anything else, the order staying.
    feature *record = nullptr;
    for (int64_t round = 0;; round++) {
        if (settle_carries(plan, results, gv_param.max_alignments, round >= 2) == 0) break;
        if (record == nullptr) record = task_record();
        for (int64_t k = 0; k < plan.count; k++)
            if (results[k].rerun) {
                search_one(record, plan.tasks[k], results[k]);
                searched_again[k] = true;
            }
    }
    for (int64_t k = 0; k < plan.count; k++) {
        const int64_t final = final_threshold(plan, results, k);
        if (!searched_again[k] && filtered_with[k] > final) {
            if (record == nullptr) record = task_record();
            search_one(record, plan.tasks[k], results[k]);
            searched_again[k] = true;
        }
        if (searched_again[k]) filtered_with[k] = results[k].after.threshold;
        if (filtered_with[k] < final) drop_up_to(results[k], final);
    }
    int64_t again = 0;
    for (int64_t k = 0; k < plan.count; k++)
        again += searched_again[k] ? 1 : 0;
    if (again > 0 && !gv_long.quiet)
        message(" gather : %ld of %ld tasks searched again (the -O limit carries from part to "
                "part)\n",
                static_cast<long>(again), static_cast<long>(plan.count));
    print_raises(plan, results);
    for (int64_t k = 0; k < plan.count; k++)
        add_counters(gp_features[plan.tasks[k].strand], results[k].counters);
    merge_task_lists(plan, results, head, tail);

    for (int64_t i = 0; i < file_count; i++) {
        FreePartFile(&parts[i].file);
        std::free(parts[i].name);
    }
    std::free(parts);
    std::free(names);
    std::free(owner);
    std::free(searched_again);
    std::free(filtered_with);
    std::free(results);
    std::free(g.run.options);
    free_task_plan(&plan);
    g = gather_state{};
}
