#pragma once
// Score-only banded X-drop alignment: the left and right extensions of a group
// of tuples and the join across the gap between two tuples. They use the
// record's alignment buffer, so a record's routines run in one thread at a time.

#include <cstdint>

struct feature;

void left_alignment_SG_score_Border(const uint8_t *query,
                                    int64_t qa,
                                    int64_t query_room,
                                    const uint8_t *subject,
                                    int64_t sa,
                                    int64_t subject_room,
                                    int64_t X,
                                    int64_t *best,
                                    int64_t *query_start,
                                    int64_t *subject_start,
                                    feature *record);
void right_alignment_SG_score_Border(const uint8_t *query,
                                     int64_t qa,
                                     int64_t query_room,
                                     const uint8_t *subject,
                                     int64_t sa,
                                     int64_t subject_room,
                                     int64_t X,
                                     int64_t *best,
                                     int64_t *query_end,
                                     int64_t *subject_end,
                                     feature *record);
int64_t alignment_SG_score_Border(const uint8_t *query,
                                  int64_t qa,
                                  int64_t query_gap,
                                  const uint8_t *subject,
                                  int64_t sa,
                                  int64_t subject_gap,
                                  int64_t X,
                                  feature *record);

// Copies the score table into the record's byte tables (score_bytes tells
// whether every cell fits). Run by the thread that owns the record before its
// joins; the table must not change until the next call. Cannot fail.
void prepare_banded_scores(feature *record);

// Whether joins may take the vectorised layers (when the processor has them).
// On by default; tests turn it off to check the plain layers against them.
extern bool gv_banded_vector;

// Whether the processor runs the vectorised join and walk layers (AVX2).
bool vector_layers_available();
