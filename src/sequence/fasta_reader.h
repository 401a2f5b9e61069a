#pragma once
// Multi-FASTA reader: CreateData reads one file (plain or gzip-compressed,
// regular file or pipe) into a sequence store with its chunk tables and adds its
// nucleotide and trinucleotide counts. Runs on the main thread during
// preparation; the stores are read-only afterwards and shared by all threads.

#include <cstdint>
#include <sys/stat.h>

struct sequence_store {
    uint8_t *data;    // codes 0..31, all chunks back to back, `size` bytes
    int64_t size;     // letters counted in the file
    int64_t nbchunks; // at least 1
    char **chunkname; // NUL-terminated names
    // The first word of each name: characters [chunkword_begin, chunkword_end) of
    // chunkname, the header text up to its first blank after any leading blanks
    // (the whole name when it has no blank, and for a chunk named after the file).
    int64_t *chunkword_begin;
    int64_t *chunkword_end;
    int64_t *chunksize;  // each at least 1
    int64_t *chunkstart; // offset of each chunk in data
};

// Store 1 holds the query chunks (first file), store 2 the searched sequence
// (second file, or the same store as store 1 with one file). Written by the run
// driver during preparation.
extern sequence_store *gp_store1;
extern sequence_store *gp_store2;

// Reads file_name into *store and adds to counts (A, C, G, T) and trinucleotides
// (64 counters, 16x + 4y + z). Returns only on success; an unreadable, empty,
// corrupt or malformed file ends the process with its "* Error : " message.
// Letters before the first header line (or in a file without one) form a chunk
// of their own, named after the file, so every letter lies in a chunk.
void CreateData(const char *file_name,
                sequence_store *store,
                int64_t counts[4],
                int64_t trinucleotides[64]);

// The file name "-" stands for standard input, which is read once, as a pipe is
// (even when a regular file is redirected to it), and never reopened by name.
bool names_standard_input(const char *file_name);

// stat() of an input file name, or fstat() of standard input for "-". Returns
// what they return (0 on success). Cannot fail otherwise.
int stat_input(const char *file_name, struct stat *status);

// Whether the reader scans its input 32 bytes at a time (AVX2); set from the
// processor before main. Tests clear it to run the 16-byte scans, which give
// the same results. Main thread only, never written during a read.
extern bool gv_reader_wide_scan;

// Releases what CreateData allocated in *store and zeroes its fields. The run
// never calls it (stores live until exit); tests and the fuzz harness do.
// Cannot fail.
void FreeData(sequence_store *store);
