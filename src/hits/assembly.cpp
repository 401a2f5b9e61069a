#include "hits/assembly.h"

#include "align/banded_xdrop.h"
#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "stats/seed_statistics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#    include <immintrin.h>
#    define DORV_VECTOR_WALK 1
#endif

namespace
{

// Ends and starts of a tuple in a tuple list whose diagonals carry offset L
// (0-based, ends exclusive).
inline int64_t tuple_query_end(const tuple *x, int64_t L)
{
    return x->pos - x->diag + L;
}
inline int64_t tuple_query_start(const tuple *x, int64_t L)
{
    return x->pos - x->diag + L - x->size;
}
inline int64_t tuple_subject_end(const tuple *x)
{
    return x->pos;
}
inline int64_t tuple_subject_start(const tuple *x)
{
    return x->pos - x->size;
}

inline int64_t min2(int64_t x, int64_t y)
{
    return x < y ? x : y;
}
inline int64_t max2(int64_t x, int64_t y)
{
    return x > y ? x : y;
}
inline int64_t clamp_room(int64_t room, int64_t W)
{
    return min2(max2(room, 0), W);
}

// What one AssembleTupleList call works on.
struct assembly_context {
    tuple_list *list;
    const uint8_t *query;
    int64_t query_length;
    const uint8_t *subject;
    int64_t subject_length;
    feature *record;
    int64_t L;     // diagonal offset of the search
    int64_t rho;   // closeness bound of two tuples
    int64_t xdrop; // X of the extensions
    int64_t Go;
    int64_t Ge;
};

int64_t block_score(const assembly_context &context, const tuple *x)
{
    return tuple_score(context.query, tuple_query_start(x, context.L), context.subject,
                       tuple_subject_start(x), x->size);
}

// remove_tuple_run, with the tuples recycled through the record.
void drop_tuple_run(const assembly_context &context, tuple *before, tuple *first, tuple *last)
{
    tuple *after = last->next;
    if (before != nullptr)
        before->next = after;
    else
        context.list->first = after;
    return_tuples(context.record, first, after);
}

// Both gaps from a to b are at most rho (overlaps count as close).
bool tuples_close(const assembly_context &context, const tuple *a, const tuple *b)
{
    const int64_t query_gap = tuple_query_start(b, context.L) - tuple_query_end(a, context.L);
    const int64_t subject_gap = tuple_subject_start(b) - tuple_subject_end(a);
    return query_gap <= context.rho && subject_gap <= context.rho;
}

// Score of linking a to b, Y being the ungapped score the caller names: the
// banded join across the gap, or a penalty when the blocks overlap.
int64_t link_score(const assembly_context &context, const tuple *a, const tuple *b, int64_t Y)
{
    const int64_t qe = tuple_query_end(a, context.L);
    const int64_t se = tuple_subject_end(a);
    const int64_t query_gap = tuple_query_start(b, context.L) - qe;
    const int64_t subject_gap = tuple_subject_start(b) - se;
    if (query_gap < 0 || subject_gap < 0) {
        const int64_t difference =
            query_gap > subject_gap ? query_gap - subject_gap : subject_gap - query_gap;
        return min2(query_gap, subject_gap) * gv_max_abs_score + context.Go +
               difference * context.Ge;
    }
    return alignment_SG_score_Border(context.query, qe, query_gap, context.subject, se, subject_gap,
                                     Y + context.xdrop, context.record);
}

// Window of the entropy filter: from begin to one base past end, clipped to the
// sequence.
double window_entropy(const uint8_t *data, int64_t length, int64_t begin, int64_t end)
{
    const int64_t stop = min2(end + 1, length);
    return Entropy(data, begin, stop - begin, 3);
}

// Evaluates the group first..last (before: the tuple before first, or null)
// with chain score R: extends it, filters it, and turns it into an MA or
// removes its tuples from the list.
void evaluate_group(
    const assembly_context &context, tuple *before, tuple *first, tuple *last, int64_t R)
{
    feature *record = context.record;
    const int64_t W = gv_reach;
    const int64_t delta = gv_delta;
    const int64_t X = context.xdrop;
    const uint8_t *query = context.query;
    const uint8_t *subject = context.subject;

    const int64_t left_q0 = tuple_query_start(first, context.L);
    const int64_t left_s0 = tuple_subject_start(first);
    const int64_t right_q0 = tuple_query_end(last, context.L);
    const int64_t right_s0 = tuple_subject_end(last);
    int64_t left_q = left_q0, left_s = left_s0, left_score = 0;
    int64_t right_q = right_q0, right_s = right_s0, right_score = 0;

    const int64_t left_query_room = clamp_room(left_q0, W);
    const int64_t left_subject_room = clamp_room(left_s0, W);
    const int64_t right_query_room = clamp_room(context.query_length - right_q0, W);
    const int64_t right_subject_room = clamp_room(context.subject_length - right_s0, W);

    // The walks' shifted diagonals read up to delta subject bases back inside
    // the group; where those would leave the subject the exact extension is
    // used instead.
    const bool left_walk =
        left_query_room == W && left_subject_room == W && left_s0 + delta <= context.subject_length;
    const bool right_walk = right_query_room == W && right_subject_room == W && right_s0 >= delta;

    if (left_walk)
        left_xdrop_walk(query, left_q0, W, subject, left_s0, W, X, &left_score, &left_q, &left_s,
                        record);
    else
        left_alignment_SG_score_Border(query, left_q0, left_query_room, subject, left_s0,
                                       left_subject_room, X, &left_score, &left_q, &left_s, record);
    if (right_walk)
        right_xdrop_walk(query, right_q0, W, subject, right_s0, W, X, &right_score, &right_q,
                         &right_s, record);
    else
        right_alignment_SG_score_Border(query, right_q0, right_query_room, subject, right_s0,
                                        right_subject_room, X, &right_score, &right_q, &right_s,
                                        record);

    const int64_t estimate = left_score + R + right_score;
    UpdateCountMA(record, estimate);
    bool keep = estimate > record->threshold.load(std::memory_order_relaxed);
    double entropy = 0.0;
    if (keep) {
        const double min_entropy = gv_param.min_entropy;
        const double query_entropy = window_entropy(query, context.query_length, left_q, right_q);
        keep = query_entropy > min_entropy;
        if (keep) {
            const double subject_entropy =
                window_entropy(subject, context.subject_length, left_s, right_s);
            keep = subject_entropy > min_entropy;
            entropy = query_entropy < subject_entropy ? query_entropy : subject_entropy;
        }
    }
    if (!keep) {
        drop_tuple_run(context, before, first, last);
        return;
    }

    // Walk scores only estimate: the kept alignment takes the exact extensions.
    if (left_walk) {
        left_score = 0;
        left_q = left_q0;
        left_s = left_s0;
        left_alignment_SG_score_Border(query, left_q0, W, subject, left_s0, W, X, &left_score,
                                       &left_q, &left_s, record);
    }
    if (right_walk) {
        right_score = 0;
        right_q = right_q0;
        right_s = right_s0;
        right_alignment_SG_score_Border(query, right_q0, W, subject, right_s0, W, X, &right_score,
                                        &right_q, &right_s, record);
    }
    CreateMA(entropy, left_q, left_s, right_q, right_s, context.list, before, first, last,
             R + left_score + right_score, record);
}

// Order of the diagonal of shift sh in a walk (0, +1, -1, +2, -2, ...) and back.
inline int64_t shift_order(int64_t sh)
{
    return sh > 0 ? 2 * sh - 1 : -2 * sh;
}
inline int64_t order_shift(int64_t k)
{
    return (k & 1) != 0 ? (k + 1) / 2 : -(k / 2);
}

#ifdef DORV_VECTOR_WALK

// Whether every value a look-over can hold fits in 16 bits with room to spare.
constexpr int64_t LOOK_OVER_LIMIT = 16000;
constexpr int64_t LOOK_OVER_SHIFTS = 7;  // largest delta the 16 lanes hold
constexpr int64_t LOOK_OVER_STEPS = 160; // longest walk (lim) the look-over copies

// The diagonals of orders k0 .. 2 delta walked all at once, one 16-bit lane
// per shift, as if none of them changed the walk: each from `next` with
// h = best + Go + |sh - lb| Ge, a lane ending at its first step below -X. A
// diagonal changes the walk when it passes best before ending (then lb, next
// and best move) or walks up to lim (then the walk ends); a self diagonal, or
// one that ends first, leaves everything as it was. Returns the order of the
// first diagonal that changes the walk, or 2 delta + 1 when none does.
template <bool LEFT>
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
    if (next >= lim) return k0; // the next diagonal ends the walk at once
    // Subject bases of lane j at step g: sa + g - delta + j (right, shift
    // j - delta) or sa - g - delta + j (left, shift delta - j), copied with
    // padding so that all 16 lanes read inside the copy.
    uint8_t window[LOOK_OVER_STEPS + 2 * LOOK_OVER_SHIFTS + 16];
    // Bases the steps read: 0 .. lim - 1 on the right, 1 .. lim - 1 on the left.
    const int64_t span = LEFT ? lim - 1 + 2 * delta : lim + 2 * delta;
    const int64_t base = LEFT ? sa - (lim - 1) - delta : sa - delta;
    std::memcpy(window, subject + base, static_cast<size_t>(span));
    std::memset(window + span, 0, 16);
    // The self diagonal (if any) pairs each base with itself: never a change.
    const int64_t self_shift =
        LEFT ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(subject) +
                                    static_cast<uint64_t>(sa) - reinterpret_cast<uintptr_t>(query) -
                                    static_cast<uint64_t>(qa))
             : static_cast<int64_t>(reinterpret_cast<uintptr_t>(query) + static_cast<uint64_t>(qa) -
                                    reinterpret_cast<uintptr_t>(subject) -
                                    static_cast<uint64_t>(sa));
    alignas(32) int16_t start[16];
    alignas(32) int16_t active[16];
    for (int64_t j = 0; j < 16; j++) {
        const int64_t sh = LEFT ? delta - j : j - delta;
        const bool live = j <= 2 * delta && sh != 0 && shift_order(sh) >= k0 && sh != self_shift;
        active[j] = live ? -1 : 0;
        start[j] = static_cast<int16_t>(best + Go + (sh > lb ? sh - lb : lb - sh) * Ge);
    }
    __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i *>(start));
    __m256i alive = _mm256_load_si256(reinterpret_cast<const __m256i *>(active));
    __m256i changed = _mm256_setzero_si256();
    const __m256i stop_below = _mm256_set1_epi16(static_cast<int16_t>(negX));
    const __m256i best_v = _mm256_set1_epi16(static_cast<int16_t>(best));
    int64_t g = next;
    for (; g < lim; g++) {
        const int8_t *const row = rows[LEFT ? query[qa - g] : query[qa + g]];
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 16));
        const __m128i letters =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + (LEFT ? lim - 1 - g : g)));
        // Codes are below 32: bit 4 picks the upper half of the row.
        const __m128i scores =
            _mm_blendv_epi8(_mm_shuffle_epi8(low, letters), _mm_shuffle_epi8(high, letters),
                            _mm_slli_epi16(letters, 3));
        h = _mm256_add_epi16(h, _mm256_cvtepi8_epi16(scores));
        alive = _mm256_andnot_si256(_mm256_cmpgt_epi16(stop_below, h), alive);
        const __m256i passed = _mm256_and_si256(alive, _mm256_cmpgt_epi16(h, best_v));
        changed = _mm256_or_si256(changed, passed);
        alive = _mm256_andnot_si256(passed, alive);
        if (_mm256_testz_si256(alive, alive)) break;
    }
    if (g >= lim) changed = _mm256_or_si256(changed, alive); // walked up to lim
    uint32_t lanes = static_cast<uint32_t>(_mm256_movemask_epi8(changed));
    int64_t first = 2 * delta + 1;
    while (lanes != 0) {
        const int64_t j = __builtin_ctz(lanes) / 2;
        lanes &= ~(3u << (2 * j));
        const int64_t order = shift_order(LEFT ? delta - j : j - delta);
        first = order < first ? order : first;
    }
    return first;
}

