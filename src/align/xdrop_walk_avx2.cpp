// AVX2 body of the diagonal walks' look-over (see xdrop_walk.cpp for the walk
// and vector_layers_impl.h for when it is taken).

#include "align/vector_layers_impl.h"

#include <cstdint>
#include <cstring>

#ifdef DORV_VECTOR_LAYERS

namespace
{

// The diagonals of orders k0 .. 2 delta walked all at once, one 16-bit lane
// per shift in NV vectors of sixteen lanes (NV = 2 once delta passes 7), as if
// none of them changed the walk: each from `next` with h = best + Go +
// |sh - lb| Ge, a lane ending at its first step below -X. A diagonal changes
// the walk when it passes best before ending (then lb, next and best move) or
// walks up to lim (then the walk ends); a self diagonal, or one that ends
// first, leaves everything as it was. Returns the order of the first diagonal
// that changes the walk, or 2 delta + 1 when none does.
template <bool LEFT, int NV>
__attribute__((target("avx2"))) int64_t first_changing_diagonal(const uint8_t *query,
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
                                                                const int8_t (*rows)[32])
{
    static_assert(2 * LOOK_OVER_SHIFTS + 1 <= 32, "two vectors hold every shift");
    if (next >= lim) return k0; // the next diagonal ends the walk at once
    // Lane j reads subject base sa - delta + j + g at step g (right, shift
    // j - delta) or sa - delta + j - g (left, shift delta - j): one load of
    // 16 NV bases from lane 0's base, straight from the subject wherever that
    // load stays inside the bases the walk may read, [sa - delta, sa + lim +
    // delta) on the right and [sa - (lim - 1) - delta, sa + delta) on the
    // left. The steps whose load would pass the end (the last ones on the
    // right, the first ones on the left) read an edge copy instead: the 16 NV
    // bases at that end of the range, followed by as many zeros. Lanes past
    // 2 delta are never live, whatever they read.
    constexpr int64_t LOAD = 16 * NV;
    const int64_t first_read = LEFT ? sa - (lim - 1) - delta : sa - delta;
    const int64_t end_read = LEFT ? sa + delta : sa + lim + delta;
    const int64_t edge_start = end_read - LOAD;
    // Right: steps g > last_direct load from the copy. Left: steps g < first_direct.
    const int64_t last_direct = lim + 2 * delta - LOAD;
    const int64_t first_direct = LOAD - 2 * delta;
    alignas(32) uint8_t edge[2 * LOAD];
    for (int64_t k = 0; k < 2 * LOAD; k += 32)
        _mm256_store_si256(reinterpret_cast<__m256i *>(edge + k), _mm256_setzero_si256());
    if (edge_start < first_read) // a walk shorter than one load: the range, then zeros
        std::memcpy(edge + (first_read - edge_start), subject + first_read,
                    static_cast<size_t>(end_read - first_read));
    else if (NV == 1)
        _mm_store_si128(reinterpret_cast<__m128i *>(edge),
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(subject + edge_start)));
    else
        _mm256_store_si256(
            reinterpret_cast<__m256i *>(edge),
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(subject + edge_start)));
    // The self diagonal (if any) pairs each base with itself: never a change.
    const int64_t self_shift =
        LEFT ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(subject) +
                                    static_cast<uint64_t>(sa) - reinterpret_cast<uintptr_t>(query) -
                                    static_cast<uint64_t>(qa))
             : static_cast<int64_t>(reinterpret_cast<uintptr_t>(query) + static_cast<uint64_t>(qa) -
                                    reinterpret_cast<uintptr_t>(subject) -
                                    static_cast<uint64_t>(sa));
    // Lane j of vector i (j counted over all vectors) walks shift delta - j
    // (left) or j - delta (right); lanes past 2 delta are never live and
    // start at 0. The starts lie within 16 bits (the look-over limits), so
    // 16-bit arithmetic gives them exactly. A self shift outside the band
    // matches no lane.
    const int64_t self_in_band = self_shift >= -delta && self_shift <= delta ? self_shift : 0x4000;
    const __m256i lane_numbers =
        _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i delta_v = _mm256_set1_epi16(static_cast<int16_t>(delta));
    const __m256i band_end = _mm256_set1_epi16(static_cast<int16_t>(2 * delta + 1));
    const __m256i first_order = _mm256_set1_epi16(static_cast<int16_t>(k0));
    const __m256i self_v = _mm256_set1_epi16(static_cast<int16_t>(self_in_band));
    const __m256i lb_v = _mm256_set1_epi16(static_cast<int16_t>(lb));
    const __m256i from_v = _mm256_set1_epi16(static_cast<int16_t>(best + Go));
    const __m256i ge_v = _mm256_set1_epi16(static_cast<int16_t>(Ge));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi16(1);
    __m256i h[NV], alive[NV], changed[NV];
