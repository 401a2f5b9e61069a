// The input buffers are read-only: let zlib take them as pointers to const.
#define ZLIB_CONST

#include "sequence/fasta_reader.h"

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#    include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#    include <immintrin.h>
#    define DORV_READER_WIDE 1
#endif

sequence_store *gp_store1 = nullptr;
sequence_store *gp_store2 = nullptr;

// Bytes handed out per block, both for raw reads and for decompressed output;
// small enough that a block and the codes made from it stay in cache.
constexpr size_t BLOCK_BYTES = size_t{1} << 16;
// Size of each segment of the in-memory copy of a non-rewindable input.
constexpr size_t COPY_SEGMENT_BYTES = size_t{4} << 20;
// Characters of a header line kept as the chunk name.
constexpr size_t NAME_LIMIT = 1024;

// ---------------------------------------------------------------------------
// Byte classes. Built once from the parameter record's letter table so that the
// reader and the rest of the program agree on what a sequence letter is.

enum reader_byte_class : uint8_t {
    CLASS_LETTER,   // one of the 32 sequence letters
    CLASS_BLANK,    // ' ' or '\t'
    CLASS_LINE_END, // '\n' or '\r'
    CLASS_HEADER,   // '>', '#' or ':' (starts a header line in column 1)
    CLASS_INVALID,  // everything else: warned about once per byte value
};

struct reader_tables {
    uint8_t byte_class[256];
    uint8_t letter_code[256]; // code of a letter byte, 0 for the others
    // 32-byte scans: a byte b is a letter or a line end exactly when
    // class_by_high[b >> 4] & class_by_low[b & 15] is not 0 (bit 0: letters
    // 0x40-0x4F and 0x60-0x6F, bit 1: letters 0x50-0x5F and 0x70-0x7F, bit 2:
    // line ends); its code is code_by_low[bit 4 of b][b & 15] plus 16 for bit 5.
    uint8_t class_by_high[16];
    uint8_t class_by_low[16];
    uint8_t code_by_low[2][16];
    bool wide_exact; // the alphabet fits that scheme (upper and lower case pair up)
};

static reader_tables build_reader_tables()
{
    reader_tables tables{};
    for (int byte = 0; byte < 256; byte++) {
        const int8_t code = gv_letter_code[byte];
        uint8_t cls = CLASS_INVALID;
        if (code >= 0)
            cls = CLASS_LETTER;
        else if (byte == ' ' || byte == '\t')
            cls = CLASS_BLANK;
        else if (byte == '\n' || byte == '\r')
            cls = CLASS_LINE_END;
        else if (byte == '>' || byte == '#' || byte == ':')
            cls = CLASS_HEADER;
        tables.byte_class[byte] = cls;
        tables.letter_code[byte] = code >= 0 ? static_cast<uint8_t>(code) : 0;
    }
    tables.wide_exact = true;
    tables.class_by_high[4] = tables.class_by_high[6] = 1;
    tables.class_by_high[5] = tables.class_by_high[7] = 2;
    tables.class_by_high[0] = 4;
    tables.class_by_low['\n' & 0x0F] |= 4;
    tables.class_by_low['\r' & 0x0F] |= 4;
    for (int high = 0; high < 16; high++) {
        for (int low = 0; low < 16; low++) {
            const int byte = high << 4 | low;
            const bool letter = tables.byte_class[byte] == CLASS_LETTER;
            if (high == 4 || high == 5) {
                const int lower = byte | 0x20;
                const bool pair = tables.byte_class[lower] == CLASS_LETTER;
                if (letter != pair ||
                    (letter && tables.letter_code[lower] != tables.letter_code[byte] + 16))
                    tables.wide_exact = false;
                if (letter) {
                    tables.class_by_low[low] |= static_cast<uint8_t>(high == 4 ? 1 : 2);
                    tables.code_by_low[high - 4][low] = tables.letter_code[byte];
                }
            } else if (letter && high != 6 && high != 7) {
                tables.wide_exact = false; // a letter outside 0x40-0x7F
            }
        }
    }
    return tables;
}

static const reader_tables &get_reader_tables()
{
    static const reader_tables tables = build_reader_tables();
    return tables;
}

