#include "sequence/fasta_reader.h"

#include "base/memory.h"
#include "base/memory_budget.h"
#include "base/messages.h"
#include "base/params.h"
#include "sequence/fasta_reader_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

sequence_store *gp_store1 = nullptr;
sequence_store *gp_store2 = nullptr;

// ---------------------------------------------------------------------------
// Byte classes. Built once from the parameter record's letter table so that the
// reader and the rest of the program agree on what a sequence letter is.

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

const reader_tables &get_reader_tables()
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

void FreeData(sequence_store *store)
{
    release_store(store);
}

// The store takes a byte per letter and three words per record (the names come
// later, one at a time). When that would not fit the memory budget, the reader
// is released and the run stops before the store is made.
static void CheckStoreMemory(input_reader *reader, int64_t letters, int64_t slots)
{
    const int64_t bytes = letters + 24 * slots;
    if (memory_budget_fits(bytes)) return;
    char what[1100];
    char why[128];
    char text[2048];
    std::snprintf(what, sizeof what, "the sequence of \"%.1024s\"", reader->file_name);
    std::snprintf(why, sizeof why, "%ld letters in %ld records", static_cast<long>(letters),
                  static_cast<long>(slots));
    if (!memory_budget_refuses(bytes, what, why, text, sizeof text)) return;
    release_reader(reader);
    fatal_error("%s", text);
}

bool names_standard_input(const char *file_name)
{
    return file_name != nullptr && std::strcmp(file_name, "-") == 0;
}

int stat_input(const char *file_name, struct stat *status)
{
    if (names_standard_input(file_name)) return fstat(STDIN_FILENO, status);
    return stat(file_name, status);
}

void CreateData(const char *file_name,
                sequence_store *store,
                int64_t counts[4],
                int64_t trinucleotides[64])
{
    input_reader reader;
    std::memset(&reader, 0, sizeof reader);
    reader.file_name = file_name;
    // Standard input is read through a descriptor of its own, which the reader
    // closes like any other when done.
    const bool standard_input = names_standard_input(file_name);
    if (standard_input)
        reader.fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    else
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
    // Standard input may start anywhere in a redirected file and is never
    // rewound: it is copied like a pipe.
    if (S_ISREG(status.st_mode) && !standard_input) {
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

    const int64_t slots = counted.headers + (counted.leading_letters > 0 ? 1 : 0);
    CheckStoreMemory(&reader, counted.letters, slots);
    std::memset(store, 0, sizeof *store);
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
