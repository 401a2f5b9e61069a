#pragma once
// Private to the banded join and the diagonal walks: the limits within which
// their AVX2 bodies give the values of the plain ones, the record the vector
// join takes, the entry points of the AVX2 bodies (banded_xdrop_avx2.cpp,
// xdrop_walk_avx2.cpp) and the lane helpers those share. The AVX2 code is
// built where the compiler targets x86-64 (DORV_VECTOR_LAYERS) and run only
// where vector_layers_available(), the one processor check, allows it.

#include "align/banded_xdrop.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#    include <immintrin.h>
#    define DORV_VECTOR_LAYERS 1
#    define DORV_AVX2          __attribute__((target("avx2")))
#endif

// Order of the diagonal of shift sh in a walk (0, +1, -1, +2, -2, ...) and back.
static inline int64_t shift_order(int64_t sh)
{
    return sh > 0 ? 2 * sh - 1 : -2 * sh;
}
static inline int64_t order_shift(int64_t k)
{
    return (k & 1) != 0 ? (k + 1) / 2 : -(k / 2);
}

// Vector join.
constexpr int64_t JOIN_COPY_MAX = 2048;    // longest gap copied for the vector join
constexpr int64_t VECTOR_COST_MAX = 65536; // largest |Go|, |Ge| of the vector join
// Widest stored band the vector join holds: cells of arm A (B - 1 of them when
// the band starts at stored cell 1), and of the corner with arm C.
constexpr int64_t JOIN_ARM_A_MAX = 16;
constexpr int64_t JOIN_ARM_C_MAX = 32;

struct vector_join {
    const uint8_t *a;
    int64_t ab;
    int64_t roomA;
    const uint8_t *c;
    int64_t cb;
    int64_t roomC;
    int64_t T;
    int64_t X;
    int64_t Go;
    int64_t Ge;
    int64_t last;
    int64_t Bk;
    int64_t end_cell;
    bool stop_unreachable;        // NEG once the end cell leaves the live range
    const banded_workspace *work; // byte tables
};

// Diagonal walk look-over. Its 16-bit lanes start at best + Go + |sh - lb| Ge
// with best in [-LIMIT / 4, LIMIT], Go in [-LIMIT / 4, 0] and |sh - lb| Ge in
// [-30 LIMIT / 64, 0] (|sh - lb| <= 2 delta <= 30), so within [-15500, 16000];
// lim steps move them by at most lim max|S| <= LIMIT more: every value lies
// in [-31500, 32000], inside 16 bits.
constexpr int64_t LOOK_OVER_LIMIT = 16000;
constexpr int64_t LOOK_OVER_SHIFTS = 15; // largest delta the 32 lanes (two vectors) hold
constexpr int64_t LOOK_OVER_STEPS = 512; // longest walk (lim) the look-over copies

#ifdef DORV_VECTOR_LAYERS

// The vector join of the plain or the swapped orientation, called by the
// plain join once the band, the gaps and the costs fit its limits (the test
// stands beside the call) and the processor has AVX2. Returns the join score.
DORV_AVX2 int64_t join_vector_avx2(const vector_join &job);
DORV_AVX2 int64_t join_vector_swapped_avx2(const vector_join &job);

// The look-over of the walks (xdrop_walk_avx2.cpp says what it computes).
DORV_AVX2 int64_t first_changing_diagonal_left_avx2(const uint8_t *query,
                                                    int64_t qa,
                                                    const uint8_t *subject,
                                                    int64_t sa,
                                                    int64_t lim,
                                                    int64_t delta,
                                                    int64_t k0,
                                                    int64_t best,
                                                    int64_t lb,
                                                    int64_t next,
                                                    int64_t negX,
                                                    int64_t Go,
                                                    int64_t Ge,
                                                    const int8_t (*rows)[32]);
DORV_AVX2 int64_t first_changing_diagonal_right_avx2(const uint8_t *query,
                                                     int64_t qa,
                                                     const uint8_t *subject,
                                                     int64_t sa,
                                                     int64_t lim,
                                                     int64_t delta,
                                                     int64_t k0,
                                                     int64_t best,
                                                     int64_t lb,
                                                     int64_t next,
                                                     int64_t negX,
                                                     int64_t Go,
                                                     int64_t Ge,
                                                     const int8_t (*rows)[32]);