#    pragma GCC unroll 2
    for (int i = 0; i < NV; i++) {
        const __m256i j =
            _mm256_add_epi16(lane_numbers, _mm256_set1_epi16(static_cast<int16_t>(16 * i)));
        const __m256i sh = LEFT ? _mm256_sub_epi16(delta_v, j) : _mm256_sub_epi16(j, delta_v);
        const __m256i in_band = _mm256_cmpgt_epi16(band_end, j);
        // shift_order: 2 sh - 1 for a positive shift, -2 sh otherwise.
        const __m256i twice = _mm256_add_epi16(sh, sh);
        const __m256i order =
            _mm256_blendv_epi8(_mm256_sub_epi16(zero, twice), _mm256_sub_epi16(twice, one),
                               _mm256_cmpgt_epi16(sh, zero));
        const __m256i excluded = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi16(sh, zero), _mm256_cmpgt_epi16(first_order, order)),
            _mm256_cmpeq_epi16(sh, self_v));
        alive[i] = _mm256_andnot_si256(excluded, in_band);
        const __m256i moves = _mm256_abs_epi16(_mm256_sub_epi16(sh, lb_v));
        h[i] = _mm256_and_si256(in_band, _mm256_add_epi16(from_v, _mm256_mullo_epi16(moves, ge_v)));
        changed[i] = zero;
    }
    const __m256i stop_below = _mm256_set1_epi16(static_cast<int16_t>(negX));
    const __m256i best_v = _mm256_set1_epi16(static_cast<int16_t>(best));
    int64_t g = next;
    for (; g < lim; g++) {
        const int8_t *const row = rows[LEFT ? query[qa - g] : query[qa + g]];
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 16));
        const int64_t lane0 = LEFT ? sa - delta - g : sa - delta + g;
        const bool direct = LEFT ? g >= first_direct : g <= last_direct;
        const uint8_t *const letters_at = direct ? subject + lane0 : edge + (lane0 - edge_start);
        __m256i any = _mm256_setzero_si256();
#    pragma GCC unroll 2
        for (int i = 0; i < NV; i++) {
            const __m128i letters =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(letters_at + 16 * i));
            const __m128i scores = byte_scores(letters, low, high);
            h[i] = _mm256_add_epi16(h[i], _mm256_cvtepi8_epi16(scores));
            alive[i] = _mm256_andnot_si256(_mm256_cmpgt_epi16(stop_below, h[i]), alive[i]);
            const __m256i passed = _mm256_and_si256(alive[i], _mm256_cmpgt_epi16(h[i], best_v));
            changed[i] = _mm256_or_si256(changed[i], passed);
            alive[i] = _mm256_andnot_si256(passed, alive[i]);
            any = _mm256_or_si256(any, alive[i]);
        }
        if (_mm256_testz_si256(any, any)) break;
    }
    uint64_t lanes = 0; // two bits per lane
