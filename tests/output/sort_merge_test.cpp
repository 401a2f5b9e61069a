#include "output/sort_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/params.h"
#include "hits/feature.h"
#include "sequence/fasta_reader.h"

namespace {

void set_sort_mode(int64_t mode)
{
    gv_param.sort_mode = mode;
    gv_param.sort_key = mode % 10;
    gv_param.sort_group = mode / 10;
    gv_param.chunk_sort_key = mode / 10;
}

// One alignment of a hand-built list: its score (the default key, and its name
// in the expectations), query chunk, subject chunk and strand.
struct Spec {
    int64_t score;
    int64_t query_chunk;
    int64_t subject_chunk;
    bool reverse;
};

// Records live in a pool that never moves; lists are linked through it.
struct Pool {
    std::vector<std::unique_ptr<MA>> records;

    MA *make(const Spec &spec)
    {
        records.push_back(std::make_unique<MA>());
        MA *record = records.back().get();
        record->score = spec.score;
        // Higher scores begin earlier, so the subject-position key (5) orders
        // records like the score.
        record->subject_begin = 1000 - spec.score;
        record->query_chunk = spec.query_chunk;
        record->subject_chunk = spec.subject_chunk;
        record->reverse = spec.reverse ? 1 : 0;
        return record;
    }

    // Links the records of the specs in order; returns the head, sets *tail.
    MA *list(const std::vector<Spec> &specs, MA **tail)
    {
        MA *head = nullptr;
        MA *last = nullptr;
        for (const Spec &spec : specs) {
            MA *record = make(spec);
            if (last == nullptr)
                head = record;
            else
                last->next = record;
            last = record;
        }
        *tail = last;
        return head;
    }

    MA *scores(const std::vector<int64_t> &scores, MA **tail)
    {
        std::vector<Spec> specs;
        for (int64_t score : scores)
            specs.push_back({score, 0, 0, false});
        return list(specs, tail);
    }
};

// The scores along a list; fails the test when the tail is not its last
// record or does not end it.
std::vector<int64_t> walk(const MA *head, const MA *tail)
{
    std::vector<int64_t> scores;
    const MA *last = nullptr;
    for (const MA *record = head; record != nullptr; record = record->next) {
        scores.push_back(record->score);
        last = record;
        if (scores.size() > 100000000)
            break;
    }
    EXPECT_EQ(last, tail);
    return scores;
}

std::vector<const MA *> records_of(const MA *head)
{
    std::vector<const MA *> records;
    for (const MA *record = head; record != nullptr; record = record->next)
        records.push_back(record);
    return records;
}

}  // namespace

TEST(sort_keys, each_criterion_reads_its_fields)
{
    int64_t chunk_sizes[2] = {500, 1000};
    sequence_store store{};
    store.nbchunks = 2;
    store.chunksize = chunk_sizes;
    gp_store1 = &store;

    MA forward{};
    forward.query_begin = 100;
    forward.query_end = 400;  // query length 300
    forward.subject_begin = 1000;
    forward.subject_end = 1297;  // subject length 297
    forward.score = 120;
    forward.entropy = 2.5f;
    forward.mutual_information = 0.1234f;
    forward.transitions = 4;
    forward.transversions = 2;
    forward.gap_columns = 4;
    forward.gap_columns_q = 3;
    forward.gap_columns_s = 1;
    forward.query_chunk = 1;
    MA reverse = forward;
    reverse.reverse = 1;

    struct Row {
        const char *name;
        int64_t key;
        const MA *alignment;
        int64_t expected;
    };
    const Row rows[] = {
        {"score", 0, &forward, 120},
        {"entropy", 1, &forward, 2500},
        {"mutual_information", 2, &forward, 123},
        {"score_times_entropy", 3, &forward, 300},
        {"forward_end_from_chunk_end", 4, &forward, 1000 - 400},
        {"reverse_begin", 4, &reverse, 100},
        {"subject_begin", 5, &forward, 2147483647 - 1000},
        // 1000 × 10 / 300 = 33.3: floored before the subtraction
        {"alignment_identity", 6, &forward, 1000 - 33},
        {"query_identity", 7, &forward, 1000 - 30},      // 1000 × 9 / 300
        {"subject_identity", 8, &forward, 1000 - 23},    // 1000 × 7 / 297 = 23.6
    };
    for (const Row &row : rows) {
        gv_param.sort_key = row.key;
        EXPECT_EQ(ma_sort_key(row.alignment), row.expected) << row.name;
    }

    // Identities of an empty match count as 0 rather than dividing by zero.
    MA empty{};
    for (int64_t key : {6, 7, 8}) {
        gv_param.sort_key = key;
        EXPECT_EQ(ma_sort_key(&empty), 0) << key;
    }
    gp_store1 = nullptr;
    set_sort_mode(70);
}

