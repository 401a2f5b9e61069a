#pragma once
// Banded global alignment with traceback: rebuilds the gapped columns of one
// stretch between (or beside) the gapless tuples of an alignment. One engine
// serves the three geometries (middle, right, left) and hands every column, in
// left-to-right order, to a consumer (display, PSL blocks or statistics). Each
// call owns its two score tables and its code array and frees them before it
// returns; it only reads the gap scores, the score table and gv_delta, so any
// thread may call it once those are set.

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"
#include "stats/seed_statistics.h"

#include <cstdint>
#include <cstdlib>

constexpr int64_t NEG_INF = -1056964608; // -0x3f000000: sums with it stay far below any score

enum piece_geometry : int {
    PIECE_MIDDLE = 0, // both ends fixed by tuples, band (L - Sh) + 2d + 1, read forwards
    PIECE_RIGHT = 1,  // after the last tuple, band 2d + 1, read forwards
    PIECE_LEFT = 2,   // before the first tuple, band 2d + 1, read backwards from the anchor
};

enum column_kind : int64_t {
    COLUMN_PAIR = 0,     // seq1 character aligned with a seq2 character
    COLUMN_SEQ1_GAP = 1, // seq1 character against a gap
    COLUMN_SEQ2_GAP = 2, // gap against a seq2 character
};

// One column as the engine hands it out. position1 and position2 are 0-based
// positions in seq1 and seq2 of the column's characters; for the sequence that
// holds a gap, the position of its next character to the right (so that
// position + "has a character" is the position after the column).
// code is the traceback code 1..6, 0 for the untested first column of a left piece.
struct piece_column {
    int64_t kind;
    int64_t code;
    int64_t position1;
    int64_t position2;
};

// The message words of one operation: the function word of the "bk" allocation
// message (unused by left pieces) and the texts of warnings 1, 2 and 3.
struct piece_messages {
    const char *bk_function;
    const char *warning1;
    const char *warning2;
    const char *warning3;
};

// The consumers of the engine, and the message words of the nine operations,
// indexed [consumer][geometry].
enum piece_consumer : int {
    CONSUMER_DISPLAY = 0,
    CONSUMER_PSL = 1,
    CONSUMER_STATS = 2,
};
extern const piece_messages gv_piece_messages[3][3];

// Band geometry and score tables of one piece. A cell (p, q) has consumed p
// characters of the long sequence and q of the short one; it is stored in row
// min(p, q) at slot d + p - q:
//
//   row r:  slot 0 .. d-1        slot d        slot d+1 .. W-1
//           (r, r+d-s)           (r, r)        (r+s-d, r)
//           short ahead          corner        long ahead
//
// The start cell (0, 0) is row 0, slot d; the end cell (L, Sh) row Sh, slot e.
struct piece_band {
    const uint8_t *seq1;
    int64_t x0;
    int64_t m;
    const uint8_t *seq2;
    int64_t y0;
    int64_t n;
    bool long_is_seq1; // seq1 is the long sequence (also when m = n)
    bool may_self;     // seq1 and seq2 are the same buffer: same positions never pair
    int64_t L;
    int64_t Sh;
    int64_t d;
    int64_t W;
    int64_t e;    // slot of the end cell, d + L - Sh
    int64_t **mt; // (Sh + 1) x W: best score ending with the cell's aligned pair
    int64_t **in; // (Sh + 1) x W: best score ending with a gap column
};

static inline int64_t max2(int64_t a, int64_t b)
{
    return a >= b ? a : b;
}

// The i-th character (i >= 1) from the anchor: forwards seq[anchor + i - 1],
// backwards (left pieces) seq[anchor - i].
template <int Geometry> static inline int64_t position_from_anchor(int64_t anchor, int64_t i)
{
    return Geometry == PIECE_LEFT ? anchor - i : anchor + i - 1;
}

// seq1 and seq2 positions of the characters of cell (p, q).
template <int Geometry>
static inline void
cell_positions(const piece_band &band, int64_t p, int64_t q, int64_t *i1, int64_t *i2)
{
    const int64_t a = band.long_is_seq1 ? p : q;
    const int64_t b = band.long_is_seq1 ? q : p;
    *i1 = position_from_anchor<Geometry>(band.x0, a);
    *i2 = position_from_anchor<Geometry>(band.y0, b);
}