#    pragma GCC unroll 2
    for (int i = 0; i < NV; i++) {
        if (g >= lim) changed[i] = _mm256_or_si256(changed[i], alive[i]); // walked up to lim
        lanes |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(changed[i])))
                 << (32 * i);
    }
    int64_t first = 2 * delta + 1;
    while (lanes != 0) {
        const int64_t j = __builtin_ctzll(lanes) / 2;
        lanes &= ~(uint64_t{3} << (2 * j));
        const int64_t order = shift_order(LEFT ? delta - j : j - delta);
        first = order < first ? order : first;
    }
    return first;
}

// One side of the shared look-over: where its lanes read their letters at
// step g, and its lanes' 16-bit starts (as first_changing_diagonal with one
// vector). The sixteen letters of a step are one load of 16 bases, straight
// from the subject while that load stays inside the bases the walk may read,
// which holds for steps g <= lim + 2 delta - 16 on both sides: the right
// side's lane j (shift j - delta) reads sa - delta + j + g, the left side's
// lane i reads sa + delta - 15 + i - g, its shift 15 - delta - i (lanes i <
// 15 - 2 delta are never live). The later steps read an edge copy: right,
// the last 16 bases of the range followed by zeros; left, zeros followed by
// its first 16 bases.
template <bool LEFT> struct byte_side {
    const uint8_t *query;
    int64_t qa;
    const uint8_t *subject;
    int64_t sa;
    int64_t delta;
    int64_t edge_start;
    int64_t last_direct; // last step whose load stays inside the range
    int64_t range_lim;
    alignas(32) uint8_t edge[32];

    __attribute__((target("avx2"))) void start(const look_over_side &side,
                                               int64_t delta_,
                                               int64_t Go,
                                               int64_t Ge,
                                               __m256i *h,
                                               __m256i *alive)
    {
        query = side.query;
        qa = side.qa;
        subject = side.subject;
        sa = side.sa;
        delta = delta_;
        const int64_t lim = side.lim;
        last_direct = lim + 2 * delta - 16;
        range_lim = lim;
        if (side.next >= lim) { // the side's next diagonal ends its walk at once
            *h = _mm256_setzero_si256();
            *alive = _mm256_setzero_si256();
            return;
        }
        const int64_t self_shift =
            LEFT ? static_cast<int64_t>(
                       reinterpret_cast<uintptr_t>(subject) + static_cast<uint64_t>(sa) -
                       reinterpret_cast<uintptr_t>(query) - static_cast<uint64_t>(qa))
                 : static_cast<int64_t>(
                       reinterpret_cast<uintptr_t>(query) + static_cast<uint64_t>(qa) -
                       reinterpret_cast<uintptr_t>(subject) - static_cast<uint64_t>(sa));
        const int64_t self_in_band =
            self_shift >= -delta && self_shift <= delta ? self_shift : 0x4000;
        const __m256i i = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m256i zero = _mm256_setzero_si256();
        // Left: j = i - (15 - 2 delta), shift 15 - delta - i; right: j = i, shift i - delta.
        const __m256i j =
            LEFT ? _mm256_sub_epi16(i, _mm256_set1_epi16(static_cast<int16_t>(15 - 2 * delta))) : i;
        const __m256i sh =
            LEFT ? _mm256_sub_epi16(_mm256_set1_epi16(static_cast<int16_t>(15 - delta)), i)
                 : _mm256_sub_epi16(i, _mm256_set1_epi16(static_cast<int16_t>(delta)));
        const __m256i in_band = _mm256_andnot_si256(
            _mm256_cmpgt_epi16(zero, j),
            _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(2 * delta + 1)), j));
        const __m256i twice = _mm256_add_epi16(sh, sh);
        const __m256i order = _mm256_blendv_epi8(_mm256_sub_epi16(zero, twice),
                                                 _mm256_sub_epi16(twice, _mm256_set1_epi16(1)),
                                                 _mm256_cmpgt_epi16(sh, zero));
        const __m256i excluded = _mm256_or_si256(
            _mm256_or_si256(
                _mm256_cmpeq_epi16(sh, zero),
                _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(side.k0)), order)),
            _mm256_cmpeq_epi16(sh, _mm256_set1_epi16(static_cast<int16_t>(self_in_band))));
        *alive = _mm256_andnot_si256(excluded, in_band);
        const __m256i moves = _mm256_abs_epi16(
            _mm256_sub_epi16(sh, _mm256_set1_epi16(static_cast<int16_t>(side.lb))));
        *h = _mm256_and_si256(
            in_band, _mm256_add_epi16(
                         _mm256_set1_epi16(static_cast<int16_t>(side.best + Go)),
                         _mm256_mullo_epi16(moves, _mm256_set1_epi16(static_cast<int16_t>(Ge)))));
    }

    // The edge copy, made only for the steps past last_direct (rare: most
    // look-overs end long before).
    void make_edge()
    {
        const int64_t lim = range_lim;
        const int64_t first_read = LEFT ? sa - (lim - 1) - delta : sa - delta;
        const int64_t end_read = LEFT ? sa + delta : sa + lim + delta;
        const int64_t range = end_read - first_read;
        std::memset(edge, 0, sizeof edge);
        if (LEFT) {
            edge_start = first_read - 16;
            std::memcpy(edge + 16, subject + first_read,
                        static_cast<size_t>(range < 16 ? range : 16));
        } else {
            edge_start = end_read - 16;
            if (range < 16)
                std::memcpy(edge + (first_read - edge_start), subject + first_read,
                            static_cast<size_t>(range));
            else
                std::memcpy(edge, subject + edge_start, 16);
        }
    }

    // The query letter of step g and the load of its lanes' letters.
    const uint8_t *query_letter(int64_t g) const
    {
        return LEFT ? query + (qa - g) : query + (qa + g);
    }
    const uint8_t *direct_letters(int64_t g) const
    {
        return LEFT ? subject + (sa + delta - 15 - g) : subject + (sa - delta + g);
    }
    const uint8_t *letters(int64_t g) const
    {
        const uint8_t *const load = direct_letters(g);
        return g <= last_direct ? load : edge + (load - (subject + edge_start));
    }
};

