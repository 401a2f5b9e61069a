#include "hits/search.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/params.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "seed/seed.h"
#include "stats/seed_statistics.h"

namespace {

using sequence = std::vector<uint8_t>;

sequence random_sequence(size_t length, std::mt19937 &generator)
{
    sequence codes(length);
    for (uint8_t &c : codes)
        c = static_cast<uint8_t>(generator() % 4);  // A C G T
    return codes;
}

sequence reverse_complement(const sequence &forward)
{
    sequence reverse(forward.size());
    for (size_t k = 0; k < forward.size(); k++)
        reverse[forward.size() - 1 - k] = gv_complement[forward[k]];
    return reverse;
}

// A copy with about 5% substitutions and 1% single-base indels.
sequence mutated(const sequence &source, std::mt19937 &generator)
{
    sequence copy;
    for (uint8_t c : source) {
        const unsigned roll = generator() % 100;
        if (roll == 0)
            continue;
        copy.push_back(roll < 6 ? static_cast<uint8_t>((c + 1 + generator() % 3) % 4) : c);
        if (roll == 99)
            copy.push_back(static_cast<uint8_t>(generator() % 4));
    }
    return copy;
}

struct found {
    int64_t query_begin, subject_begin, query_end, subject_end, score, subject_chunk;
    bool operator==(const found &o) const
    {
        return std::tie(query_begin, subject_begin, query_end, subject_end, score, subject_chunk) ==
               std::tie(o.query_begin, o.subject_begin, o.query_end, o.subject_end, o.score,
                        o.subject_chunk);
    }
};

class SearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallDefaultSeeds();
        if (gp_score_table == nullptr)
            AllocateScoreTable();
        build_score_table();
        gv_rho = 135;
        gv_delta = 6;
        gv_reach = gv_rho + gv_delta + 1;
        initialise_deltashift();
        gv_param.hit_criterion = 2;
        gv_param.tandem_distance = 16;
        gv_param.selected_chunk = 1;
        gv_param.strand_mode = 2;
        record = InitFeature();
    }
    void TearDown() override
    {
        clear_alignments();
        std::free(record->workspace.rows);
        std::free(record->MAcount);
        std::free(record->pair_table);
        record->~feature();
        std::free(record);
        gv_param.tandem_distance = 16;
        gv_param.selected_chunk = 0;
        gv_param.strand_mode = 2;
    }
    // What the run driver does before starting a strand worker.
    void arm(const sequence &query, int64_t strand, int64_t threshold)
    {
        clear_alignments();
        record->query = query.data();
        record->query_length = static_cast<int64_t>(query.size());
        record->strand = strand;
        record->dots_printed = 0;
        record->subject_chunk = 0;
        record->threshold.store(threshold);
    }
    void clear_alignments()
    {
        MA *alignment = record->ma_head;
        while (alignment != nullptr) {
            MA *next = alignment->next;
            free_MA(alignment);
            alignment = next;
        }
        record->ma_head = record->ma_tail = nullptr;
    }
    std::vector<found> alignments() const
    {
        std::vector<found> list;
        for (const MA *a = record->ma_head; a != nullptr; a = a->next)
            list.push_back({a->query_begin, a->subject_begin, a->query_end, a->subject_end,
                            a->score, a->subject_chunk});
        return list;
    }
    feature *record = nullptr;
};

// Sequence of 3000 bases whose stretch [500, 600) is repeated at 500 + distance.
TEST_F(SearchTest, self_forward_honours_tandem_distance)
{
    struct row {
        const char *name;
        int64_t distance;
        int64_t tandem_distance;
        size_t expected;
    };
    const std::vector<row> rows = {
        {"copies farther apart than -T", 300, 16, 1},
        {"copies closer than -T", 300, 400, 0},
        {"close tandem copies beyond -T", 120, 100, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 generator(11);
        sequence data = random_sequence(3000, generator);
        std::copy(data.begin() + 500, data.begin() + 600, data.begin() + 500 + r.distance);
        gv_param.tandem_distance = r.tandem_distance;
        arm(data, 0, 100);
        ::testing::internal::CaptureStderr();
        AssembleSelfForward(data.data(), 3000, record);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(40, '.'));
        const std::vector<found> list = alignments();
        ASSERT_EQ(list.size(), r.expected);
        if (r.expected == 1) {
            // The earlier copy is the query.
            EXPECT_LE(std::abs(list[0].query_begin - 500), 2);
            EXPECT_LE(std::abs(list[0].subject_begin - (500 + r.distance)), 2);
            EXPECT_GE(list[0].score, 450);
        }
        EXPECT_EQ(record->queue_head, nullptr) << "the queue is released after the search";
        EXPECT_FALSE(record->assembly_running);
    }
}

