/*
 * Saves the results of one part of a split comparison as a stream of 8-byte words closed by a
 * marker and a CRC-32, and rebuilds them in memory. WritePartFile and the get functions must agree
 * word for word, so a change on one side needs the same change on the other. Reading checks the
 * frame first, then the header, then each task with its alignments and tuples, testing values
 * before they serve as an index or a size. The first failure is kept in the reader and stops the
 * rest. Memory hangs on the part_file as soon as it is allocated, so FreePartFile can clean up
 * after a partial read.
 */
#include "driver/part_file.h"

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"
#include "hits/feature.h"
#include "seed/seed.h"
#include "sequence/fasta_reader.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

// Both marks are exactly one word long, which keeps what follows them on an 8-byte boundary. They
// have no terminating NUL and must be compared with memcmp.
static const char PART_MAGIC[8] = {'D', 'O', 'R', 'V', 'P', 'A', 'R', 'T'};
static const char PART_END[8] = {'D', 'O', 'R', 'V', 'E', 'N', 'D', '\n'};

// Words of an alignment before its tuples, and of a tuple.
constexpr int64_t MA_WORDS = 24;
// These are pos, diag and size, in this order.
constexpr int64_t TUPLE_WORDS = 3;
constexpr int64_t TASK_COUNTER_WORDS = sizeof(task_counters) / sizeof(int64_t);
// The counters are copied to and from the file as plain words. A field added to the struct stops
// the build here, as a reminder that it also changes the file layout and so calls for a new
// PART_FILE_VERSION.
static_assert(sizeof(task_counters) == 14 * sizeof(int64_t), "fourteen counter words");
// Words of a task before its raises and alignments.
constexpr int64_t TASK_WORDS = 5 + TASK_COUNTER_WORDS + 2 + 2 * (COUNT_CLASSES + 1) + 1 + 1;
// Longest options text accepted (the real one is a few kilobytes).
constexpr int64_t OPTIONS_MAX = int64_t{1} << 20;

// 64-bit checksum of a byte range: CRC-32 in the high half, Adler-32 in the low half,
// both from zlib (fast on whole genomes).
static uint64_t checksum_bytes(const uint8_t *bytes, size_t size)
{
    // Calling the functions with a null buffer returns the start value of each checksum, which is
    // not the same for both: 0 for CRC-32 and 1 for Adler-32.
    uLong crc = crc32(0L, Z_NULL, 0);
    uLong adler = adler32(0L, Z_NULL, 0);
    while (size > 0) {
        // zlib takes the length as a uInt, which cannot hold the size of a very large input, so
        // the range is fed in pieces of at most 1 GiB. 2.5 GiB takes three rounds, and the result
        // equals that of one pass.
        const uInt piece = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = crc32(crc, bytes, piece);
        adler = adler32(adler, bytes, piece);
        bytes += piece;
        size -= piece;
    }
    return (static_cast<uint64_t>(crc) << 32) | (static_cast<uint64_t>(adler) & 0xffffffffu);
}

// Writes the lowest byte first whatever the byte order of the machine, so a part written on one
// kind of machine can be read on another. 258 becomes the bytes 2, 1 and six zeros.
static void put_word_bytes(uint8_t *to, uint64_t value)
{
    for (int b = 0; b < 8; b++)
        to[b] = static_cast<uint8_t>(value >> (8 * b));
}

// The inverse of put_word_bytes. Each byte is widened before the shift, since shifting a plain int
// by 32 or more would be undefined.
static uint64_t get_word_bytes(const uint8_t *from)
{
    uint64_t value = 0;
    for (int b = 0; b < 8; b++)
        value |= static_cast<uint64_t>(from[b]) << (8 * b);
    return value;
}

// Describes an input by its sizes and two checksums: one over the names and sizes of its chunks,
// one over its data. Two inputs with the same letters but different chunk borders or names
// therefore give different descriptions.
void DescribePartInput(const sequence_store *store, part_input *input)
{
    input->letters = store->size;
    input->chunks = store->nbchunks;
    uLong crc = crc32(0L, Z_NULL, 0);
    uLong adler = adler32(0L, Z_NULL, 0);
    for (int64_t c = 0; c < store->nbchunks; c++) {
        const char *name = store->chunkname[c];
        // Counting the NUL keeps neighbouring fields apart, so characters cannot move between a
        // name and the size bytes behind it without changing the bytes that are summed.
        const size_t length = std::strlen(name) + 1; // the NUL ends each name
        crc = crc32(crc, reinterpret_cast<const Bytef *>(name), static_cast<uInt>(length));
        adler = adler32(adler, reinterpret_cast<const Bytef *>(name), static_cast<uInt>(length));
        uint8_t size_bytes[8];
        put_word_bytes(size_bytes, static_cast<uint64_t>(store->chunksize[c]));
        crc = crc32(crc, size_bytes, 8);
        adler = adler32(adler, size_bytes, 8);
    }
    input->chunk_table_checksum =
        (static_cast<uint64_t>(crc) << 32) | (static_cast<uint64_t>(adler) & 0xffffffffu);
    input->data_checksum = checksum_bytes(store->data, static_cast<size_t>(store->size));
}