static bool processor_has_wide_scan()
{
#if defined(DORV_READER_WIDE)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

bool gv_reader_wide_scan = processor_has_wide_scan();

// Code -> nucleotide value counted in the composition (A 0, C 1, G 2, T and U 3),
// or 4 for the letters that are stored but not counted.
// clang-format off
constexpr uint8_t COUNTED_VALUE[CODE_COUNT] = {
    // A  C  G  T  R  Y  N  U  K  W  S  M  V  H  D  B
       0, 1, 2, 3, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4,
    // a  c  g  t  r  y  n  u  k  w  s  m  v  h  d  b
       0, 1, 2, 3, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4,
};
// clang-format on
static_assert(sizeof(COUNTED_VALUE) == 32 && COUNTED_VALUE[7] == 3 && COUNTED_VALUE[23] == 3 &&
                  COUNTED_VALUE[22] == 4,
              "counted nucleotide values");

// ---------------------------------------------------------------------------
// Raw input: a file descriptor of a regular file (rewound with lseek between
// the passes), or an in-memory copy of an input that cannot be rewound (pipe,
// FIFO, terminal, character device), kept as a list of segments.

struct copy_segment {
    copy_segment *next;
    size_t length;
    uint8_t *bytes;
};

// Helpers that fault the pages of a large fresh store in before the fill
// reaches them: the kernel clears every new page, and several threads clear
// them faster than the one that fills the store. The helpers only ask the
// kernel to populate the pages (they never read or write the bytes), take
// 2 MiB slices in address order from a shared counter, and are joined before
// the store is handed out or released. Three of them, with the composition
// thread and the main thread, keep the read within the five threads that the
// program runs at most.
constexpr size_t PREFAULT_MIN_BYTES = size_t{32} << 20;
constexpr size_t PREFAULT_SLICE_BYTES = size_t{2} << 20;
constexpr int PREFAULT_MAX_HELPERS = 3;

struct prefault_helpers {
    uint8_t *begin; // first whole page of the store
    size_t bytes;   // whole pages from begin
    size_t slices;
    std::atomic<size_t> next_slice{0};
    std::atomic<bool> stop{false};
    // Set once every helper exists: creating a thread maps its stack, which
    // would wait for the running page population of the helpers before it.
    std::atomic<bool> go{false};
    pthread_t threads[PREFAULT_MAX_HELPERS];
    int started;
};

struct input_reader {
    const char *file_name;
    int fd;                 // open regular file, or -1
    copy_segment *first;    // the copy, when the input cannot be rewound
    copy_segment *current;  // next segment to hand out
    uint8_t *raw_buffer;    // reads from fd
    size_t raw_capacity;    // bytes of raw_buffer
    bool raw_end;           // the raw bytes of this pass are exhausted
    bool compressed;        // first two bytes are the gzip magic
    z_stream stream;        // inflate state when compressed
    bool stream_ready;      // inflateInit2 succeeded
    bool member_ended;      // a gzip member ended; another may follow
    bool stream_end;        // all decompressed bytes of this pass handed out
    uint8_t *out_buffer;    // BLOCK_BYTES of decompressed text
    const uint8_t *pending; // first raw block of the pass, already read
    size_t pending_length;
    sequence_store *store;         // the store being filled, released on failure
    prefault_helpers *prefault;    // running helpers of the store, or nullptr
    struct composition_feed *feed; // running composition counter, or nullptr
};

// zlib allocates through the checked wrappers like everything else.
static voidpf zlib_allocate(voidpf, uInt items, uInt size)
{
    return checked_calloc(items, size, "z_stream", "CreateData");
}

static void zlib_release(voidpf, voidpf block)
{
    std::free(block);
}

static void release_store(sequence_store *store)
{
    if (store == nullptr) return;
    std::free(store->data);
    if (store->chunkname != nullptr) {
        for (int64_t k = 0; k < store->nbchunks; k++)
            std::free(store->chunkname[k]);
    }
    std::free(store->chunkname);
    std::free(store->chunkword_begin);
    std::free(store->chunkword_end);
    std::free(store->chunksize);
    std::free(store->chunkstart);
    store->data = nullptr;
    store->size = 0;
    store->nbchunks = 0;
    store->chunkname = nullptr;
    store->chunkword_begin = nullptr;
    store->chunkword_end = nullptr;
    store->chunksize = nullptr;
    store->chunkstart = nullptr;
}

void FreeData(sequence_store *store)
{
    release_store(store);
}

static void *PrefaultSlices(void *argument)
{
    prefault_helpers *helpers = static_cast<prefault_helpers *>(argument);
#if defined(MADV_POPULATE_WRITE)
    while (!helpers->go.load(std::memory_order_relaxed)) {
        if (helpers->stop.load(std::memory_order_relaxed)) return nullptr;
        sched_yield();
    }
    while (!helpers->stop.load(std::memory_order_relaxed)) {
        const size_t slice = helpers->next_slice.fetch_add(1, std::memory_order_relaxed);
        if (slice >= helpers->slices) break;
        const size_t start = slice * PREFAULT_SLICE_BYTES;
        size_t length = helpers->bytes - start;
        if (length > PREFAULT_SLICE_BYTES) length = PREFAULT_SLICE_BYTES;
        // A kernel without the advice refuses it: the fill faults the pages itself.
        if (madvise(helpers->begin + start, length, MADV_POPULATE_WRITE) != 0) break;
    }
#endif
    return nullptr;
}

// Starts the helpers for data[0, size) when the store is large enough to gain
// from them. A helper that cannot start is simply not there.
static void
StartPrefault(input_reader *reader, prefault_helpers *helpers, uint8_t *data, size_t size)
{
    helpers->started = 0;
#if defined(MADV_POPULATE_WRITE)
    if (size < PREFAULT_MIN_BYTES) return;
    const long page_size = sysconf(_SC_PAGESIZE);
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (page_size <= 0 || processors < 2) return;
    const uintptr_t page = static_cast<uintptr_t>(page_size);
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    if (last <= first) return;
    helpers->begin = data + (first - reinterpret_cast<uintptr_t>(data));
    helpers->bytes = last - first;
    helpers->slices = (helpers->bytes + PREFAULT_SLICE_BYTES - 1) / PREFAULT_SLICE_BYTES;
    int count = processors - 1 < PREFAULT_MAX_HELPERS ? static_cast<int>(processors - 1)
                                                      : PREFAULT_MAX_HELPERS;
    for (int h = 0; h < count; h++) {
        if (pthread_create(&helpers->threads[helpers->started], nullptr, PrefaultSlices, helpers) !=
            0)
            break;
        helpers->started++;
    }
    if (helpers->started > 0) reader->prefault = helpers;
    helpers->go.store(true, std::memory_order_relaxed);
#else
    (void)reader, (void)data, (void)size;
#endif
}

// Stops and joins the helpers; pages they did not reach are faulted by whoever
// touches them first.
static void StopPrefault(input_reader *reader)
{
    prefault_helpers *helpers = reader->prefault;
    if (helpers == nullptr) return;
    helpers->stop.store(true, std::memory_order_relaxed);
    for (int h = 0; h < helpers->started; h++)
        pthread_join(helpers->threads[h], nullptr);
    reader->prefault = nullptr;
}

// Releases everything the reader holds, and the store under construction, so
// that an error leaves nothing allocated behind (the message follows).
static void StopCompositionCounter(input_reader *reader);

static void release_reader(input_reader *reader)
{
    StopCompositionCounter(reader);
    StopPrefault(reader);
    if (reader->fd >= 0) close(reader->fd);
    reader->fd = -1;
    copy_segment *segment = reader->first;
    while (segment != nullptr) {
        copy_segment *next = segment->next;
        std::free(segment->bytes);
        std::free(segment);
        segment = next;
    }
    reader->first = nullptr;
    reader->current = nullptr;
    if (reader->stream_ready) inflateEnd(&reader->stream);
    reader->stream_ready = false;
    std::free(reader->raw_buffer);
    std::free(reader->out_buffer);
    reader->raw_buffer = nullptr;
    reader->out_buffer = nullptr;
    release_store(reader->store);
    reader->store = nullptr;
}

[[noreturn]] static void fail_read(input_reader *reader, int error_number)
{
    const char *name = reader->file_name;
    release_reader(reader);
    fatal_error("unable to read \"%s\": errno = %d \n", name, error_number);
}

[[noreturn]] static void fail_changed(input_reader *reader)
{
    const char *name = reader->file_name;
    release_reader(reader);
    fatal_error("file \"%s\" changed while being read\n", name);
}

// Reads until `capacity` bytes or the end of the input; retries interrupted reads.
static size_t read_fully(input_reader *reader, uint8_t *buffer, size_t capacity)
{
    size_t filled = 0;
    while (filled < capacity) {
        ssize_t got = read(reader->fd, buffer + filled, capacity - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_read(reader, errno);
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    return filled;
}

// Copies a non-rewindable input into memory and closes it.
static void CopyInput(input_reader *reader)
{
    copy_segment *last = nullptr;
    for (;;) {
        copy_segment *segment = allocate_zeroed<copy_segment>(1, "buffer", "CreateData");
        segment->bytes = allocate_array<uint8_t>(COPY_SEGMENT_BYTES, "buffer", "CreateData");
        if (last == nullptr)
            reader->first = segment;
        else
            last->next = segment;
        last = segment;
        segment->length = read_fully(reader, segment->bytes, COPY_SEGMENT_BYTES);
        if (segment->length < COPY_SEGMENT_BYTES) break;
    }
    close(reader->fd);
    reader->fd = -1;
}

// Next raw block of the pass: returns its length (0 at the end) and sets *bytes.
static size_t next_raw_block(input_reader *reader, const uint8_t **bytes)
{
    if (reader->pending != nullptr) {
        *bytes = reader->pending;
        size_t length = reader->pending_length;
        reader->pending = nullptr;
        reader->pending_length = 0;
        return length;
    }
    if (reader->raw_end) return 0;
    size_t length;
    if (reader->fd >= 0) {
        length = read_fully(reader, reader->raw_buffer, reader->raw_capacity);
        *bytes = reader->raw_buffer;
    } else {
        copy_segment *segment = reader->current;
        while (segment != nullptr && segment->length == 0)
            segment = segment->next;
        if (segment == nullptr) {
            length = 0;
        } else {
            *bytes = segment->bytes;
            length = segment->length;
            segment = segment->next;
        }
        reader->current = segment;
    }
    if (length == 0) reader->raw_end = true;
    return length;
}

// Sets the input back to its first byte and reads the first raw block; decides
// (first pass) or checks (second pass) whether the input is compressed.
static void StartPass(input_reader *reader, bool first_pass)
{
    if (reader->fd >= 0) {
        if (lseek(reader->fd, 0, SEEK_SET) != 0) {
            const int error_number = errno;
            const char *name = reader->file_name;
            release_reader(reader);
            fatal_error("unable to rewind \"%s\": errno = %d \n", name, error_number);
        }
    } else {
        reader->current = reader->first;
    }
    reader->pending = nullptr;
    reader->raw_end = false;
    const uint8_t *bytes = nullptr;
    size_t length = next_raw_block(reader, &bytes);
    // Reads fill whole blocks, so a first block shorter than 2 bytes is the whole input.
    bool compressed = length >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
    if (first_pass)
        reader->compressed = compressed;
    else if (compressed != reader->compressed)
        fail_changed(reader);
    if (length > 0) {
        reader->pending = bytes;
        reader->pending_length = length;
    }
    reader->member_ended = false;
    reader->stream_end = false;
    if (!reader->compressed) return;
    if (reader->out_buffer == nullptr)
        reader->out_buffer = allocate_array<uint8_t>(BLOCK_BYTES, "buffer", "CreateData");
    reader->stream.next_in = nullptr;
    reader->stream.avail_in = 0;
    if (!reader->stream_ready) {
        reader->stream.zalloc = zlib_allocate;
        reader->stream.zfree = zlib_release;
        reader->stream.opaque = nullptr;
        // 16 + 15: gzip wrapper only, largest window.
        if (inflateInit2(&reader->stream, 16 + MAX_WBITS) != Z_OK)
            fatal_allocation("z_stream", "CreateData");
        reader->stream_ready = true;
    } else {
        inflateReset(&reader->stream);
    }
}

[[noreturn]] static void fail_compressed(input_reader *reader, const char *reason)
{
    const char *name = reader->file_name;
    // The reason may point into the stream, which release_reader ends.
    char copy[128];
    std::snprintf(copy, sizeof copy, "%s", reason != nullptr ? reason : "invalid data");
    release_reader(reader);
    fatal_error("file \"%s\" : corrupt compressed data (%s)\n", name, copy);
}

[[noreturn]] static void fail_truncated(input_reader *reader)
{
    const char *name = reader->file_name;
    release_reader(reader);
    fatal_error("file \"%s\" : truncated compressed data\n", name);
}

// Next block of text: the raw bytes of a plain input, or the decompressed bytes
// of a gzip input (one or more members back to back). Returns the length, 0 at
// the end; corrupt or truncated compressed data ends the process.
static size_t next_block(input_reader *reader, const uint8_t **bytes)
{
    if (!reader->compressed) return next_raw_block(reader, bytes);
    if (reader->stream_end) return 0;
    z_stream *stream = &reader->stream;
    stream->next_out = reader->out_buffer;
    stream->avail_out = static_cast<uInt>(BLOCK_BYTES);
    while (stream->avail_out > 0) {
        if (stream->avail_in == 0 && !reader->raw_end) {
            const uint8_t *raw = nullptr;
            size_t length = next_raw_block(reader, &raw);
            stream->next_in = raw;
            stream->avail_in = static_cast<uInt>(length);
        }
        if (reader->member_ended) {
            if (stream->avail_in == 0) {
                reader->stream_end = true;
                break;
            }
            // More bytes after a member: they must form another member.
            inflateReset(stream);
            reader->member_ended = false;
        }
        if (stream->avail_in == 0) fail_truncated(reader);
        const int status = inflate(stream, Z_NO_FLUSH);
        switch (status) {
        case Z_STREAM_END: reader->member_ended = true; break;
        case Z_OK:
        case Z_BUF_ERROR: break;
        case Z_MEM_ERROR: fatal_allocation("z_stream", "CreateData");
        default: fail_compressed(reader, stream->msg);
        }
    }
    *bytes = reader->out_buffer;
    return BLOCK_BYTES - stream->avail_out;
}

// ---------------------------------------------------------------------------
// Fast paths over 16-byte groups. Nearly every byte of real input is one of
// A C G T N in either case or a line end; a group made only of those is handled
// with a few vector operations, anything else falls back to the byte loops.

// Set bits of a 16-bit lane mask (the baseline instruction set has no popcnt).
static inline int bit_count16(unsigned x)
{
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return static_cast<int>((x + (x >> 8)) & 0x1Fu);
}

#if defined(__SSE2__)
// Lanes of v that hold A, C, G, T or N in either case (bit 5 is the case bit),
// and the code of each such lane: A 0, C 1, G 2, T 3, N 6, plus 16 for lower case.
static inline __m128i common_letters(__m128i v, __m128i *codes)
{
    const __m128i upper = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xDF)));
    const __m128i is_a = _mm_cmpeq_epi8(upper, _mm_set1_epi8('A'));
    const __m128i is_c = _mm_cmpeq_epi8(upper, _mm_set1_epi8('C'));
    const __m128i is_g = _mm_cmpeq_epi8(upper, _mm_set1_epi8('G'));
    const __m128i is_t = _mm_cmpeq_epi8(upper, _mm_set1_epi8('T'));
    const __m128i is_n = _mm_cmpeq_epi8(upper, _mm_set1_epi8('N'));
    if (codes != nullptr) {
        __m128i code = _mm_and_si128(is_c, _mm_set1_epi8(1));
        code = _mm_or_si128(code, _mm_and_si128(is_g, _mm_set1_epi8(2)));
        code = _mm_or_si128(code, _mm_and_si128(is_t, _mm_set1_epi8(3)));
        code = _mm_or_si128(code, _mm_and_si128(is_n, _mm_set1_epi8(6)));
        // Case bit 5 moved to bit 4: + 16 for lower case.
        const __m128i lower = _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x10));
        *codes = _mm_or_si128(code, lower);
    }
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(is_a, is_c), _mm_or_si128(is_g, is_t)), is_n);
}

