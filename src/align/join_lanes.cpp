#include "align/join_lanes.h"

#include "align/traceback.h"
#include "align/vector_layers_impl.h"
#include "base/params.h"

#include <cstdint>
#include <cstring>

namespace
{

constexpr int64_t NEG = NEG_INF; // minus infinity of the banded recurrence

inline int64_t max2(int64_t x, int64_t y)
{
    return x > y ? x : y;
}
inline int64_t min2(int64_t x, int64_t y)
{
    return x < y ? x : y;
}

// The single join of one request.
int64_t single_join(const uint8_t *query,
                    const uint8_t *subject,
                    const join_request &request,
                    const banded_costs &costs,
                    banded_workspace *work)
{
    return alignment_SG_score_Border_above(query, request.qa, request.query_gap, subject,
                                           request.sa, request.subject_gap, request.X,
                                           request.floor, costs, work);
}

#ifdef DORV_VECTOR_LAYERS

// Lanes of 16 bits, sixteen to a vector. Values of the lanes: every finite
// value of a join's recurrence is the score of a path through at most
// roomA + roomC + LANE_ARM_C + 2 steps from layer 0 (the layer-0 gap values
// included), each adding a score, Go or Ge, so it lies within
// LANE_FINITE = 16000 when that many steps of the largest cost fit; such
// joins take the lanes (lane_setup). In a lane's cells of a layer (lo .. hi)
// every value is finite: H and M come from the same cell's M of the layer
// before, and the gap chain starts at the corner, whose Q takes its H. Cells
// outside hold LANE_NEG (in Q: qneg = max(LANE_NEG + Ge, LANE_NEG + Go)), set
// by a blend, never read by the cells of the layer but as NEG would be: below
// -X and below every finite value. The gap step may add Ge to qneg once
// before a maximum with a finite value drops it; a cost of at most
// LANE_COST_MAX keeps that within 16 bits. Other sums of cells outside the layer may wrap; they are
// never read. The end cell's M is finite or LANE_NEG (the single join's NEG).
typedef int16_t lane_value;
constexpr int LANES = 16;
constexpr int64_t LANE_FINITE = 16000;
constexpr int64_t LANE_NEG = -24000;
constexpr int64_t LANE_COST_MAX = 2000;
// Band of a lane join, in cells r relative to the corner (arm A r < 0, arm C
// r > 0): at most LANE_ARM_A cells below the corner and LANE_ARM_C above.
constexpr int32_t LANE_ARM_A = 24;
constexpr int32_t LANE_ARM_C = 48;
// Rows hold the cells -LANE_ARM_A - 1 .. LANE_ARM_C + 1 (one pad cell on each side).
constexpr int32_t LANE_CELLS = LANE_ARM_A + LANE_ARM_C + 3;
// Longest gap of a lane join, and the letter ring (a power of two holding a
// gap and the farthest cell a layer reads past it).
constexpr int64_t LANE_ROOM_MAX = 448;
constexpr int64_t LANE_RING = 512;
// Requests taken together (sorted by layer count).
constexpr int64_t LANE_BATCH = 256;
static_assert((LANE_RING & (LANE_RING - 1)) == 0 && LANE_RING >= LANE_ROOM_MAX + LANE_ARM_C,
              "ring too small");

inline int32_t cell(int32_t r)
{
    return r + LANE_ARM_A + 1;
}

// Address difference (c + cb) - (a + ab) of two sequence positions, exact
// whenever both lie in one buffer; zero exactly when they are one byte.
inline int64_t address_gap(const uint8_t *a, int64_t ab, const uint8_t *c, int64_t cb)
{
    const uint64_t ca = reinterpret_cast<uintptr_t>(c) + static_cast<uint64_t>(cb);
    const uint64_t aa = reinterpret_cast<uintptr_t>(a) + static_cast<uint64_t>(ab);
    return static_cast<int64_t>(ca - aa);
}

// A join as a lane holds it, in the single join's terms: arm A is the shorter
// gap (the query's unless swapped), T = roomA layers, D = roomC - roomA, the
// stored band [l0, v0] relative to the corner, the end cell at r = D.
struct lane_job {
    const uint8_t *a;
    int64_t ab;
    int32_t roomA;
    const uint8_t *c;
    int64_t cb;
    int32_t roomC;
    bool swapped;
    int32_t l0;
    int32_t v0;
    int32_t D;
    int32_t negX;
    bool stop;
    bool mapped;     // a gap holds codes of 4 or more, read through low_code
    int64_t request; // index of the request
};

// The single join's set-up of one request, and whether its join fits the
// lanes: a band within the lane rows, gaps of at most LANE_ROOM_MAX bases,
// costs, gaps and X whose values fit the lanes (see LANE_FINITE), no self
// pair in the band, at least one layer, and an end cell the stopping join
// does not give up at once. The letter codes are tested by lane_codes.
bool lane_setup(const uint8_t *query,
                const uint8_t *subject,
                const join_request &request,
                const banded_costs &costs,
                lane_job *job)
{
    const int64_t query_gap = max2(request.query_gap, 0);
    const int64_t subject_gap = max2(request.subject_gap, 0);
    const bool swapped = query_gap > subject_gap;
    const int64_t roomA = swapped ? subject_gap : query_gap;
    const int64_t roomC = swapped ? query_gap : subject_gap;
    const int64_t X = request.X;
    const int64_t B = costs.delta + 1;
    const int64_t Go = costs.gap_open;
    const int64_t Ge = costs.gap_extend;
    const int64_t cost = max2(costs.max_abs_score, max2(Go < 0 ? -Go : Go, Ge < 0 ? -Ge : Ge));
    if (roomA == 0 || roomC > LANE_ROOM_MAX || X > LANE_FINITE || X < -LANE_FINITE ||
        cost > LANE_COST_MAX || (roomA + roomC + LANE_ARM_C + 2) * cost > LANE_FINITE)
        return false;
    const int64_t D = roomC - roomA;
    int64_t l0 = max2(0, B - roomA);
    int64_t v0 = min2(2 * B + D, B + roomC);
    if (Ge < 0 && X < -NEG) {
        const int64_t room = X + Go + costs.max_abs_score;
        const int64_t dist_max = room < 0 ? 0 : room / (-Ge) + 1;
        l0 = max2(l0, B - dist_max);
        v0 = min2(v0, B + dist_max);
    }
    if (B - l0 > LANE_ARM_A || v0 - B > LANE_ARM_C) return false;
    const bool stop = -X <= request.floor;
    if (stop && B + D > v0) return false;
    job->a = swapped ? subject : query;
    job->ab = swapped ? request.sa : request.qa;
    job->c = swapped ? query : subject;
    job->cb = swapped ? request.qa : request.sa;
    // The band cell r pairs a(ab + t - 1 - min(r, 0)) with c(cb + t - 1 + max(r, 0)):
    // the same byte when r = -(c + cb - a - ab).
    const int64_t self_offset = address_gap(job->a, job->ab, job->c, job->cb);
    if (self_offset >= B - v0 && self_offset <= B - l0) return false;
    job->roomA = static_cast<int32_t>(roomA);
    job->roomC = static_cast<int32_t>(roomC);
    job->swapped = swapped;
    job->l0 = static_cast<int32_t>(l0 - B);
    job->v0 = static_cast<int32_t>(v0 - B);
    job->D = static_cast<int32_t>(D);
    job->negX = static_cast<int32_t>(-X);
    job->stop = stop;
    return true;
}

// Bits at or above 4 of any of the n bytes at p, eight bytes to a word.
uint64_t high_code_bits(const uint8_t *p, int32_t n)
{
    uint64_t any = 0;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof(word));
        any |= word;
    }
    for (; i < n; i++)
        any |= p[i];
    return any & 0xfcfcfcfcfcfcfcfcu;
}