TEST(sort_keys, chunk_key_of_each_group)
{
    sequence_store store1{};
    sequence_store store2{};
    store1.nbchunks = 2;
    store2.nbchunks = 5;
    gp_store1 = &store1;
    gp_store2 = &store2;
    MA alignment{};
    alignment.query_chunk = 1;
    alignment.subject_chunk = 3;
    struct Row {
        int64_t group;
        int64_t expected;
    };
    const Row rows[] = {{4, 1}, {5, 3}, {6, 1}, {7, 3}, {8, 3 * 5 + 1}};
    for (const Row &row : rows) {
        gv_param.chunk_sort_key = row.group;
        EXPECT_EQ(ma_chunk_key(&alignment), row.expected) << row.group;
    }

    // With more query chunks than subject chunks, s × 2 + q would make
    // (s 0, q 2) and (s 1, q 0) one group; the pair key stays one-to-one.
    store1.nbchunks = 3;
    store2.nbchunks = 2;
    gv_param.chunk_sort_key = 8;
    MA first{};
    first.query_chunk = 2;
    MA second{};
    second.subject_chunk = 1;
    EXPECT_NE(ma_chunk_key(&first), ma_chunk_key(&second));
    gp_store1 = nullptr;
    gp_store2 = nullptr;
    set_sort_mode(70);
}

TEST(sort_ma_list, equal_keys_keep_their_order)
{
    set_sort_mode(0);
    Pool pool;
    MA *tail;
    MA *head = pool.scores({7, 5, 7}, &tail);
    MA *first_seven = head;
    MA *second_seven = head->next->next;
    sort_ma_list(&head, &tail, int64_t{1} << 30);
    EXPECT_EQ(walk(head, tail), (std::vector<int64_t>{7, 7, 5}));
    EXPECT_EQ(head, first_seven);
    EXPECT_EQ(head->next, second_seven);
    set_sort_mode(70);
}

TEST(sort_ma_list, long_random_list_matches_a_stable_sort)
{
    set_sort_mode(0);
    Pool pool;
    std::mt19937_64 random(12345);
    std::vector<int64_t> scores;
    for (int i = 0; i < 200000; i++) {
        // Many duplicates among small keys, and keys over the whole 31-bit range.
        scores.push_back(i % 2 ? static_cast<int64_t>(random() % 50)
                               : static_cast<int64_t>(random() % (int64_t{1} << 31)));
    }
    MA *tail;
    MA *head = pool.scores(scores, &tail);
    std::vector<const MA *> expected = records_of(head);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const MA *a, const MA *b) { return a->score > b->score; });
    sort_ma_list(&head, &tail, int64_t{1} << 30);
    EXPECT_EQ(records_of(head), expected);
    EXPECT_EQ(tail, expected.back());
    EXPECT_EQ(tail->next, nullptr);
    set_sort_mode(70);
}

TEST(sort_ma_list, sorting_a_prefix_keeps_the_rest_attached)
{
    set_sort_mode(0);
    Pool pool;
    MA *last;
    MA *head = pool.scores({1, 3, 2, 9, 8}, &last);
    MA *tail = head->next->next;  // sort 1, 3, 2 only
    sort_ma_list(&head, &tail, int64_t{1} << 30);
    EXPECT_EQ(walk(head, last), (std::vector<int64_t>{3, 2, 1, 9, 8}));
    EXPECT_EQ(tail->score, 1);
    set_sort_mode(70);
}