// [400, 500) reverse-complemented at [2000, 2100): the two mirror hits of every
// seed window give one alignment, not two.
TEST_F(SearchTest, self_reverse_finds_a_reverse_complement_copy_once)
{
    std::mt19937 generator(5);
    sequence forward = random_sequence(3000, generator);
    const sequence piece(forward.begin() + 400, forward.begin() + 500);
    const sequence piece_rc = reverse_complement(piece);
    std::copy(piece_rc.begin(), piece_rc.end(), forward.begin() + 2000);
    const sequence query = reverse_complement(forward);
    arm(query, 1, 100);
    ::testing::internal::CaptureStderr();
    AssembleSelfReverse(query.data(), forward.data(), 3000, record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(40, '.'));
    const std::vector<found> list = alignments();
    ASSERT_EQ(list.size(), 1u);
    const found &a = list[0];
    EXPECT_GE(a.score, 450);
    // Subject at one copy; the query (reverse strand) at the mirror of the other.
    const bool first_copy = std::abs(a.subject_begin - 400) <= 2;
    EXPECT_TRUE(first_copy || std::abs(a.subject_begin - 2000) <= 2) << a.subject_begin;
    const int64_t other = first_copy ? 2000 : 400;
    EXPECT_LE(std::abs(a.query_begin - (3000 - (other + 100))), 2) << a.query_begin;
}

// A subject shorter than both spans: no hit, one assembly thread (at j = 0),
// and the end-of-chunk flush and progress call still run. With both strands a
// worker prints 40 dots, with one strand 80.
TEST_F(SearchTest, subject_shorter_than_spans_starts_one_thread_and_prints_all_dots)
{
    struct row {
        int64_t strand_mode;
        size_t dots;
    };
    for (const row &r : {row{2, 40}, row{0, 80}}) {
        SCOPED_TRACE(r.strand_mode);
        gv_param.strand_mode = r.strand_mode;
        std::mt19937 generator(1);
        const sequence query = random_sequence(500, generator);
        const sequence subject = random_sequence(11, generator);
        const int64_t chunksize[1] = {11};
        const int64_t chunkstart[1] = {0};
        arm(query, 0, 100);
        const int64_t starts_before = record->assembly_starts;
        ::testing::internal::CaptureStderr();
        Assemble(query.data(), 500, subject.data(), 11, 1, chunksize, chunkstart, record);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(record->assembly_starts - starts_before, 1);
        EXPECT_EQ(record->single_hit, 0);
        EXPECT_EQ(err, std::string(r.dots, '.'));
        EXPECT_EQ(record->queue_head, nullptr);
    }
}