static inline int line_end_mask(__m128i v)
{
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
}
#endif

// Pass 1: skips the groups from bytes[i] that hold only common letters and
// line ends, adding their letters and line ends; returns where the byte loop
// must take over.
static inline size_t count_common_groups(const uint8_t *bytes,
                                         size_t i,
                                         size_t length,
                                         int64_t offset,
                                         int64_t *letters,
                                         int64_t *line,
                                         int64_t *line_start)
{
#if defined(__SSE2__)
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        const int letter_lanes = _mm_movemask_epi8(common_letters(v, nullptr));
        const int end_lanes = line_end_mask(v);
        if ((letter_lanes | end_lanes) != 0xFFFF) break;
        if (end_lanes == 0) {
            *letters += 16;
        } else {
            const int ends = bit_count16(static_cast<unsigned>(end_lanes));
            *letters += 16 - ends;
            *line += ends;
            // The next line starts after the group's last line end.
            const int last_end = 31 - __builtin_clz(static_cast<unsigned>(end_lanes));
            *line_start = offset + static_cast<int64_t>(i) + last_end + 1;
        }
    }
#else
    (void)bytes, (void)length, (void)offset, (void)letters, (void)line, (void)line_start;
#endif
    return i;
}

// Pass 2: stores the codes of the common letters from bytes[i] on, 16 at a
// time, and skips line ends; stops at any other byte, near the end of the
// block, or when fewer than 16 codes of room are left before out_end (a group
// is stored whole before its tail is overwritten by the next codes).
static inline size_t store_common_groups(
    const uint8_t *bytes, size_t i, size_t length, uint8_t **out, const uint8_t *out_end)
{
#if defined(__SSE2__)
    uint8_t *write = *out;
    while (i + 16 <= length && out_end - write >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        __m128i codes;
        const int letter_lanes = _mm_movemask_epi8(common_letters(v, &codes));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(write), codes);
        if (letter_lanes == 0xFFFF) {
            write += 16;
            i += 16;
            continue;
        }
        // Keep the codes before the first other byte; go on past a line end.
        const int kept = __builtin_ctz(~static_cast<unsigned>(letter_lanes));
        write += kept;
        i += static_cast<size_t>(kept);
        if (bytes[i] != '\n' && bytes[i] != '\r') break;
        i++;
    }
    *out = write;