// Keys below 0 count as 0 and keys above 2^31 - 1 as 2^31 - 1, in the sorts
// and in the merges alike. (Reading only bits 30..0 would put 2^31 last and
// -1 first.)
TEST(sort_ma_list, keys_outside_the_31_bit_range_are_clamped)
{
    set_sort_mode(0);
    Pool pool;
    const int64_t big = int64_t{1} << 31;
    MA *tail;
    MA *head = pool.scores({-1, 3, big, -7, 2147483647}, &tail);
    sort_ma_list(&head, &tail, int64_t{1} << 30);
    EXPECT_EQ(walk(head, tail), (std::vector<int64_t>{big, 2147483647, 3, -1, -7}));

    // The merge sees -5 and 0 as equal keys: the reverse record goes first.
    std::unique_ptr<feature> forward(new feature());
    std::unique_ptr<feature> reverse(new feature());
    forward->ma_head = pool.scores({-5}, &forward->ma_tail);
    reverse->ma_head = pool.list({{0, 0, 0, true}}, &reverse->ma_tail);
    MA *merged_tail;
    MA *merged;
    merge_strand_lists(forward.get(), reverse.get(), &merged, &merged_tail);
    EXPECT_EQ(walk(merged, merged_tail), (std::vector<int64_t>{0, -5}));
    set_sort_mode(70);
}

TEST(sort_ma_list, mutual_information_orders_nearer_zero_first)
{
    // The measure is at most 0: -s 2 puts the values nearest 0 first, equal
    // keys in their order, in the sorts and in the strand merge alike.
    set_sort_mode(2);
    Pool pool;
    MA *tail;
    MA *head = pool.scores({1, 2, 3, 4, 5, 6}, &tail);
    const float information[] = {-0.5f, -0.001f, 0.0f, -2.0f, -0.5f, -3000000.0f};
    int64_t k = 0;
    for (MA *record = head; record != nullptr; record = record->next)
        record->mutual_information = information[k++];
    sort_ma_list(&head, &tail, int64_t{1} << 30);
    EXPECT_EQ(walk(head, tail), (std::vector<int64_t>{3, 2, 1, 5, 4, 6}));

    std::unique_ptr<feature> forward(new feature());
    std::unique_ptr<feature> reverse(new feature());
    forward->ma_head = pool.scores({10, 11}, &forward->ma_tail);
    forward->ma_head->mutual_information = -0.1f;
    forward->ma_tail->mutual_information = -0.9f;
    reverse->ma_head = pool.list({{20, 0, 0, true}}, &reverse->ma_tail);
    reverse->ma_head->mutual_information = -0.4f;
    MA *merged_tail;
    MA *merged;
    merge_strand_lists(forward.get(), reverse.get(), &merged, &merged_tail);
    EXPECT_EQ(walk(merged, merged_tail), (std::vector<int64_t>{10, 20, 11}));
    set_sort_mode(70);
}

TEST(sort_strand_list, sorts_each_subject_chunk_run_in_its_place)
{
    struct Row {
        const char *name;
        int64_t sort_mode;
        std::vector<int64_t> expected;
    };
    const Row rows[] = {
        {"whole_list", 0, {99, 50, 30, 10, 5}},
        {"runs_of_subject_chunks", 70, {30, 10, 50, 5, 99}},
    };
    for (const Row &row : rows) {
        set_sort_mode(row.sort_mode);
        Pool pool;
        std::unique_ptr<feature> record(new feature());
        record->ma_head = pool.list(
            {{10, 0, 0, false}, {30, 0, 0, false}, {5, 0, 1, false}, {50, 0, 1, false},
             {99, 0, 0, false}},
            &record->ma_tail);
        sort_strand_list(record.get());
        EXPECT_EQ(walk(record->ma_head, record->ma_tail), row.expected) << row.name;
    }
    set_sort_mode(70);
}

