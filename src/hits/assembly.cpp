#include "hits/assembly.h"

#include "align/banded_xdrop.h"
#include "align/join_lanes.h"
#include "align/xdrop_walk.h"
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

namespace
{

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
    banded_costs costs;
    banded_workspace *work; // the record's
};

// The context of one list's assembly with the run's parameters.
static assembly_context assembly_context_of(tuple_list *list,
                                            const uint8_t *query,
                                            int64_t query_length,
                                            const uint8_t *subject,
                                            int64_t subject_length,
                                            feature *record)
{
    return {list,
            query,
            query_length,
            subject,
            subject_length,
            record,
            record->diagonal_offset,
            gv_rho,
            gv_param.xdrop,
            current_banded_costs(),
            &record->workspace};
}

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

// Link score of two tuples whose blocks overlap (a negative gap).
int64_t overlap_score(const banded_costs &costs, int64_t query_gap, int64_t subject_gap)
{
    const int64_t difference =
        query_gap > subject_gap ? query_gap - subject_gap : subject_gap - query_gap;
    return min2(query_gap, subject_gap) * costs.max_abs_score + costs.gap_open +
           difference * costs.gap_extend;
}

// Score of linking a to b, Y being the ungapped score the caller names: the
// banded join across the gap, or a penalty when the blocks overlap. A caller
// that only tells apart scores above floor passes it: the join may then stop
// early with a value of at most floor once it cannot end above it.
int64_t link_score(const assembly_context &context,
                   const tuple *a,
                   const tuple *b,
                   int64_t Y,
                   int64_t floor = INT64_MIN)
{
    const int64_t qe = tuple_query_end(a, context.L);
    const int64_t se = tuple_subject_end(a);
    const int64_t query_gap = tuple_query_start(b, context.L) - qe;
    const int64_t subject_gap = tuple_subject_start(b) - se;
    if (query_gap < 0 || subject_gap < 0)
        return overlap_score(context.costs, query_gap, subject_gap);
    return alignment_SG_score_Border_above(context.query, qe, query_gap, context.subject, se,
                                           subject_gap, Y + context.xdrop, floor, context.costs,
                                           context.work);
}

// Window of the entropy filter: from begin to one base past end, clipped to the
// sequence.
double window_entropy(const uint8_t *data, int64_t length, int64_t begin, int64_t end)
{
    const int64_t stop = min2(end + 1, length);
    return Entropy(data, begin, stop - begin, 3);
}

// Where a group starts (query and subject position of its first tuple) and
// ends (after its last tuple).
struct group_span {
    int64_t left_q0, left_s0, right_q0, right_s0;
};

group_span tuple_span(const assembly_context &context, const tuple *first, const tuple *last)
{
    return {tuple_query_start(first, context.L), tuple_subject_start(first),
            tuple_query_end(last, context.L), tuple_subject_end(last)};
}

// A group's estimate: the ends of its walks (or extensions) and, for a kept
// group, the smaller entropy of its windows.
struct group_estimate {
    bool left_walk, right_walk;
    int64_t left_q, left_s, left_score;
    int64_t right_q, right_s, right_score;
    double entropy;
};

void raise_count_threshold(feature *record, int64_t n);

// UpdateCountMA, inlined into the estimate of every group: the class is the
// bit length of the score (0 for scores below 1); only a count past the -O
// limit goes on to raise the threshold.
__attribute__((always_inline)) inline void count_estimate(feature *record, int64_t score)
{
    const int64_t n = score >= 1 ? 64 - __builtin_clzll(static_cast<unsigned long long>(score)) : 0;
    record->MAcount[n]++;
    if (record->MAcount[n] > gv_param.max_alignments) raise_count_threshold(record, n);
}