#endif // DORV_VECTOR_WALK

// The diagonal walk of both directions. Step g, shift sh: cell
// (qa - g, sa - g - sh) on the left, (qa + g, sa + g + sh) on the right.
// Shifts come in the order 0, +1, -1, ..., +delta, -delta; a new diagonal
// starts from the best so far, paying Go + |sh - lb| Ge for the move, at the
// step after the best (left) or at the best's own step (right).
template <bool LEFT>
void xdrop_walk(const uint8_t *query,
                int64_t qa,
                int64_t query_room,
                const uint8_t *subject,
                int64_t sa,
                int64_t subject_room,
                int64_t X,
                int64_t *best,
                int64_t *query_position,
                int64_t *subject_position,
                const feature *bytes)
{
    const int64_t delta = gv_delta;
    const int64_t lim = min2(query_room, subject_room) - delta;
    if (lim <= 0) return;
#ifdef DORV_VECTOR_WALK
    // The look-over holds 16-bit values: the scores of up to lim steps on top
    // of any start, best or -X within the limit.
    const bool look_over = bytes != nullptr && bytes->score_bytes && delta >= 1 &&
                           delta <= LOOK_OVER_SHIFTS && lim <= LOOK_OVER_STEPS &&
                           lim * bytes->score_abs_top <= LOOK_OVER_LIMIT && X <= LOOK_OVER_LIMIT &&
                           gv_param.gap_open >= -LOOK_OVER_LIMIT / 4 && gv_param.gap_open <= 0 &&
                           gv_param.gap_extend >= -LOOK_OVER_LIMIT / 64 &&
                           gv_param.gap_extend <= 0 && vector_layers_available();
#else
    (void)bytes;
#endif
    const int64_t Go = gv_param.gap_open;
    const int64_t Ge = gv_param.gap_extend;
    // The score table is one block of CODE_COUNT rows (int_directtable).
    const int64_t *const M = gp_score_table[0];
    const int64_t negX = -X;

    int64_t best_score = *best;
    int64_t best_q = *query_position;
    int64_t best_s = *subject_position;
    int64_t h = 0;
    int64_t sh = 0;
    int64_t lb = 0;
    int64_t next = LEFT ? 1 : 0;
    // Both cells of a step move by the same amount along a diagonal, so a
    // diagonal pairs a base with itself at every step or at none: that is
    // known before walking it (address difference of the two step-0 cells).
    const uint64_t query_base = reinterpret_cast<uintptr_t>(query) + static_cast<uint64_t>(qa);
    const uint64_t subject_base = reinterpret_cast<uintptr_t>(subject) + static_cast<uint64_t>(sa);
    for (;;) {
        int64_t g = next;
        const uint64_t subject_cell = LEFT ? subject_base - static_cast<uint64_t>(sh)
                                           : subject_base + static_cast<uint64_t>(sh);
        if (query_base == subject_cell) {
            // The first step of a self diagonal ends it (its score is never used).
            if (g >= lim) break;
        } else {
            const uint8_t *const qp = query + qa;
            const uint8_t *const sp = LEFT ? subject + (sa - sh) : subject + (sa + sh);
            for (; g < lim; g++) {
                const int64_t o = LEFT ? -g : g;
                h += M[qp[o] * CODE_COUNT + sp[o]];
                if (h < negX) break;
                if (h > best_score) {
                    best_score = h;
                    lb = sh;
                    next = LEFT ? g + 1 : g;
                }
            }
            if (g >= lim) break;
        }
        sh = (sh <= 0 ? 1 : 0) - sh;
        if (sh > delta) break;
#ifdef DORV_VECTOR_WALK
        if (look_over && best_score >= -LOOK_OVER_LIMIT / 4 && best_score <= LOOK_OVER_LIMIT) {
            // Pass over the diagonals that would change nothing.
            const int64_t k = first_changing_diagonal<LEFT>(query, qa, subject, sa, lim, delta,
                                                            shift_order(sh), best_score, lb, next,
                                                            negX, Go, Ge, bytes->score_row8);
            if (k > 2 * delta) break;
            sh = order_shift(k);
        }
#endif
        h = best_score + Go + (sh > lb ? sh - lb : lb - sh) * Ge;
    }
    if (best_score > *best) {
        // The best cell is the last step before next on diagonal lb.
        const int64_t g = LEFT ? next - 1 : next;
        best_q = LEFT ? qa - g : qa + g + 1;
        best_s = LEFT ? sa - g - lb : sa + g + lb + 1;
    }
    *best = best_score;
    *query_position = best_q;
    *subject_position = best_s;
}

} // namespace