TEST(merge_strand_lists, orders_of_the_two_strands)
{
    struct Row {
        const char *name;
        int64_t sort_mode;
        std::vector<Spec> forward;
        std::vector<Spec> reverse;
        std::vector<int64_t> expected;
    };
    const Row rows[] = {
        // Equal keys: the reverse record first.
        {"key_tie_reverse_first", 0, {{40, 0, 0, false}}, {{40, 0, 0, true}}, {40, 40}},
        {"by_key", 0, {{50, 0, 2, false}, {20, 0, 0, false}}, {{30, 0, 1, true}}, {50, 30, 20}},
        // Subject chunks 0, 2 and 1, 2: chunk 0, chunk 1, then chunk 2 by key
        // (the subject position).
        {"subject_chunks_then_key",
         25,
         {{10, 0, 0, false}, {60, 0, 2, false}, {15, 0, 2, false}},
         {{70, 0, 1, true}, {40, 0, 2, true}},
         {10, 70, 60, 40, 15}},
        {"empty_reverse", 70, {{60, 0, 2, false}, {15, 0, 2, false}}, {}, {60, 15}},
        {"empty_forward", 70, {}, {{70, 0, 1, true}, {40, 0, 2, true}}, {70, 40}},
        {"both_empty", 70, {}, {}, {}},
    };
    for (const Row &row : rows) {
        set_sort_mode(row.sort_mode);
        Pool pool;
        std::unique_ptr<feature> forward(new feature());
        std::unique_ptr<feature> reverse(new feature());
        forward->ma_head = pool.list(row.forward, &forward->ma_tail);
        reverse->ma_head = pool.list(row.reverse, &reverse->ma_tail);
        MA *head;
        MA *tail;
        merge_strand_lists(forward.get(), reverse.get(), &head, &tail);
        EXPECT_EQ(walk(head, tail), row.expected) << row.name;
        if (row.name == std::string("key_tie_reverse_first")) {
            EXPECT_EQ(head, reverse->ma_head);
        }
    }
    set_sort_mode(70);
}

TEST(sort_chunk_groups, groups_move_whole_by_their_first_key)
{
    set_sort_mode(70);  // groups of one subject chunk
    Pool pool;
    MA *tail;
    MA *head = pool.list({{50, 0, 0, false},
                          {40, 0, 0, false},
                          {90, 0, 1, false},
                          {10, 0, 1, false},
                          {70, 0, 2, false},
                          {90, 0, 3, false},
                          {95, 0, 3, false}},
                         &tail);
    MA *first_ninety = head->next->next;
    sort_chunk_groups(&head, &tail, int64_t{1} << 30);
    // Chunks 1 and 3 tie on 90 and keep their order; a group is classified by
    // its first record only, so 95 stays behind 90 in chunk 3.
    EXPECT_EQ(walk(head, tail), (std::vector<int64_t>{90, 10, 90, 95, 70, 50, 40}));
    EXPECT_EQ(head, first_ninety);
}

TEST(MergeSort_MALists, query_chunk_blocks_append_prepend_and_insert)
{
    set_sort_mode(70);
    struct Row {
        const char *name;
        std::vector<Spec> result;
        std::vector<Spec> chunk;
        std::vector<int64_t> expected;
    };
    const Row rows[] = {
        {"into_empty", {}, {{5, 1, 0, false}}, {5}},
        {"append", {{1, 0, 0, false}, {2, 1, 0, false}}, {{3, 2, 0, false}}, {1, 2, 3}},
        {"prepend", {{2, 2, 0, false}, {3, 3, 0, false}}, {{1, 1, 0, false}}, {1, 2, 3}},
        {"insert_before_first_not_smaller",
         {{1, 0, 0, false}, {3, 2, 0, false}, {4, 3, 0, false}},
         {{2, 2, 0, false}},
         {1, 2, 3, 4}},
        {"insert_at_head",
         {{2, 1, 0, false}, {3, 3, 0, false}},
         {{1, 1, 0, false}},
         {1, 2, 3}},
        {"empty_chunk", {{1, 0, 0, false}}, {}, {1}},
    };
    for (const Row &row : rows) {
        Pool pool;
        MA *result_tail;
        MA *result_head = pool.list(row.result, &result_tail);
        MA *tail;
        MA *head = pool.list(row.chunk, &tail);
        MergeSort_MALists(&result_head, &result_tail, head, tail);
        EXPECT_EQ(walk(result_head, result_tail), row.expected) << row.name;
    }
}