// Cell coordinates of row r, slot s.
static inline int64_t cell_long(int64_t r, int64_t s, int64_t d)
{
    return s > d ? r + s - d : r;
}
static inline int64_t cell_short(int64_t r, int64_t s, int64_t d)
{
    return s < d ? r + d - s : r;
}

// Table score of the pair of cell (p, q), without the self-comparison rule.
template <int Geometry>
static inline int64_t cell_sigma(const piece_band &band, int64_t p, int64_t q)
{
    int64_t i1, i2;
    cell_positions<Geometry>(band, p, q, &i1, &i2);
    return gp_score_table[band.seq1[i1]][band.seq2[i2]];
}

// Row fill for one orientation. With sigma the pair score (minus infinity when
// both characters are the same position of the same buffer), open/ext the gap
// scores and B(p, q) = max(mt, in):
//
//   mt(p, q) = sigma(p, q) + max(mt(p-1, q-1), in(p-1, q-1))
//   in(p, q) = max( max(mt(p-1, q), mt(p, q-1)) + open,
//                   max(in(p-1, q), in(p, q-1)) + ext )
//
// In slots, row r depends on row r-1 and on its own slots nearer the corner:
//
//   row r-1:  ... [s-1] [s] [s+1] ...
//   row r:    ... [s-1] [s] [s+1] ...     (p-1, q) is slot s-1, (p, q-1) slot s+1
//
// so in[r] is filled from the corner outwards. Cells outside the rectangle
// 0 <= p <= L, 0 <= q <= Sh are minus infinity.
template <int Geometry, bool LongIsSeq1> static void fill_piece_rows(piece_band &band)
{
    const int64_t d = band.d;
    const int64_t W = band.W;
    const int64_t L = band.L;
    const int64_t Sh = band.Sh;
    const int64_t open = gv_param.gap_open;
    const int64_t ext = gv_param.gap_extend;
    int64_t *const *const S = gp_score_table;
    const uint8_t *const long_text = LongIsSeq1 ? band.seq1 : band.seq2;
    const uint8_t *const short_text = LongIsSeq1 ? band.seq2 : band.seq1;
    const int64_t long_anchor = LongIsSeq1 ? band.x0 : band.y0;
    const int64_t short_anchor = LongIsSeq1 ? band.y0 : band.x0;
    const bool may_self = band.may_self;

    for (int64_t r = 1; r <= Sh; r++) {
        const int64_t *const mt_prev = band.mt[r - 1];
        const int64_t *const in_prev = band.in[r - 1];
        int64_t *const mt_row = band.mt[r];
        int64_t *const in_row = band.in[r];
        // Slots whose cell lies in the rectangle.
        const int64_t lo = d + r - Sh > 0 ? d + r - Sh : 0;
        const int64_t hi = d + L - r < W - 1 ? d + L - r : W - 1;
        for (int64_t s = 0; s < lo; s++)
            mt_row[s] = in_row[s] = NEG_INF;
        for (int64_t s = hi + 1; s < W; s++)
            mt_row[s] = in_row[s] = NEG_INF;

        // Slots lo .. d-1: the long character is the r-th, the short one the
        // (r + d - s)-th.
        {
            const int64_t long_position = position_from_anchor<Geometry>(long_anchor, r);
            const uint8_t long_code = long_text[long_position];
            for (int64_t s = lo; s < d; s++) {
                const int64_t short_position =
                    position_from_anchor<Geometry>(short_anchor, r + d - s);
                const uint8_t short_code = short_text[short_position];
                int64_t sigma = LongIsSeq1 ? S[long_code][short_code] : S[short_code][long_code];
                if (may_self && long_position == short_position) sigma = NEG_INF;
                mt_row[s] = sigma + max2(mt_prev[s], in_prev[s]);
            }
        }
        // Slots d .. hi: the short character is the r-th, the long one the
        // (r + s - d)-th.
        {
            const int64_t short_position = position_from_anchor<Geometry>(short_anchor, r);
            const uint8_t short_code = short_text[short_position];
            for (int64_t s = d; s <= hi; s++) {
                const int64_t long_position =
                    position_from_anchor<Geometry>(long_anchor, r + s - d);
                const uint8_t long_code = long_text[long_position];
                int64_t sigma = LongIsSeq1 ? S[long_code][short_code] : S[short_code][long_code];
                if (may_self && long_position == short_position) sigma = NEG_INF;
                mt_row[s] = sigma + max2(mt_prev[s], in_prev[s]);
            }
        }

        // Gap state: the corner, then outwards on either side.
        in_row[d] = max2(max2(mt_prev[d - 1], mt_prev[d + 1]) + open,
                         max2(in_prev[d - 1], in_prev[d + 1]) + ext);
        const int64_t left_stop = lo > 1 ? lo : 1;
        for (int64_t s = d - 1; s >= left_stop; s--)
            in_row[s] = max2(max2(mt_row[s + 1], mt_prev[s - 1]) + open,
                             max2(in_row[s + 1], in_prev[s - 1]) + ext);
        if (lo == 0) in_row[0] = max2(mt_row[1] + open, in_row[1] + ext);
        const int64_t right_stop = hi < W - 2 ? hi : W - 2;
        for (int64_t s = d + 1; s <= right_stop; s++)
            in_row[s] = max2(max2(mt_row[s - 1], mt_prev[s + 1]) + open,
                             max2(in_row[s - 1], in_prev[s + 1]) + ext);
        if (hi == W - 1) in_row[W - 1] = max2(mt_row[W - 2] + open, in_row[W - 2] + ext);
    }
}