int64_t tuple_score(const uint8_t *query,
                    int64_t query_start,
                    const uint8_t *subject,
                    int64_t subject_start,
                    int64_t size)
{
    // The score table is one block of CODE_COUNT rows (int_directtable).
    const int64_t *const M = gp_score_table[0];
    const uint8_t *q = query + query_start;
    const uint8_t *s = subject + subject_start;
    int64_t score = 0;
    for (int64_t i = 0; i < size; i++)
        score += M[s[i] * CODE_COUNT + q[i]];
    return score;
}

void left_xdrop_walk(const uint8_t *query,
                     int64_t qa,
                     int64_t query_room,
                     const uint8_t *subject,
                     int64_t sa,
                     int64_t subject_room,
                     int64_t X,
                     int64_t *best,
                     int64_t *query_position,
                     int64_t *subject_position,
                     const feature *bytes)
{
    xdrop_walk<true>(query, qa, query_room, subject, sa, subject_room, X, best, query_position,
                     subject_position, bytes);
}

void right_xdrop_walk(const uint8_t *query,
                      int64_t qa,
                      int64_t query_room,
                      const uint8_t *subject,
                      int64_t sa,
                      int64_t subject_room,
                      int64_t X,
                      int64_t *best,
                      int64_t *query_position,
                      int64_t *subject_position,
                      const feature *bytes)
{
    xdrop_walk<false>(query, qa, query_room, subject, sa, subject_room, X, best, query_position,
                      subject_position, bytes);
}