// One step of both sides, from the query letters' rows and the sixteen
// letters of each side: left lanes in the low half of the byte vectors,
// right lanes in the high half. Returns whether any lane is still alive.
// CASE_BLIND: every code scores as code & 15 (banded_workspace::case_blind),
// so the low 16 entries of a row give every score in one shuffle (which reads
// the low four bits of each letter).
template <bool CASE_BLIND>
__attribute__((target("avx2"), always_inline)) inline bool byte_step(const int8_t *row_l,
                                                                     const int8_t *row_r,
                                                                     const uint8_t *letters_l,
                                                                     const uint8_t *letters_r,
                                                                     __m256i stop_below,
                                                                     __m256i best_v,
                                                                     __m256i &h,
                                                                     __m256i &alive,
                                                                     __m256i &changed)
{
    const __m256i low = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row_l))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(row_r)), 1);
    const __m256i letters = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(letters_l))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(letters_r)), 1);
    __m256i scores = _mm256_shuffle_epi8(low, letters);
    if (!CASE_BLIND) {
        const __m256i high = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row_l + 16))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(row_r + 16)), 1);
        scores = _mm256_blendv_epi8(scores, _mm256_shuffle_epi8(high, letters),
                                    _mm256_slli_epi16(letters, 3));
    }
    h = _mm256_adds_epi8(h, scores);
    // A lane ends below -X or above best (the first wins where best < -X,
    // hence passed); alive waits on one operation only from step to step.
    const __m256i below = _mm256_cmpgt_epi8(stop_below, h);
    const __m256i above = _mm256_cmpgt_epi8(h, best_v);
    const __m256i passed = _mm256_andnot_si256(below, _mm256_and_si256(alive, above));
    changed = _mm256_or_si256(changed, passed);
    alive = _mm256_andnot_si256(_mm256_or_si256(below, above), alive);
    return !_mm256_testz_si256(alive, alive);
}

