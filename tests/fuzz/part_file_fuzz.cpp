// libFuzzer harness of the part-file reader. The first input byte picks the mode, the
// rest is the file:
//   bit 0  seal the file first: cut it to whole words and write the end marker and the
//          checksum over its last 16 bytes, so that the fields behind the checksum are
//          reached (random bytes almost never pass it).
// A part that parses must hold only alignments inside the chunk tables below, with
// every tuple inside its alignment, and must write back to bytes that parse to the
// same bytes again. A part that does not parse must leave nothing allocated
// (LeakSanitizer) and give a reason.

#include "driver/part_file.h"
#include "hits/feature.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

namespace
{

// Eight query chunks and twelve subject chunks of 100000 letters: room for the parts
// of small real runs, which the seeds are.
int64_t g_query_sizes[8];
int64_t g_subject_sizes[12];
const part_bounds g_bounds{8, g_query_sizes, 12, g_subject_sizes};

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "part_file_fuzz: %s\n", what);
        std::abort();
    }
}

void seal(std::string &bytes)
{
    bytes.resize(bytes.size() / 8 * 8);
    if (bytes.size() < 16) return;
    std::memcpy(&bytes[bytes.size() - 16], "DORVEND\n", 8);
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()),
                            static_cast<uInt>(bytes.size() - 8));
    for (int b = 0; b < 8; b++)
        bytes[bytes.size() - 8 + b] = static_cast<char>(static_cast<uint64_t>(crc) >> (8 * b));
}

void check_alignments(const part_file &file)
{
    for (int64_t k = 0; k < file.task_count; k++) {
        const part_task &task = file.tasks[k];
        int64_t count = 0;
        const MA *last = nullptr;
        for (const MA *a = task.result.head; a != nullptr; last = a, a = a->next) {
            count++;
            check(a->query_chunk == task.query_chunk && a->reverse == task.strand, "task");
            check(a->subject_chunk >= task.first_subject && a->subject_chunk < task.end_subject,
                  "subject chunk");
            check(0 <= a->query_begin && a->query_begin <= a->query_end &&
                      a->query_end <= g_query_sizes[a->query_chunk],
                  "query range");
            check(0 <= a->subject_begin && a->subject_begin <= a->subject_end &&
                      a->subject_end <= g_subject_sizes[a->subject_chunk],
                  "subject range");
            int64_t query_at = a->query_begin;
            int64_t subject_at = a->subject_begin;
            for (const tuple *t = a->tuples; t != nullptr; t = t->next) {
                check(t->size >= 0 && t->pos - t->size >= subject_at && t->pos <= a->subject_end,
                      "tuple subject block");
                check(t->pos - t->size - t->diag >= query_at && t->pos - t->diag <= a->query_end,
                      "tuple query block");
                query_at = t->pos - t->diag;
                subject_at = t->pos;
            }
        }
        check(last == task.result.tail, "tail");
        check(count == 0 || task.result.tail->next == nullptr, "open list");
    }
}

std::string write_back(const part_file &file)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    check(out != nullptr, "open_memstream");
    WritePartFile(out, file.header, file.tasks, file.task_count);
    std::fclose(out);
    std::string bytes(buffer, size);
    std::free(buffer);
    return bytes;
}

bool parse(const std::string &bytes, part_file *file, char *reason, size_t room)
{
    return ParsePartBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), g_bounds,
                          file, reason, room);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (int64_t &size : g_query_sizes)
        size = 100000;
    for (int64_t &size : g_subject_sizes)
        size = 100000;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t mode = size > 0 ? data[0] : 0;
    std::string bytes(reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0),
                      size > 0 ? size - 1 : 0);
    if (mode & 1) seal(bytes);

    part_header header{};
    char reason[256] = "";
    const bool header_good = ParsePartHeader(reinterpret_cast<const uint8_t *>(bytes.data()),
                                             bytes.size(), &header, reason, sizeof reason);
    check(header_good || reason[0] != '\0', "header refused without a reason");
    check(header_good || header.options == nullptr, "refused header left allocated");
    std::free(header.options);

    part_file file{};
    reason[0] = '\0';
    if (!parse(bytes, &file, reason, sizeof reason)) {
        check(reason[0] != '\0', "part refused without a reason");
        check(file.tasks == nullptr && file.header.options == nullptr,
              "refused part left allocated");
        return 0;
    }
    check(header_good, "part read whose header was refused");
    check_alignments(file);
    const std::string again = write_back(file);
    part_file reread{};
    check(parse(again, &reread, reason, sizeof reason), "written part does not read back");
    check(write_back(reread) == again, "written part reads back to other bytes");
    FreePartFile(&reread);
    FreePartFile(&file);
    return 0;
}