double Entropy(const uint8_t *data, int64_t start, int64_t length, int64_t k)
{
    if (k < 1 || k > 15 || length < k + 1) return 0.0;
    const int64_t words = int64_t{1} << (2 * k);
    const int64_t mask = words - 1;
    int64_t small_table[64] = {};
    int64_t *counts = words <= 64
                          ? small_table
                          : allocate_zeroed<int64_t>(static_cast<size_t>(words), "freq", "Entropy");
    const uint8_t *window = data + start;
    int64_t code = 0;
    for (int64_t i = 0; i < k; i++)
        code = (code * 4) + gv_nucleotide_value[window[i]];
    for (int64_t i = k; i < length; i++) {
        code = ((code * 4) + gv_nucleotide_value[window[i]]) & mask;
        counts[code]++;
    }
    // The counts sum to length - k, the divisor is length + 1 - k.
    const double N = static_cast<double>(length + 1 - k);
    double sum = 0.0;
    for (int64_t w = 0; w < words; w++) {
        if (counts[w] == 0) continue;
        const double p = static_cast<double>(counts[w]) / N;
        sum -= p * std::log(p);
    }
    if (counts != small_table) std::free(counts);
    return sum / std::log(2.0);
}

void UpdateCountMA(feature *record, int64_t score)
{
    int64_t n = 0;
    for (int64_t rest = score; rest >= 1; rest >>= 1)
        n++;
    record->MAcount[n]++;
    if (record->MAcount[n] <= gv_param.max_alignments) return;
    const int64_t raised = static_cast<int64_t>((uint64_t{1} << n) - 1);
    if (raised <= record->threshold.load(std::memory_order_relaxed)) return;
    if (record->defer_raises) {
        // Raises only go up, so a record holds fewer than MA_COUNT_CLASSES of them.
        if (record->raise_count < MA_COUNT_CLASSES)
            record->raise_values[record->raise_count++] = raised;
        record->threshold.store(raised, std::memory_order_relaxed);
        return;
    }
    message("\n");
    warning("-O limit reached => increasing score threshold");
    record->threshold.store(raised, std::memory_order_relaxed);
    message("the score threshold is now = %ld\n", static_cast<long>(raised));
}

