/*
 * Tests that a part of a task plan survives a trip through its file format and that damaged bytes
 * are refused with the right reason. write_sample builds tasks in memory, has WritePartFile write
 * them to a temporary file and keeps both the tasks and the resulting bytes. The tests parse those
 * bytes against BOUNDS and either compare the result with the tasks or first overwrite one word at
 * a computed offset. Most such edits must be followed by seal, since otherwise the checksum no
 * longer matches. The alignments are held by raw pointers, so each test ends by releasing them.
 */
#include "driver/part_file.h"
#include "hits/feature.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace
{

// Two query chunks of 100 and 80 letters, three subject chunks of 50, 120 and 60.
const int64_t QUERY_SIZES[] = {100, 80};
const int64_t SUBJECT_SIZES[] = {50, 120, 60};
// Each count must equal the length of the array beside it. The sample's header repeats the same
// sizes as totals: 100 + 80 = 180 query letters and 50 + 120 + 60 = 230 subject letters.
const part_bounds BOUNDS{2, QUERY_SIZES, 3, SUBJECT_SIZES};
// A macro rather than a variable, so that sizeof can give the text length for the offsets below:
// 32 letters without the terminator.
#define SAMPLE_OPTIONS "-s 70; -O 1000000; lambda 0x1p-1"

// pos is the exclusive subject end of a block and diag is subject minus query. With pos 30, diag
// 10 and size 8 the subject block is [22, 30) and the query block [12, 20).
tuple *make_tuple(int64_t pos, int64_t diag, int64_t size, tuple *next)
{
    tuple *t = static_cast<tuple *>(std::calloc(1, sizeof(tuple)));
    t->pos = pos;
    t->diag = diag;
    t->size = size;
    t->next = next;
    return t;
}

// An alignment of query [10, 40) against subject [20, 52) with two blocks, every
// statistic set to a distinct value.
MA *make_alignment(int64_t query_chunk, int64_t subject_chunk, uint8_t reverse, int64_t score)
{
    // Zeroed memory leaves next null and gives any padding a fixed value, which the bytewise
    // comparison in expect_same_alignment relies on. The subject end of 52 does not fit subject
    // chunk 0, which has 50 letters, so the sample uses chunks 1 and 2.
    MA *a = static_cast<MA *>(std::calloc(1, sizeof(MA)));
    a->query_begin = 10;
    a->subject_begin = 20;
    a->query_end = 40;
    a->subject_end = 52;
    a->score = score;
    a->entropy = 3.25f;
    a->mutual_information = -0.5f;
    // Counting up gives neighbouring statistics different values, so two fields swapped between
    // writing and reading show up as a mismatch.
    int64_t v = 1;
    for (int64_t &m : a->mutations_q)
        m = v++;
    a->transitions = v++;
    a->transversions = v++;
    a->gap_columns = v++;
    a->gap_columns_q = v++;
    a->gap_columns_s = v++;
    a->gap_opens_q = v++;
    a->gap_opens_s = v++;
    for (int64_t &m : a->mutations_s)
        m = v++;
    a->query_chunk = query_chunk;
    a->subject_chunk = subject_chunk;
    a->reverse = reverse;
    // Blocks: subject [22, 30) query [12, 20) (diag 10), subject [35, 50) query [23, 38).
    a->tuples = make_tuple(30, 10, 8, make_tuple(50, 12, 15, nullptr));
    return a;
}

// The tasks hold their alignment lists by raw pointer and there is no destructor, so whoever
// receives a Written must pass it to free_written.
struct Written {
    std::vector<part_task> tasks;
    std::string bytes;
};

// Part 2 of 3 of a plan of 6 tasks: tasks 2 (two alignments) and 3 (none).
Written write_sample()
{
    Written w;
    part_task first{};
    first.index = 2;
    first.query_chunk = 1;
    first.strand = 0;
    first.first_subject = 1;
    first.end_subject = 3;
    first.filter_threshold = 44;
    first.result.counters = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    first.result.chunk_threshold = 40;
    first.result.assumed.counts[5] = 7;
    first.result.assumed.threshold = 40;
    first.result.after.counts[5] = 9;
    first.result.after.threshold = 44;
    // One raise takes one word in the file; the offset of the first alignment below counts on
    // exactly one.
    first.result.raise_count = 1;
    first.result.raise_values[0] = 44;
    MA *a = make_alignment(1, 1, 0, 90);
    MA *b = make_alignment(1, 2, 0, 70);
    a->next = b;
    first.result.head = a;
    first.result.tail = b;
    part_task second{};
    second.index = 3;
    second.query_chunk = 1;
    second.strand = 1;
    second.first_subject = 0;
    second.end_subject = 1;
    // The tasks are copied by value, so the copies take over the alignment list that first points
    // to.
    w.tasks = {first, second};

    part_header header{};
    header.part = 2;
    header.parts = 3;
    header.plan_tasks = 6;
    header.file_count = 2;
    header.inputs[0] = {180, 2, 0x1122334455667788u, 0x99};
    header.inputs[1] = {230, 3, 0xabcdefu, 0xfedcba9876543210u};
    // A writable local copy of the text; it only has to live until WritePartFile returns.
    char options[] = SAMPLE_OPTIONS;
    header.options = options;
    FILE *file = std::tmpfile();
    WritePartFile(file, header, w.tasks.data(), 2);
    // The position after writing is the length of the file, so it must be taken before the rewind.
    const long size = std::ftell(file);
    std::rewind(file);
    w.bytes.resize(static_cast<size_t>(size));
    EXPECT_EQ(std::fread(&w.bytes[0], 1, w.bytes.size(), file), w.bytes.size());
    std::fclose(file);
    return w;
}

// Leaves the list heads pointing at released memory, so call it once per Written and only after
// the last comparison.
void free_written(Written &w)
{
    for (part_task &t : w.tasks)
        for (MA *a = t.result.head; a != nullptr;) {
            // The link has to be read before the node holding it is released.
            MA *next = a->next;
            free_MA(a);
            a = next;
        }
}

bool parse(const std::string &bytes, part_file *file, std::string *reason)
{
    // Starts empty so that reason is still a valid string if the parser writes no message.
    char text[256] = "";
    const bool good = ParsePartBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                     BOUNDS, file, text, sizeof text);
    *reason = text;
    return good;
}