// Estimates the group that starts at (left_q0, left_s0) and ends at (right_q0,
// right_s0) with chain score R: extends it, counts the estimate and filters
// it. True when it is kept. The span comes in registers: read from a record
// the caller has just written field by field, it waited on the store buffer.
bool estimate_span(const assembly_context &context,
                   int64_t left_q0,
                   int64_t left_s0,
                   int64_t right_q0,
                   int64_t right_s0,
                   int64_t R,
                   group_estimate *out)
{
    feature *record = context.record;
    const int64_t W = gv_reach;
    const int64_t delta = context.costs.delta;
    const int64_t X = context.xdrop;
    const banded_costs &costs = context.costs;
    banded_workspace *const work = context.work;
    const uint8_t *query = context.query;
    const uint8_t *subject = context.subject;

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

    if (left_walk && right_walk) {
        // Both walks together (their look-overs share a pass).
        xdrop_walk_end left_end = {0, left_q0, left_s0}, right_end = {0, right_q0, right_s0};
        both_xdrop_walks(query, subject, {left_q0, W, left_s0, W}, {right_q0, W, right_s0, W}, X,
                         &left_end, &right_end, costs, work);
        left_score = left_end.best;
        left_q = left_end.query_position;
        left_s = left_end.subject_position;
        right_score = right_end.best;
        right_q = right_end.query_position;
        right_s = right_end.subject_position;
    } else {
        if (left_walk)
            left_xdrop_walk(query, left_q0, W, subject, left_s0, W, X, &left_score, &left_q,
                            &left_s, costs, work);
        else
            left_alignment_SG_score_Border(query, left_q0, left_query_room, subject, left_s0,
                                           left_subject_room, X, &left_score, &left_q, &left_s,
                                           costs, work);
        if (right_walk)
            right_xdrop_walk(query, right_q0, W, subject, right_s0, W, X, &right_score, &right_q,
                             &right_s, costs, work);
        else
            right_alignment_SG_score_Border(query, right_q0, right_query_room, subject, right_s0,
                                            right_subject_room, X, &right_score, &right_q, &right_s,
                                            costs, work);
    }

    const int64_t estimate = left_score + R + right_score;
    count_estimate(record, estimate);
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
    *out = {left_walk, right_walk, left_q,      left_s, left_score,
            right_q,   right_s,    right_score, entropy};
    return keep;
}

// estimate_span of a group span.
__attribute__((always_inline)) inline bool estimate_group(const assembly_context &context,
                                                          const group_span &span,
                                                          int64_t R,
                                                          group_estimate *out)
{
    return estimate_span(context, span.left_q0, span.left_s0, span.right_q0, span.right_s0, R, out);
}

// Turns the group first..last (before: the tuple before first, or null) of
// `span` with chain score R, kept by estimate_group, into an MA.
void keep_group(const assembly_context &context,
                tuple *before,
                tuple *first,
                tuple *last,
                int64_t R,
                const group_span &span,
                const group_estimate &estimate)
{
    const int64_t W = gv_reach;
    const int64_t X = context.xdrop;
    const banded_costs &costs = context.costs;
    banded_workspace *const work = context.work;
    const uint8_t *query = context.query;
    const uint8_t *subject = context.subject;
    const int64_t left_q0 = span.left_q0;
    const int64_t left_s0 = span.left_s0;
    const int64_t right_q0 = span.right_q0;
    const int64_t right_s0 = span.right_s0;
    const bool left_walk = estimate.left_walk;
    const bool right_walk = estimate.right_walk;
    int64_t left_q = estimate.left_q, left_s = estimate.left_s, left_score = estimate.left_score;
    int64_t right_q = estimate.right_q, right_s = estimate.right_s,
            right_score = estimate.right_score;

    // Walk scores only estimate: the kept alignment takes the exact extensions.
    if (left_walk) {
        left_score = 0;
        left_q = left_q0;
        left_s = left_s0;
        left_alignment_SG_score_Border(query, left_q0, W, subject, left_s0, W, X, &left_score,
                                       &left_q, &left_s, costs, work);
    }
    if (right_walk) {
        right_score = 0;
        right_q = right_q0;
        right_s = right_s0;
        right_alignment_SG_score_Border(query, right_q0, W, subject, right_s0, W, X, &right_score,
                                        &right_q, &right_s, costs, work);
    }
    CreateMA(estimate.entropy, left_q, left_s, right_q, right_s, context.list, before, first, last,
             R + left_score + right_score, context.record);
}

