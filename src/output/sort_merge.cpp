#include "output/sort_merge.h"

#include "base/messages.h"
#include "base/params.h"
#include "hits/feature.h"
#include "sequence/fasta_reader.h"

#include <cmath>

constexpr int64_t KEY_MAX = 2147483647; // 2^31 - 1: the radix sorts read bits 30..0

// trunc(value) of a key formed in single precision; a value that is not a
// number counts as 0 and infinities as the ends of the key range.
static int64_t truncated_key(float value)
{
    if (std::isnan(value)) return 0;
    if (value >= static_cast<float>(KEY_MAX)) return KEY_MAX;
    if (value <= -static_cast<float>(KEY_MAX)) return -KEY_MAX;
    return static_cast<int64_t>(value);
}

// 1000 - floor(1000 × differences / length): per mille identity. An empty
// length has no identity and gets the lowest one, 0.
static int64_t identity_key(int64_t differences, int64_t length)
{
    if (length <= 0) return 0;
    const int64_t scaled = 1000 * differences;
    int64_t quotient = scaled / length;
    if (scaled % length != 0 && scaled < 0) quotient--;
    return 1000 - quotient;
}

int64_t ma_sort_key(const MA *alignment)
{
    const int64_t query_length = alignment->query_end - alignment->query_begin;
    const int64_t subject_length = alignment->subject_end - alignment->subject_begin;
    const int64_t substitutions = alignment->transitions + alignment->transversions;
    switch (gv_param.sort_key) {
    case 1: return truncated_key(1000.0f * alignment->entropy);
    case 2: return truncated_key(1000.0f * alignment->mutual_information);
    case 3: return truncated_key(static_cast<float>(alignment->score) * alignment->entropy);
    case 4: {
        // The chunk size minus the forward-strand end of the match: matches that
        // end earlier on the forward strand of the query chunk come first.
        if (alignment->reverse) return alignment->query_begin;
        int64_t chunk_size = 0;
        if (gp_store1 != nullptr && alignment->query_chunk >= 0 &&
            alignment->query_chunk < gp_store1->nbchunks)
            chunk_size = gp_store1->chunksize[alignment->query_chunk];
        return chunk_size - alignment->query_end;
    }
    case 5: return KEY_MAX - alignment->subject_begin;
    case 6:
        return identity_key(substitutions + alignment->gap_columns,
                            subject_length + alignment->gap_columns_q);
    case 7: return identity_key(substitutions + alignment->gap_columns_q, query_length);
    case 8: return identity_key(substitutions + alignment->gap_columns_s, subject_length);
    default: return alignment->score;
    }
}

int64_t ma_chunk_key(const MA *alignment)
{
    switch (gv_param.chunk_sort_key) {
    case 4:
    case 6: return alignment->query_chunk;
    case 5:
    case 7: return alignment->subject_chunk;
    case 8: {
        // One value per (subject chunk, query chunk) pair. The multiplier is the
        // chunk count of store 2, raised to that of store 1 when store 1 has more
        // chunks, as the pairs would collide otherwise.
        int64_t multiplier = gp_store2 != nullptr ? gp_store2->nbchunks : 1;
        if (gp_store1 != nullptr && gp_store1->nbchunks > multiplier)
            multiplier = gp_store1->nbchunks;
        return alignment->subject_chunk * multiplier + alignment->query_chunk;
    }
    default: return 0;
    }
}

// The key as every sort and merge here compares it: held inside 0..2^31 - 1,
// the range of the radix sorts, so that merges and sorts agree on every key.
// The mutual information is at most 0, so its key lies in -2^31 + 1 .. 0: it is
// shifted up by 2^31 - 1, keeping its order (nearer 0 first), as the low 31
// bits of a negative key would order it, where clamping would make all keys 0.
static int64_t order_key(const MA *alignment)
{
    int64_t key = ma_sort_key(alignment);
    if (gv_param.sort_key == 2) key = key > 0 ? KEY_MAX : KEY_MAX + key;
    if (key < 0) return 0;
    return key > KEY_MAX ? KEY_MAX : key;
}

// A list under construction: head, and tail (null while empty).
struct ma_chain {
    MA *head;
    MA *tail;
};

// Appends first..last (already linked) to a chain.
static void chain_append(ma_chain *chain, MA *first, MA *last)
{
    if (chain->tail == nullptr)
        chain->head = first;
    else
        chain->tail->next = first;
    chain->tail = last;
}

// Last record of the group that starts at first: the maximal run of records
// with its chunk key.
static MA *group_end(MA *first)
{
    const int64_t key = ma_chunk_key(first);
    MA *last = first;
    while (last->next != nullptr && ma_chunk_key(last->next) == key)
        last = last->next;
    return last;
}