// Whether every byte of n at p scores as a code below 4 (low_code).
bool low_codes(const uint8_t *p, int32_t n, const uint8_t *low_code)
{
    uint8_t any = 0;
    for (int32_t i = 0; i < n; i++)
        any |= p[i] < CODE_COUNT ? low_code[p[i]] : 255;
    return any < 4;
}

// Whether every letter of both gaps scores as a code below 4 (the lanes'
// table holds those); sets job->mapped when some letter is not one of them.
bool lane_codes(lane_job *job, const uint8_t *low_code)
{
    job->mapped = (high_code_bits(job->a + job->ab, job->roomA) |
                   high_code_bits(job->c + job->cb, job->roomC)) != 0;
    return !job->mapped || (low_codes(job->a + job->ab, job->roomA, low_code) &&
                            low_codes(job->c + job->cb, job->roomC, low_code));
}

DORV_AVX2 inline __m128i load_letters(const uint8_t *bytes)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(bytes));
}
DORV_AVX2 inline __m256i load_lanes(const lane_value *x)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(x));
}
DORV_AVX2 inline void store_lanes(lane_value *x, __m256i value)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(x), value);
}
DORV_AVX2 inline int32_t largest_lane(__m256i x)
{
    __m128i m = _mm_max_epi16(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0xb1));
    m = _mm_max_epi16(m, _mm_shufflelo_epi16(m, 0xb1));
    return static_cast<int16_t>(_mm_extract_epi16(m, 0));
}
DORV_AVX2 inline int32_t smallest_lane(__m256i x)
{
    __m128i m = _mm_min_epi16(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0xb1));
    m = _mm_min_epi16(m, _mm_shufflelo_epi16(m, 0xb1));
    return static_cast<int16_t>(_mm_extract_epi16(m, 0));
}
// One bit per lane of a lane mask (all ones or zero in each lane).
DORV_AVX2 inline uint32_t lane_bits(__m256i mask)
{
    const __m128i bytes =
        _mm_packs_epi16(_mm256_castsi256_si128(mask), _mm256_extracti128_si256(mask, 1));
    return static_cast<uint32_t>(_mm_movemask_epi8(bytes));
}