// First changing order of one side from its lanes' bits (one per lane i).
int64_t first_order(uint32_t lanes, bool left, int64_t delta)
{
    int64_t first = 2 * delta + 1;
    while (lanes != 0) {
        const int64_t i = __builtin_ctz(lanes);
        lanes &= lanes - 1;
        const int64_t order = shift_order(left ? 15 - delta - i : i - delta);
        first = order < first ? order : first;
    }
    return first;
}

// The block of diagonal_block_{left,right}_avx2: the 16 codes of each
// sequence in one load, the pair index (x & 3) * 4 + (y & 3), one shuffle of
// the pair table (on the left the steps put back in order), the running sums
// by four shifts and adds, the stop by a compare, and the first highest sum
// of the steps before it by a maximum over all lanes.
template <bool LEFT>
__attribute__((target("avx2"))) inline diagonal_block
diagonal_block_walk(const uint8_t *q,
                    const uint8_t *s,
                    const banded_workspace &work,
                    int64_t stop_below,
                    int64_t passes)
{
    diagonal_block block = {-1, -1, 0, 0};
    const __m128i qv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(LEFT ? q - 15 : q));
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(LEFT ? s - 15 : s));
    const __m128i bits = _mm_set1_epi8(static_cast<char>(work.pair_code_bits));
    if (!_mm_testz_si128(_mm_or_si128(qv, sv), bits)) return block;
    const __m128i three = _mm_set1_epi8(3);
    // Each query code is at most 3 here: the 16-bit shift moves no bit into
    // the next byte.
    const __m128i pair =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(qv, three), 2), _mm_and_si128(sv, three));
    __m128i sum = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(work.pair_score8)), pair);
    if (LEFT)
        sum = _mm_shuffle_epi8(sum,
                               _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 1));
    sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 2));
    sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 4));
    sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 8));
    const uint32_t stops = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(stop_below)), sum)));
    const int stop = __builtin_ctz(stops | 0x10000u);
    // Bytes 0 .. stop - 1 of the window at 16 - stop are set.
    alignas(16) static const uint8_t window[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0,    0,    0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0};
    const __m128i alive = _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + 16 - stop));
    const __m128i lowest = _mm_set1_epi8(-128);
    const __m128i live = _mm_blendv_epi8(lowest, sum, alive);
    __m128i top = _mm_max_epi8(live, _mm_shuffle_epi32(live, 0x4e));
    top = _mm_max_epi8(top, _mm_shuffle_epi32(top, 0xb1));
    top = _mm_max_epi8(top, _mm_alignr_epi8(top, top, 2));
    top = _mm_max_epi8(top, _mm_alignr_epi8(top, top, 1));
    block.stop = stop;
    block.end_sum = static_cast<int8_t>(_mm_extract_epi8(sum, 15));
    const int32_t best = static_cast<int8_t>(_mm_cvtsi128_si32(top));
    if (stop > 0 && best > passes) {
        block.best_sum = best;
        block.best_step = __builtin_ctz(static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(live, top), alive))));
    }
    return block;
}

int64_t clamp_byte(int64_t x)
{
    return x < -128 ? -128 : x > 127 ? 127 : x;
}

// A block's values applied to its side; whether the side takes another block.
template <bool LEFT> inline bool take_block(diagonal_run &run, const diagonal_block &block)
{
    if (block.stop < 0) return false; // codes outside the pair table: step by step
    if (block.best_step >= 0) {
        run.top = run.h + block.best_sum;
        run.from = LEFT ? run.g + block.best_step + 1 : run.g + block.best_step;
    }
    if (block.stop < 16) {
        run.stopped = true;
        return false;
    }
    run.h += block.end_sum;
    run.g += 16;
    return run.g + 16 <= run.lim;
}

