#pragma once
// Sequence names as the output writes them. The designed formats write the whole
// header with its blanks turned into '_'; the field's formats (and any format with
// --names first-word) write the header's first word, as blastn, minimap2, LAST and
// samtools name records. Reads the sequence stores and gv_long only, so any thread
// may call it once the files are read.

#include <cstdint>

struct sequence_store;

// Values of gv_long.name_rule.
constexpr int64_t NAMES_BY_FORMAT = 0;  // first word for the field's formats, else whole
constexpr int64_t NAMES_FIRST_WORD = 1; // --names first-word
constexpr int64_t NAMES_WHOLE = 2;      // --names whole

// A name as a slice of a chunk name, not NUL-terminated: print it with "%.*s".
struct written_name {
    const char *text;
    int length;
};

// The whole name: the header with blanks as '_' (the file name for a chunk without
// a header). Cannot fail.
written_name whole_name(const sequence_store *store, int64_t chunk);

// The header up to its first blank, leading blanks skipped; the whole name when the
// header has no word (or the store keeps no word bounds). Cannot fail.
written_name first_word_name(const sequence_store *store, int64_t chunk);

// The name under the run's rule: --names when given, else the first word for the
// field's formats (--format) and the whole name for the designed ones. Cannot fail.
written_name chunk_name(const sequence_store *store, int64_t chunk);
