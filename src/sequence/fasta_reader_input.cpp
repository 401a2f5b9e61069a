// Input layer of the multi-FASTA reader: the descriptor of a regular file
// (rewound between the passes), the in-memory copy of an input that cannot be
// rewound, gzip decompression, and the helpers that populate a large store's
// pages ahead of the fill.

#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/messages.h"
#include "sequence/fasta_reader_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

// zlib allocates through the checked wrappers like everything else.
static voidpf zlib_allocate(voidpf, uInt items, uInt size)
{
    return checked_calloc(items, size, "z_stream", "CreateData");
}

static void zlib_release(voidpf, voidpf block)
{
    std::free(block);
}

void release_store(sequence_store *store)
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
void StartPrefault(input_reader *reader, prefault_helpers *helpers, uint8_t *data, size_t size)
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
void StopPrefault(input_reader *reader)
{
    prefault_helpers *helpers = reader->prefault;
    if (helpers == nullptr) return;
    helpers->stop.store(true, std::memory_order_relaxed);
    for (int h = 0; h < helpers->started; h++)
        pthread_join(helpers->threads[h], nullptr);
    reader->prefault = nullptr;
}
void release_reader(input_reader *reader)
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

[[noreturn]] void fail_changed(input_reader *reader)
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
void CopyInput(input_reader *reader)
{
    copy_segment *last = nullptr;
    int64_t copied = 0;
    for (;;) {
        // An endless input (a device, a pipe that never closes) stops here once
        // its copy would not fit, rather than taking all the memory there is.
        // The store made from the copy takes up to a byte per byte copied, so
        // the next segment needs room for itself and for that store.
        const int64_t needed = static_cast<int64_t>(COPY_SEGMENT_BYTES) + copied;
        if (!memory_budget_fits(needed)) {
            char what[1100];
            char why[160];
            char size[32];
            char text[2048];
            format_memory_size(copied, size, sizeof size);
            std::snprintf(what, sizeof what, "the copy of \"%.1024s\"", reader->file_name);
            std::snprintf(why, sizeof why,
                          "an input that cannot be rewound is read into memory whole before its "
                          "store is made, %s so far",
                          size);
            if (memory_budget_refuses(needed, what, why, text, sizeof text)) {
                release_reader(reader);
                fatal_error("%s", text);
            }
        }
        copy_segment *segment = allocate_zeroed<copy_segment>(1, "buffer", "CreateData");
        segment->bytes = allocate_array<uint8_t>(COPY_SEGMENT_BYTES, "buffer", "CreateData");
        if (last == nullptr)
            reader->first = segment;
        else
            last->next = segment;
        last = segment;
        segment->length = read_fully(reader, segment->bytes, COPY_SEGMENT_BYTES);
        copied += static_cast<int64_t>(segment->length);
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
void StartPass(input_reader *reader, bool first_pass)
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
size_t next_block(input_reader *reader, const uint8_t **bytes)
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