#else
    (void)bytes, (void)length, (void)out, (void)out_end;
#endif
    return i;
}

#if defined(DORV_READER_WIDE)
// The same two scans over 32-byte groups, for processors with AVX2. Every
// sequence letter (not only the common ones) and every line end is taken by a
// nibble lookup: two byte shuffles give the class bits of each byte.

__attribute__((target("avx2"))) static inline __m256i
wide_classes(const reader_tables &tables, __m256i v, __m256i *low)
{
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i by_high = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.class_by_high)));
    const __m256i by_low = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.class_by_low)));
    *low = _mm256_and_si256(v, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(by_high, high), _mm256_shuffle_epi8(by_low, *low));
}

// Pass 1, as count_common_groups.
__attribute__((target("avx2,popcnt"))) static size_t
count_letter_groups_wide(const reader_tables &tables,
                         const uint8_t *bytes,
                         size_t i,
                         size_t length,
                         int64_t offset,
                         int64_t *letters,
                         int64_t *line,
                         int64_t *line_start)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i end_bit = _mm256_set1_epi8(4);
    int64_t count = *letters;
    int64_t lines = *line;
    int64_t start = *line_start;
    for (; i + 32 <= length; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
        __m256i low;
        const __m256i classes = wide_classes(tables, v, &low);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, zero)) != 0) break;
        const unsigned ends = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(classes, end_bit), end_bit)));
        if (ends == 0) {
            count += 32;
            continue;
        }
        const int end_count = __builtin_popcount(ends);
        count += 32 - end_count;
        lines += end_count;
        start = offset + static_cast<int64_t>(i) + (31 - __builtin_clz(ends)) + 1;
    }
    *letters = count;
    *line = lines;
    *line_start = start;
    return i;
}

// Pass 2, as store_common_groups; stops when fewer than 32 codes of room are left.
__attribute__((target("avx2"))) static size_t store_letter_groups_wide(const reader_tables &tables,
                                                                       const uint8_t *bytes,
                                                                       size_t i,
                                                                       size_t length,
                                                                       uint8_t **out,
                                                                       const uint8_t *out_end)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i letter_bits = _mm256_set1_epi8(3);
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    const __m256i bit5 = _mm256_set1_epi8(0x20);
    const __m256i codes_even = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.code_by_low[0])));
    const __m256i codes_odd = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.code_by_low[1])));
    uint8_t *write = *out;
    while (i + 32 <= length && out_end - write >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
        __m256i low;
        const __m256i classes = wide_classes(tables, v, &low);
        const unsigned others = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(classes, letter_bits), zero)));
        // Code by the low nibble within the half 0x40-0x4F or 0x50-0x5F (bit 4),
        // plus 16 for lower case (bit 5 moved to bit 4).
        const __m256i odd = _mm256_cmpeq_epi8(_mm256_and_si256(v, bit4), bit4);
        __m256i codes = _mm256_blendv_epi8(_mm256_shuffle_epi8(codes_even, low),
                                           _mm256_shuffle_epi8(codes_odd, low), odd);
        codes = _mm256_or_si256(codes, _mm256_srli_epi16(_mm256_and_si256(v, bit5), 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(write), codes);
        if (others == 0) {
            write += 32;
            i += 32;
            continue;
        }
        const int kept = __builtin_ctz(others);
        write += kept;
        i += static_cast<size_t>(kept);
        if (bytes[i] != '\n' && bytes[i] != '\r') break;
        i++;
    }
    *out = write;
    return i;
}
#endif

// ---------------------------------------------------------------------------
// Pass 1: count letters and header lines, validate the header marks and warn
// once about each invalid byte value. Every byte of a non-header line moves the
// column by one, so the column of a byte is its distance from the line start.

struct first_pass_result {
    int64_t letters;         // sequence letters in the file
    int64_t headers;         // header lines
    int64_t leading_letters; // letters before the first header line (all, without one)
};