void expect_same_alignment(const MA *a, const MA *b)
{
    // Compares the bytes from query_begin through the first byte of reverse in one go, including
    // any padding between them. Fields added to MA inside that range are covered automatically;
    // the tuples are separate allocations and are walked below.
    EXPECT_EQ(std::memcmp(&a->query_begin, &b->query_begin,
                          offsetof(MA, reverse) + 1 - offsetof(MA, query_begin)),
              0);
    const tuple *t = a->tuples;
    const tuple *u = b->tuples;
    for (; t != nullptr && u != nullptr; t = t->next, u = u->next) {
        EXPECT_EQ(t->pos, u->pos);
        EXPECT_EQ(t->diag, u->diag);
        EXPECT_EQ(t->size, u->size);
    }
    // The loop stops at the shorter list, so both pointers being null proves the lists have equal
    // length.
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(u, nullptr);
}

TEST(PartFile, written_part_reads_back_field_for_field)
{
    Written w = write_sample();
    part_file file{};
    std::string reason;
    ASSERT_TRUE(parse(w.bytes, &file, &reason)) << reason;
    // write_sample leaves the version unset, so this value has to come from the writer.
    EXPECT_EQ(file.header.version, PART_FILE_VERSION);
    EXPECT_EQ(file.header.part, 2);
    EXPECT_EQ(file.header.parts, 3);
    EXPECT_EQ(file.header.plan_tasks, 6);
    ASSERT_EQ(file.header.file_count, 2);
    EXPECT_EQ(file.header.inputs[0].chunk_table_checksum, 0x1122334455667788u);
    EXPECT_EQ(file.header.inputs[1].data_checksum, 0xfedcba9876543210u);
    EXPECT_EQ(file.header.inputs[1].letters, 230);
    EXPECT_STREQ(file.header.options, SAMPLE_OPTIONS);
    ASSERT_EQ(file.task_count, 2);
    for (int k = 0; k < 2; k++) {
        const part_task &in = w.tasks[k];
        const part_task &out = file.tasks[k];
        EXPECT_EQ(out.index, in.index);
        EXPECT_EQ(out.query_chunk, in.query_chunk);
        EXPECT_EQ(out.strand, in.strand);
        EXPECT_EQ(out.first_subject, in.first_subject);
        EXPECT_EQ(out.end_subject, in.end_subject);
        EXPECT_EQ(out.filter_threshold, in.filter_threshold);
        EXPECT_EQ(std::memcmp(&out.result.counters, &in.result.counters, sizeof(task_counters)), 0);
        EXPECT_EQ(std::memcmp(&out.result.assumed, &in.result.assumed, sizeof(count_carry)), 0);
        EXPECT_EQ(std::memcmp(&out.result.after, &in.result.after, sizeof(count_carry)), 0);
        EXPECT_EQ(out.result.raise_count, in.result.raise_count);
        const MA *a = in.result.head;
        const MA *b = out.result.head;
        for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
            expect_same_alignment(a, b);
        // Catches a lost or extra alignment. For the second task, which has none, this is the
        // whole check of its list.
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(b, nullptr);
    }
    // The tail is not reached by walking the list, so it is checked on its own: with two
    // alignments it must be the second.
    EXPECT_EQ(file.tasks[0].result.tail, file.tasks[0].result.head->next);
    FreePartFile(&file);
    free_written(w);
}

