#pragma once
// The partial results of one part of a split comparison (`--part K/N`), as a part job
// writes them and the gather (`--gather DIR`) reads them back. Main thread only.
//
// A part file is binary, every field a little-endian 64-bit word (a float kept as its
// 32-bit pattern in the low half), in this order:
//   "DORVPART"             8 bytes of magic
//   version                PART_FILE_VERSION
//   part, parts            K and N of --part K/N
//   plan tasks             tasks of the whole split (every part's)
//   file count             1 or 2, then per file: letters, chunks, checksum of the
//                          chunk table (names and sizes), checksum of the letters
//   options                byte count, then the bytes (padded with NULs to 8):
//                          the text of every setting that changes the results
//   task count             tasks in this part, then per task (in plan order):
//     index, query chunk, strand, first subject, end subject (plan fields)
//     14 work counters     the run report's counters and CPU times of the task, in
//                          the order of task_counters
//     chunk threshold      the query chunk's threshold before any -O raise
//     filter threshold     the threshold the task's filter stage used
//     assumed, after       the -O record the search started from and ended with:
//                          64 count classes and the threshold each
//     raise count          then that many raised thresholds, in order
//     alignment count      then per alignment: query begin, subject begin, query
//                          end, subject end, score, entropy, mutual information,
//                          mutations_q[3], transitions, transversions, gap_columns,
//                          gap_columns_q, gap_columns_s, gap_opens_q, gap_opens_s,
//                          mutations_s[3], query chunk, subject chunk, reverse,
//                          tuple count, then per tuple: pos, diag, size
//   "DORVEND\n"            8 bytes
//   checksum               CRC-32 of every byte before it
// ParsePartBytes checks every count against the bytes left and every alignment
// against the chunk sizes and its task's chunks, so a part that passes it is safe to
// sort and write in every format.

#include "driver/tasks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct MA;
struct sequence_store;

constexpr int64_t PART_FILE_VERSION = 1;
// Largest N of --part K/N.
constexpr int64_t PART_COUNT_MAX = 100000;

// Identity of one input file: its size and checksums of its chunk table and letters.
struct part_input {
    int64_t letters;
    int64_t chunks;
    uint64_t chunk_table_checksum;
    uint64_t data_checksum;
};

struct part_header {
    int64_t version;
    int64_t part;  // K, 1 .. parts
    int64_t parts; // N
    int64_t plan_tasks;
    int64_t file_count;
    part_input inputs[2];
    char *options; // NUL-terminated; owned by the header
};

// What one task of the split hands to the gather: the task as the plan has it, the
// threshold its filter stage used, and its result (alignments, counters, -O record).
struct part_task {
    int64_t index; // in the plan
    int64_t query_chunk;
    int64_t strand;
    int64_t first_subject; // subject chunks first .. end - 1
    int64_t end_subject;
    int64_t filter_threshold;
    task_result result; // the alignments are owned here until handed on
};

// The chunk tables that alignments are checked against.
struct part_bounds {
    int64_t query_chunks;
    const int64_t *query_chunksize;
    int64_t subject_chunks;
    const int64_t *subject_chunksize;
};

// A parsed part: the header and its tasks (task_count of them).
struct part_file {
    part_header header;
    int64_t task_count;
    part_task *tasks;
};

// The identity of a store's file. Cannot fail.
void DescribePartInput(const sequence_store *store, part_input *input);

// The text of every setting that changes the results (the parameter record but the
// output format and stream, the seeds, the score table after the composition
// correction, lambda and K), as "name value" items separated by "; ". Caller frees;
// ends the process only on an allocation failure.
char *CreateResultOptionsText();

// Writes the header and the tasks to `out`; a failed write ends the process with the
// results write error.
void WritePartFile(FILE *out, const part_header &header, const part_task *tasks, int64_t count);

// Parses only the header of a part (checking its frame: magic, end marker, checksum),
// so that a part of other inputs or options can be named as such. False with the
// reason when it cannot. Allocation failure ends the process.
bool ParsePartHeader(
    const uint8_t *bytes, size_t size, part_header *header, char *reason, size_t reason_size);

// Parses `size` bytes into *file. False on a malformed, truncated or corrupt part, with
// the reason in `reason` (nothing left allocated then). Allocation failure ends the
// process.
bool ParsePartBytes(const uint8_t *bytes,
                    size_t size,
                    const part_bounds &bounds,
                    part_file *file,
                    char *reason,
                    size_t reason_size);

// Frees what ParsePartBytes allocated (the alignments still owned by the tasks too).
// Cannot fail.
void FreePartFile(part_file *file);