static void CountPass(input_reader *reader, first_pass_result *result)
{
    const reader_tables &tables = get_reader_tables();
    const uint8_t *const byte_class = tables.byte_class;
    const bool wide = gv_reader_wide_scan && tables.wide_exact;
    bool reported[256] = {};
    int64_t letters = 0;
    int64_t headers = 0;
    int64_t leading_letters = -1;
    int64_t line = 1;
    int64_t line_start = 0; // stream offset of the current line's first byte
    int64_t offset = 0;     // stream offset of the current block's first byte
    bool in_header = false;
    const uint8_t *bytes = nullptr;
    size_t length;
    StartPass(reader, true);
    while ((length = next_block(reader, &bytes)) > 0) {
        size_t i = 0;
        while (i < length) {
            if (in_header) {
                while (i < length && byte_class[bytes[i]] != CLASS_LINE_END)
                    i++;
                if (i == length) break;
                i++;
                in_header = false;
                headers++;
                line++;
                line_start = offset + static_cast<int64_t>(i);
                continue;
            }
#if defined(DORV_READER_WIDE)
            if (wide)
                i = count_letter_groups_wide(tables, bytes, i, length, offset, &letters, &line,
                                             &line_start);
#endif
            i = count_common_groups(bytes, i, length, offset, &letters, &line, &line_start);
            const size_t run_start = i;
            while (i < length && byte_class[bytes[i]] == CLASS_LETTER)
                i++;
            letters += static_cast<int64_t>(i - run_start);
            if (i == length) break;
            const uint8_t byte = bytes[i];
            switch (static_cast<reader_byte_class>(byte_class[byte])) {
            case CLASS_LETTER:
            case CLASS_BLANK: break;
            case CLASS_LINE_END:
                line++;
                line_start = offset + static_cast<int64_t>(i) + 1;
                break;
            case CLASS_HEADER: {
                const int64_t column = offset + static_cast<int64_t>(i) - line_start + 1;
                if (column != 1) {
                    const char *name = reader->file_name;
                    release_reader(reader);
                    fatal_error("file \"%s\" : invalid header char '%c' on line %ld, column %ld\n",
                                name, byte, static_cast<long>(line), static_cast<long>(column));
                }
                if (leading_letters < 0) leading_letters = letters;
                in_header = true;
                break;
            }
            case CLASS_INVALID:
                if (!reported[byte]) {
                    reported[byte] = true;
                    const int64_t column = offset + static_cast<int64_t>(i) - line_start + 1;
                    message("* Warning : file \"%s\" : invalid character '%c' (\"0x%2X\") on line "
                            "%ld, column %ld (ignored and not reported anymore on this file)\n",
                            reader->file_name, byte, static_cast<unsigned>(byte),
                            static_cast<long>(line), static_cast<long>(column));
                }
                break;
            }
            i++;
        }
        offset += static_cast<int64_t>(length);
    }
    if (in_header) headers++;
    result->letters = letters;
    result->headers = headers;
    result->leading_letters = leading_letters < 0 ? letters : leading_letters;
}

// ---------------------------------------------------------------------------
// Pass 2: store the codes, build the chunk tables and count the composition.

// Runs of 16 plain A, C, G or T codes count their triples through a table of
// 6-mers: the 6-mer uvwxyz holds the four triples uvw, vwx, wxy and xyz, so 6-mers
// that start 4 letters apart count every triple once with one increment per 4
// letters. The 4096 counters are 32-bit so that the table stays in the first
// level cache; they are moved into the triples before any could overflow.
constexpr int HEXAMERS = 4096;

struct composition {
    int64_t opening[4]; // counted letters that completed no triple
    int64_t trinucleotides[64];
    uint64_t context; // low 6 bits: the last counted values, 16x + 4y + z
    int64_t ready;    // nucleotides counted since the last reset, saturating at 2
    uint32_t hexamers[HEXAMERS];
    uint64_t hexamer_increments; // since the table was last moved into the triples
    bool wide;                   // take 32 plain codes at a time (AVX2)
};

// Moves the 6-mer counters into the triples and clears them.
static void FlushHexamers(composition *totals)
{
    int64_t *const triples = totals->trinucleotides;
    for (int h = 0; h < HEXAMERS; h++) {
        const int64_t count = totals->hexamers[h];
        if (count == 0) continue;
        triples[h >> 6] += count;
        triples[(h >> 4) & 63] += count;
        triples[(h >> 2) & 63] += count;
        triples[h & 63] += count;
        totals->hexamers[h] = 0;
    }
    totals->hexamer_increments = 0;
}

#if defined(DORV_READER_WIDE)
// The 6-mer count of CountComposition over 32 plain codes at a time: from
// data[p] on, while the group is all plain A, C, G or T and ends before end.
// The context c holds the last two values before p and is updated; returns the
// first position not taken.
__attribute__((target("avx2"))) static int64_t count_plain_groups_wide(
    const uint8_t *data, int64_t p, int64_t end, uint64_t *c, uint32_t *hexamers)
{
    const __m256i not_plain = _mm256_set1_epi8(static_cast<char>(0xEC));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i value_mask = _mm256_set1_epi8(3);
    const __m256i low_byte = _mm256_set1_epi16(0x00FF);
    const __m256i low_half = _mm256_set1_epi32(0xFFFF);
    const __m256i low_four = _mm256_set1_epi32(15);
    // Lane m takes lane m - 1; lane 0 is replaced by the context.
    const __m256i previous_lane = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    uint64_t context = *c;
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + p));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(v, not_plain), zero)) != -1)
            break;
        const __m256i b = _mm256_and_si256(v, value_mask);
        // 16-bit lane k: 4 v[2k] + v[2k + 1]; 32-bit lane m: the 4-mer v[4m] .. v[4m + 3].
        const __m256i pairs = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b, low_byte), 2),
                                              _mm256_srli_epi16(b, 8));
        const __m256i quads = _mm256_or_si256(
            _mm256_slli_epi32(_mm256_and_si256(pairs, low_half), 4), _mm256_srli_epi32(pairs, 16));
        const __m256i before =
            _mm256_blend_epi32(_mm256_permutevar8x32_epi32(quads, previous_lane),
                               _mm256_set1_epi32(static_cast<int>(context & 15)), 0x01);
        const __m256i index =
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(before, low_four), 8), quads);
        const __m128i first = _mm256_castsi256_si128(index);
        const __m128i second = _mm256_extracti128_si256(index, 1);
        const uint64_t h01 = static_cast<uint64_t>(_mm_cvtsi128_si64(first));
        const uint64_t h23 =
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(first, first)));
        const uint64_t h45 = static_cast<uint64_t>(_mm_cvtsi128_si64(second));
        const uint64_t h67 =
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(second, second)));
        hexamers[h01 & 0xFFF]++;
        hexamers[h01 >> 32]++;
        hexamers[h23 & 0xFFF]++;
        hexamers[h23 >> 32]++;
        hexamers[h45 & 0xFFF]++;
        hexamers[h45 >> 32]++;
        hexamers[h67 & 0xFFF]++;
        hexamers[h67 >> 32]++;
        context = h67 >> 32;
        p += 32;
    }
    *c = context;
    return p;
}
#endif

