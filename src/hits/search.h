#pragma once
// The three hit search drivers. Each indexes the strand's query with one key
// list per seed, scans the subject, chains the seed hits and hands closed tuple
// lists to an assembly thread every 16384 subject positions; the alignments
// found are appended to the record's MA list. Called by the strand worker.

#include <cstdint>

struct feature;

// Query against every chunk of the subject store, one after the other.
void Assemble(const uint8_t *query, int64_t query_length, const uint8_t *subject,
              int64_t subject_size, int64_t subject_chunks, const int64_t *subject_chunksize,
              const int64_t *subject_chunkstart, feature *record);
// A single chunk against itself (hits with i1 < i2 - tandem_distance only).
void AssembleSelfForward(const uint8_t *data, int64_t length, feature *record);
// The reverse complement of a single chunk against the forward chunk (one hit of
// each mirror pair).
void AssembleSelfReverse(const uint8_t *query, const uint8_t *subject, int64_t length,
                         feature *record);