MA *CreateMA(double entropy,
             int64_t query_begin,
             int64_t subject_begin,
             int64_t query_end,
             int64_t subject_end,
             tuple_list *list,
             tuple *before,
             tuple *first,
             tuple *last,
             int64_t score,
             feature *record)
{
    (void)entropy;
    MA *alignment = allocate_zeroed<MA>(1, "ma", "CreateMA");
    if (before != nullptr)
        before->next = last->next;
    else
        list->first = last->next;
    last->next = nullptr;
    const int64_t offset = record->diagonal_offset;
    for (tuple *x = first; x != nullptr; x = x->next)
        x->diag -= offset;

    alignment->next = nullptr;
    alignment->tuples = first;
    alignment->query_begin = query_begin;
    alignment->subject_begin = subject_begin;
    alignment->query_end = query_end;
    alignment->subject_end = subject_end;
    alignment->score = score;
    alignment->query_chunk = record->query_chunk;
    alignment->subject_chunk = record->subject_chunk;
    alignment->reverse = record->strand != 0 ? 1 : 0;
    if (record->ma_head == nullptr)
        record->ma_head = alignment;
    else
        record->ma_tail->next = alignment;
    record->ma_tail = alignment;
    record->align_detected.fetch_add(1, std::memory_order_relaxed);
    return alignment;
}