// The state of the lanes: per cell r and lane the rows H, M = max(H, G) and
// Q = max(G + Ge, H + Go) of the last layer (in place: a layer reads a cell's
// own H and M and its neighbours' Q of the layer before, in an order that
// finds them unchanged), the letter rings, and per lane its live range
// [l, v], t - roomA, roomC - t, -X, D, the stop flag and whether it holds a
// join.
struct lanes_state {
    alignas(32) lane_value H[LANE_CELLS][LANES];
    alignas(32) lane_value M[LANE_CELLS][LANES];
    alignas(32) lane_value Q[LANE_CELLS][LANES];
    // ringA[p][lane]: arm A letter p - g0 of the lane's join (g0: the global
    // layer of its first layer), encoded so that ringA | ringC is the query
    // code times 4 plus the subject code; ringC likewise for arm C.
    alignas(32) uint8_t ringA[LANE_RING][LANES];
    alignas(32) uint8_t ringC[LANE_RING][LANES];
    alignas(32) lane_value l[LANES];
    alignas(32) lane_value v[LANES];
    alignas(32) lane_value tA[LANES];
    alignas(32) lane_value cT[LANES];
    alignas(32) lane_value negX[LANES];
    alignas(32) lane_value D[LANES];
    alignas(32) lane_value stop[LANES];
    alignas(32) lane_value live[LANES];
    // Layer 0 of every join by cell (the same for all of them: it depends
    // on the costs only), copied into a lane's band when it takes a join.
    lane_value H0[LANE_CELLS];
    lane_value M0[LANE_CELLS];
    lane_value Q0[LANE_CELLS];
    int64_t request[LANES]; // the request a lane works on
    int32_t band_lo[LANES]; // stored band of the lane's last join: the cells
    int32_t band_hi[LANES]; // whose H may differ from NEG
};