// Stores the value lowest byte first whatever the host's byte order: 99 becomes the byte 0x63
// followed by seven zeros. The eight bytes from at must already exist.
void put_word(std::string &bytes, size_t at, uint64_t value)
{
    for (int b = 0; b < 8; b++)
        bytes[at + b] = static_cast<char>(value >> (8 * b));
}

// Rewrites the trailing CRC-32 so that a change reaches the field checks.
void seal(std::string &bytes)
{
    // The last 8 bytes hold the checksum itself and stay out of the sum. The 32-bit result fills
    // the low half of that word.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()),
                            static_cast<uInt>(bytes.size() - 8));
    put_word(bytes, bytes.size() - 8, crc);
}

// Byte offsets of the sample: the header is 8 magic + 5 words + 2 × 4 file words,
// then the options (length word and the text padded to whole words), then the task count.
constexpr size_t OPTIONS_AT = 8 + 8 * 5 + 8 * 8;
// Rounds up to whole words: (32 + 7) / 8 = 4. TASKS_AT is then 112 + 8 + 32 + 8 = 160, with the
// task count in the word just before it.
constexpr size_t OPTIONS_WORDS = (sizeof SAMPLE_OPTIONS - 1 + 7) / 8;
constexpr size_t TASKS_AT = OPTIONS_AT + 8 + 8 * OPTIONS_WORDS + 8;
// 152 words in all, which puts the first alignment at 160 + 8 × 154 = 1392. A change to the task
// layout must be repeated here, or the cases below damage the wrong word.
constexpr size_t TASK_HEAD_WORDS = 5 + 14 + 2 + 2 * 65 + 1;
// First alignment of task 0: after its head words, one raise and the count.
constexpr size_t FIRST_MA_AT = TASKS_AT + 8 * (TASK_HEAD_WORDS + 1 + 1);

// damage edits a copy of the sample bytes in place, and calls seal itself when the fault should
// get past the checksum.
struct BadCase {
    const char *name;
    std::function<void(std::string &)> damage;
    const char *reason; // part of the message
};