TEST(MergeSort_MALists, unterminated_chunk_list_warns_and_goes_on)
{
    set_sort_mode(70);
    Pool pool;
    MA *result_tail;
    MA *result_head = pool.list({{1, 0, 0, false}, {3, 1, 0, false}}, &result_tail);
    MA *stray_tail;
    MA *head = pool.list({{2, 1, 0, false}, {9, 1, 0, false}}, &stray_tail);
    ::testing::internal::CaptureStderr();
    MergeSort_MALists(&result_head, &result_tail, head, head);  // its tail is not last
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "* Warning : \"MergeSort_MALists() : \\\"query chunk sorted\\\" list is "
              "corrupted\" \n");
    EXPECT_EQ(walk(result_head, result_tail), (std::vector<int64_t>{1, 2, 3}));
}

TEST(MergeSort_MALists, merges_by_subject_chunk_or_key_keeping_old_records_on_ties)
{
    struct Row {
        const char *name;
        int64_t sort_mode;
        std::vector<Spec> result;
        std::vector<Spec> chunk;
        std::vector<int64_t> expected;
        bool new_tail;
    };
    const Row rows[] = {
        {"subject_chunks",
         20,
         {{50, 0, 0, false}, {20, 0, 0, false}, {35, 0, 2, false}},
         {{20, 1, 0, true}, {80, 1, 1, false}},
         {50, 20, 20, 80, 35},
         false},
        {"key",
         0,
         {{50, 0, 0, false}, {20, 0, 0, false}},
         {{50, 1, 0, false}, {30, 1, 0, false}, {10, 1, 0, false}},
         {50, 50, 30, 20, 10},
         true},
    };
    for (const Row &row : rows) {
        set_sort_mode(row.sort_mode);
        Pool pool;
        MA *result_tail;
        MA *result_head = pool.list(row.result, &result_tail);
        const MA *old_first = result_head;
        MA *tail;
        MA *head = pool.list(row.chunk, &tail);
        MergeSort_MALists(&result_head, &result_tail, head, tail);
        EXPECT_EQ(walk(result_head, result_tail), row.expected) << row.name;
        EXPECT_EQ(result_head, old_first) << row.name;
        EXPECT_EQ(result_tail == tail, row.new_tail) << row.name;
        // On the tie the earlier record stays first.
        EXPECT_EQ(result_head->next->query_chunk, row.sort_mode == 20 ? 0 : 1) << row.name;
    }
    set_sort_mode(70);
}