void print_tuple(const tuple *t)
{
    std::printf("\t tuple : [(%9ld,%9ld),(%9ld,%9ld)] \t diag : %9ld \t size : %9ld \n",
                static_cast<long>(t->pos - t->diag - t->size), static_cast<long>(t->pos - t->diag),
                static_cast<long>(t->pos - t->size), static_cast<long>(t->pos),
                static_cast<long>(t->diag), static_cast<long>(t->size));
}

void RESOLVE_OVERLAPS(tuple *a, tuple *b, int64_t L)
{
    const int64_t qe_a = tuple_query_end(a, L);
    const int64_t se_a = tuple_subject_end(a);
    const int64_t qs_a = tuple_query_start(a, L);
    const int64_t ss_a = tuple_subject_start(a);
    const int64_t qe_b = tuple_query_end(b, L);
    const int64_t se_b = tuple_subject_end(b);
    const int64_t qs_b = tuple_query_start(b, L);
    const int64_t ss_b = tuple_subject_start(b);
    if (qe_b < qs_a || se_b < ss_a) {
        warning("negative tuple size in RESOLVE_OVERLAPS");
        print_tuple(a);
        print_tuple(b);
        std::fflush(nullptr);
        return;
    }
    if (qs_b < qe_a || ss_b < se_a) {
        const int64_t overlap = max2(qe_a - qs_b, se_a - ss_b);
        b->size = max2(0, b->size - overlap);
        const int64_t old_start = a->pos - a->size;
        a->size -= overlap;
        a->pos -= overlap;
        if (a->size < 0) {
            a->pos = old_start;
            a->size = 0;
        }
    }
}

