/*
 * Turns a chunk index into a printable slice of the name text held by the sequence store.
 * chunk_name picks between the other two functions by the run's rule. No text is copied, so a
 * slice is valid only as long as the store's own names.
 */
#include "output/names.h"

#include "base/params.h"
#include "sequence/fasta_reader.h"

#include <cstring>

written_name whole_name(const sequence_store *store, int64_t chunk)
{
    const char *name = store->chunkname[chunk];
    return {name, static_cast<int>(std::strlen(name))};
}

written_name first_word_name(const sequence_store *store, int64_t chunk)
{
    const written_name whole = whole_name(store, chunk);
    if (store->chunkword_begin == nullptr || store->chunkword_end == nullptr) return whole;
    const int64_t begin = store->chunkword_begin[chunk];
    const int64_t end = store->chunkword_end[chunk];
    // Bounds 2 and 7 in a 10-character name give the 5 characters from offset 2; bounds 3 and 3
    // hold no word and give the whole name.
    if (begin < 0 || end <= begin || end > whole.length) return whole;
    return {whole.text + begin, static_cast<int>(end - begin)};
}

written_name chunk_name(const sequence_store *store, int64_t chunk)
{
    const int64_t rule = gv_long.name_rule;
    const bool first_word =
        rule == NAMES_FIRST_WORD || (rule == NAMES_BY_FORMAT && gv_long.output_format != 0);
    return first_word ? first_word_name(store, chunk) : whole_name(store, chunk);
}
