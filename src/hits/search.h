#pragma once
// The three hit search drivers. Each indexes the strand's query with one key
// list per seed, scans the subject, chains the seed hits and hands closed tuple
// lists to an assembly thread every 16384 subject positions; the alignments
// found are appended to the record's MA list. Called by the strand worker.

#include "seed/seed.h"

#include <cstdint>

struct batch_keys;
struct feature;
struct key_list;
struct closed_list;
struct key_list_build;
struct tuple_list;

// Key lists made apart from a search and lent to several: the searches of the
// subject ranges of one query chunk (or group of chunks) and strand then index
// the query once instead of once each. Read-only while lent; the owner frees
// them with FreeLentKeys after the last search that uses them. Unused entries
// are null.
struct lent_keys {
    key_list *single[MAX_SEEDS];  // for AssembleRange
    batch_keys *batch[MAX_SEEDS]; // for AssembleBatchRange
};

// The key lists AssembleRange would make for the record's query (query and
// query_length set), subject chunks of at most max_subject_length letters. The
// removed codes are added to the record's counter and the CPU time to its
// pre-processing time, as the search would. Ends the process as the search.
void BuildRangeKeys(feature *record, int64_t max_subject_length, lent_keys *keys);
// The same lists made in parts by every thread that joins (key_build.h): the
// build is started once for the record, without building anything, and each
// search of its subject ranges joins it with JoinRangeKeys. Ends the process
// as the search.
key_list_build *StartRangeKeys(const feature *record, int64_t max_subject_length);
// Works on the build until it is complete, then keys->single are its lists
// (the caller frees them once, with FreeLentKeys). The removed codes are added
// to the record's counter and this thread's CPU time on the build to its
// pre-processing time. Ends the process as the search.
void JoinRangeKeys(feature *record, key_list_build *build, lent_keys *keys);
// The key lists AssembleBatchRange would make for the records' queries; the
// removed codes are added to each record's counter, the time to records[0]'s.
void BuildBatchRangeKeys(feature *const *records, int64_t count, int shift, lent_keys *keys);
// Frees lent key lists (null entries are skipped) and empties the record.
void FreeLentKeys(lent_keys *keys);

// Query against every chunk of the subject store, one after the other (chunk c
// is subject[subject_chunkstart[c], + subject_chunksize[c])). Each driver
// appends the alignments it finds to the record's MA list and ends the process
// with an allocation message or the thread-start message.
void Assemble(const uint8_t *query,
              int64_t query_length,
              const uint8_t *subject,
              int64_t subject_size,
              int64_t subject_chunks,
              const int64_t *subject_chunksize,
              const int64_t *subject_chunkstart,
              feature *record);
// Query against the subject chunks first_chunk .. end_chunk - 1 only, each
// searched exactly as Assemble searches it: the key lists and tables are those
// of the whole store, so the alignments of a chunk do not depend on the range.
// With `lent`, the search uses those key lists (from BuildRangeKeys for the
// same query and store) instead of making its own.
void AssembleRange(const uint8_t *query,
                   int64_t query_length,
                   const uint8_t *subject,
                   int64_t subject_size,
                   int64_t subject_chunks,
                   const int64_t *subject_chunksize,
                   const int64_t *subject_chunkstart,
                   int64_t first_chunk,
                   int64_t end_chunk,
                   feature *record,
                   const lent_keys *lent = nullptr);
// Query chunks of one strand searched together, one record each, against the
// subject chunks first_chunk .. end_chunk - 1: one scan of each subject chunk
// serves every query chunk, and each record ends exactly as AssembleRange
// would leave it for its chunk alone (tuple lists, alignments, counters, dots
// and -O record), but for the CPU times, which all go to records[0]. The
// caller arms each record (query, length, strand, query chunk, threshold, MA
// count classes). Every query chunk is at least the shortest seed span long,
// count and the longest chunk fit batch_keys_fit with `shift`, and every
// subject chunk has at most PACKED32_POSITION_MAX letters. The records'
// alignment buffers may be one buffer: they are used by one thread at a time.
// With `lent`, the search uses those key lists (from BuildBatchRangeKeys for
// the same records and shift) instead of making its own.
void AssembleBatchRange(feature *const *records,
                        int64_t count,
                        int shift,
                        const uint8_t *subject,
                        int64_t subject_size,
                        int64_t subject_chunks,
                        const int64_t *subject_chunksize,
                        const int64_t *subject_chunkstart,
                        int64_t first_chunk,
                        int64_t end_chunk,
                        const lent_keys *lent = nullptr);
// A single chunk against itself (hits with i1 < i2 - tandem_distance only).
void AssembleSelfForward(const uint8_t *data, int64_t length, feature *record);
// The reverse complement of a single chunk against the forward chunk (one hit of
// each mirror pair).
void AssembleSelfReverse(const uint8_t *query,
                         const uint8_t *subject,
                         int64_t length,
                         feature *record);

// What one assembly thread works on, filled by the worker before it starts the
// thread and not touched by the worker again until the join: the tuple lists
// the worker detached from the queue at the hand-over, and the current query
// and subject chunk.
struct assembly_job {
    feature *record;
    tuple_list *batch; // linked through next, in queue order
    const uint8_t *query;
    int64_t query_length;
    const uint8_t *subject;
    int64_t subject_length;
    // The batch's lists as the detach noted them, in batch order, or null
    // (the lists are then followed from `batch`).
    const closed_list *notes;
    int64_t note_count;
    tuple_list *rest; // with notes: the first list past them, followed from there (or null)
};

// Entry of the assembly thread (argument: an assembly_job). Counts each list of
// the batch in "align. tested", assembles it and frees it. Returns null.
void *AlignClosedTupleLists(void *job);

// Assembles, in the calling thread, every tuple list left in the record's queue
// and removes them; afterwards the queue holds only its sentinel.
void AlignAllTupleLists(const uint8_t *query,
                        int64_t query_length,
                        const uint8_t *subject,
                        int64_t subject_length,
                        feature *record);