// Counts the nucleotides of data[begin, end) into the running context:
//   c = (4c + n) mod 64 for each counted value n; from the third counted value
//   after a reset on, trinucleotides[c] + 1.
// Each counted letter either completes a triple or is one of the first two
// after a reset (opening), so the nucleotide counts follow at the end from the
// last value of each triple plus the openings.
// Fast path: once two values are in the context, 16 codes that are all plain
// A, C, G or T (either case: codes 0-3 and 16-19, no bit of 0xEC set) are taken
// together. With v0..v15 their values and y z the last two of the context, the
// triples that end at v0..v15 are those of the four 6-mers
//   y z v0 v1 v2 v3 | v2 v3 v4 v5 v6 v7 | v6 v7 v8 v9 v10 v11 | v10 v11 v12 ... v15
// each indexed by its values, the earliest in the highest bits.
static void CountComposition(composition *totals, const uint8_t *data, int64_t begin, int64_t end)
{
    int64_t *const opening = totals->opening;
    int64_t *const triples = totals->trinucleotides;
    uint32_t *const hexamers = totals->hexamers;
    // Each increment covers 4 letters: flush first if this range could overflow a counter.
    const uint64_t most_increments = static_cast<uint64_t>(end - begin) / 4 + 1;
    if (totals->hexamer_increments + most_increments > UINT32_MAX) FlushHexamers(totals);
    uint64_t c = totals->context;
    int64_t ready = totals->ready;
    int64_t p = begin;
    uint64_t increments = 0;
#if defined(DORV_READER_WIDE)
    const bool wide = totals->wide;
#endif
#if defined(__SSE2__)
    const __m128i not_plain = _mm_set1_epi8(static_cast<char>(0xEC));
    const __m128i zero = _mm_setzero_si128();
    const __m128i value_mask = _mm_set1_epi8(3);
    const __m128i low_byte = _mm_set1_epi16(0x00FF);
    const __m128i low_half = _mm_set1_epi32(0xFFFF);
    const __m128i low_four = _mm_set1_epi32(15);
#endif
    while (p < end) {
#if defined(DORV_READER_WIDE)
        if (wide && ready == 2 && end - p >= 32) {
            const int64_t from = p;
            p = count_plain_groups_wide(data, p, end, &c, hexamers);
            increments += static_cast<uint64_t>(p - from) / 8;
            if (p != from) continue;
        }
#endif
#if defined(__SSE2__)
        if (ready == 2 && end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + p));
            const int plain = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, not_plain), zero));
            if (plain == 0xFFFF) {
                const __m128i b = _mm_and_si128(v, value_mask);
                // 16-bit lane k: 4 v[2k] + v[2k + 1].
                const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, low_byte), 2),
                                                   _mm_srli_epi16(b, 8));
                // 32-bit lane m: the 4-mer v[4m] .. v[4m + 3], 8 bits.
                const __m128i quads = _mm_or_si128(
                    _mm_slli_epi32(_mm_and_si128(pairs, low_half), 4), _mm_srli_epi32(pairs, 16));
                // Lane m - 1 (the context for lane 0): its last two values lead the 6-mer.
                const __m128i before = _mm_or_si128(_mm_slli_si128(quads, 4),
                                                    _mm_cvtsi32_si128(static_cast<int>(c & 15)));
                const __m128i index =
                    _mm_or_si128(_mm_slli_epi32(_mm_and_si128(before, low_four), 8), quads);
                // Two lanes per 64-bit move: a vector store read back as four
                // words would stall on store forwarding.
                const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
                const uint64_t high =
                    static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(index, index)));
                hexamers[low & 0xFFF]++;
                hexamers[low >> 32]++;
                hexamers[high & 0xFFF]++;
                hexamers[high >> 32]++;
                increments += 4;
                c = high >> 32;
                p += 16;
                continue;
            }
            // Not all plain: these 16 codes go through the byte loop.
            const int64_t stop = p + 16;
            for (; p < stop; p++) {
                const uint8_t n = COUNTED_VALUE[data[p]];
                if (n > 3) continue;
                c = 4 * c + n;
                if (ready == 2) {
                    triples[c & 63]++;
                } else {
                    opening[n]++;
                    ready++;
                }
            }
            continue;
        }
#endif
        const uint8_t n = COUNTED_VALUE[data[p]];
        p++;
        if (n > 3) continue;
        c = 4 * c + n;
        if (ready == 2) {
            triples[c & 63]++;
        } else {
            opening[n]++;
            ready++;
        }
    }
    totals->hexamer_increments += increments;
    totals->context = c & 63;
    totals->ready = ready;
}

// ---------------------------------------------------------------------------
// On a large store the composition is counted by a helper thread that trails
// the fill. The fill publishes how far data is final and where the context
// resets (the write position at each header line); the helper counts the final
// codes in order, resetting at those positions, so the counts are those of one
// sequential count whatever the timing. Smaller stores are counted inline.
constexpr int64_t COMPOSITION_THREAD_MIN_LETTERS = int64_t{32} << 20;

struct composition_feed {
    composition *totals;
    const uint8_t *data;
    int64_t *resets; // reset positions, increasing, capacity entries
    int64_t capacity;
    int64_t published;                   // entries of resets written by the fill (fill thread only)
    int64_t counted;                     // inline mode: data[0, counted) is counted
    std::atomic<int64_t> filled{0};      // data[0, filled) is final
    std::atomic<int64_t> reset_count{0}; // resets[0, reset_count) are final
    std::atomic<bool> finished{false};   // filled and reset_count are final
    std::atomic<bool> stop{false};       // leave at once (an error ends the read)
    pthread_t thread;
    bool threaded;
};

static void ResetContext(composition *totals)
{
    totals->context = 0;
    totals->ready = 0;
}