// The joins that fit the lanes, taken in the order `order`: most layers
// first, so that the joins a lane takes last are short and the lanes run
// out at about the same layer (on the assembly's first links this takes 13%
// fewer layers and 6% fewer cells than an order by band width).
struct lanes_source {
    const lane_job *jobs;
    const int32_t *order;
    int64_t count;
    int64_t next;
    int64_t *scores;
    const banded_costs *costs;
    banded_workspace *work;
};

// Writes n letters times scale into one lane's column of a ring from row p
// on (rows of LANES bytes), wrapping at LANE_RING rows.
inline void
copy_column(uint8_t *column, int64_t p, const uint8_t *letters, int32_t n, uint8_t scale)
{
    const int64_t first = min2(n, LANE_RING - p);
    uint8_t *at = column + p * LANES;
    int64_t x = 0;
    // Eight letters to a word: codes below 4 times 4 stay within their bytes.
    for (; x + 8 <= first; x += 8, at += 8 * LANES) {
        uint64_t word;
        std::memcpy(&word, letters + x, sizeof(word));
        word *= scale;
#    pragma GCC unroll 8
        for (int b = 0; b < 8; b++)
            at[b * LANES] = static_cast<uint8_t>(word >> (8 * b));
    }
    for (; x < first; x++, at += LANES)
        *at = static_cast<uint8_t>(letters[x] * scale);
    at = column;
    for (; x < n; x++, at += LANES)
        *at = static_cast<uint8_t>(letters[x] * scale);
}

// copy_column for letters read through low_code.
inline void copy_mapped_column(uint8_t *column,
                               int64_t p,
                               const uint8_t *letters,
                               int32_t n,
                               uint8_t scale,
                               const uint8_t *low_code)
{
    const int64_t first = min2(n, LANE_RING - p);
    uint8_t *at = column + p * LANES;
    int64_t x = 0;
    for (; x < first; x++, at += LANES)
        *at = static_cast<uint8_t>(low_code[letters[x]] * scale);
    at = column;
    for (; x < n; x++, at += LANES)
        *at = static_cast<uint8_t>(low_code[letters[x]] * scale);
}

// Puts the next job into lane `lane`, whose first layer is global layer g;
// false when none is left. Layer 0 of the recurrence: H(0, 0) = 0,
// H(0, r) = NEG, G(0, 0) = NEG, G(0, r) = Go + (|r| - 1) Ge.
bool start_lane(lanes_state &state, lanes_source &source, int lane, int64_t g)
{
    if (source.next == source.count) {
        state.l[lane] = state.v[lane] = 0;
        state.live[lane] = 0;
        return false;
    }
    const lane_job &job = source.jobs[source.order[source.next++]];
    // Letters into the ring, encoded for the table index (the query's code
    // times 4).
    const uint8_t scaleA = job.swapped ? 1 : 4;
    const uint8_t scaleC = job.swapped ? 4 : 1;
    const int64_t p = g & (LANE_RING - 1);
    if (job.mapped) {
        copy_mapped_column(&state.ringA[0][lane], p, job.a + job.ab, job.roomA, scaleA,
                           source.work->low_code);
        copy_mapped_column(&state.ringC[0][lane], p, job.c + job.cb, job.roomC, scaleC,
                           source.work->low_code);
    } else {
        copy_column(&state.ringA[0][lane], p, job.a + job.ab, job.roomA, scaleA);
        copy_column(&state.ringC[0][lane], p, job.c + job.cb, job.roomC, scaleC);
    }
    const int32_t from = job.l0 < state.band_lo[lane] ? job.l0 : state.band_lo[lane];
    const int32_t to = job.v0 > state.band_hi[lane] ? job.v0 : state.band_hi[lane];
    // H of the last join's stored band outside the new one back to NEG.
    for (int32_t r = from; r < job.l0; r++)
        state.H[cell(r)][lane] = LANE_NEG;
    for (int32_t r = job.v0 + 1; r <= to; r++)
        state.H[cell(r)][lane] = LANE_NEG;
    for (int32_t k = cell(job.l0); k <= cell(job.v0); k++) {
        state.H[k][lane] = state.H0[k];
        state.M[k][lane] = state.M0[k];
        state.Q[k][lane] = state.Q0[k];
    }
    state.band_lo[lane] = job.l0;
    state.band_hi[lane] = job.v0;
    state.l[lane] = static_cast<lane_value>(job.l0);
    state.v[lane] = static_cast<lane_value>(job.v0);
    state.tA[lane] = static_cast<lane_value>(1 - job.roomA);
    state.cT[lane] = static_cast<lane_value>(job.roomC - 1);
    state.negX[lane] = static_cast<lane_value>(job.negX);
    state.D[lane] = static_cast<lane_value>(job.D);
    state.stop[lane] = job.stop ? -1 : 0;
    state.live[lane] = -1;
    state.request[lane] = job.request;
    return true;
}

