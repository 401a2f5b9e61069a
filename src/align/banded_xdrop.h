#pragma once
// Score-only banded X-drop alignment: the left and right extensions of a group
// of tuples and the join across the gap between two tuples. A routine takes
// the sequences, its costs and a workspace, and knows nothing of the search.
// The workspace holds the scratch rows and the byte copies of the score table;
// a workspace serves one thread at a time (each strand record owns one), the
// costs are read only.

#include <cstdint>

// Words of the scratch rows of a workspace (2^22 + 1).
constexpr int64_t BANDED_WORKSPACE_WORDS = 4194305;

// What a banded routine pays. score is one block of 32 x 32 scores,
// score[x * 32 + y] = S[x][y] with x a query code and y a subject code.
struct banded_costs {
    const int64_t *score;
    int64_t gap_open;      // Go, paid by the first column of a gap
    int64_t gap_extend;    // Ge, paid by every further column
    int64_t delta;         // band: delta + 1 diagonals on each side of the start
    int64_t max_abs_score; // largest |S[x][y]|, bounds the join's stored band
};

// Per-strand working memory of the banded routines and the walks. rows is
// allocated by the owner (BANDED_WORKSPACE_WORDS words); the byte tables are
// made by prepare_banded_scores; vector_joins counts the joins that took the
// vector layers, lane_joins those that took the lanes of a batch. plain_only (false in a zeroed
// workspace) keeps every join on the plain layers, for tests and benchmarks that compare both.
struct banded_workspace {
    int64_t *rows;
    bool plain_only;
    bool score_bytes;             // every score fits in a byte; false until prepared
    int64_t score_abs_top;        // largest |S[x][y]| when score_bytes
    int8_t score_column8[32][32]; // [y][x] = S[x][y]
    int8_t score_row8[32][32];    // [x][y] = S[x][y]
    // [x]: a code below 4 whose row and column of the table are those of x
    // (x itself below 4), or 255 when none is.
    uint8_t low_code[32];
    int64_t vector_joins;
    int64_t lane_joins;
    // The diagonal walks' tables (when score_bytes): case_blind when every
    // code scores as its upper-case form in every pair (code & 15);
    // pair_score8[(x & 3) * 4 + (y & 3)] = S[x][y] for every pair of codes x, y
    // without a bit of pair_code_bits set (codes 0-3, and 16-19 when
    // case_blind).
    bool case_blind;
    uint8_t pair_code_bits;
    int8_t pair_score8[16];
};

// The costs of the current parameters: the score table, the gap scores,
// delta and the largest score. Take them once the parameters are set and the
// score table is built; they point at the table, which must not change while
// they are in use. Cannot fail.
banded_costs current_banded_costs();

// Left extension from query position qa and subject position sa (exclusive:
// the first pair read is qa - 1, sa - 1) over at most query_room / subject_room
// bases (negative rooms count as 0), ending where the X-drop X empties the band.
// *best, *query_start and *subject_start are in/out: they change only when a
// cell scores above *best, to that score and the cell's inclusive starts.
// Uses work->rows. Cannot fail.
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
                                    const banded_costs &costs,
                                    banded_workspace *work);

// Right extension from qa, sa (the first pair read is qa, sa) over at most the
// rooms; the same in/out rule, with exclusive ends (one past the best cell's
// bases) in *query_end and *subject_end. Uses work->rows. Cannot fail.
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
                                     const banded_costs &costs,
                                     banded_workspace *work);

// Join: the best score of a gapped path from (qa, sa) through both gaps,
// query [qa, qa + query_gap) and subject [sa, sa + subject_gap) (negative gaps
// count as empty). Returns 0 for two empty gaps, Go + (n - 1) Ge for one empty
// gap of n bases, -X when the X-drop ends the band before the far corner, and
// NEG_INF or a value near it (far below any score) when the far corner lies
// outside the band or was dropped from it. May use the vector
// layers (counted in work->vector_joins) with the same result. Cannot fail.
int64_t alignment_SG_score_Border(const uint8_t *query,
                                  int64_t qa,
                                  int64_t query_gap,
                                  const uint8_t *subject,
                                  int64_t sa,
                                  int64_t subject_gap,
                                  int64_t X,
                                  const banded_costs &costs,
                                  banded_workspace *work);

// The join for a caller that only tells apart scores above floor: the score
// of alignment_SG_score_Border whenever that is above floor, otherwise a
// value of at most floor. When -X <= floor, the layers stop (returning NEG)
// as soon as the far corner lies outside the band or has been dropped from
// it, since the join then ends at NEG or -X in any case. Cannot fail.
int64_t alignment_SG_score_Border_above(const uint8_t *query,
                                        int64_t qa,
                                        int64_t query_gap,
                                        const uint8_t *subject,
                                        int64_t sa,
                                        int64_t subject_gap,
                                        int64_t X,
                                        int64_t floor,
                                        const banded_costs &costs,
                                        banded_workspace *work);

// Copies the costs' score table into the workspace's byte tables (score_bytes
// tells whether every cell fits). Run by the thread that owns the workspace
// before its joins; the table must not change until the next call. Cannot fail.
void prepare_banded_scores(banded_workspace *work, const banded_costs &costs);

// Whether the processor runs the vectorised join and walk layers (AVX2),
// asked once per process. Cannot fail.
bool vector_layers_available();