// The steps of a run for two query chunks against three subject chunks, both
// strands: sort each strand list, merge the strands, sort the chunk's groups
// when sort_group > 4, merge into the result list, and at the end sort the
// result list's groups for sort_group 4, 6 and 8.
//
//   query 0  forward  20 s0, 50 s0, 35 s1, 70 s2   reverse  45 s0, 90 s2, 10 s2
//   query 1  forward  80 s1, 60 s2                 reverse  55 s0, 15 s1, 95 s2
TEST(sort_merge, resulting_order_of_every_sort_group)
{
    int64_t chunk_sizes[2] = {1000, 1000};
    sequence_store store1{};
    store1.nbchunks = 2;
    store1.chunksize = chunk_sizes;
    sequence_store store2{};
    store2.nbchunks = 3;
    gp_store1 = &store1;
    gp_store2 = &store2;
    const std::vector<Spec> strands[2][2] = {
        {{{20, 0, 0, false}, {50, 0, 0, false}, {35, 0, 1, false}, {70, 0, 2, false}},
         {{45, 0, 0, true}, {90, 0, 2, true}, {10, 0, 2, true}}},
        {{{80, 1, 1, false}, {60, 1, 2, false}},
         {{55, 1, 0, true}, {15, 1, 1, true}, {95, 1, 2, true}}},
    };
    struct Row {
        int64_t sort_mode;
        std::vector<int64_t> expected;
    };
    const Row rows[] = {
        // all by key
        {0, {95, 90, 80, 70, 60, 55, 50, 45, 35, 20, 15, 10}},
        // query chunks, then key
        {10, {90, 70, 50, 45, 35, 20, 10, 95, 80, 60, 55, 15}},
        // subject chunks, then key
        {20, {55, 50, 45, 20, 80, 35, 15, 95, 90, 70, 60, 10}},
        // query chunk, subject chunk, key
        {30, {50, 45, 20, 35, 90, 70, 10, 55, 80, 15, 95, 60}},
        // as 30, then query chunks by their first key (55 before 50)
        {40, {55, 80, 15, 95, 60, 50, 45, 20, 35, 90, 70, 10}},
        // query 0: subject chunks by best key; query 1 merged by subject chunk
        {50, {95, 90, 70, 60, 80, 15, 55, 10, 50, 45, 20, 35}},
        {60, {55, 80, 15, 95, 60, 50, 45, 20, 35, 90, 70, 10}},
        // query chunks in order; inside, subject chunks by best key
        {70, {90, 70, 10, 50, 45, 20, 35, 95, 60, 80, 15, 55}},
        // as 70, then every (subject, query) group by its best key
        {80, {95, 60, 90, 70, 10, 80, 15, 55, 50, 45, 20, 35}},
    };
    for (const Row &row : rows) {
        set_sort_mode(row.sort_mode);
        Pool pool;
        std::unique_ptr<feature> forward(new feature());
        std::unique_ptr<feature> reverse(new feature());
        MA *result_head = nullptr;
        MA *result_tail = nullptr;
        for (int query = 0; query < 2; query++) {
            forward->ma_head = pool.list(strands[query][0], &forward->ma_tail);
            reverse->ma_head = pool.list(strands[query][1], &reverse->ma_tail);
            sort_strand_list(forward.get());
            sort_strand_list(reverse.get());
            MA *chunk_head;
            MA *chunk_tail;
            merge_strand_lists(forward.get(), reverse.get(), &chunk_head, &chunk_tail);
            if (gv_param.sort_group > 4)
                sort_chunk_groups(&chunk_head, &chunk_tail, int64_t{1} << 30);
            MergeSort_MALists(&result_head, &result_tail, chunk_head, chunk_tail);
        }
        if (gv_param.sort_group == 4 || gv_param.sort_group == 6 || gv_param.sort_group == 8)
            sort_chunk_groups(&result_head, &result_tail, int64_t{1} << 30);
        EXPECT_EQ(walk(result_head, result_tail), row.expected) << "sort mode " << row.sort_mode;
    }
    gp_store1 = nullptr;
    gp_store2 = nullptr;
    set_sort_mode(70);
}

// One query chunk against three subject chunks whose best scores are 50, 90
// and 70, under the default sort mode: the 2nd, then the 3rd, then the 1st.
TEST(sort_merge, default_mode_orders_subject_chunks_by_best_score)
{
    set_sort_mode(70);
    Pool pool;
    std::unique_ptr<feature> forward(new feature());
    std::unique_ptr<feature> reverse(new feature());
    forward->ma_head = pool.list({{30, 0, 0, false},
                                  {50, 0, 0, false},
                                  {90, 0, 1, false},
                                  {40, 0, 2, false},
                                  {70, 0, 2, false}},
                                 &forward->ma_tail);
    reverse->ma_head = pool.list({{20, 0, 1, true}}, &reverse->ma_tail);
    sort_strand_list(forward.get());
    sort_strand_list(reverse.get());
    MA *head;
    MA *tail;
    merge_strand_lists(forward.get(), reverse.get(), &head, &tail);
    sort_chunk_groups(&head, &tail, int64_t{1} << 30);
    MA *result_head = nullptr;
    MA *result_tail = nullptr;
    MergeSort_MALists(&result_head, &result_tail, head, tail);
    EXPECT_EQ(walk(result_head, result_tail), (std::vector<int64_t>{90, 20, 70, 40, 50, 30}));
}