// The blocks of one side on its own (g + 16 <= lim on entry).
template <bool LEFT>
__attribute__((target("avx2"))) inline void
side_blocks(diagonal_run &run, int64_t negX, const banded_workspace &work)
{
    for (;;) {
        const int64_t o = LEFT ? -run.g : run.g;
        const diagonal_block block = diagonal_block_walk<LEFT>(
            run.q + o, run.s + o, work, clamp_byte(negX - run.h), clamp_byte(run.top - run.h));
        if (!take_block<LEFT>(run, block)) return;
    }
}

} // namespace

void diagonal_blocks_both_avx2(diagonal_run &left,
                               diagonal_run &right,
                               int64_t negX,
                               const banded_workspace &work)
{
    bool left_on = left.g + 16 <= left.lim;
    bool right_on = right.g + 16 <= right.lim;
    if (left_on && right_on) {
        // Left side's block in the low half, right side's in the high half:
        // diagonal_block_walk on both halves at once.
        const __m256i bits = _mm256_set1_epi8(static_cast<char>(work.pair_code_bits));
        const __m256i three = _mm256_set1_epi8(3);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i lowest = _mm256_set1_epi8(-128);
        const __m256i table = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(work.pair_score8)));
        const __m256i turn = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                              0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        alignas(16) static const uint8_t window[32] = {
            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xff, 0xff, 0xff, 0xff, 0xff, 0,    0,    0,    0,    0,    0,
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
        while (left_on && right_on) {
            const __m256i qv = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(left.q - left.g - 15))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(right.q + right.g)), 1);
            const __m256i sv = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(left.s - left.g - 15))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(right.s + right.g)), 1);
            const uint32_t good = static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_or_si256(qv, sv), bits), zero)));
            const __m256i pair = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(qv, three), 2),
                                                 _mm256_and_si256(sv, three));
            __m256i sum = _mm256_shuffle_epi8(_mm256_shuffle_epi8(table, pair), turn);
            sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 1));
            sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 2));
            sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 4));
            sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 8));
            const __m256i stop_below = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_set1_epi8(static_cast<char>(clamp_byte(negX - left.h)))),
                _mm_set1_epi8(static_cast<char>(clamp_byte(negX - right.h))), 1);
            const uint32_t stops =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(stop_below, sum)));
            const int stop_l = __builtin_ctz((stops & 0xffffu) | 0x10000u);
            const int stop_r = __builtin_ctz((stops >> 16) | 0x10000u);
            const __m256i alive = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + 16 - stop_l))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + 16 - stop_r)), 1);
            const __m256i live = _mm256_blendv_epi8(lowest, sum, alive);
            __m256i top = _mm256_max_epi8(live, _mm256_shuffle_epi32(live, 0x4e));
            top = _mm256_max_epi8(top, _mm256_shuffle_epi32(top, 0xb1));
            top = _mm256_max_epi8(top, _mm256_alignr_epi8(top, top, 2));
            top = _mm256_max_epi8(top, _mm256_alignr_epi8(top, top, 1));
            const uint32_t firsts = static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(live, top), alive)));
            const int32_t best_l = static_cast<int8_t>(_mm256_cvtsi256_si32(top));
            const int32_t best_r =
                static_cast<int8_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(top, 1)));
            diagonal_block block_l = {-1, -1, best_l, _mm256_extract_epi8(sum, 15)};
            diagonal_block block_r = {-1, -1, best_r, _mm256_extract_epi8(sum, 31)};
            block_l.end_sum = static_cast<int8_t>(block_l.end_sum);
            block_r.end_sum = static_cast<int8_t>(block_r.end_sum);
            if ((good & 0xffffu) == 0xffffu) {
                block_l.stop = stop_l;
                if (stop_l > 0 && best_l > clamp_byte(left.top - left.h))
                    block_l.best_step = __builtin_ctz(firsts & 0xffffu);
            }
            if ((good >> 16) == 0xffffu) {
                block_r.stop = stop_r;
                if (stop_r > 0 && best_r > clamp_byte(right.top - right.h))
                    block_r.best_step = __builtin_ctz(firsts >> 16);
            }
            left_on = take_block<true>(left, block_l);
            right_on = take_block<false>(right, block_r);
        }
    }
    if (left_on)
        side_blocks<true>(left, negX, work);
    else if (right_on)
        side_blocks<false>(right, negX, work);
}

