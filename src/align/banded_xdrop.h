#pragma once
// Score-only banded X-drop alignment: the left and right extensions of a group
// of tuples and the join across the gap between two tuples. They use the
// record's alignment buffer, so a record's routines run in one thread at a time.

#include <cstdint>

struct feature;

void left_alignment_SG_score_Border(const uint8_t *query, int64_t qa, int64_t query_room,
                                    const uint8_t *subject, int64_t sa, int64_t subject_room,
                                    int64_t X, int64_t *best, int64_t *query_start,
                                    int64_t *subject_start, feature *record);
void right_alignment_SG_score_Border(const uint8_t *query, int64_t qa, int64_t query_room,
                                     const uint8_t *subject, int64_t sa, int64_t subject_room,
                                     int64_t X, int64_t *best, int64_t *query_end,
                                     int64_t *subject_end, feature *record);
int64_t alignment_SG_score_Border(const uint8_t *query, int64_t qa, int64_t query_gap,
                                  const uint8_t *subject, int64_t sa, int64_t subject_gap,
                                  int64_t X, feature *record);