// Sets up the band of a piece, allocates and fills both tables. The caller
// guarantees m >= 0 and n >= 0. A left or right piece whose end diagonal lies
// beyond its band of 2d + 1 slots gets its band widened to reach it, so the
// end cell always exists.
template <int Geometry>
static piece_band
PreparePiece(const uint8_t *seq1, int64_t x0, int64_t m, const uint8_t *seq2, int64_t y0, int64_t n)
{
    piece_band band;
    band.seq1 = seq1;
    band.x0 = x0;
    band.m = m;
    band.seq2 = seq2;
    band.y0 = y0;
    band.n = n;
    band.long_is_seq1 = m >= n;
    band.may_self = seq1 == seq2;
    band.L = m >= n ? m : n;
    band.Sh = m >= n ? n : m;
    band.d = (gv_delta > 0 ? gv_delta : 0) + 1;
    const int64_t d = band.d;
    const int64_t spread = band.L - band.Sh;
    if (Geometry == PIECE_MIDDLE)
        band.W = spread + 2 * d + 1;
    else
        band.W = spread <= d ? 2 * d + 1 : spread + d + 1;
    band.e = d + spread;
    const int64_t W = band.W;
    band.mt = int_directtable(band.Sh + 1, W);
    band.in = int_directtable(band.Sh + 1, W);

    const int64_t open = gv_param.gap_open;
    const int64_t ext = gv_param.gap_extend;
    int64_t *const mt0 = band.mt[0];
    int64_t *const in0 = band.in[0];
    for (int64_t s = 0; s < W; s++) {
        const int64_t run = s > d ? s - d : d - s; // leading gap of |s - d| characters
        mt0[s] = NEG_INF;
        in0[s] = run == 0 ? NEG_INF : open + ext * (run - 1);
    }
    mt0[d] = 0;

    if (band.long_is_seq1)
        fill_piece_rows<Geometry, true>(band);
    else
        fill_piece_rows<Geometry, false>(band);
    return band;
}

// Best score of the piece at its end cell.
static inline int64_t piece_end_score(const piece_band &band)
{
    return max2(band.mt[band.Sh][band.e], band.in[band.Sh][band.e]);
}

static inline void release_piece_tables(piece_band &band)
{
    std::free(band.mt);
    std::free(band.in);
    band.mt = nullptr;
    band.in = nullptr;
}

// Codes of a gap column: the long character against a gap (move to (p-1, q))
// or the short character against a gap (move to (p, q-1)); the base code is the
// opening code 3 or 4, +2 gives the continuation 5 or 6.
static inline int32_t long_gap_code(const piece_band &band)
{
    return band.long_is_seq1 ? 3 : 4;
}
static inline int32_t short_gap_code(const piece_band &band)
{
    return band.long_is_seq1 ? 4 : 3;
}