diagonal_block diagonal_block_left_avx2(const uint8_t *q,
                                        const uint8_t *s,
                                        const banded_workspace &work,
                                        int64_t stop_below,
                                        int64_t passes)
{
    return diagonal_block_walk<true>(q, s, work, stop_below, passes);
}

diagonal_block diagonal_block_right_avx2(const uint8_t *q,
                                         const uint8_t *s,
                                         const banded_workspace &work,
                                         int64_t stop_below,
                                         int64_t passes)
{
    return diagonal_block_walk<false>(q, s, work, stop_below, passes);
}

int64_t first_changing_diagonal_left_avx2(const uint8_t *query,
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
                                          const int8_t (*rows)[32])
{
    if (delta <= 7)
        return first_changing_diagonal<true, 1>(query, qa, subject, sa, lim, delta, k0, best, lb,
                                                next, negX, Go, Ge, rows);
    return first_changing_diagonal<true, 2>(query, qa, subject, sa, lim, delta, k0, best, lb, next,
                                            negX, Go, Ge, rows);
}

int64_t first_changing_diagonal_right_avx2(const uint8_t *query,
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
                                           const int8_t (*rows)[32])
{
    if (delta <= 7)
        return first_changing_diagonal<false, 1>(query, qa, subject, sa, lim, delta, k0, best, lb,
                                                 next, negX, Go, Ge, rows);
    return first_changing_diagonal<false, 2>(query, qa, subject, sa, lim, delta, k0, best, lb, next,
                                             negX, Go, Ge, rows);
}

