// The two passes of the multi-FASTA reader: pass 1 counts letters and header
// lines and validates the text, pass 2 stores the codes, builds the chunk tables
// and feeds the composition.

#include "base/memory.h"
#include "base/messages.h"
#include "sequence/fasta_reader_impl.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Pass 1: count letters and header lines, validate the header marks and warn
// once about each invalid byte value. Every byte of a non-header line moves the
// column by one, so the column of a byte is its distance from the line start.

void CountPass(input_reader *reader, first_pass_result *result)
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

void FillPass(input_reader *reader,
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