// One traceback step from the cell at row *r, slot *s in state *in_state.
// Writes the column's code, the cell the move lands on and the next state;
// returns 1 or 2 when no neighbour explains the score (warning 1 or 2), else 0.
template <int Geometry>
static inline int traceback_step(const piece_band &band,
                                 int64_t *r,
                                 int64_t *s,
                                 bool *in_state,
                                 int32_t *code,
                                 bool *long_advanced)
{
    const int64_t d = band.d;
    const int64_t row = *r;
    const int64_t slot = *s;
    if (!*in_state) {
        const int64_t sigma =
            cell_sigma<Geometry>(band, cell_long(row, slot, d), cell_short(row, slot, d));
        const int64_t v = band.mt[row][slot];
        if (v == band.mt[row - 1][slot] + sigma) {
            *code = 1;
        } else if (v == band.in[row - 1][slot] + sigma) {
            *code = 2;
            *in_state = true;
        } else {
            return 1;
        }
        *r = row - 1;
        return 0;
    }
    const int64_t open = gv_param.gap_open;
    const int64_t ext = gv_param.gap_extend;
    const int64_t v = band.in[row][slot];
    const int64_t long_row = slot > d ? row : row - 1;   // row of (p-1, q), slot s-1
    const int64_t short_row = slot >= d ? row - 1 : row; // row of (p, q-1), slot s+1
    const bool has_long = slot > 0;
    const bool has_short = slot < band.W - 1;
    if (has_long && v == band.mt[long_row][slot - 1] + open) {
        *long_advanced = true;
        *in_state = false;
    } else if (has_short && v == band.mt[short_row][slot + 1] + open) {
        *long_advanced = false;
        *in_state = false;
    } else if (has_long && v == band.in[long_row][slot - 1] + ext) {
        *long_advanced = true;
    } else if (has_short && v == band.in[short_row][slot + 1] + ext) {
        *long_advanced = false;
    } else {
        return 2;
    }
    const int32_t base = *long_advanced ? long_gap_code(band) : short_gap_code(band);
    *code = *in_state ? base + 2 : base;
    if (*long_advanced) {
        *r = long_row;
        *s = slot - 1;
    } else {
        *r = short_row;
        *s = slot + 1;
    }
    return 0;
}

// Middle and right pieces: traces the filled band from the end cell to the
// anchor into bk, frees the tables, then hands the columns out from the anchor
// on and frees bk. After warning 1 or 2 the piece hands out no column.
template <int Geometry, typename Consumer>
static void TraceForwardPiece(piece_band &band, const piece_messages &messages, Consumer &consumer)
{
    const int64_t m = band.m;
    const int64_t n = band.n;
    const int64_t capacity = m + n + 1;
    int32_t *bk =
        allocate_array<int32_t>(static_cast<size_t>(capacity), "bk", messages.bk_function);
    int64_t r = band.Sh;
    int64_t s = band.e;
    bool in_state = band.mt[r][s] < band.in[r][s]; // ties go to mt
    bk[0] = in_state ? 2 : 1;
    int64_t count = 1;
    bool failed = false;
    while (r >= 1) {
        int32_t code = 0;
        bool long_advanced = false;
        const int fault = traceback_step<Geometry>(band, &r, &s, &in_state, &code, &long_advanced);
        if (fault != 0) {
            warning(fault == 1 ? messages.warning1 : messages.warning2);
            failed = true;
            break;
        }
        bk[count++] = code;
    }
    if (!failed && s != band.d) {
        // A gap run that touches the anchor: continuations first, so that read
        // from the anchor the opening code comes first.
        const int32_t base = s > band.d ? long_gap_code(band) : short_gap_code(band);
        const int64_t run = s > band.d ? s - band.d : band.d - s;
        for (int64_t t = 1; t < run; t++)
            bk[count++] = base + 2;
        bk[count++] = base;
    }
    release_piece_tables(band);

    if (!failed) {
        int64_t k = 0;
        int64_t l = 0;
        for (int64_t index = count - 1; index >= 1 && (k < m || l < n); index--) {
            piece_column column;
            column.code = bk[index];
            column.position1 = band.x0 + k;
            column.position2 = band.y0 + l;
            switch (bk[index]) {
            case 1:
            case 2:
                if (k >= m || l >= n)
                    index = 0; // a code that would leave the piece ends the walk
                else {
                    column.kind = COLUMN_PAIR;
                    k++;
                    l++;
                    consumer.take(column);
                }
                break;
            case 3:
            case 5:
                if (k >= m)
                    index = 0;
                else {
                    column.kind = COLUMN_SEQ1_GAP;
                    k++;
                    consumer.take(column);
                }
                break;
            case 4:
            case 6:
                if (l >= n)
                    index = 0;
                else {
                    column.kind = COLUMN_SEQ2_GAP;
                    l++;
                    consumer.take(column);
                }
                break;
            default: warning(messages.warning3); break;
            }
        }
    }
    std::free(bk);
}