namespace
{

template <bool CASE_BLIND>
__attribute__((target("avx2"))) void both_look_overs(const look_over_side &left,
                                                     const look_over_side &right,
                                                     int64_t delta,
                                                     int64_t negX,
                                                     int64_t Go,
                                                     int64_t Ge,
                                                     const int8_t (*rows)[32],
                                                     int64_t *k_left,
                                                     int64_t *k_right)
{
    byte_side<true> l;
    byte_side<false> r;
    __m256i hl, al, hr, ar;
    l.start(left, delta, Go, Ge, &hl, &al);
    r.start(right, delta, Go, Ge, &hr, &ar);
    // Bytes: [left lanes 0-15 | right lanes 0-15]; the starts saturate at
    // -128, which the limits make a lane that ends at its first step.
    __m256i h = _mm256_permute4x64_epi64(_mm256_packs_epi16(hl, hr), 0xd8);
    __m256i alive = _mm256_permute4x64_epi64(_mm256_packs_epi16(al, ar), 0xd8);
    __m256i changed = _mm256_setzero_si256();
    const __m256i stop_below = _mm256_set1_epi8(static_cast<char>(negX));
    const __m256i best_v =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi8(static_cast<char>(left.best))),
                                _mm_set1_epi8(static_cast<char>(right.best)), 1);
    const __m256i left_half = _mm256_inserti128_si256(_mm256_set1_epi8(-1), _mm_setzero_si128(), 1);
    const bool left_active = left.next < left.lim;
    const bool right_active = right.next < right.lim;
    const int64_t steps_l = left_active ? left.lim - left.next : INT64_MAX;
    const int64_t steps_r = right_active ? right.lim - right.next : INT64_MAX;
    bool any = !_mm256_testz_si256(alive, alive);
    int64_t t = 0;
    if (any && left_active && right_active) {
        // The steps where both sides read straight from the subject (before
        // either reaches lim, which comes later).
        const int64_t fast_l = l.last_direct - left.next + 1;
        const int64_t fast_r = r.last_direct - right.next + 1;
        const int64_t fast = fast_l < fast_r ? fast_l : fast_r;
        const uint8_t *ql = l.query_letter(left.next);
        const uint8_t *qr = r.query_letter(right.next);
        const uint8_t *sl = l.direct_letters(left.next);
        const uint8_t *sr = r.direct_letters(right.next);
        for (; t < fast; t++)
            if (!byte_step<CASE_BLIND>(rows[ql[-t]], rows[qr[t]], sl - t, sr + t, stop_below,
                                       best_v, h, alive, changed)) {
                any = false;
                break;
            }
    }
    // The rest, if any lane lives on: a side whose walk has ended (or that
    // walked up to lim) reads its last step again, its lanes dead.
    if (any) {
        l.make_edge();
        r.make_edge();
    }
    int64_t gl = left_active ? left.next + t : (left.lim > 1 ? left.lim - 1 : 1);
    int64_t gr = right_active ? right.next + t : right.lim - 1;
    int64_t inc_l = left_active ? 1 : 0;
    int64_t inc_r = right_active ? 1 : 0;
    const int64_t both = steps_l < steps_r ? steps_l : steps_r;
    for (; any && t < both; t++, gl += inc_l, gr += inc_r)
        any = byte_step<CASE_BLIND>(rows[*l.query_letter(gl)], rows[*r.query_letter(gr)],
                                    l.letters(gl), r.letters(gr), stop_below, best_v, h, alive,
                                    changed);
    if (any) {
        // A side that walked up to lim changes its walk with every live lane.
        if (steps_l == t) {
            changed = _mm256_or_si256(changed, _mm256_and_si256(alive, left_half));
            alive = _mm256_andnot_si256(left_half, alive);
            gl = left.lim - 1;
            inc_l = 0;
        }
        if (steps_r == t) {
            changed = _mm256_or_si256(changed, _mm256_andnot_si256(left_half, alive));
            alive = _mm256_and_si256(left_half, alive);
            gr = right.lim - 1;
            inc_r = 0;
        }
        any = !_mm256_testz_si256(alive, alive);
        const int64_t rest = steps_l == t ? steps_r : steps_l;
        for (; any && t < rest; t++, gl += inc_l, gr += inc_r)
            any = byte_step<CASE_BLIND>(rows[*l.query_letter(gl)], rows[*r.query_letter(gr)],
                                        l.letters(gl), r.letters(gr), stop_below, best_v, h, alive,
                                        changed);
        if (any) changed = _mm256_or_si256(changed, alive); // the other side walked up to lim
    }
    const uint32_t lanes = static_cast<uint32_t>(_mm256_movemask_epi8(changed));
    *k_left = left_active ? first_order(lanes & 0xffff, true, delta) : left.k0;
    *k_right = right_active ? first_order(lanes >> 16, false, delta) : right.k0;
}

} // namespace

void first_changing_diagonals_both_avx2(const look_over_side &left,
                                        const look_over_side &right,
                                        int64_t delta,
                                        int64_t negX,
                                        int64_t Go,
                                        int64_t Ge,
                                        const int8_t (*rows)[32],
                                        bool case_blind,
                                        int64_t *k_left,
                                        int64_t *k_right)
{
    if (case_blind)
        both_look_overs<true>(left, right, delta, negX, Go, Ge, rows, k_left, k_right);
    else
        both_look_overs<false>(left, right, delta, negX, Go, Ge, rows, k_left, k_right);
}

#endif // DORV_VECTOR_LAYERS