// Three chunks of one store searched with the middle one as query: the query
// aligns with its own chunk in chunk coordinates, a planted copy in chunk 2 is
// found there, and the chunk shorter than 16384 is assembled by the flush.
TEST_F(SearchTest, general_search_reports_matches_per_subject_chunk)
{
    std::mt19937 generator(9);
    sequence store = random_sequence(1000, generator);
    const sequence query = random_sequence(1500, generator);
    store.insert(store.end(), query.begin(), query.end());
    sequence third = random_sequence(2000, generator);
    std::copy(query.begin() + 200, query.begin() + 400, third.begin() + 700);
    store.insert(store.end(), third.begin(), third.end());
    const int64_t chunksize[3] = {1000, 1500, 2000};
    const int64_t chunkstart[3] = {0, 1000, 2500};
    arm(query, 0, 100);
    ::testing::internal::CaptureStderr();
    Assemble(query.data(), 1500, store.data(), 4500, 3, chunksize, chunkstart, record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(40, '.'));
    const std::vector<found> list = alignments();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (found{0, 0, 1500, 1500, 7500, 1}));
    EXPECT_EQ(list[1].subject_chunk, 2);
    // The extensions may run a little into the random flanks.
    EXPECT_LE(list[1].query_begin, 200);
    EXPECT_GE(list[1].query_end, 400);
    EXPECT_LE(list[1].subject_begin, 700);
    EXPECT_GE(list[1].subject_end, 900);
    // The exact copy chains into one block: subject [700, 900) on diagonal 500
    // (the diagonal offset is removed once the block belongs to an alignment).
    const tuple *block = record->ma_tail->tuples;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->next, nullptr);
    EXPECT_EQ(block->pos, 900);
    EXPECT_EQ(block->diag, 500);
    EXPECT_EQ(block->size, 200);
    EXPECT_EQ(record->align_tested, 2);
}

// A long subject in two chunks with mutated copies of query pieces: many
// assembly threads run while the scan goes on. Every copy is found, and a
// second run gives the same alignments in the same order.
TEST_F(SearchTest, long_subject_with_many_assembly_threads_is_deterministic)
{
    std::mt19937 generator(21);
    const sequence query = random_sequence(20000, generator);
    struct planted {
        int64_t chunk, subject_at, query_at;
    };
    std::vector<planted> copies;
    sequence store;
    int64_t chunksize[2];
    int64_t chunkstart[2];
    for (int64_t chunk = 0; chunk < 2; chunk++) {
        chunkstart[chunk] = static_cast<int64_t>(store.size());
        sequence data = random_sequence(150000, generator);
        for (int64_t k = 0; k < 12; k++) {
            const int64_t query_at = static_cast<int64_t>(generator() % 19000);
            const int64_t subject_at = 1000 + k * 12000 + static_cast<int64_t>(generator() % 5000);
            const sequence piece(query.begin() + query_at, query.begin() + query_at + 600);
            const sequence copy = mutated(piece, generator);
            std::copy(copy.begin(), copy.end(), data.begin() + subject_at);
            copies.push_back({chunk, subject_at, query_at});
        }
        store.insert(store.end(), data.begin(), data.end());
        chunksize[chunk] = 150000;
    }
    std::vector<found> first_run;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        arm(query, 0, 100);
        const int64_t starts_before = record->assembly_starts;
        ::testing::internal::CaptureStderr();
        Assemble(query.data(), 20000, store.data(), 300000, 2, chunksize, chunkstart, record);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(record->assembly_starts - starts_before, 2 * 10);  // ceil(150000 / 16384)
        const std::vector<found> list = alignments();
        for (const planted &p : copies) {
            const bool hit = std::any_of(list.begin(), list.end(), [&](const found &a) {
                return a.subject_chunk == p.chunk && a.subject_begin <= p.subject_at + 50 &&
                       a.subject_end >= p.subject_at + 500 && a.query_begin <= p.query_at + 50 &&
                       a.query_end >= p.query_at + 500;
            });
            EXPECT_TRUE(hit) << "copy of query " << p.query_at << " at " << p.subject_at
                             << " in chunk " << p.chunk;
        }
        if (run == 0)
            first_run = list;
        else
            EXPECT_TRUE(list == first_run);
    }
}