void remove_tuple_run(tuple_list *list, tuple *before, tuple *first, tuple *last)
{
    tuple *after = last->next;
    if (before != nullptr)
        before->next = after;
    else
        list->first = after;
    tuple *x = first;
    while (x != after) {
        tuple *next = x->next;
        std::free(x);
        x = next;
    }
}

void AssembleTupleList(tuple_list *list,
                       const uint8_t *query,
                       int64_t query_length,
                       const uint8_t *subject,
                       int64_t subject_length,
                       feature *record)
{
    if (list == nullptr || list->first == nullptr) return;
    const assembly_context context = {list,
                                      query,
                                      query_length,
                                      subject,
                                      subject_length,
                                      record,
                                      record->diagonal_offset,
                                      gv_rho,
                                      gv_param.xdrop,
                                      gv_param.gap_open,
                                      gv_param.gap_extend};
    const int64_t L = context.L;

    // F: first tuple of the group (always the list's first tuple); P: its last
    // tuple with group score R; PP: the tuple before P in the group, with the
    // group's score RPP up to it.
    tuple *F = list->first;
    tuple *P = F;
    int64_t R = block_score(context, P);
    tuple *PP = nullptr;
    int64_t RPP = 0;

    while (P->next != nullptr) {
        tuple *C = P->next;
        const int64_t Sc = block_score(context, C);
        const int64_t Lk = link_score(context, P, C, Sc);
        const int64_t T = R + Sc + Lk;

        if (T > max2(Sc, R)) {
            // Look ahead for a stronger tuple N that P reaches better directly.
            bool skipped = false;
            tuple *before_N = C;
            for (tuple *N = C->next; N != nullptr && tuples_close(context, P, N);
                 before_N = N, N = N->next) {
                const int64_t Sn = block_score(context, N);
                if (Sn <= Sc) continue;
                const int64_t L2 = link_score(context, P, N, Sn);
                if (L2 + Sn <= 0) continue;
                const int64_t L3 = link_score(context, C, N, Sn);
                if (Lk + Sc + L3 < L2) {
                    RESOLVE_OVERLAPS(P, N, L);
                    drop_tuple_run(context, P, C, before_N);
                    skipped = true;
                    break;
                }
            }
            if (skipped) continue;
            RESOLVE_OVERLAPS(P, C, L);
            PP = P;
            RPP = R;
            P = C;
            R = T;
            continue;
        }

        // Joining C does not pay: try PP -> C (dropping P), then P -> N (dropping C).
        if (PP != nullptr && tuples_close(context, PP, C)) {
            const int64_t T4 = RPP + Sc + link_score(context, PP, C, Sc);
            if (T4 >= max2(Sc, R)) {
                RESOLVE_OVERLAPS(PP, C, L);
                drop_tuple_run(context, PP, P, P);
                P = C;
                R = T4;
                continue;
            }
        }
        tuple *N = C->next;
        if (N != nullptr && tuples_close(context, P, N)) {
            const int64_t Sn = block_score(context, N);
            const int64_t T5 = R + Sn + link_score(context, P, N, Sc);
            if (T5 >= max2(Sn, R)) {
                RESOLVE_OVERLAPS(P, N, L);
                drop_tuple_run(context, P, C, C);
                PP = P;
                RPP = R;
                P = N;
                R = T5;
                continue;
            }
        }

        // C cannot be chained: the weaker of C and the group goes its own way.
        const int64_t threshold = record->threshold.load(std::memory_order_relaxed);
        if (Sc < R) {
            if (Sc > threshold)
                evaluate_group(context, P, C, C, Sc);
            else
                drop_tuple_run(context, P, C, C);
        } else {
            if (R > threshold)
                evaluate_group(context, nullptr, F, P, R);
            else
                drop_tuple_run(context, nullptr, F, P);
            F = C;
            P = C;
            R = Sc;
            PP = nullptr;
        }
    }
    evaluate_group(context, nullptr, F, P, R);
}