static void *CountCompositionBehind(void *argument)
{
    composition_feed *feed = static_cast<composition_feed *>(argument);
    int64_t done = 0;
    int64_t next_reset = 0;
    int idle_rounds = 0;
    for (;;) {
        if (feed->stop.load(std::memory_order_relaxed)) break;
        // finished first: once it is seen, the two loads after it are final.
        const bool last = feed->finished.load(std::memory_order_acquire);
        const int64_t target = feed->filled.load(std::memory_order_acquire);
        const int64_t resets = feed->reset_count.load(std::memory_order_acquire);
        const int64_t before = done;
        for (;;) {
            if (next_reset < resets && feed->resets[next_reset] <= done) {
                ResetContext(feed->totals);
                next_reset++;
                continue;
            }
            if (done >= target) break;
            int64_t limit = target;
            if (next_reset < resets && feed->resets[next_reset] < limit)
                limit = feed->resets[next_reset];
            CountComposition(feed->totals, feed->data, done, limit);
            done = limit;
        }
        if (last) break;
        // Waiting for the fill: yield at first, then sleep, so that a slow fill
        // (decompression) does not keep a processor spinning.
        if (done != before) {
            idle_rounds = 0;
        } else if (++idle_rounds < 64) {
            sched_yield();
        } else {
            const timespec pause = {0, 50'000};
            nanosleep(&pause, nullptr);
        }
    }
    return nullptr;
}

// Starts the helper for a large store; without one (small store, or a thread
// that cannot start) the fill counts inline.
static void StartCompositionCounter(input_reader *reader,
                                    composition_feed *feed,
                                    composition *totals,
                                    const uint8_t *data,
                                    int64_t letters,
                                    int64_t headers)
{
    feed->totals = totals;
    feed->data = data;
    feed->resets = nullptr;
    feed->capacity = headers;
    feed->published = 0;
    feed->counted = 0;
    feed->threaded = false;
    if (letters < COMPOSITION_THREAD_MIN_LETTERS || sysconf(_SC_NPROCESSORS_ONLN) < 2) return;
    feed->resets = allocate_array<int64_t>(static_cast<size_t>(headers > 0 ? headers : 1), "buffer",
                                           "CreateData");
    if (pthread_create(&feed->thread, nullptr, CountCompositionBehind, feed) != 0) {
        std::free(feed->resets);
        feed->resets = nullptr;
        return;
    }
    feed->threaded = true;
    reader->feed = feed;
}

// Joins the helper; with finish, after letting it count everything published.
static void JoinCompositionCounter(input_reader *reader, bool finish)
{
    composition_feed *feed = reader->feed;
    if (feed == nullptr) return;
    if (finish)
        feed->finished.store(true, std::memory_order_release);
    else
        feed->stop.store(true, std::memory_order_relaxed);
    pthread_join(feed->thread, nullptr);
    std::free(feed->resets);
    feed->resets = nullptr;
    reader->feed = nullptr;
}

static void StopCompositionCounter(input_reader *reader)
{
    JoinCompositionCounter(reader, false);
}

// The fill reached a header line at write position p: the context resets there.
static void CompositionReset(input_reader *reader, composition_feed *feed, int64_t p)
{
    if (!feed->threaded) {
        CountComposition(feed->totals, feed->data, feed->counted, p);
        feed->counted = p;
        ResetContext(feed->totals);
        return;
    }
    // Several headers at one position reset once.
    if (feed->published > 0 && feed->resets[feed->published - 1] == p) return;
    if (feed->published >= feed->capacity) fail_changed(reader); // more headers than counted
    feed->resets[feed->published++] = p;
    feed->reset_count.store(feed->published, std::memory_order_release);
}

// data[0, p) is final.
static void CompositionFilled(composition_feed *feed, int64_t p)
{
    if (!feed->threaded) {
        CountComposition(feed->totals, feed->data, feed->counted, p);
        feed->counted = p;
        return;
    }
    feed->filled.store(p, std::memory_order_release);
}

// Nucleotide counts from the openings and the last value of each triple.
static void NucleotideCounts(const composition *totals, int64_t counts[4])
{
    for (int n = 0; n < 4; n++) {
        counts[n] = totals->opening[n];
        for (int xy = 0; xy < 16; xy++)
            counts[n] += totals->trinucleotides[4 * xy + n];
    }
}

static char *CopyName(const char *text, size_t length)
{
    char *name = allocate_array<char>(length + 1, "chunkname[j]", "CreateData");
    std::memcpy(name, text, length);
    name[length] = '\0';
    return name;
}

struct fill_state {
    int64_t p;     // write position in data
    int64_t k;     // chunks opened so far
    int64_t s;     // start of the current chunk
    int64_t slots; // entries of the chunk tables
    char name[NAME_LIMIT];
    size_t name_length;
    size_t word_begin; // first word of the name: leading blanks skipped,
    size_t word_end;   // ended by the next blank (NO_WORD_END: not ended yet)
};

constexpr size_t NO_WORD_END = ~size_t{0};

// Appends one header byte to the name, blanks as '_', and follows where its first word
// begins and ends.
static inline void append_name_byte(fill_state *state, uint8_t byte)
{
    if (state->name_length >= NAME_LIMIT) return;
    const bool blank = byte == ' ' || byte == '\t';
    if (blank && state->word_end == NO_WORD_END) {
        if (state->name_length == state->word_begin)
            state->word_begin++;
        else
            state->word_end = state->name_length;
    }
    state->name[state->name_length++] = blank ? '_' : static_cast<char>(byte);
}

// Stores the name of chunk k with its first word.
static void StoreName(sequence_store *store, const fill_state *state)
{
    store->chunkname[state->k] = CopyName(state->name, state->name_length);
    // A NUL byte in the header ends the name as a string, and so its first word.
    const size_t visible = strnlen(state->name, state->name_length);
    size_t end = state->word_end == NO_WORD_END ? state->name_length : state->word_end;
    if (end > visible) end = visible;
    const size_t begin = state->word_begin < end ? state->word_begin : end;
    store->chunkword_begin[state->k] = static_cast<int64_t>(begin);
    store->chunkword_end[state->k] = static_cast<int64_t>(end);
}

// Closes the current chunk at a header line or at the end: a chunk without a
// letter gives its slot (and frees its name) to the next one.
static void CloseChunk(sequence_store *store, fill_state *state)
{
    if (state->k == 0) return;
    if (state->p > state->s) {
        store->chunksize[state->k - 1] = state->p - state->s;
    } else {
        state->k--;
        std::free(store->chunkname[state->k]);
        store->chunkname[state->k] = nullptr;
    }
}

static void FillPass(input_reader *reader,
                     sequence_store *store,
                     const first_pass_result *counted,
                     composition_feed *feed)
{
    const reader_tables &tables = get_reader_tables();
    const uint8_t *const byte_class = tables.byte_class;
    const uint8_t *const letter_code = tables.letter_code;
    const int64_t letters = counted->letters;
    const bool wide = gv_reader_wide_scan && tables.wide_exact;
    uint8_t *const data = store->data;
    fill_state fill;
    std::memset(&fill, 0, sizeof fill);
    fill_state *state = &fill;
    state->slots = store->nbchunks;
    state->word_end = NO_WORD_END;
    // Letters before the first header line (or in a file without one) form a
    // chunk of their own, named after the file.
    if (counted->leading_letters > 0) {
        store->chunkname[0] = CopyName(reader->file_name, std::strlen(reader->file_name));
        store->chunkword_begin[0] = 0;
        store->chunkword_end[0] = static_cast<int64_t>(std::strlen(reader->file_name));
        store->chunkstart[0] = 0;
        state->k = 1;
    }
    bool in_header = false;
    const uint8_t *bytes = nullptr;
    size_t length;
    StartPass(reader, false);
    while ((length = next_block(reader, &bytes)) > 0) {
        size_t i = 0;
        while (i < length) {
            if (in_header) {
                while (i < length && byte_class[bytes[i]] != CLASS_LINE_END)
                    append_name_byte(state, bytes[i++]);
                if (i == length) break;
                in_header = false;
                StoreName(store, state);
                state->k++;
                state->s = state->p;
                continue;
            }
            uint8_t *out = data + state->p;
#if defined(DORV_READER_WIDE)
            if (wide) i = store_letter_groups_wide(tables, bytes, i, length, &out, data + letters);
#endif
            i = store_common_groups(bytes, i, length, &out, data + letters);
            state->p = out - data;
            // Each byte gives at most one letter, so a run no longer than the
            // room left cannot write past the end of data.
            const int64_t room = letters - state->p;
            size_t stop = length;
            if (static_cast<int64_t>(length - i) > room) stop = i + static_cast<size_t>(room);
            for (; i < stop; i++) {
                const uint8_t byte = bytes[i];
                const uint8_t cls = byte_class[byte];
                if (cls == CLASS_LETTER) {
                    *out++ = letter_code[byte];
                    continue;
                }
                if (cls == CLASS_HEADER) break;
            }
            state->p = out - data;
            if (i == length) break;
            // Stopped by the bound while room is left: carry on with a new bound.
            if (i == stop && state->p < letters) continue;
            const uint8_t byte = bytes[i];
            const uint8_t cls = byte_class[byte];
            if (cls == CLASS_LETTER)
                fail_changed(reader); // more letters than the first pass counted
            if (cls == CLASS_HEADER) {
                CompositionReset(reader, feed, state->p);
                if (state->k == 0 && state->p > 0) fail_changed(reader);
                CloseChunk(store, state);
                if (state->k >= state->slots) fail_changed(reader);
                store->chunkstart[state->k] = state->p;
                state->name_length = 0;
                state->word_begin = 0;
                state->word_end = NO_WORD_END;
                in_header = true;
            }
            i++;
        }
        CompositionFilled(feed, state->p);
    }
    if (in_header) {
        StoreName(store, state);
        state->k++;
        state->s = state->p;
    }
    CloseChunk(store, state);
    // Every letter lies in a chunk, so a full store has at least one chunk.
    if (state->p != letters || state->k == 0) fail_changed(reader);
    // Slots left unused by empty chunks are zeroed and simply not counted.
    store->nbchunks = state->k;
}

void CreateData(const char *file_name,
                sequence_store *store,
                int64_t counts[4],
                int64_t trinucleotides[64])
{
    input_reader reader;
    std::memset(&reader, 0, sizeof reader);
    reader.file_name = file_name;
    reader.fd = open(file_name, O_RDONLY | O_CLOEXEC);
    if (reader.fd < 0) fatal_error("unable to open \"%s\": errno = %d \n", file_name, errno);
    // A directory opens for reading but holds no text: report it as unopenable.
    struct stat status;
    const bool stat_ok = fstat(reader.fd, &status) == 0;
    if (!stat_ok || S_ISDIR(status.st_mode)) {
        const int error_number = stat_ok ? EISDIR : errno;
        close(reader.fd);
        fatal_error("unable to open \"%s\": errno = %d \n", file_name, error_number);
    }
    if (S_ISREG(status.st_mode)) {
        posix_fadvise(reader.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        // A small file needs no full block; a file that grows meanwhile is
        // still read to its end, block after block.
        reader.raw_capacity = BLOCK_BYTES;
        if (status.st_size >= 0 && static_cast<uint64_t>(status.st_size) + 4096 < BLOCK_BYTES)
            reader.raw_capacity = static_cast<size_t>(status.st_size) + 4096;
        reader.raw_buffer = allocate_array<uint8_t>(reader.raw_capacity, "buffer", "CreateData");
    } else {
        CopyInput(&reader);
    }

    first_pass_result counted;
    CountPass(&reader, &counted);
    if (counted.letters == 0) {
        release_reader(&reader);
        fatal_error("empty file \"%s\"\n", file_name);
    }

    std::memset(store, 0, sizeof *store);
    const int64_t slots = counted.headers + (counted.leading_letters > 0 ? 1 : 0);
    store->size = counted.letters;
    store->data =
        allocate_array<uint8_t>(static_cast<size_t>(counted.letters), "data", "CreateData");
    store->chunkname =
        allocate_zeroed<char *>(static_cast<size_t>(slots), "chunkname", "CreateData");
    store->chunkword_begin =
        allocate_zeroed<int64_t>(static_cast<size_t>(slots), "chunkword_begin", "CreateData");
    store->chunkword_end =
        allocate_zeroed<int64_t>(static_cast<size_t>(slots), "chunkword_end", "CreateData");
    store->chunksize =
        allocate_zeroed<int64_t>(static_cast<size_t>(slots), "chunksize", "CreateData");
    store->chunkstart =
        allocate_zeroed<int64_t>(static_cast<size_t>(slots), "chunkstart", "CreateData");
    store->nbchunks = slots;
    reader.store = store;
    composition totals;
    std::memset(&totals, 0, sizeof totals);
    totals.wide = gv_reader_wide_scan && get_reader_tables().wide_exact;
    composition_feed feed;
    StartCompositionCounter(&reader, &feed, &totals, store->data, counted.letters, counted.headers);
    prefault_helpers helpers;
    StartPrefault(&reader, &helpers, store->data, static_cast<size_t>(counted.letters));
    FillPass(&reader, store, &counted, &feed);
    JoinCompositionCounter(&reader, true);
    StopPrefault(&reader);
    FlushHexamers(&totals);
    reader.store = nullptr;
    release_reader(&reader);
    // The caller's counters change only once the whole file has been read.
    int64_t nucleotides[4];
    NucleotideCounts(&totals, nucleotides);
    for (int x = 0; x < 4; x++)
        counts[x] += nucleotides[x];
    for (int c = 0; c < 64; c++)
        trinucleotides[c] += totals.trinucleotides[c];
}