// ---------------------------------------------------------------------------
// Options text

struct text_buffer {
    // Heap memory owned by the buffer and replaced when it grows, so no pointer into it may be
    // kept across append_text.
    char *text;
    size_t length;
    size_t room;
};

static void append_text(text_buffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Formats straight into the free space and, if the text does not fit, enlarges the buffer and
// formats again. With 1000 of 1024 bytes used and 50 wanted, the new room is 2 * (1024 + 50) =
// 2148, and the second round succeeds.
static void append_text(text_buffer *buffer, const char *format, ...)
{
    for (;;) {
        // The argument list is started anew in each round, because vsnprintf leaves it used up.
        va_list arguments;
        va_start(arguments, format);
        const int wanted = std::vsnprintf(buffer->text + buffer->length,
                                          buffer->room - buffer->length, format, arguments);
        va_end(arguments);
        if (wanted < 0) return;
        // Strictly less, because the terminating NUL needs a byte too and is not included in
        // wanted.
        if (buffer->length + static_cast<size_t>(wanted) < buffer->room) {
            buffer->length += static_cast<size_t>(wanted);
            return;
        }
        const size_t room = 2 * (buffer->room + static_cast<size_t>(wanted));
        char *larger = allocate_array<char>(room, "options", "CreateResultOptionsText");
        // The old block is still needed as the source, so it is freed only after the copy.
        // Whatever the failed attempt left behind length is overwritten by the next round.
        std::memcpy(larger, buffer->text, buffer->length + 1);
        std::free(buffer->text);
        buffer->text = larger;
        buffer->room = room;
    }
}

// Puts the settings that shape the results into one text, which the caller must free. Equal
// settings must give the same text, so the order and the separators are fixed. An option that
// changes results has to be added here; otherwise two runs that differ in it would have equal
// texts. The output options -d and -o are left out on purpose, since they may differ between parts
// and merge.
char *CreateResultOptionsText()
{
    const Params &p = gv_param;
    text_buffer buffer{allocate_array<char>(1024, "options", "CreateResultOptionsText"), 0, 1024};
    buffer.text[0] = '\0';
    // Reals in hexadecimal, so that equal texts mean equal values bit for bit.
    append_text(&buffer, "-G %ld,%ld; ", static_cast<long>(p.gap_open),
                static_cast<long>(p.gap_extend));
    append_text(&buffer, "-C %ld,%ld,%ld,%ld; ", static_cast<long>(p.cost_match),
                static_cast<long>(p.cost_transversion), static_cast<long>(p.cost_transition),
                static_cast<long>(p.cost_other));
    append_text(&buffer, "-X %ld; ", static_cast<long>(p.xdrop));
    append_text(&buffer, "-t %a; ", p.trim_threshold);
    append_text(&buffer, "-m %ld; ", static_cast<long>(p.mutation_rate));
    append_text(&buffer, "-i %ld; ", static_cast<long>(p.indel_rate));
    append_text(&buffer, "-a %ld; ", static_cast<long>(p.alpha));
    append_text(&buffer, "-c %ld; ", static_cast<long>(p.hit_criterion));
    append_text(&buffer, "-r %ld; ", static_cast<long>(p.strand_mode));
    append_text(&buffer, "-O %ld; ", static_cast<long>(p.max_alignments));
    append_text(&buffer, "-T %ld; ", static_cast<long>(p.tandem_distance));
    append_text(&buffer, "-e %a; ", p.min_entropy);
    append_text(&buffer, "-E %a; ", p.evalue_threshold);
    append_text(&buffer, "-W %ld,%ld; ", static_cast<long>(p.window_min),
                static_cast<long>(p.window_max));
    append_text(&buffer, "-w %a; ", p.window_coefficient);
    append_text(&buffer, "-s %ld; ", static_cast<long>(p.sort_mode));
    append_text(&buffer, "-l %d; ", p.lowercase_masking ? 1 : 0);
    append_text(&buffer, "-S %ld; ", static_cast<long>(p.selected_chunk));
    append_text(&buffer, "-p ");
    for (int64_t s = 0; s < gv_motif_count; s++)
        append_text(&buffer, "%s%s", s == 0 ? "" : ",", gp_motif[s]);
    append_text(&buffer, "; score table");
    // Cells are separated by commas and rows by slashes, with a blank before the first cell. A
    // table of two rows 1,2 and 3,4 would read " 1,2/3,4".
    for (int64_t x = 0; x < CODE_COUNT; x++)
        for (int64_t y = 0; y < CODE_COUNT; y++)
            append_text(&buffer, "%s%ld", y == 0 ? (x == 0 ? " " : "/") : ",",
                        static_cast<long>(gp_score_table[x][y]));
    append_text(&buffer, "; lambda %a; K %a", p.lambda, p.K);
    return buffer.text;
}

// ---------------------------------------------------------------------------
// Writing

// A small buffer in front of the results stream that keeps the running CRC-32.
struct part_writer {
    FILE *out;
    // Covers only bytes that have been flushed. What is still in the buffer is missing from it, so
    // it must not be read before the last flush_writer.
    uLong crc;
    size_t used;
    uint8_t bytes[1 << 16];
};

// Adds the buffered bytes to the checksum, writes them and empties the buffer. A short write ends
// the run.
static void flush_writer(part_writer *writer)
{
    if (writer->used == 0) return;
    writer->crc = crc32(writer->crc, writer->bytes, static_cast<uInt>(writer->used));
    // fwrite is not bound to set errno on failure. Clearing it first means an older error is not
    // reported by mistake, and EIO stands in when no cause was given.
    errno = 0;
    if (std::fwrite(writer->bytes, 1, writer->used, writer->out) != writer->used)
        fatal_error("unable to write the results: %s\n", std::strerror(errno != 0 ? errno : EIO));
    writer->used = 0;
}

// Copies in pieces that fit the buffer: with 65530 bytes used, a 10-byte text is stored as 6
// bytes, then a flush, then 4. A buffer that has just become full is not flushed until more bytes
// come, so the caller must flush at the end.
static void put_bytes(part_writer *writer, const void *bytes, size_t size)
{
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    while (size > 0) {
        if (writer->used == sizeof writer->bytes) flush_writer(writer);
        size_t piece = sizeof writer->bytes - writer->used;
        if (piece > size) piece = size;
        std::memcpy(writer->bytes + writer->used, from, piece);
        writer->used += piece;
        from += piece;
        size -= piece;
    }
}

// The conversion to unsigned keeps the bit pattern, so negative values come back unchanged from
// get_word.
static void put_word(part_writer *writer, int64_t value)
{
    uint8_t word[8];
    put_word_bytes(word, static_cast<uint64_t>(value));
    put_bytes(writer, word, 8);
}

// Stores the bits and not a rounded number, so the value read back is identical. 1.0f becomes
// 1065353216; the upper half of the word is zero.
static int64_t float_word(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return static_cast<int64_t>(bits);
}

// Takes COUNT_CLASSES + 1 words, which is the term that appears twice in TASK_WORDS.
static void put_carry(part_writer *writer, const count_carry &carry)
{
    for (int64_t n = 0; n < COUNT_CLASSES; n++)
        put_word(writer, carry.counts[n]);
    put_word(writer, carry.threshold);
}

static void put_alignment(part_writer *writer, const MA *a)
{
    // Together with the tuple count written below, these 23 values make up MA_WORDS. get_alignment
    // picks them by position, for example the query chunk at 20 and the strand at 22, so the order
    // here is part of the file format.
    const int64_t fields[MA_WORDS - 1] = {
        a->query_begin,
        a->subject_begin,
        a->query_end,
        a->subject_end,
        a->score,
        float_word(a->entropy),
        float_word(a->mutual_information),
        a->mutations_q[0],
        a->mutations_q[1],
        a->mutations_q[2],
        a->transitions,
        a->transversions,
        a->gap_columns,
        a->gap_columns_q,
        a->gap_columns_s,
        a->gap_opens_q,
        a->gap_opens_s,
        a->mutations_s[0],
        a->mutations_s[1],
        a->mutations_s[2],
        a->query_chunk,
        a->subject_chunk,
        a->reverse,
    };
    for (int64_t field : fields)
        put_word(writer, field);
    // The list is walked twice because its length must stand before the tuples. The reader uses
    // that count to refuse a list that cannot fit in the rest of the file.
    int64_t tuples = 0;
    for (const tuple *t = a->tuples; t != nullptr; t = t->next)
        tuples++;
    put_word(writer, tuples);
    for (const tuple *t = a->tuples; t != nullptr; t = t->next) {
        put_word(writer, t->pos);
        put_word(writer, t->diag);
        put_word(writer, t->size);
    }
}

// Writes header, tasks and closing frame in one pass, without seeking, and leaves out open. The
// tasks must come in strictly ascending order of index, each below header.plan_tasks, or get_task
// will refuse the file. The version written is PART_FILE_VERSION, whatever header.version holds.
void WritePartFile(FILE *out, const part_header &header, const part_task *tasks, int64_t count)
{
    part_writer *writer = allocate_array<part_writer>(1, "part", "WritePartFile");
    writer->out = out;
    // The checksum starts before the first mark, so it covers the file from its very first byte.
    writer->crc = crc32(0L, Z_NULL, 0);
    writer->used = 0;
    put_bytes(writer, PART_MAGIC, 8);
    put_word(writer, PART_FILE_VERSION);
    put_word(writer, header.part);
    put_word(writer, header.parts);
    put_word(writer, header.plan_tasks);
    put_word(writer, header.file_count);
    for (int64_t f = 0; f < header.file_count; f++) {
        put_word(writer, header.inputs[f].letters);
        put_word(writer, header.inputs[f].chunks);
        put_word(writer, static_cast<int64_t>(header.inputs[f].chunk_table_checksum));
        put_word(writer, static_cast<int64_t>(header.inputs[f].data_checksum));
    }
    const int64_t options_length = static_cast<int64_t>(std::strlen(header.options));
    put_word(writer, options_length);
    put_bytes(writer, header.options, static_cast<size_t>(options_length));
    const uint8_t zeros[8] = {};
    // Fills the text up to a whole word, so that the task count starts on an 8-byte boundary. A
    // length of 13 gets 3 zeros; a length of 16 gets none, thanks to the outer remainder.
    put_bytes(writer, zeros, static_cast<size_t>((8 - options_length % 8) % 8));
    put_word(writer, count);
    for (int64_t k = 0; k < count; k++) {
        const part_task &task = tasks[k];
        put_word(writer, task.index);
        put_word(writer, task.query_chunk);
        put_word(writer, task.strand);
        put_word(writer, task.first_subject);
        put_word(writer, task.end_subject);
        const task_result &result = task.result;
        int64_t counters[TASK_COUNTER_WORDS];
        // Goes through a local array because the counters are a struct; the assertion near the top
        // guarantees that the sizes agree.
        std::memcpy(counters, &result.counters, sizeof counters);
        for (int64_t counter : counters)
            put_word(writer, counter);
        put_word(writer, result.chunk_threshold);
        put_word(writer, task.filter_threshold);
        put_carry(writer, result.assumed);
        put_carry(writer, result.after);
        // Limits the number to COUNT_CLASSES, which is also the most that get_task accepts.
        const int64_t raises =
            result.raise_count < COUNT_CLASSES ? result.raise_count : COUNT_CLASSES;
        put_word(writer, raises);
        for (int64_t r = 0; r < raises; r++)
            put_word(writer, result.raise_values[r]);
        int64_t alignments = 0;
        for (const MA *a = result.head; a != nullptr; a = a->next)
            alignments++;
        put_word(writer, alignments);
        for (const MA *a = result.head; a != nullptr; a = a->next)
            put_alignment(writer, a);
    }
    // The end mark is still part of the checksum, while the checksum word itself is not.
    put_bytes(writer, PART_END, 8);
    // Must come before writer->crc is read: up to 64 KiB may still wait in the buffer, not yet
    // counted.
    flush_writer(writer);
    uint8_t crc_word[8];
    put_word_bytes(crc_word, static_cast<uint64_t>(writer->crc));
    // The checksum word goes directly to the stream, since put_bytes would count it. The flush
    // forces out what stdio still holds, so that a full disk is noticed here and not after success
    // was reported.
    errno = 0;
    if (std::fwrite(crc_word, 1, 8, out) != 8 || std::fflush(out) != 0 || std::ferror(out))
        fatal_error("unable to write the results: %s\n", std::strerror(errno != 0 ? errno : EIO));
    std::free(writer);
}

// ---------------------------------------------------------------------------
// Reading

struct part_reader {
    // Borrowed from the caller. Nothing that is parsed keeps a pointer into it, as texts and
    // records are copied.
    const uint8_t *bytes;
    size_t size; // bytes before the end marker and checksum
    // Never exceeds size; words_left subtracts the two as unsigned numbers and depends on this.
    size_t at;
    char *reason;
    size_t reason_size;
    // Once set, it stays set, and every later get_word returns false without moving.
    bool failed;
};

static bool fail(part_reader *reader, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Returns false in every case, so callers can write "return fail(...)". Only the first reason is
// stored, since later ones would be consequences of it. A long reason is cut to the caller's
// buffer.
static bool fail(part_reader *reader, const char *format, ...)
{
    if (reader->failed) return false;
    reader->failed = true;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reader->reason, reader->reason_size, format, arguments);
    va_end(arguments);
    return false;
}

static size_t words_left(const part_reader *reader)
{
    return (reader->size - reader->at) / 8;
}

// Moves forward only on success and leaves *value alone on failure.
static bool get_word(part_reader *reader, int64_t *value)
{
    if (reader->failed) return false;
    if (words_left(reader) < 1) return fail(reader, "it is truncated");
    *value = static_cast<int64_t>(get_word_bytes(reader->bytes + reader->at));
    reader->at += 8;
    return true;
}

// A word that must lie in [min, max].
static bool
get_bounded(part_reader *reader, int64_t *value, int64_t min, int64_t max, const char *what)
{
    // A value outside the range has already been stored in *value when the error is raised, so
    // callers must not use it after a false result.
    if (!get_word(reader, value)) return false;
    if (*value < min || *value > max)
        return fail(reader, "its %s (%lld) lies outside %lld .. %lld", what,
                    static_cast<long long>(*value), static_cast<long long>(min),
                    static_cast<long long>(max));
    return true;
}

static bool get_carry(part_reader *reader, count_carry *carry)
{
    // A quarter of the largest value is the limit, so that up to four such counts can be added
    // without overflow. The threshold has no such limit and is taken as stored.
    for (int64_t n = 0; n < COUNT_CLASSES; n++)
        if (!get_bounded(reader, &carry->counts[n], 0, INT64_MAX / 4, "alignment count class"))
            return false;
    return get_word(reader, &carry->threshold);
}

// Only the low 32 bits are used, the counterpart of float_word.
static float word_float(int64_t word)
{
    const uint32_t bits = static_cast<uint32_t>(word);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Reads the tuples of `a` and checks that every block lies inside the alignment, in
// chain order: the display and the PSL blocks walk them between the alignment's ends.
static bool get_tuples(part_reader *reader, MA *a)
{
    int64_t count = 0;
    if (!get_word(reader, &count)) return false;
    // The division avoids a product that could overflow. With 10 words left at most 3 tuples are
    // possible, so a damaged count is refused before anything is allocated.
    if (count < 0 || static_cast<uint64_t>(count) > words_left(reader) / TUPLE_WORDS)
        return fail(reader, "an alignment's tuple count (%lld) runs past the end",
                    static_cast<long long>(count));
    // These hold the end of the previous block in each sequence, starting at the alignment's own
    // begin, so the first block is tested in the same way as the others.
    int64_t query_at = a->query_begin;
    int64_t subject_at = a->subject_begin;
    tuple *last = nullptr;
    // Take an alignment that begins at query 30 and subject 40, and a tuple with pos 50, diag 10
    // and size 5. It covers subject 45 to 50 and query 35 to 40. The limit for diag is 50 - 5 - 30
    // = 15, so it fits, and the next block may start at query 40 and subject 50. The limits are
    // formed from values already checked, so a wild size or diag from the file cannot overflow
    // them.
    for (int64_t k = 0; k < count; k++) {
        int64_t pos = 0;
        int64_t diag = 0;
        int64_t size = 0;
        if (!get_word(reader, &pos) || !get_word(reader, &diag) || !get_word(reader, &size))
            return false;
        // Subject [pos - size, pos) and query [pos - size - diag, pos - diag) after the
        // previous block and inside the alignment.
        if (pos < subject_at || pos > a->subject_end || size < 0 || size > pos - subject_at ||
            diag < pos - a->query_end || diag > pos - size - query_at)
            return fail(reader,
                        "a tuple of an alignment lies outside it or before the previous one");
        tuple *t = allocate_array<tuple>(1, "tuple", "ParsePartBytes");
        t->next = nullptr;
        t->pos = pos;
        t->diag = diag;
        t->size = size;
        // The tuple is attached before the next one is read, so a later failure leaves none of
        // them unreachable. The list starts out null because the alignment was allocated zeroed.
        if (last == nullptr)
            a->tuples = t;
        else
            last->next = t;
        last = t;
        query_at = pos - diag;
        subject_at = pos;
    }
    return true;
}

static bool
get_alignment(part_reader *reader, const part_bounds &bounds, const part_task &task, MA *a)
{
    // All words are read first and checked as a group; the alignment is filled in only once they
    // have passed.
    int64_t w[MA_WORDS - 1];
    for (int64_t i = 0; i < MA_WORDS - 1; i++)
        if (!get_word(reader, &w[i])) return false;
    const int64_t query_chunk = w[20];
    const int64_t subject_chunk = w[21];
    // This test also protects the array access below: task.query_chunk was bounded by the number
    // of chunks in get_task, and equality passes that bound on. The subject chunk is covered in
    // the same way by the task's range.
    if (query_chunk != task.query_chunk || w[22] != task.strand)
        return fail(reader, "an alignment of task %lld belongs to another query chunk or strand",
                    static_cast<long long>(task.index));
    if (subject_chunk < task.first_subject || subject_chunk >= task.end_subject)
        return fail(reader, "an alignment of task %lld lies outside its subject chunks",
                    static_cast<long long>(task.index));
    const int64_t query_size = bounds.query_chunksize[query_chunk];
    const int64_t subject_size = bounds.subject_chunksize[subject_chunk];
    if (w[0] < 0 || w[0] > w[2] || w[2] > query_size || w[1] < 0 || w[1] > w[3] ||
        w[3] > subject_size)
        return fail(reader, "an alignment of task %lld lies outside its chunks",
                    static_cast<long long>(task.index));
    // Positions 7 to 19 are the counts of mutations, transitions, transversions and gaps. The
    // limit of 2^48 keeps even the sum of all thirteen far from overflow. The score and the two
    // reals, at 4 to 6, are taken without a range test.
    for (int64_t i = 7; i < 20; i++)
        if (w[i] < 0 || w[i] > int64_t{1} << 48)
            return fail(reader, "an alignment of task %lld has an impossible statistic",
                        static_cast<long long>(task.index));
    a->query_begin = w[0];
    a->subject_begin = w[1];
    a->query_end = w[2];
    a->subject_end = w[3];
    a->score = w[4];
    a->entropy = word_float(w[5]);
    a->mutual_information = word_float(w[6]);
    a->mutations_q[0] = w[7];
    a->mutations_q[1] = w[8];
    a->mutations_q[2] = w[9];
    a->transitions = w[10];
    a->transversions = w[11];
    a->gap_columns = w[12];
    a->gap_columns_q = w[13];
    a->gap_columns_s = w[14];
    a->gap_opens_q = w[15];
    a->gap_opens_s = w[16];
    a->mutations_s[0] = w[17];
    a->mutations_s[1] = w[18];
    a->mutations_s[2] = w[19];
    a->query_chunk = query_chunk;
    a->subject_chunk = subject_chunk;
    // Nothing is lost in the cast, because the word equals the task's strand, which is 0 or 1.
    a->reverse = static_cast<uint8_t>(w[22]);
    return get_tuples(reader, a);
}

// Reads one task into a zeroed record. Indexes must rise strictly, which rules out duplicates;
// gaps are fine, as a part holds only some of the planned tasks. The order of the tests matters:
// first_subject has to be read before it can serve as the lower bound of end_subject. Equal bounds
// form an empty range, in which no alignment is accepted.
static bool get_task(part_reader *reader,
                     const part_bounds &bounds,
                     int64_t plan_tasks,
                     int64_t previous_index,
                     part_task *task)
{
    if (!get_bounded(reader, &task->index, previous_index + 1, plan_tasks - 1, "task index") ||
        !get_bounded(reader, &task->query_chunk, 0, bounds.query_chunks - 1, "query chunk") ||
        !get_bounded(reader, &task->strand, 0, 1, "strand") ||
        !get_bounded(reader, &task->first_subject, 0, bounds.subject_chunks, "subject chunk") ||
        !get_bounded(reader, &task->end_subject, task->first_subject, bounds.subject_chunks,
                     "subject chunk"))
        return false;
    task_result &result = task->result;
    int64_t counters[TASK_COUNTER_WORDS];
    for (int64_t &counter : counters)
        if (!get_bounded(reader, &counter, 0, INT64_MAX / 4, "work counter")) return false;
    std::memcpy(&result.counters, counters, sizeof counters);
    if (!get_word(reader, &result.chunk_threshold) || !get_word(reader, &task->filter_threshold) ||
        !get_carry(reader, &result.assumed) || !get_carry(reader, &result.after) ||
        !get_bounded(reader, &result.raise_count, 0, COUNT_CLASSES, "raise count"))
        return false;
    // raise_count was limited to COUNT_CLASSES just above, which bounds this loop before it writes
    // into the array.
    for (int64_t r = 0; r < result.raise_count; r++)
        if (!get_word(reader, &result.raise_values[r])) return false;
    int64_t count = 0;
    if (!get_word(reader, &count)) return false;
    // An alignment takes at least MA_WORDS words even without tuples, so a larger count cannot be
    // true. With 100 words left, at most 4 are possible.
    if (count < 0 || static_cast<uint64_t>(count) > words_left(reader) / MA_WORDS)
        return fail(reader, "an alignment count (%lld) runs past the end",
                    static_cast<long long>(count));
    for (int64_t k = 0; k < count; k++) {
        // Zeroed memory gives the null links that the list and get_tuples depend on. The alignment
        // joins the list before it is read, so that FreePartFile also finds one that was left half
        // filled.
        MA *a = allocate_zeroed<MA>(1, "MA", "ParsePartBytes");
        if (result.tail == nullptr)
            result.head = a;
        else
            result.tail->next = a;
        result.tail = a;
        if (!get_alignment(reader, bounds, *task, a)) return false;
    }
    return true;
}

// The version is read and tested first, because the layout of everything behind it may differ in
// another version. The part number then serves as the lower bound for the part count.
static bool parse_header(part_reader *reader, part_header *header)
{
    if (!get_word(reader, &header->version)) return false;
    if (header->version != PART_FILE_VERSION)
        return fail(reader, "it has version %lld, this dorv reads version %lld",
                    static_cast<long long>(header->version),
                    static_cast<long long>(PART_FILE_VERSION));
    if (!get_bounded(reader, &header->part, 1, PART_COUNT_MAX, "part number") ||
        !get_bounded(reader, &header->parts, header->part, PART_COUNT_MAX, "part count") ||
        !get_bounded(reader, &header->plan_tasks, 0, INT64_MAX / 4, "task count") ||
        !get_bounded(reader, &header->file_count, 1, 2, "file count"))
        return false;
    // The file count was limited to 2 above, and this loop uses it as an index into
    // header->inputs.
    for (int64_t f = 0; f < header->file_count; f++) {
        int64_t chunk_checksum = 0;
        int64_t data_checksum = 0;
        if (!get_bounded(reader, &header->inputs[f].letters, 1, INT64_MAX / 4, "file size") ||
            !get_bounded(reader, &header->inputs[f].chunks, 1, INT64_MAX / 4, "chunk count") ||
            !get_word(reader, &chunk_checksum) || !get_word(reader, &data_checksum))
            return false;
        header->inputs[f].chunk_table_checksum = static_cast<uint64_t>(chunk_checksum);
        header->inputs[f].data_checksum = static_cast<uint64_t>(data_checksum);
    }
    int64_t length = 0;
    if (!get_bounded(reader, &length, 0, OPTIONS_MAX, "options length")) return false;
    // Rounds up to whole words, matching the zeros that WritePartFile adds: 13 becomes 20 / 8 * 8
    // = 16, and 16 stays 16. The bound on the length means the addition cannot overflow.
    const size_t padded = static_cast<size_t>((length + 7) / 8 * 8);
    if (padded > reader->size - reader->at) return fail(reader, "it is truncated");
    const char *text = reinterpret_cast<const char *>(reader->bytes + reader->at);
    // The text is kept as a C string, so an inner NUL would hide whatever follows it from any
    // comparison.
    if (std::memchr(text, '\0', static_cast<size_t>(length)) != nullptr)
        return fail(reader, "its options text holds a NUL byte");
    // The header owns this copy, with one byte more for the NUL. From here on a failure must free
    // it, which both parse functions do.
    header->options =
        allocate_array<char>(static_cast<size_t>(length) + 1, "part", "ParsePartBytes");
    std::memcpy(header->options, text, static_cast<size_t>(length));
    header->options[length] = '\0';
    reader->at += padded;
    return true;
}

// The magic, the end marker and the checksum of a whole part; the reader then covers
// the bytes between the magic and the end marker.
static bool check_frame(part_reader *reader)
{
    const uint8_t *bytes = reader->bytes;
    const size_t size = reader->size;
    // The opening mark is tested before the length, so an unrelated file is reported as such and
    // not as a truncated part.
    if (size < 8 || std::memcmp(bytes, PART_MAGIC, 8) != 0)
        return fail(reader, "it is not a dorv part file");
    // 32 bytes hold the two marks, the checksum and one word between them. A file of whole words
    // always has a length divisible by 8, so any other length shows that it was cut.
    if (size < 32 || size % 8 != 0 || std::memcmp(bytes + size - 16, PART_END, 8) != 0)
        return fail(reader, "it is truncated (no end marker)");
    const uint64_t stored_crc = get_word_bytes(bytes + size - 8);
    uLong crc = crc32(0L, Z_NULL, 0);
    // Covers all but the last 8 bytes, hence both marks too, in pieces that fit zlib's length
    // type.
    for (size_t at = 0; at < size - 8;) {
        const size_t piece = size - 8 - at > (1u << 30) ? (1u << 30) : size - 8 - at;
        crc = crc32(crc, bytes + at, static_cast<uInt>(piece));
        at += piece;
    }
    if (stored_crc != static_cast<uint64_t>(crc))
        return fail(reader, "its checksum does not match (the file is corrupt)");
    // From here on, size excludes the end mark and the checksum. In a file of 80 bytes the
    // checksum covers 72, size becomes 64, and 7 words are left to read behind the opening mark.
    reader->size = size - 16;
    reader->at = 8;
    return true;
}

// Reads the header alone, yet needs the bytes of the whole file, because the checksum is verified
// first. After success the caller owns header->options; after a failure the header is empty and
// reason holds the cause.
bool ParsePartHeader(
    const uint8_t *bytes, size_t size, part_header *header, char *reason, size_t reason_size)
{
    *header = part_header{};
    part_reader reader{bytes, size, 0, reason, reason_size, false};
    if (check_frame(&reader) && parse_header(&reader, header)) return true;
    // Null if the failure came before the options were copied, which free accepts.
    std::free(header->options);
    *header = part_header{};
    return false;
}

// Rebuilds a whole part. bounds must describe the sequences the part was computed from, since its
// chunk sizes decide which coordinates are accepted. On success the caller releases the result
// with FreePartFile; on failure that has been done already.
bool ParsePartBytes(const uint8_t *bytes,
                    size_t size,
                    const part_bounds &bounds,
                    part_file *file,
                    char *reason,
                    size_t reason_size)
{
    *file = part_file{};
    part_reader reader{bytes, size, 0, reason, reason_size, false};
    bool good = check_frame(&reader) && parse_header(&reader, &file->header);
    int64_t count = 0;
    if (good) good = get_bounded(&reader, &count, 0, file->header.plan_tasks, "task count");
    // TASK_WORDS is the size of a task without raises and alignments, so it gives the largest
    // number of tasks that the remaining words could hold.
    if (good && static_cast<uint64_t>(count) > words_left(&reader) / TASK_WORDS)
        good =
            fail(&reader, "its task count (%lld) runs past the end", static_cast<long long>(count));
    if (good) {
        // The additional element avoids a request for nothing when the part has no tasks. Zeroing
        // matters for cleanup: tasks that were never reached have null lists, so FreePartFile can
        // walk all of them after an early stop.
        file->tasks =
            allocate_zeroed<part_task>(static_cast<size_t>(count) + 1, "part", "ParsePartBytes");
        file->task_count = count;
        // Starting at -1 makes index 0 acceptable for the first task.
        int64_t previous = -1;
        for (int64_t k = 0; good && k < count; k++) {
            good = get_task(&reader, bounds, file->header.plan_tasks, previous, &file->tasks[k]);
            previous = file->tasks[k].index;
        }
    }
    // All words must be used up. Leftovers under a correct checksum mean that the counts and the
    // contents disagree.
    if (good && reader.at != reader.size) good = fail(&reader, "it has bytes after its last task");
    if (!good) {
        FreePartFile(file);
        return false;
    }
    return true;
}

// Releases the alignments of every task, then the task array and the options text. The record is
// emptied at the end, so a second call does nothing.
void FreePartFile(part_file *file)
{
    for (int64_t k = 0; k < file->task_count; k++) {
        MA *a = file->tasks[k].result.head;
        while (a != nullptr) {
            // The link is read before the alignment is freed, because it is part of the memory
            // being released.
            MA *next = a->next;
            free_MA(a);
            a = next;
        }
    }
    std::free(file->tasks);
    std::free(file->header.options);
    *file = part_file{};
}