// The joins of the source, sixteen lanes at a time. Each lane runs the single
// join's recurrence (banded_xdrop.cpp) in cells r = k - B relative to the
// corner, one cell of all the lanes per step, so that a layer has no lane
// moves. Layer t of a lane, its live range [l, v], lo = max(l, t - roomA),
// hi = min(v, roomC - t) (the cells of the layer):
//   H(t, r) = M(t - 1, r) + s(t, r) for r in [lo, hi], NEG elsewhere
//   trim: from l up (r < 0) and from v down (r > 0) while H(t, r) and
//         H(t - 1, r) are both below -X; l = v ends the join at -X, v < D
//         with the stop flag at NEG
//   G(t, 0) = max(Q(t - 1, -1), Q(t - 1, 1))
//   r < 0: G(t, r) = max(Q(t - 1, r - 1), Q(t, r + 1))
//   r > 0: G(t, r) = max(Q(t - 1, r + 1), Q(t, r - 1))
//   M(t, r) = max(H, G), Q(t, r) = max(G + Ge, H + Go) for r in [lo, hi],
//   NEG and QNEG elsewhere; a neighbour's Q outside [l, v] reads QNEG.
// The last layer (t = roomA) gives M(T, D), or NEG when D > v.
//
// The cells of a step are the window of every lane's live range; a lane's
// cells in the window outside its own range hold NEG in H (a lane's H keeps
// values only inside the stored band of its join, cleared when the lane
// takes the next one), so the trim runs over them as over trimmed cells.
//
//   rows H, M, Q   | pad | -LANE_ARM_A ... 0 ... LANE_ARM_C | pad |  x 16 lanes
//   ringA, ringC   letters by global layer, one byte column per lane
DORV_AVX2 void run_lanes(lanes_source &source, const int8_t (*row8)[32])
{
    lanes_state state;
    const int64_t Go = source.costs->gap_open;
    const int64_t Ge = source.costs->gap_extend;
    const lane_value neg = static_cast<lane_value>(LANE_NEG);
    const lane_value qneg = static_cast<lane_value>(max2(LANE_NEG + Ge, LANE_NEG + Go));
    for (int32_t k = 0; k < LANE_CELLS; k++)
        for (int lane = 0; lane < LANES; lane++) {
            state.H[k][lane] = state.M[k][lane] = neg;
            state.Q[k][lane] = qneg;
        }
    for (int32_t r = -LANE_ARM_A - 1; r <= LANE_ARM_C + 1; r++) {
        const int64_t dist = r < 0 ? -r : r;
        const int64_t H0 = r == 0 ? 0 : LANE_NEG;
        const int64_t G0 = r == 0 ? LANE_NEG : Go + (dist - 1) * Ge;
        state.H0[cell(r)] = static_cast<lane_value>(H0);
        state.M0[cell(r)] = static_cast<lane_value>(max2(H0, G0));
        // The corner's Q: Go, which is what max(NEG + Ge, Go) gives.
        state.Q0[cell(r)] = static_cast<lane_value>(r == 0 ? Go : G0 + Ge);
    }
    std::memset(state.ringA, 0, sizeof(state.ringA));
    std::memset(state.ringC, 0, sizeof(state.ringC));
    int live = 0;
    for (int lane = 0; lane < LANES; lane++) {
        state.band_lo[lane] = state.band_hi[lane] = 0;
        live += start_lane(state, source, lane, 0) ? 1 : 0;
    }
    if (live == 0) return;

    // Scores by the index query code * 4 + subject code (codes 0-3, which
    // the letters are mapped to).
    alignas(16) int8_t table_bytes[16];
    for (int q = 0; q < 4; q++)
        for (int s = 0; s < 4; s++)
            table_bytes[q * 4 + s] = row8[q][s];
    const __m128i table = _mm_load_si128(reinterpret_cast<const __m128i *>(table_bytes));
    const __m256i negv = _mm256_set1_epi16(neg);
    const __m256i qnegv = _mm256_set1_epi16(qneg);
    const __m256i gov = _mm256_set1_epi16(static_cast<lane_value>(Go));
    const __m256i gev = _mm256_set1_epi16(static_cast<lane_value>(Ge));
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(-1);
    constexpr int64_t RING = LANE_RING - 1;

    for (int64_t g = 0;; g++) {
        const __m256i livev = load_lanes(state.live);
        const __m256i lv = load_lanes(state.l);
        const __m256i vv = load_lanes(state.v);
        const __m256i tAv = load_lanes(state.tA);
        const __m256i cTv = load_lanes(state.cT);
        const __m256i negXv = load_lanes(state.negX);
        const int32_t curA = -smallest_lane(lv);
        const int32_t curC = largest_lane(vv);
        const __m128i a_corner = load_letters(state.ringA[g & RING]);
        const __m128i c_corner = load_letters(state.ringC[g & RING]);

        // Match step and trim. Arm A cell r pairs a(t - 1 - r) with c(t - 1),
        // arm C cell r a(t - 1) with c(t - 1 + r): ring positions g - r, g + r.
        __m256i lo1 = _mm256_sub_epi16(_mm256_max_epi16(lv, tAv), one);
        // The trimmed cells are those where the run of dead cells from the
        // window's edge reaches (cells below l count as dead): l after the
        // trim is the edge plus their number (run is -1 where it goes on).
        __m256i run = ones;
        __m256i l_after = _mm256_set1_epi16(static_cast<lane_value>(-curA));
        __m256i rv = l_after;
        for (int32_t r = -curA; r < 0; r++, rv = _mm256_add_epi16(rv, one)) {
            const __m128i index = _mm_or_si128(load_letters(state.ringA[(g - r) & RING]), c_corner);
            const __m256i s = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(table, index));
            const __m256i h =
                _mm256_blendv_epi8(negv, _mm256_add_epi16(load_lanes(state.M[cell(r)]), s),
                                   _mm256_cmpgt_epi16(rv, lo1));
            const __m256i dead =
                _mm256_and_si256(_mm256_cmpgt_epi16(negXv, h),
                                 _mm256_cmpgt_epi16(negXv, load_lanes(state.H[cell(r)])));
            store_lanes(state.H[cell(r)], h);
            run = _mm256_and_si256(run, dead);
            l_after = _mm256_sub_epi16(l_after, run);
        }
        {
            const __m256i s =
                _mm256_cvtepi8_epi16(_mm_shuffle_epi8(table, _mm_or_si128(a_corner, c_corner)));
            store_lanes(state.H[cell(0)], _mm256_add_epi16(load_lanes(state.M[cell(0)]), s));
        }
        __m256i hi1 = _mm256_add_epi16(_mm256_min_epi16(vv, cTv), one);
        run = ones;
        __m256i v_after = _mm256_set1_epi16(static_cast<lane_value>(curC));
        rv = v_after;
        for (int32_t r = curC; r > 0; r--, rv = _mm256_sub_epi16(rv, one)) {
            const __m128i index = _mm_or_si128(a_corner, load_letters(state.ringC[(g + r) & RING]));
            const __m256i s = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(table, index));
            const __m256i h =
                _mm256_blendv_epi8(negv, _mm256_add_epi16(load_lanes(state.M[cell(r)]), s),
                                   _mm256_cmpgt_epi16(hi1, rv));
            const __m256i dead =
                _mm256_and_si256(_mm256_cmpgt_epi16(negXv, h),
                                 _mm256_cmpgt_epi16(negXv, load_lanes(state.H[cell(r)])));
            store_lanes(state.H[cell(r)], h);
            run = _mm256_and_si256(run, dead);
            v_after = _mm256_add_epi16(v_after, run);
        }
        const uint32_t dropped =
            lane_bits(_mm256_and_si256(livev, _mm256_cmpeq_epi16(l_after, v_after)));
        const uint32_t unreachable =
            lane_bits(_mm256_and_si256(_mm256_and_si256(livev, load_lanes(state.stop)),
                                       _mm256_cmpgt_epi16(load_lanes(state.D), v_after))) &
            ~dropped;

        // Gap step from the corner outwards.
        lo1 = _mm256_sub_epi16(_mm256_max_epi16(l_after, tAv), one);
        hi1 = _mm256_add_epi16(_mm256_min_epi16(v_after, cTv), one);
        {
            const __m256i below = _mm256_blendv_epi8(qnegv, load_lanes(state.Q[cell(-1)]),
                                                     _mm256_cmpgt_epi16(zero, l_after));
            const __m256i above = _mm256_blendv_epi8(qnegv, load_lanes(state.Q[cell(1)]),
                                                     _mm256_cmpgt_epi16(v_after, zero));
            const __m256i G = _mm256_max_epi16(below, above);
            const __m256i H = load_lanes(state.H[cell(0)]);
            const __m256i q_corner =
                _mm256_max_epi16(_mm256_add_epi16(G, gev), _mm256_add_epi16(H, gov));
            store_lanes(state.M[cell(0)], _mm256_max_epi16(H, G));
            store_lanes(state.Q[cell(0)], q_corner);
            __m256i q = q_corner;
            rv = ones;
            for (int32_t r = -1; r >= -curA; r--, rv = _mm256_sub_epi16(rv, one)) {
                const __m256i next = _mm256_blendv_epi8(qnegv, load_lanes(state.Q[cell(r - 1)]),
                                                        _mm256_cmpgt_epi16(rv, l_after));
                const __m256i Gr = _mm256_max_epi16(next, q);
                const __m256i Hr = load_lanes(state.H[cell(r)]);
                q = _mm256_max_epi16(_mm256_add_epi16(Gr, gev), _mm256_add_epi16(Hr, gov));
                const __m256i in = _mm256_cmpgt_epi16(rv, lo1);
                store_lanes(state.M[cell(r)],
                            _mm256_blendv_epi8(negv, _mm256_max_epi16(Hr, Gr), in));
                store_lanes(state.Q[cell(r)], _mm256_blendv_epi8(qnegv, q, in));
            }
            q = q_corner;
            rv = one;
            for (int32_t r = 1; r <= curC; r++, rv = _mm256_add_epi16(rv, one)) {
                const __m256i next = _mm256_blendv_epi8(qnegv, load_lanes(state.Q[cell(r + 1)]),
                                                        _mm256_cmpgt_epi16(v_after, rv));
                const __m256i Gr = _mm256_max_epi16(next, q);
                const __m256i Hr = load_lanes(state.H[cell(r)]);
                q = _mm256_max_epi16(_mm256_add_epi16(Gr, gev), _mm256_add_epi16(Hr, gov));
                const __m256i in = _mm256_cmpgt_epi16(hi1, rv);
                store_lanes(state.M[cell(r)],
                            _mm256_blendv_epi8(negv, _mm256_max_epi16(Hr, Gr), in));
                store_lanes(state.Q[cell(r)], _mm256_blendv_epi8(qnegv, q, in));
            }
        }
        const uint32_t ended = lane_bits(_mm256_and_si256(livev, _mm256_cmpeq_epi16(tAv, zero))) &
                               ~dropped & ~unreachable;
        store_lanes(state.l, l_after);
        store_lanes(state.v, v_after);
        store_lanes(state.tA, _mm256_add_epi16(tAv, one));
        store_lanes(state.cT, _mm256_sub_epi16(cTv, one));

        uint32_t finished = dropped | unreachable | ended;
        while (finished != 0) {
            const int lane = __builtin_ctz(finished);
            finished &= finished - 1;
            const int64_t index = state.request[lane];
            const uint32_t bit = 1u << lane;
            if ((dropped & bit) != 0)
                source.scores[index] = state.negX[lane];
            else if ((unreachable & bit) != 0)
                source.scores[index] = NEG;
            else {
                const int32_t d = state.D[lane];
                const int64_t end = d > state.v[lane] ? LANE_NEG : state.M[cell(d)][lane];
                source.scores[index] = end == LANE_NEG ? NEG : end;
            }
            if (!start_lane(state, source, lane, g + 1)) live--;
        }
        if (live == 0) return;
    }
}

