#include "align/banded_xdrop.h"

#include "align/traceback.h"
#include "align/vector_layers_impl.h"
#include "base/params.h"
#include "stats/seed_statistics.h"

#include <cstdint>
#include <cstring>

namespace
{

constexpr int64_t NEG = NEG_INF; // minus infinity of the banded recurrence

// The routine of one instantiation of the shared body.
enum routine : int {
    EXTEND_LEFT = 0,  // left of the first tuple, moving towards the sequence starts
    EXTEND_RIGHT = 1, // right of the last tuple
    JOIN = 2,         // gap between two tuples, subject gap >= query gap
    JOIN_SWAPPED = 3, // gap between two tuples, query gap > subject gap
};

// The four rows share the alignment buffer: at most ROW_WORDS words each. Rows
// lie ROW_SKEW words further apart than the band needs, so that the same cell
// of two rows never shares the low address bits (no false store-to-load
// dependencies between the rows).
constexpr int64_t ROW_WORDS = BANDED_WORKSPACE_WORDS / 4;
constexpr int64_t ROW_SKEW = 8;
constexpr int64_t ROW_CELLS = ROW_WORDS - 2 - ROW_SKEW; // widest stored band

inline int64_t max2(int64_t x, int64_t y)
{
    return x > y ? x : y;
}
inline int64_t min2(int64_t x, int64_t y)
{
    return x < y ? x : y;
}
inline int64_t max4(int64_t w, int64_t x, int64_t y, int64_t z)
{
    return max2(max2(w, x), max2(y, z));
}

// Address difference (c + cb) - (a + ab) of two sequence positions, exact
// whenever both lie in one buffer; it is zero exactly when they are one byte.
inline int64_t address_gap(const uint8_t *a, int64_t ab, const uint8_t *c, int64_t cb)
{
    const uint64_t ca = reinterpret_cast<uintptr_t>(c) + static_cast<uint64_t>(cb);
    const uint64_t aa = reinterpret_cast<uintptr_t>(a) + static_cast<uint64_t>(ab);
    return static_cast<int64_t>(ca - aa);
}

// The shared body. Sequence "a" is the one of arm A, "c" the one of arm C:
// query and subject for the extensions and the join, subject and query for the
// swapped join (then the score is read M[c][a] so that it stays M[query][subject]).
//
// Layer t, band cell k (corner k = B, arm A k < B, arm C k > B), direction
// dir = +1 (right, join) or -1 (left), bases ab = a0, cb = c0 (right) or
// a0 - 1, c0 - 1 (left):
//   a(t, k) = ab + dir (t - 1 + max(B - k, 0)),  c(t, k) = cb + dir (t - 1 + max(k - B, 0)).
// Cell (t, k) exists when B - k <= roomA - t and k - B <= roomC - t.
//
//   H(0, B) = 0, H(0, k != B) = NEG, G(0, B) = NEG, G(0, k != B) = Go + (|k - B| - 1) Ge
//   H(t, k) = max(H(t-1, k), G(t-1, k)) + s(a(t,k), c(t,k))      s = NEG on a self pair
//   G(t, B) = max(G(t-1, B-1) + Ge, G(t-1, B+1) + Ge, H(t-1, B-1) + Go, H(t-1, B+1) + Go)
//   k < B:  G(t, k) = max(G(t-1, k-1) + Ge, G(t, k+1) + Ge, H(t-1, k-1) + Go, H(t, k+1) + Go)
//   k > B:  G(t, k) = max(G(t-1, k+1) + Ge, G(t, k-1) + Ge, H(t-1, k+1) + Go, H(t, k-1) + Go)
// with every cell outside the live range [l, v] or not existing at t equal to NEG.
// After the match step the range shrinks from each edge while H(t, .) and
// H(t-1, .) are both below -X; when both edges reach the corner the routine stops.
//
// Buffer: four rows, cells stored at index k - l0 + 1 with one NEG pad word at
// each end, so that k - 1 and k + 1 are always readable:
//
//   row 0  H  | pad | l0 ... B ... v0 | pad |      rows 0/1 and 2/3 swap roles
//   row 1  H  | pad | l0 ... B ... v0 | pad |      (current / previous layer)
//   row 2  G  | ...                         |      after each layer
//   row 3  G  | ...                         |
//
// Returns the join score (extensions return 0 and write best and positions).
// With stop_unreachable, a join returns NEG as soon as the end cell lies
// outside the live range: the range only shrinks, so the score would be NEG
// or, if the band empties later, -X.
template <int R>
int64_t banded_score(const uint8_t *a,
                     int64_t a0,
                     int64_t roomA,
                     const uint8_t *c,
                     int64_t c0,
                     int64_t roomC,
                     int64_t X,
                     int64_t *best,
                     int64_t *a_best,
                     int64_t *c_best,
                     const banded_costs &costs,
                     banded_workspace *work,
                     bool stop_unreachable = false)
{
    constexpr bool is_join = R == JOIN || R == JOIN_SWAPPED;
    constexpr int64_t dir = R == EXTEND_LEFT ? -1 : 1;
    const int64_t B = costs.delta + 1;
    const int64_t Go = costs.gap_open;
    const int64_t Ge = costs.gap_extend;
    // M[x][y] is S[x * CODE_COUNT + y]: one load instead of two.
    const int64_t *const S = costs.score;

    if (roomA < 0) roomA = 0;
    if (roomC < 0) roomC = 0;
    const int64_t T = min2(roomA, roomC);
    const int64_t D = is_join ? roomC - roomA : 0;
    if (T == 0) return D == 0 ? 0 : Go + (D - 1) * Ge;

    // Stored cells. Cells further out than a room never exist at any layer.
    int64_t l0 = max2(0, B - roomA);
    int64_t v0 = min2(2 * B + D, B + roomC);
    if (is_join && Ge < 0 && X < -NEG) {
        // At layer 1, H(1, k) <= Go + (dist - 1) Ge + max_abs_score for a cell dist
        // bases from the corner, and H(0, k) = NEG: every cell further out than
        // dist_max is trimmed there in any case, so it is never stored.
        const int64_t room = X + Go + costs.max_abs_score;
        const int64_t dist_max = room < 0 ? 0 : room / (-Ge) + 1;
        l0 = max2(l0, B - dist_max);
        v0 = min2(v0, B + dist_max);
    }
    // A band wider than the buffer keeps the cells that fit around the corner;
    // the others count as outside the band.
    if (B - l0 > (ROW_CELLS - 1) / 2) l0 = B - (ROW_CELLS - 1) / 2;
    if (v0 - l0 > ROW_CELLS - 1) v0 = l0 + ROW_CELLS - 1;

    // From here on k is the stored index: cell k of the band is row[k - l0 + 1].
    const int64_t shift = 1 - l0;
    const int64_t Bk = B + shift;
    const int64_t last = v0 + shift;
    const int64_t end_cell = B + D + shift;
    const int64_t ab = R == EXTEND_LEFT ? a0 - 1 : a0;
    const int64_t cb = R == EXTEND_LEFT ? c0 - 1 : c0;
    // The one band cell (if any) that pairs a position with itself: a(t,k) and
    // c(t,k) name the same byte when dir (B - k) = (c + cb) - (a + ab).
    const int64_t self_offset = address_gap(a, ab, c, cb);
    const int64_t self_cell =
        (self_offset > -(last + 2) && self_offset < last + 2) ? Bk - dir * self_offset : -1;
    if (is_join && stop_unreachable && end_cell > last) return NEG;

#ifdef DORV_VECTOR_LAYERS
    if constexpr (is_join) {
        const bool no_self_cell = self_cell < 1 || self_cell > last;
        if (!work->plain_only && work->score_bytes && no_self_cell && Bk - 1 <= JOIN_ARM_A_MAX &&
            last - Bk + 1 <= JOIN_ARM_C_MAX && roomA <= JOIN_COPY_MAX && roomC <= JOIN_COPY_MAX &&
            Go >= -VECTOR_COST_MAX && Go <= VECTOR_COST_MAX && Ge >= -VECTOR_COST_MAX &&
            Ge <= VECTOR_COST_MAX && X <= (int64_t{1} << 28) && vector_layers_available()) {
            const vector_join job = {a,   ab, roomA, c,    cb, roomC,    T,
                                     X,   Go, Ge,    last, Bk, end_cell, stop_unreachable,
                                     work};
            work->vector_joins++;
            return R == JOIN_SWAPPED ? join_vector_swapped_avx2(job) : join_vector_avx2(job);
        }
    }
#endif
    int64_t *Hp = work->rows;
    const int64_t stride = last + 2 + ROW_SKEW;
    int64_t *Hc = Hp + stride;
    int64_t *Gp = Hc + stride;
    int64_t *Gc = Gp + stride;
    Hp[0] = Hc[0] = Gp[0] = Gc[0] = NEG;
    Hp[last + 1] = Hc[last + 1] = Gp[last + 1] = Gc[last + 1] = NEG;
    for (int64_t k = 1; k <= last; k++) {
        const int64_t dist = k > Bk ? k - Bk : Bk - k;
        Hp[k] = NEG;
        Gp[k] = Go + (dist - 1) * Ge;
    }
    Hp[Bk] = 0;
    Gp[Bk] = NEG;

    // Gap terms of a cell, Q(t, k) = max(G(t, k) + Ge, H(t, k) + Go): the gap
    // step of layer t reads Q(t, k + 1) (arm A) or Q(t, k - 1) (arm C) of its
    // own layer and Q(t - 1, k -+ 1) of the previous one, so each Q is worked
    // out once and kept in two more rows when the buffer holds six. Cells
    // outside the live range have H = G = NEG, hence Q = QNEG.
    const bool q_rows = 6 * stride <= BANDED_WORKSPACE_WORDS;
    const int64_t QNEG = max2(NEG + Ge, NEG + Go);
    int64_t *Qp = Gc + stride;
    int64_t *Qc = Qp + stride;
    if (q_rows) {
        for (int64_t k = 0; k <= last + 1; k++) {
            Qp[k] = max2(Gp[k] + Ge, Hp[k] + Go);
            Qc[k] = QNEG;
        }
        Qp[0] = Qp[last + 1] = QNEG;
    }

    int64_t best_score = is_join ? 0 : *best;
    int64_t best_a = is_join ? 0 : *a_best;
    int64_t best_c = is_join ? 0 : *c_best;
    // The left extension reports a cell's positions (inclusive starts), the right
    // one the positions plus one (exclusive ends).
    constexpr int64_t report = R == EXTEND_RIGHT ? 1 : 0;
    const int64_t negX = -X;
    int64_t l = 1;
    int64_t v = last;

    for (int64_t t = 1; t <= T; t++) {
        int64_t lo = max2(l, Bk - roomA + t); // first existing live cell of the layer
        int64_t hi = min2(v, Bk + roomC - t); // last existing live cell of the layer
        for (int64_t k = l; k < lo; k++)
            Hc[k] = NEG;
        for (int64_t k = hi + 1; k <= v; k++)
            Hc[k] = NEG;

        // Match step, in increasing k. Arm A: c fixed, a moves (away from the
        // corner as k decreases); arm C: a fixed, c moves.
        const int64_t a_corner = ab + dir * (t - 1);
        const int64_t c_corner = cb + dir * (t - 1);
        {
            // M[a][cc] walks a column, M[cc][a] (swapped) a row.
            const int64_t *const line =
                R == JOIN_SWAPPED ? S + c[c_corner] * CODE_COUNT : S + c[c_corner];
            constexpr int64_t step = R == JOIN_SWAPPED ? 1 : CODE_COUNT;
            const bool has_self = self_cell >= lo && self_cell < Bk;
            if (is_join && !has_self) {
                // No cell of this arm pairs a base with itself.
                for (int64_t k = lo; k < Bk; k++)
                    Hc[k] = max2(Hp[k], Gp[k]) + line[a[a_corner + dir * (Bk - k)] * step];
            } else
                for (int64_t k = lo; k < Bk; k++) {
                    const int64_t ai = a_corner + dir * (Bk - k);
                    const int64_t s = k == self_cell ? NEG : line[a[ai] * step];
                    const int64_t h = max2(Hp[k], Gp[k]) + s;
                    Hc[k] = h;
                    if (!is_join && h > best_score) {
                        best_score = h;
                        best_a = ai + report;
                        best_c = c_corner + report;
                    }
                }
        }
        {
            const int64_t *const line =
                R == JOIN_SWAPPED ? S + a[a_corner] : S + a[a_corner] * CODE_COUNT;
            constexpr int64_t step = R == JOIN_SWAPPED ? CODE_COUNT : 1;
            const bool has_self = self_cell >= Bk && self_cell <= hi;
            if (is_join && !has_self) {
                for (int64_t k = Bk; k <= hi; k++)
                    Hc[k] = max2(Hp[k], Gp[k]) + line[c[c_corner + dir * (k - Bk)] * step];
            } else
                for (int64_t k = Bk; k <= hi; k++) {
                    const int64_t ci = c_corner + dir * (k - Bk);
                    const int64_t s = k == self_cell ? NEG : line[c[ci] * step];
                    const int64_t h = max2(Hp[k], Gp[k]) + s;
                    Hc[k] = h;
                    if (!is_join && h > best_score) {
                        best_score = h;
                        best_a = a_corner + report;
                        best_c = ci + report;
                    }
                }
        }

        // X-drop trim of both edges.
        while (l < Bk && Hc[l] < negX && Hp[l] < negX) {
            Hc[l] = Hp[l] = Gc[l] = Gp[l] = NEG;
            if (q_rows) Qc[l] = Qp[l] = QNEG;
            l++;
        }
        while (v > Bk && Hc[v] < negX && Hp[v] < negX) {
            Hc[v] = Hp[v] = Gc[v] = Gp[v] = NEG;
            if (q_rows) Qc[v] = Qp[v] = QNEG;
            v--;
        }
        if (l == v) {
            if (!is_join) {
                *best = best_score;
                *a_best = best_a;
                *c_best = best_c;
            }
            return negX;
        }
        if (is_join && stop_unreachable && v < end_cell) return NEG;

        lo = max2(lo, l);
        hi = min2(hi, v);

        // Gap step from the corner outwards. The cells just outside [l, v] are
        // NEG, so the outermost live cells need no formula of their own.
        if (q_rows) {
            // The same maxima as below, with each cell's gap terms taken once.
            Gc[Bk] = max2(Qp[Bk - 1], Qp[Bk + 1]);
            const int64_t q_corner = max2(Gc[Bk] + Ge, Hc[Bk] + Go);
            Qc[Bk] = q_corner;
            int64_t q = q_corner;
            for (int64_t k = Bk - 1; k >= lo; k--) {
                const int64_t g = max2(Qp[k - 1], q);
                Gc[k] = g;
                q = max2(g + Ge, Hc[k] + Go);
                Qc[k] = q;
            }
            for (int64_t k = lo - 1; k >= l; k--) {
                Gc[k] = NEG;
                Qc[k] = QNEG; // H is NEG there too
            }
            q = q_corner;
            for (int64_t k = Bk + 1; k <= hi; k++) {
                const int64_t g = max2(Qp[k + 1], q);
                Gc[k] = g;
                q = max2(g + Ge, Hc[k] + Go);
                Qc[k] = q;
            }
            for (int64_t k = hi + 1; k <= v; k++) {
                Gc[k] = NEG;
                Qc[k] = QNEG;
            }
            int64_t *rotate = Qp;
            Qp = Qc;
            Qc = rotate;
        } else {
            Gc[Bk] = max4(Gp[Bk - 1] + Ge, Gp[Bk + 1] + Ge, Hp[Bk - 1] + Go, Hp[Bk + 1] + Go);
            for (int64_t k = Bk - 1; k >= lo; k--)
                Gc[k] = max4(Gp[k - 1] + Ge, Gc[k + 1] + Ge, Hp[k - 1] + Go, Hc[k + 1] + Go);
            for (int64_t k = lo - 1; k >= l; k--)
                Gc[k] = NEG;
            for (int64_t k = Bk + 1; k <= hi; k++)
                Gc[k] = max4(Gp[k + 1] + Ge, Gc[k - 1] + Ge, Hp[k + 1] + Go, Hc[k - 1] + Go);
            for (int64_t k = hi + 1; k <= v; k++)
                Gc[k] = NEG;
        }

        int64_t *rotate = Hp;
        Hp = Hc;
        Hc = rotate;
        rotate = Gp;
        Gp = Gc;
        Gc = rotate;
    }

    if (!is_join) {
        *best = best_score;
        *a_best = best_a;
        *c_best = best_c;
        return 0;
    }
    // The end cell pairs the last bases of both gaps at layer T.
    if (end_cell > last) return NEG;
    return max2(Hp[end_cell], Gp[end_cell]);
}

} // namespace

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
                                    banded_workspace *work)
{
    banded_score<EXTEND_LEFT>(query, qa, query_room, subject, sa, subject_room, X, best,
                              query_start, subject_start, costs, work);
}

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
                                     banded_workspace *work)
{
    banded_score<EXTEND_RIGHT>(query, qa, query_room, subject, sa, subject_room, X, best, query_end,
                               subject_end, costs, work);
}