// The assembly thread's loop over a batch, which fetches ahead of the list it
// assembles: batches of 0 to 12 lists (shorter and longer than its look-ahead),
// one tuple of an identical copy each, are each assembled once, in order,
// whether the batch is followed from its records, taken from notes, or taken
// from notes for its first lists and from its records past them (a batch
// longer than the notes' limit).
TEST_F(SearchTest, assembly_thread_assembles_every_list_of_a_batch_once)
{
    std::mt19937 generator(5);
    const sequence query = random_sequence(4200, generator);
    const sequence subject = query;
    const int64_t L = 4200;
    for (int64_t trial = 0; trial < 3 * 13; trial++) {
        const int64_t lists = trial % 13;
        const int64_t way = trial / 13; // 0 records, 1 all noted, 2 the first half noted
        SCOPED_TRACE(testing::Message() << lists << " lists, way " << way);
        arm(query, 0, 100);
        record->diagonal_offset = L;
        record->recycle = false;
        record->align_tested.store(0);
        record->align_detected.store(0);
        prepare_banded_scores(&record->workspace, current_banded_costs());
        tuple_list *batch = nullptr;
        for (int64_t k = lists - 1; k >= 0; k--) {
            const int64_t start = 200 + 300 * k;
            tuple_list *list = CreateTupleList("_tl_tmp");
            list->first = CreateTuple(start + 40, L, 40);  // query = subject = [start, start + 40)
            list->next.store(batch);
            batch = list;
        }
        assembly_job job{record, batch, query.data(), 4200, subject.data(), 4200, nullptr, 0, nullptr};
        std::vector<closed_list> notes;
        if (way > 0) {
            const int64_t noted = way == 1 ? lists : lists / 2;
            tuple_list *l = batch;
            for (int64_t k = 0; k < noted; k++, l = l->next.load()) {
                const tuple *P = l->first;
                notes.push_back(closed_list{l, l->first, nullptr, static_cast<int32_t>(P->pos),
                                                      static_cast<int32_t>(P->diag),
                                                      static_cast<int32_t>(P->size), 0, 0, 0, 1});
            }
            job.notes = notes.data();
            job.note_count = noted;
            job.rest = l;
        }
        EXPECT_EQ(AlignClosedTupleLists(&job), nullptr);
        EXPECT_EQ(record->align_tested.load(), lists);
        EXPECT_EQ(record->align_detected.load(), lists);
        const std::vector<found> list = alignments();
        ASSERT_EQ(static_cast<int64_t>(list.size()), lists);
        for (size_t k = 0; k < list.size(); k++) {
            const int64_t start = 200 + 300 * static_cast<int64_t>(k);
            EXPECT_LE(list[k].query_begin, start);
            EXPECT_GE(list[k].query_end, start + 40);
            if (k > 0) {
                EXPECT_GT(list[k].query_begin, list[k - 1].query_begin);
            }
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Address space just large enough for the search itself but not for a thread
// stack: the assembly thread cannot start.
TEST_F(SearchTest, assembly_thread_that_cannot_start_ends_the_process)
{
    if (SANITIZED)
        GTEST_SKIP() << "sanitizers reserve address space beyond any small limit";
    const char *patterns[1] = {"##"};
    SetSeedPatterns(patterns, 1);
    NormaliseSeeds();
    std::mt19937 generator(2);
    const sequence query = random_sequence(200, generator);
    const int64_t chunksize[1] = {200};
    const int64_t chunkstart[1] = {0};
    arm(query, 0, 100);
    auto search_with_small_address_space = [&]() {
        long pages = 0;
        FILE *statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1)
            std::abort();
        std::fclose(statm);
        const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (2 << 20);
        const rlimit address_space{limit, limit};
        setrlimit(RLIMIT_AS, &address_space);
        Assemble(query.data(), 200, query.data(), 200, 1, chunksize, chunkstart, record);
    };
    // A fresh process: glibc would otherwise reuse the cached stacks of the
    // threads of earlier tests. Both hand-overs: a thread per batch, and the
    // one thread of a search that runs ahead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool ahead : {false, true}) {
        record->assembly_ahead = ahead;
        EXPECT_EXIT(search_with_small_address_space(), ::testing::ExitedWithCode(1),
                    "ERROR :  cant create thread\nplease use mono-threaded dorv\n")
            << (ahead ? "ahead" : "one batch at a time");
    }
    record->assembly_ahead = false;
    GTEST_FLAG_SET(death_test_style, "fast");
    InstallDefaultSeeds();
}

}  // namespace