#endif // DORV_VECTOR_LAYERS

} // namespace

void alignment_SG_score_Border_batch(const uint8_t *query,
                                     const uint8_t *subject,
                                     const join_request *requests,
                                     int64_t count,
                                     int64_t *scores,
                                     const banded_costs &costs,
                                     banded_workspace *work)
{
#ifdef DORV_VECTOR_LAYERS
    const int64_t Go = costs.gap_open;
    const int64_t Ge = costs.gap_extend;
    if (count > 1 && !work->plain_only && work->score_bytes && Go >= -VECTOR_COST_MAX &&
        Go <= VECTOR_COST_MAX && Ge >= -VECTOR_COST_MAX && Ge <= VECTOR_COST_MAX &&
        vector_layers_available()) {
        // The requests in parts of LANE_BATCH: the joins that fit the lanes
        // by layer count, most layers first (a counting sort), the others at
        // once.
        constexpr int32_t KEYS = LANE_ROOM_MAX;
        lane_job jobs[LANE_BATCH];
        int32_t key[LANE_BATCH];
        int32_t order[LANE_BATCH];
        for (int64_t first = 0; first < count; first += LANE_BATCH) {
            const int64_t part = min2(LANE_BATCH, count - first);
            int32_t starts[KEYS + 1] = {};
            int64_t fit = 0;
            for (int64_t i = first; i < first + part; i++) {
                lane_job &job = jobs[fit];
                if (lane_setup(query, subject, requests[i], costs, &job) &&
                    lane_codes(&job, work->low_code)) {
                    job.request = i;
                    key[fit] = static_cast<int32_t>(LANE_ROOM_MAX - job.roomA);
                    starts[key[fit] + 1]++;
                    fit++;
                } else
                    scores[i] = single_join(query, subject, requests[i], costs, work);
            }
            if (fit == 0) continue;
            for (int32_t k = 0; k < KEYS; k++)
                starts[k + 1] += starts[k];
            for (int64_t j = 0; j < fit; j++)
                order[starts[key[j]]++] = static_cast<int32_t>(j);
            work->lane_joins += fit;
            lanes_source source = {jobs, order, fit, 0, scores, &costs, work};
            run_lanes(source, work->score_row8);
        }
        return;
    }
#endif
    for (int64_t i = 0; i < count; i++)
        scores[i] = single_join(query, subject, requests[i], costs, work);
}