int64_t alignment_SG_score_Border(const uint8_t *query,
                                  int64_t qa,
                                  int64_t query_gap,
                                  const uint8_t *subject,
                                  int64_t sa,
                                  int64_t subject_gap,
                                  int64_t X,
                                  const banded_costs &costs,
                                  banded_workspace *work)
{
    // A negative gap is treated as an empty one.
    if (query_gap < 0) query_gap = 0;
    if (subject_gap < 0) subject_gap = 0;
    if (subject_gap >= query_gap)
        return banded_score<JOIN>(query, qa, query_gap, subject, sa, subject_gap, X, nullptr,
                                  nullptr, nullptr, costs, work);
    return banded_score<JOIN_SWAPPED>(subject, sa, subject_gap, query, qa, query_gap, X, nullptr,
                                      nullptr, nullptr, costs, work);
}

int64_t alignment_SG_score_Border_above(const uint8_t *query,
                                        int64_t qa,
                                        int64_t query_gap,
                                        const uint8_t *subject,
                                        int64_t sa,
                                        int64_t subject_gap,
                                        int64_t X,
                                        int64_t floor,
                                        const banded_costs &costs,
                                        banded_workspace *work)
{
    // NEG and -X are both at most floor: the join may stop once its end cell
    // can no longer be reached.
    const bool stop = -X <= floor;
    if (query_gap < 0) query_gap = 0;
    if (subject_gap < 0) subject_gap = 0;
    if (subject_gap >= query_gap)
        return banded_score<JOIN>(query, qa, query_gap, subject, sa, subject_gap, X, nullptr,
                                  nullptr, nullptr, costs, work, stop);
    return banded_score<JOIN_SWAPPED>(subject, sa, subject_gap, query, qa, query_gap, X, nullptr,
                                      nullptr, nullptr, costs, work, stop);
}