// MSB-first radix step. The null-terminated list is split, in walking order,
// into the records with the mask bit of their key set and those with it clear;
// each part is sorted on the next lower bit; the result is set part then clear
// part. The recursion descends one bit per level, so it is at most 31 deep
// whatever the length of the list.
//
//   head -> 7 -> 5 -> 7          (bit 2 set in all, bit 1 in 7 only)
//   set: 7 -> 7   clear: 5   =>  7 -> 7 -> 5
//
// With GROUPS the items moved are groups instead of records: a group is a
// maximal run of equal chunk keys of the list the step receives, classified by
// the key of its first record and moved with its records in their order.
template <bool GROUPS> static void radix_items(MA **head, MA **tail, int64_t mask)
{
    ma_chain set = {nullptr, nullptr};
    ma_chain clear = {nullptr, nullptr};
    int64_t set_count = 0;
    int64_t clear_count = 0;
    for (MA *first = *head; first != nullptr;) {
        MA *last = GROUPS ? group_end(first) : first;
        MA *next = last->next;
        if (order_key(first) & mask) {
            chain_append(&set, first, last);
            set_count++;
        } else {
            chain_append(&clear, first, last);
            clear_count++;
        }
        first = next;
    }
    if (set.tail != nullptr) set.tail->next = nullptr;
    if (clear.tail != nullptr) clear.tail->next = nullptr;
    if (mask > 1) {
        if (set_count > 1) radix_items<GROUPS>(&set.head, &set.tail, mask >> 1);
        if (clear_count > 1) radix_items<GROUPS>(&clear.head, &clear.tail, mask >> 1);
    }
    ma_chain result = {nullptr, nullptr};
    if (set.head != nullptr) chain_append(&result, set.head, set.tail);
    if (clear.head != nullptr) chain_append(&result, clear.head, clear.tail);
    *head = result.head;
    *tail = result.tail;
}

// Cuts the list after tail and returns what followed; a null tail stands for
// the end of the list.
static MA *detach(MA *tail)
{
    if (tail == nullptr) return nullptr;
    MA *after = tail->next;
    tail->next = nullptr;
    return after;
}

void sort_ma_list(MA **head, MA **tail, int64_t mask)
{
    if (*head == nullptr) {
        *tail = nullptr;
        return;
    }
    MA *after = detach(*tail);
    radix_items<false>(head, tail, mask);
    (*tail)->next = after;
}

void sort_strand_list(feature *record)
{
    if (record->ma_head == nullptr) return;
    if (gv_param.sort_mode < 20) {
        sort_ma_list(&record->ma_head, &record->ma_tail, int64_t{1} << 30);
        return;
    }
    MA *after = detach(record->ma_tail);
    // Each maximal run of one subject chunk is sorted in its place.
    ma_chain result = {nullptr, nullptr};
    MA *run = record->ma_head;
    while (run != nullptr) {
        MA *run_tail = run;
        while (run_tail->next != nullptr && run_tail->next->subject_chunk == run->subject_chunk)
            run_tail = run_tail->next;
        MA *next_run = run_tail->next;
        run_tail->next = nullptr;
        if (run != run_tail) sort_ma_list(&run, &run_tail, int64_t{1} << 30);
        chain_append(&result, run, run_tail);
        run = next_run;
    }
    record->ma_head = result.head;
    record->ma_tail = result.tail;
    result.tail->next = after;
}

// Two-way merge of the lists a (a_head..a_tail) and b. take_a(x, y) tells
// whether the front record x of a goes before the front record y of b. When
// one list runs out the rest of the other follows; the tail is that of the
// list that ran out last.
template <typename TakeA>
static void
merge_lists(MA *a_head, MA *a_tail, MA *b_head, MA *b_tail, TakeA take_a, MA **head, MA **tail)
{
    ma_chain merged = {nullptr, nullptr};
    MA *a = a_head;
    MA *b = b_head;
    while (a != nullptr && b != nullptr) {
        if (take_a(a, b)) {
            MA *next = a == a_tail ? nullptr : a->next;
            chain_append(&merged, a, a);
            a = next;
        } else {
            MA *next = b == b_tail ? nullptr : b->next;
            chain_append(&merged, b, b);
            b = next;
        }
    }
    if (a != nullptr) {
        chain_append(&merged, a, a_tail);
    } else if (b != nullptr) {
        chain_append(&merged, b, b_tail);
    }
    merged.tail->next = nullptr;
    *head = merged.head;
    *tail = merged.tail;
}