// 16 steps k = 0 .. 15 of a diagonal walked at once, from the workspace's
// pair table (pair_score8): on the right, step k pairs q[k] with s[k]; on the
// left, q[-k] with s[-k] (q and s are the cells of step 0). With P_k the sum
// of the scores of steps 0 .. k, the first step with P_k < stop_below stops
// the walk (stop, 16 when none does); among the steps before it, the first of
// the highest P_k counts if that P_k > passes (best_step and best_sum, else
// best_step -1); end_sum is P_15. stop is -1 when one of the codes has a bit
// of pair_code_bits set (nothing else is set then). The sums are bytes:
// 16 max|S| <= 127 must hold (score_bytes and score_abs_top <= 7), and the
// two bounds lie in [-128, 127] (a caller clamps its own: the sums lie within
// +-112, so a clamped bound decides every step as the unclamped one).
struct diagonal_block {
    int32_t stop;
    int32_t best_step;
    int32_t best_sum;
    int32_t end_sum;
};
constexpr int64_t DIAGONAL_BLOCK_TOP = 7; // largest max|S| of the blocks
DORV_AVX2 diagonal_block diagonal_block_left_avx2(const uint8_t *q,
                                                  const uint8_t *s,
                                                  const banded_workspace &work,
                                                  int64_t stop_below,
                                                  int64_t passes);
DORV_AVX2 diagonal_block diagonal_block_right_avx2(const uint8_t *q,
                                                   const uint8_t *s,
                                                   const banded_workspace &work,
                                                   int64_t stop_below,
                                                   int64_t passes);

// One side's diagonal for diagonal_blocks_both_avx2: the cells of its step 0
// (the left side's step k pairs q[-k] with s[-k], the right side's q[k] with
// s[k]), its lim, and in and out the first step to walk g, the running score
// h before it, the best top and the step from (the walk's next) where top
// was reached.
struct diagonal_run {
    const uint8_t *q;
    const uint8_t *s;
    int64_t lim;
    int64_t g;
    int64_t h;
    int64_t top;
    int64_t from;
    bool stopped; // out: the diagonal ended below -X (g is then not kept)
};

// Walks the left and the right diagonal in blocks of 16 steps, both sides'
// blocks in one vector while both go on: the values of
// diagonal_block_{left,right}_avx2 block after block, each side while
// g + 16 <= lim and its block's codes are in the pair table and until it
// stops. A side that has not stopped goes on from g step by step. The same
// limits as the single blocks (score_abs_top <= DIAGONAL_BLOCK_TOP).
DORV_AVX2 void diagonal_blocks_both_avx2(diagonal_run &left,
                                         diagonal_run &right,
                                         int64_t negX,
                                         const banded_workspace &work);

// Both look-overs of a group at once, the left side's lanes and the right
// side's in the two halves of one vector of 8-bit lanes: for each side what
// first_changing_diagonal_{left,right}_avx2 returns with that side's values.
// A side's steps run side by side with the other's, so the pair takes the
// steps of the longer of the two look-overs. Both sides must meet the
// look-over's limits, and the byte limits: delta <= LOOK_OVER_BYTE_SHIFTS
// (one half holds a band), X + max|S| <= 127 and each best in
// [LOOK_OVER_BYTE_BEST_MIN, LOOK_OVER_BYTE_BEST_MAX]. Then a lane alive
// before a step lies in [-X, best], the step moves it by at most max|S|, and
// the saturating byte sum is exact wherever the lane stays alive: a sum that
// saturates is below -X (dead) or above best (changed) either way, and so is
// a start below -128 after its first step. case_blind: the table's
// (banded_workspace::case_blind), which lets a step score its letters with
// one shuffle; false is right for any table.
struct look_over_side {
    const uint8_t *query;
    int64_t qa;
    const uint8_t *subject;
    int64_t sa;
    int64_t lim;
    int64_t k0;
    int64_t best;
    int64_t lb;
    int64_t next;
};
constexpr int64_t LOOK_OVER_BYTE_SHIFTS = 7;
constexpr int64_t LOOK_OVER_BYTE_BEST_MIN = -127;
constexpr int64_t LOOK_OVER_BYTE_BEST_MAX = 126;
DORV_AVX2 void first_changing_diagonals_both_avx2(const look_over_side &left,
                                                  const look_over_side &right,
                                                  int64_t delta,
                                                  int64_t negX,
                                                  int64_t Go,
                                                  int64_t Ge,
                                                  const int8_t (*rows)[32],
                                                  bool case_blind,
                                                  int64_t *k_left,
                                                  int64_t *k_right);

// Scores of sixteen letters through a 32-entry byte table held as its low and
// high 16 entries (codes are below 32: bit 4 picks the upper half).
DORV_AVX2 static inline __m128i byte_scores(__m128i letters, __m128i low, __m128i high)
{
    const __m128i from_low = _mm_shuffle_epi8(low, letters);
    const __m128i from_high = _mm_shuffle_epi8(high, letters);
    const __m128i pick = _mm_slli_epi16(letters, 3);
    return _mm_blendv_epi8(from_low, from_high, pick);
}

#endif // DORV_VECTOR_LAYERS