banded_costs current_banded_costs()
{
    // The score table is one block of CODE_COUNT rows (int_directtable).
    return {gp_score_table[0], gv_param.gap_open, gv_param.gap_extend, gv_delta, gv_max_abs_score};
}

void prepare_banded_scores(banded_workspace *work, const banded_costs &costs)
{
    static_assert(CODE_COUNT == 32, "byte tables hold 32 codes");
    const int64_t *const S = costs.score;
    bool fits = true;
    int64_t abs_top = 0;
    for (int64_t x = 0; x < CODE_COUNT; x++)
        for (int64_t y = 0; y < CODE_COUNT; y++) {
            const int64_t score = S[x * CODE_COUNT + y];
            fits = fits && score >= INT8_MIN && score <= INT8_MAX;
            const int64_t size = score < 0 ? -score : score;
            if (fits && size > abs_top) abs_top = size;
            const int8_t byte = static_cast<int8_t>(fits ? score : 0);
            work->score_row8[x][y] = byte;
            work->score_column8[y][x] = byte;
        }
    work->score_bytes = fits;
    work->score_abs_top = fits ? abs_top : 0;
    // Codes that score as one of the codes 0-3 in every pair (lower-case
    // letters do in the default table).
    for (int64_t x = 0; x < CODE_COUNT; x++) {
        work->low_code[x] = x < 4 ? static_cast<uint8_t>(x) : 255;
        for (int64_t c = 0; x >= 4 && c < 4 && work->low_code[x] == 255; c++) {
            bool same = true;
            for (int64_t y = 0; y < CODE_COUNT && same; y++)
                same = S[x * CODE_COUNT + y] == S[c * CODE_COUNT + y] &&
                       S[y * CODE_COUNT + x] == S[y * CODE_COUNT + c];
            if (same) work->low_code[x] = static_cast<uint8_t>(c);
        }
    }
    bool blind = true;
    for (int64_t x = 0; x < CODE_COUNT; x++)
        for (int64_t y = 0; y < CODE_COUNT; y++)
            blind = blind && S[x * CODE_COUNT + y] == S[(x & 15) * CODE_COUNT + (y & 15)];
    work->case_blind = blind;
    work->pair_code_bits = static_cast<uint8_t>(blind ? 0xec : 0xfc);
    for (int64_t x = 0; x < 4; x++)
        for (int64_t y = 0; y < 4; y++)
            work->pair_score8[x * 4 + y] = work->score_row8[x][y];
}

bool vector_layers_available()
{
#ifdef DORV_VECTOR_LAYERS
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}