TEST(PartFile, damaged_parts_are_refused_with_their_reason)
{
    // The cut cases are not resealed yet expect "truncated", so a short file has to be noticed
    // before the checksum is compared. Only the flipped byte expects the checksum message.
    const std::vector<BadCase> cases = {
        {"empty", [](std::string &b) { b.clear(); }, "not a dorv part file"},
        {"other magic", [](std::string &b) { b[3] = 'X'; }, "not a dorv part file"},
        {"cut at the end", [](std::string &b) { b.resize(b.size() - 8); }, "truncated"},
        {"cut in the middle", [](std::string &b) { b.resize(b.size() / 2); }, "truncated"},
        {"one byte cut", [](std::string &b) { b.resize(b.size() - 1); }, "truncated"},
        {"flipped byte", [](std::string &b) { b[b.size() / 2] ^= 4; }, "checksum"},
        {"other version",
         [](std::string &b) {
             put_word(b, 8, 99);
             seal(b);
         },
         "version 99"},
        {"part beyond its count",
         [](std::string &b) {
             // Part 4 of 3.
             put_word(b, 16, 4);
             seal(b);
         },
         "part count"},
        {"options longer than the file",
         [](std::string &b) {
             put_word(b, OPTIONS_AT, 1 << 19);
             seal(b);
         },
         "truncated"},
        {"task count past the end",
         [](std::string &b) {
             // Five is still within the plan of 6 tasks, but the sample holds only two.
             put_word(b, TASKS_AT - 8, 5);
             seal(b);
         },
         "task count"},
        {"tasks out of order",
         [](std::string &b) {
             put_word(b, TASKS_AT, 4);
             seal(b);
         },
         "task index"},
        {"query chunk out of the file",
         [](std::string &b) {
             // Two query chunks make 0 and 1 the valid indices, so 2 is the first one outside.
             put_word(b, TASKS_AT + 8, 2);
             seal(b);
         },
         "query chunk"},
        {"alignment count past the end",
         [](std::string &b) {
             put_word(b, FIRST_MA_AT - 8, 1000);
             seal(b);
         },
         "alignment count"},
        {"alignment past its subject chunk",
         [](std::string &b) {
             // Word 3 is the subject end; the alignment lies in chunk 1, whose 120 letters make
             // 120 the largest valid end.
             put_word(b, FIRST_MA_AT + 8 * 3, 121);
             seal(b);
         },
         "outside its chunks"},
        {"alignment of another strand",
         [](std::string &b) {
             put_word(b, FIRST_MA_AT + 8 * 22, 1);
             seal(b);
         },
         "another query chunk or strand"},
        {"alignment outside its task's subject chunks",
         [](std::string &b) {
             // Task 0 covers subject chunks 1 and 2. The end of 52 would also overrun the 50
             // letters of chunk 0, so the expected message requires the task's range to be tested
             // first.
             put_word(b, FIRST_MA_AT + 8 * 21, 0);
             seal(b);
         },
         "outside its subject chunks"},
        {"tuple before the alignment",
         [](std::string &b) {
             // The alignment's subject range starts at 20.
             put_word(b, FIRST_MA_AT + 8 * 24, 5); // first tuple's pos
             seal(b);
         },
         "tuple"},
        {"tuple count past the end",
         [](std::string &b) {
             put_word(b, FIRST_MA_AT + 8 * 23, int64_t{1} << 40);
             seal(b);
         },
         "tuple count"},
        {"negative statistic",
         [](std::string &b) {
             // The cast wraps to the two's complement pattern, which reads back as -3 in a signed
             // word.
             put_word(b, FIRST_MA_AT + 8 * 10, static_cast<uint64_t>(-3));
             seal(b);
         },
         "impossible statistic"},
        {"bytes after the last task",
         [](std::string &b) {
             // Adds one whole zero word ahead of the last 16 bytes, so the length stays in whole
             // words and seal still finds the checksum slot at the end.
             b.insert(b.size() - 16, 8, '\0');
             seal(b);
         },
         "after its last task"},
    };
    Written w = write_sample();
    for (const BadCase &c : cases) {
        // A fresh copy for each case keeps one damage from carrying over into the next.
        std::string bytes = w.bytes;
        c.damage(bytes);
        part_file file{};
        std::string reason;
        EXPECT_FALSE(parse(bytes, &file, &reason)) << c.name;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        // Nothing is released here after a refusal, so the parser must free whatever it had built
        // and leave both pointers null.
        EXPECT_EQ(file.tasks, nullptr) << c.name;
        EXPECT_EQ(file.header.options, nullptr) << c.name;
    }
    free_written(w);
}

TEST(PartFile, header_alone_is_read_without_the_bounds)
{
    Written w = write_sample();
    part_header header{};
    char reason[256] = "";
    ASSERT_TRUE(ParsePartHeader(reinterpret_cast<const uint8_t *>(w.bytes.data()), w.bytes.size(),
                                &header, reason, sizeof reason))
        << reason;
    EXPECT_EQ(header.part, 2);
    EXPECT_EQ(header.inputs[0].letters, 180);
    // The options text belongs to the caller after a successful header parse and is released with
    // plain free.
    std::free(header.options);
    free_written(w);
}

} // namespace