void merge_strand_lists(feature *forward, feature *reverse, MA **head, MA **tail)
{
    MA *forward_head = forward != nullptr ? forward->ma_head : nullptr;
    MA *reverse_head = reverse != nullptr ? reverse->ma_head : nullptr;
    merge_strand_chains(forward_head, forward_head != nullptr ? forward->ma_tail : nullptr,
                        reverse_head, reverse_head != nullptr ? reverse->ma_tail : nullptr, head,
                        tail);
}

void merge_strand_chains(
    MA *forward_head, MA *forward_tail, MA *reverse_head, MA *reverse_tail, MA **head, MA **tail)
{
    if (forward_head == nullptr || reverse_head == nullptr) {
        *head = forward_head != nullptr ? forward_head : reverse_head;
        *tail = forward_head != nullptr   ? forward_tail
                : reverse_head != nullptr ? reverse_tail
                                          : nullptr;
        return;
    }
    if (gv_param.sort_mode < 20) {
        // On equal keys the reverse strand comes first.
        merge_lists(
            forward_head, forward_tail, reverse_head, reverse_tail,
            [](const MA *f, const MA *r) { return order_key(f) > order_key(r); }, head, tail);
    } else {
        merge_lists(
            forward_head, forward_tail, reverse_head, reverse_tail,
            [](const MA *f, const MA *r) {
                if (f->subject_chunk != r->subject_chunk)
                    return f->subject_chunk < r->subject_chunk;
                return order_key(f) > order_key(r);
            },
            head, tail);
    }
}

void merge_subject_ranges(MA **head, MA **tail, MA *next_head, MA *next_tail)
{
    if (next_head == nullptr) return;
    if (*head == nullptr) {
        *head = next_head;
        *tail = next_tail;
        return;
    }
    if (gv_param.sort_mode >= 20) {
        // Each range holds other subject chunks, sorted chunk by chunk already.
        (*tail)->next = next_head;
        *tail = next_tail;
        next_tail->next = nullptr;
        return;
    }
    // The stable sort of the two lists together keeps the earlier one first on ties.
    merge_lists(
        *head, *tail, next_head, next_tail,
        [](const MA *earlier, const MA *later) { return order_key(earlier) >= order_key(later); },
        head, tail);
}

void sort_chunk_groups(MA **head, MA **tail, int64_t mask)
{
    if (*head == nullptr) {
        *tail = nullptr;
        return;
    }
    MA *after = detach(*tail);
    radix_items<true>(head, tail, mask);
    (*tail)->next = after;
}

void MergeSort_MALists(MA **result_head, MA **result_tail, MA *head, MA *tail)
{
    if (head == nullptr) return;
    if (tail == nullptr) {
        tail = head;
        while (tail->next != nullptr)
            tail = tail->next;
    }
    if (*result_head == nullptr) {
        *result_head = head;
        *result_tail = tail;
        return;
    }
    const int64_t group = gv_param.sort_group;
    if (group == 1 || group == 3 || group == 4 || group == 6 || group == 7 || group == 8) {
        // Blocks of one query chunk each, in increasing query chunk order.
        const int64_t q = head->query_chunk;
        if ((*result_tail)->query_chunk < q) {
            (*result_tail)->next = head;
            *result_tail = tail;
            tail->next = nullptr;
            return;
        }
        if ((*result_head)->query_chunk > tail->query_chunk) {
            tail->next = *result_head;
            *result_head = head;
            return;
        }
        MA *before = nullptr;
        MA *R = *result_head;
        while (R != nullptr && R->query_chunk < q) {
            before = R;
            R = R->next;
        }
        if (tail->next != nullptr)
            warning("MergeSort_MALists() : \\\"query chunk sorted\\\" list is corrupted");
        tail->next = R;
        if (before == nullptr)
            *result_head = head;
        else
            before->next = head;
        // Only a list whose query chunks are out of order can leave R null.
        if (R == nullptr) *result_tail = tail;
        return;
    }
    MA *merged_head;
    MA *merged_tail;
    if (group == 2 || group == 5) {
        merge_lists(
            *result_head, *result_tail, head, tail,
            [](const MA *old_record, const MA *new_record) {
                if (old_record->subject_chunk != new_record->subject_chunk)
                    return old_record->subject_chunk < new_record->subject_chunk;
                return !(order_key(new_record) > order_key(old_record));
            },
            &merged_head, &merged_tail);
    } else {
        merge_lists(
            *result_head, *result_tail, head, tail,
            [](const MA *old_record, const MA *new_record) {
                return !(order_key(new_record) > order_key(old_record));
            },
            &merged_head, &merged_tail);
    }
    *result_head = merged_head;
    *result_tail = merged_tail;
}