// Left pieces: the traceback runs from the end cell (the leftmost column)
// towards the anchor on the right, so each column goes to the consumer as soon
// as it is found. The end cell's column is always an aligned pair and is not
// tested; the trace goes on at its diagonal neighbour in the state the end
// cell's own scores select. After warning 1 or 2 the trace stops; the columns
// already handed out stay.
template <typename Consumer>
static void TraceLeftPiece(piece_band &band, const piece_messages &messages, Consumer &consumer)
{
    const int64_t d = band.d;
    piece_column column;
    column.kind = COLUMN_PAIR;
    column.code = 0;
    column.position1 = band.x0 - band.m;
    column.position2 = band.y0 - band.n;
    consumer.take(column);

    int64_t r = band.Sh - 1;
    int64_t s = band.e;
    bool in_state = band.mt[band.Sh][s] < band.in[band.Sh][s];
    bool failed = false;
    while (r >= 1) {
        const int64_t p = cell_long(r, s, d);
        const int64_t q = cell_short(r, s, d);
        int32_t code = 0;
        bool long_advanced = false;
        const bool was_gap = in_state;
        const int fault =
            traceback_step<PIECE_LEFT>(band, &r, &s, &in_state, &code, &long_advanced);
        if (fault != 0) {
            warning(fault == 1 ? messages.warning1 : messages.warning2);
            failed = true;
            break;
        }
        // Read backwards, the p-th long character is at anchor - p. A gap
        // column of cell (p, q) leaves the other sequence's q-th (or p-th)
        // character to the cells on its right, so that is its next position.
        int64_t i1, i2;
        cell_positions<PIECE_LEFT>(band, p, q, &i1, &i2);
        column.code = code;
        column.position1 = i1;
        column.position2 = i2;
        if (!was_gap)
            column.kind = COLUMN_PAIR;
        else if (long_advanced == band.long_is_seq1)
            column.kind = COLUMN_SEQ1_GAP;
        else
            column.kind = COLUMN_SEQ2_GAP;
        consumer.take(column);
    }
    if (!failed && s != d) {
        // The gap run that touches the anchor, left to right: continuation
        // codes first, the column next to the anchor opens.
        const bool long_run = s > d;
        const int64_t run = long_run ? s - d : d - s;
        const bool seq1_run = long_run == band.long_is_seq1;
        for (int64_t t = run; t >= 1; t--) {
            const int32_t base = seq1_run ? 3 : 4;
            column.code = t == 1 ? base : base + 2;
            column.kind = seq1_run ? COLUMN_SEQ1_GAP : COLUMN_SEQ2_GAP;
            column.position1 = seq1_run ? band.x0 - t : band.x0;
            column.position2 = seq1_run ? band.y0 : band.y0 - t;
            consumer.take(column);
        }
    }
    release_piece_tables(band);
}

// Aligns one piece and hands its columns to consumer.take(const piece_column &)
// in left-to-right order. Returns the best score at the end cell (0 and no
// column for a piece with a negative length, or a left piece with an empty
// side). Ends the process with the "itable" or "bk" allocation message.
template <int Geometry, typename Consumer>
static int64_t align_piece(const uint8_t *seq1,
                           int64_t x0,
                           int64_t m,
                           const uint8_t *seq2,
                           int64_t y0,
                           int64_t n,
                           const piece_messages &messages,
                           Consumer &consumer)
{
    if (m < 0 || n < 0) return 0;
    if (Geometry == PIECE_LEFT && (m == 0 || n == 0)) return 0;
    piece_band band = PreparePiece<Geometry>(seq1, x0, m, seq2, y0, n);
    const int64_t score = piece_end_score(band);
    if (Geometry == PIECE_LEFT)
        TraceLeftPiece(band, messages, consumer);
    else
        TraceForwardPiece<Geometry>(band, messages, consumer);
    return score;
}