// Evaluates the group first..last (before: the tuple before first, or null)
// with chain score R: extends it, filters it, and turns it into an MA or
// removes its tuples from the list.
void evaluate_group(
    const assembly_context &context, tuple *before, tuple *first, tuple *last, int64_t R)
{
    const group_span span = tuple_span(context, first, last);
    group_estimate estimate;
    if (estimate_group(context, span, R, &estimate))
        keep_group(context, before, first, last, R, span, estimate);
    else
        drop_tuple_run(context, before, first, last);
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

namespace
{

// UpdateCountMA past the -O limit of class n.
void raise_count_threshold(feature *record, int64_t n)
{
    const int64_t raised = static_cast<int64_t>((uint64_t{1} << n) - 1);
    if (raised <= record->threshold.load(std::memory_order_relaxed)) return;
    if (record->defer_raises) {
        // Raises only go up, so a record holds fewer than MA_COUNT_CLASSES of them.
        if (record->raise_count < MA_COUNT_CLASSES)
            record->raise_values[record->raise_count++] = raised;
        record->threshold.store(raised, std::memory_order_relaxed);
        return;
    }
    // The warning starts on a line of its own, after the progress dots.
    if (!gv_long.quiet) message("\n");
    warning("-O limit reached => increasing score threshold");
    record->threshold.store(raised, std::memory_order_relaxed);
    message("the score threshold is now = %ld\n", static_cast<long>(raised));
}

} // namespace

void UpdateCountMA(feature *record, int64_t score)
{
    count_estimate(record, score);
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
                static_cast<long>(tuple_query_start(t)), static_cast<long>(tuple_query_end(t)),
                static_cast<long>(tuple_subject_start(t)), static_cast<long>(tuple_subject_end(t)),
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
        const int64_t old_start = tuple_subject_start(a);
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

bool StartFirstLink(const tuple_list *list,
                    const uint8_t *query,
                    const uint8_t *subject,
                    const feature *record,
                    first_link *link,
                    join_request *request)
{
    link->known = list != nullptr && list->first != nullptr && list->first->next != nullptr;
    if (!link->known) return false;
    const int64_t L = record->diagonal_offset;
    const tuple *P = list->first;
    const tuple *C = P->next;
    link->R = tuple_score(query, tuple_query_start(P, L), subject, tuple_subject_start(P), P->size);
    link->Sc =
        tuple_score(query, tuple_query_start(C, L), subject, tuple_subject_start(C), C->size);
    // As link_score does for the first link of AssembleTupleList.
    const int64_t qe = tuple_query_end(P, L);
    const int64_t se = tuple_subject_end(P);
    const int64_t query_gap = tuple_query_start(C, L) - qe;
    const int64_t subject_gap = tuple_subject_start(C) - se;
    if (query_gap < 0 || subject_gap < 0) {
        link->Lk = overlap_score(current_banded_costs(), query_gap, subject_gap);
        return false;
    }
    *request = {
        qe, query_gap, se, subject_gap, link->Sc + gv_param.xdrop, -min2(link->Sc, link->R)};
    return true;
}

void AssembleTupleList(tuple_list *list,
                       const uint8_t *query,
                       int64_t query_length,
                       const uint8_t *subject,
                       int64_t subject_length,
                       feature *record,
                       const first_link *link)
{
    if (list == nullptr || list->first == nullptr) return;
    const assembly_context context =
        assembly_context_of(list, query, query_length, subject, subject_length, record);
    const int64_t L = context.L;

    // F: first tuple of the group (always the list's first tuple); P: its last
    // tuple with group score R; PP: the tuple before P in the group, with the
    // group's score RPP up to it.
    tuple *F = list->first;
    tuple *P = F;
    const bool first_known = link != nullptr && link->known;
    int64_t R = first_known ? link->R : block_score(context, P);
    tuple *PP = nullptr;
    int64_t RPP = 0;
    bool first_step = true;

    while (P->next != nullptr) {
        tuple *C = P->next;
        // The first step links the list's first two tuples as detached.
        const bool given = first_step && first_known;
        first_step = false;
        const int64_t Sc = given ? link->Sc : block_score(context, C);
        // C joins when T > max(Sc, R), that is Lk > -min(Sc, R); below that
        // Lk is not read again.
        const int64_t Lk = given ? link->Lk : link_score(context, P, C, Sc, -min2(Sc, R));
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

namespace
{

// The block score of a noted tuple (pos, diag, size) at diagonal offset L.
int64_t noted_score(const uint8_t *query,
                    const uint8_t *subject,
                    int64_t pos,
                    int64_t diag,
                    int64_t size,
                    int64_t L)
{
    return tuple_score(query, pos - size - diag + L, subject, pos - size, size);
}

group_span noted_span(int64_t pos, int64_t diag, int64_t size, int64_t L)
{
    return {pos - size - diag + L, pos - size, pos - diag + L, pos};
}

} // namespace

bool StartNotedLink(const closed_list &noted,
                    const uint8_t *query,
                    const uint8_t *subject,
                    const feature *record,
                    first_link *link,
                    join_request *request)
{
    const int64_t L = record->diagonal_offset;
    link->known = noted.tuples > 1;
    if (!link->known) return false;
    link->R = noted_score(query, subject, noted.first_pos, noted.first_diag, noted.first_size, L);
    link->Sc =
        noted_score(query, subject, noted.second_pos, noted.second_diag, noted.second_size, L);
    // As StartFirstLink does, with the tuples' fields as noted.
    const int64_t qe = noted.first_pos - noted.first_diag + L;
    const int64_t se = noted.first_pos;
    const int64_t query_gap = noted.second_pos - noted.second_size - noted.second_diag + L - qe;
    const int64_t subject_gap = noted.second_pos - noted.second_size - se;
    if (query_gap < 0 || subject_gap < 0) {
        link->Lk = overlap_score(current_banded_costs(), query_gap, subject_gap);
        return false;
    }
    *request = {
        qe, query_gap, se, subject_gap, link->Sc + gv_param.xdrop, -min2(link->Sc, link->R)};
    return true;
}

bool NotedListNeedsTuples(const closed_list &noted, const first_link &link, const feature *record)
{
    if (!record->recycle || noted.tuples > 2) return true;
    return noted.tuples == 2 && link.R + link.Sc + link.Lk > max2(link.Sc, link.R);
}

void AssembleNotedList(const closed_list &noted,
                       const uint8_t *query,
                       int64_t query_length,
                       const uint8_t *subject,
                       int64_t subject_length,
                       feature *record,
                       const first_link &link)
{
    if (NotedListNeedsTuples(noted, link, record)) {
        AssembleTupleList(noted.list, query, query_length, subject, subject_length, record, &link);
        return_tuple_list(record, noted.list);
        return;
    }
    // One tuple, or two that do not join: the groups are single tuples whose
    // spans and scores are noted. AssembleTupleList would evaluate them in the
    // order below; a dropped tuple is only returned (its line and the list's
    // are left unread and unwritten: the pools set every field again), and
    // the list is brought to the state AssembleTupleList leaves before a kept
    // group becomes an MA.
    const assembly_context context =
        assembly_context_of(noted.list, query, query_length, subject, subject_length, record);
    const int64_t L = context.L;
    tuple *const P = noted.first;
    tuple *const C = noted.second;
    const group_span P_span = noted_span(noted.first_pos, noted.first_diag, noted.first_size, L);
    group_estimate estimate;
    if (C == nullptr) {
        const int64_t R =
            noted_score(query, subject, noted.first_pos, noted.first_diag, noted.first_size, L);
        if (estimate_group(context, P_span, R, &estimate))
            keep_group(context, nullptr, P, P, R, P_span, estimate);
        else
            return_lone_tuple(record, P);
        return_emptied_list(record, noted.list);
        return;
    }
    const group_span C_span = noted_span(noted.second_pos, noted.second_diag, noted.second_size, L);
    const int64_t R = link.R;
    const int64_t Sc = link.Sc;
    const int64_t threshold = record->threshold.load(std::memory_order_relaxed);
    if (Sc < R) {
        // C goes its own way (P -> C -> null), then P alone.
        if (Sc > threshold && estimate_group(context, C_span, Sc, &estimate))
            keep_group(context, P, C, C, Sc, C_span, estimate);
        else
            return_lone_tuple(record, C);
        if (estimate_group(context, P_span, R, &estimate)) {
            P->next = nullptr;
            keep_group(context, nullptr, P, P, R, P_span, estimate);
        } else
            return_lone_tuple(record, P);
    } else {
        // P goes its own way, then C alone.
        if (R > threshold && estimate_group(context, P_span, R, &estimate))
            keep_group(context, nullptr, P, P, R, P_span, estimate);
        else
            return_lone_tuple(record, P);
        if (estimate_group(context, C_span, Sc, &estimate)) {
            noted.list->first = C;
            keep_group(context, nullptr, C, C, Sc, C_span, estimate);
        } else
            return_lone_tuple(record, C);
    }
    return_emptied_list(record, noted.list);
}
