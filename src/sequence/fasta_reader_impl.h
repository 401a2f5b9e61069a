#pragma once
// Private to the multi-FASTA reader: the records shared by its units (the input
// layer, the two passes, the letter-group scans and the composition counter)
// and the declarations that join them. Everything here runs inside one
// CreateData call on the main thread, apart from the composition counter and
// the page helpers, which own the fields their comments name.

// The input buffers are read-only: let zlib take them as pointers to const.
#define ZLIB_CONST

#include "sequence/fasta_reader.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#    define DORV_READER_WIDE 1
#endif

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

// The byte classes of the letter table, built on first use. Cannot fail.
const reader_tables &get_reader_tables();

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

// ---------------------------------------------------------------------------
// Pass 1: count letters and header lines, validate the header marks and warn
// once about each invalid byte value. Every byte of a non-header line moves the
// column by one, so the column of a byte is its distance from the line start.

struct first_pass_result {
    int64_t letters;         // sequence letters in the file
    int64_t headers;         // header lines
    int64_t leading_letters; // letters before the first header line (all, without one)
};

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

// Input layer (fasta_reader_input.cpp). Every failure releases the reader and
// the store under construction, then ends the process with its message.

// Frees the store's tables and zeroes its fields; a null store is ignored.
void release_store(sequence_store *store);
// Releases everything the reader holds, and the store under construction, so
// that an error leaves nothing allocated behind (the message follows).
void release_reader(input_reader *reader);
// "file ... changed while being read": the second pass disagrees with the first.
[[noreturn]] void fail_changed(input_reader *reader);
// Copies a non-rewindable input (reader->fd) into memory and closes it; a read
// error ends the process.
void CopyInput(input_reader *reader);
// Sets the input back to its first byte and reads the first raw block; decides
// (first pass) or checks (second pass) whether the input is compressed.
void StartPass(input_reader *reader, bool first_pass);
// Next block of text, plain or decompressed: returns its length (0 at the end)
// and sets *bytes, valid until the next call. Corrupt or truncated compressed
// data ends the process.
size_t next_block(input_reader *reader, const uint8_t **bytes);
// Starts the page helpers for data[0, size) of a large store; a helper that
// cannot start is simply not there. Stopped (and joined) by StopPrefault.
void StartPrefault(input_reader *reader, prefault_helpers *helpers, uint8_t *data, size_t size);
void StopPrefault(input_reader *reader);

// Letter-group scans (fasta_reader_scan.cpp, 16-byte groups, and
// fasta_reader_scan_avx2.cpp, 32-byte groups for processors with AVX2). Each
// takes bytes[i, length), returns where the byte loop must take over, and
// cannot fail.

// Pass 1: skips the groups from bytes[i] that hold only common letters
// (A C G T N in either case) and line ends, adding their letters and line ends
// to *letters and *line; *line_start becomes the stream offset after the last
// line end taken (offset is the stream offset of bytes[0]).
size_t count_common_groups(const uint8_t *bytes,
                           size_t i,
                           size_t length,
                           int64_t offset,
                           int64_t *letters,
                           int64_t *line,
                           int64_t *line_start);
// Pass 2: stores the codes of the common letters from bytes[i] on at *out,
// 16 at a time, skipping line ends; stops at any other byte, near the end of
// the block, or when fewer than 16 codes of room are left before out_end (a
// group is stored whole before its tail is overwritten by the next codes).
size_t store_common_groups(
    const uint8_t *bytes, size_t i, size_t length, uint8_t **out, const uint8_t *out_end);
#if defined(DORV_READER_WIDE)
// As count_common_groups over 32-byte groups, taking every sequence letter.
size_t count_letter_groups_wide(const reader_tables &tables,
                                const uint8_t *bytes,
                                size_t i,
                                size_t length,
                                int64_t offset,
                                int64_t *letters,
                                int64_t *line,
                                int64_t *line_start);
// As store_common_groups over 32-byte groups; stops when fewer than 32 codes of
// room are left.
size_t store_letter_groups_wide(const reader_tables &tables,
                                const uint8_t *bytes,
                                size_t i,
                                size_t length,
                                uint8_t **out,
                                const uint8_t *out_end);
// The 6-mer count of CountComposition over 32 plain codes at a time: from
// data[p] on, while the group is all plain A, C, G or T and ends before end.
// The context c holds the last two values before p and is updated; returns the
// first position not taken.
int64_t count_plain_groups_wide(
    const uint8_t *data, int64_t p, int64_t end, uint64_t *c, uint32_t *hexamers);
#endif

// Composition (fasta_reader_composition.cpp).

// Moves the 6-mer counters into the triples and clears them.
void FlushHexamers(composition *totals);
// Counts the nucleotides of data[begin, end) into the running context of totals.
void CountComposition(composition *totals, const uint8_t *data, int64_t begin, int64_t end);
// Starts the helper thread for a large store (letters and headers from the
// first pass); without one (small store, or a thread that cannot start) the fill
// counts inline. Cannot fail but for the allocation message.
void StartCompositionCounter(input_reader *reader,
                             composition_feed *feed,
                             composition *totals,
                             const uint8_t *data,
                             int64_t letters,
                             int64_t headers);
// Joins the helper; with finish, after letting it count everything published.
void JoinCompositionCounter(input_reader *reader, bool finish);
// Joins the helper at once (an error ends the read).
void StopCompositionCounter(input_reader *reader);
// The fill reached a header line at write position p: the context resets there.
// More headers than the first pass counted end the process ("changed").
void CompositionReset(input_reader *reader, composition_feed *feed, int64_t p);
// data[0, p) is final.
void CompositionFilled(composition_feed *feed, int64_t p);
// Nucleotide counts (A, C, G, T) from the openings and the last value of each triple.
void NucleotideCounts(const composition *totals, int64_t counts[4]);

// The two passes (fasta_reader_passes.cpp).

// Pass 1 over the whole input: fills *result; a header mark off column 1 ends
// the process with its message, invalid bytes are warned about once each.
void CountPass(input_reader *reader, first_pass_result *result);
// Pass 2: stores the codes in store->data (sized by pass 1), fills the chunk
// tables (store->nbchunks slots on entry, the chunks kept on return) and feeds
// the composition. An input that differs from pass 1 ends the process.
void FillPass(input_reader *reader,
              sequence_store *store,
              const first_pass_result *counted,
              composition_feed *feed);
