#include "align/banded_xdrop.h"
#include "align/block_score.h"
#include "base/params.h"
#include "stats/seed_statistics.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace
{

// The pair-by-pair sum, read as [subject code][query code].
int64_t reference_score(const uint8_t *q, const uint8_t *s, int64_t size)
{
    int64_t score = 0;
    for (int64_t i = 0; i < size; i++)
        score += gp_score_table[s[i]][q[i]];
    return score;
}

class BlockScoreTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params();
        build_score_table();
        work = static_cast<banded_workspace *>(std::calloc(1, sizeof(banded_workspace)));
    }
    void TearDown() override
    {
        std::free(work);
        gv_param = Params();
        build_score_table();
    }
    banded_workspace *work = nullptr;
};

// Letters: mostly A C G T, and in some rounds N, lower case, R, Y and other
// codes, which the lanes leave to the plain sum.
std::unique_ptr<uint8_t[]> random_letters(std::mt19937_64 &rng, int64_t length, int odd_percent)
{
    static const char others[] = "NacgtnRYryUBDKMSW";
    std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(length)]);
    for (int64_t i = 0; i < length; i++) {
        const bool odd = static_cast<int>(rng() % 100) < odd_percent;
        const char letter = odd ? others[rng() % (sizeof(others) - 1)] : "ACGT"[rng() % 4];
        const int8_t code = gv_letter_code[static_cast<unsigned char>(letter)];
        EXPECT_GE(code, 0) << letter;
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(code);
    }
    return out;
}

// Blocks anywhere in sequences held in exact heap blocks (so that a read past
// either end is caught by the address sanitizer), under the default table, a
// random matrix and a table whose scores do not fit bytes: the same sums with
// and without the byte tables, and those of the pair-by-pair sum. Blocks run
// up to and past 64 pairs and up to the last base of either sequence.
TEST_F(BlockScoreTest, sums_match_the_pair_by_pair_sum)
{
    std::mt19937_64 rng(41);
    for (int table = 0; table < 3; table++) {
        if (table == 1) {
            int64_t values[16];
            for (auto &v : values)
                v = static_cast<int64_t>(rng() % 21) - 10;
            build_score_table_from_matrix(values);
        } else if (table == 2) {
            gv_param = Params();
            gv_param.cost_match = 300;
            build_score_table();
        }
        const banded_costs costs = current_banded_costs();
        prepare_banded_scores(work, costs);
        ASSERT_EQ(work->score_bytes, table != 2);
        for (int round = 0; round < 4000; round++) {
            const int64_t query_length = 1 + static_cast<int64_t>(rng() % 300);
            const int64_t subject_length = 1 + static_cast<int64_t>(rng() % 300);
            const int odd_percent = round % 4 == 0 ? 10 : round % 4 == 1 ? 1 : 0;
            const auto query = random_letters(rng, query_length, odd_percent);
            const auto subject = random_letters(rng, subject_length, odd_percent);
            const int64_t longest = std::min(query_length, subject_length);
            const int64_t size = static_cast<int64_t>(rng() % static_cast<uint64_t>(longest + 1));
            // Every fourth block ends at the last base of one of the sequences.
            const bool at_end = round % 4 == 3;
            const int64_t qs =
                at_end
                    ? query_length - size
                    : static_cast<int64_t>(rng() % static_cast<uint64_t>(query_length - size + 1));
            const int64_t ss = at_end
                                   ? subject_length - size
                                   : static_cast<int64_t>(
                                         rng() % static_cast<uint64_t>(subject_length - size + 1));
            const int64_t expected = reference_score(query.get() + qs, subject.get() + ss, size);
            EXPECT_EQ(block_score_of(query.get(), qs, query_length, subject.get(), ss,
                                     subject_length, size, costs.score, work),
                      expected)
                << "table " << table << " round " << round << " size " << size;
            EXPECT_EQ(block_score_of(query.get(), qs, query_length, subject.get(), ss,
                                     subject_length, size, costs.score, nullptr),
                      expected)
                << "table " << table << " round " << round;
        }
    }
}

// Long blocks of A C G T far from the ends, which the lanes sum, and the
// same block with one N at each place in turn (then the plain sum).
TEST_F(BlockScoreTest, long_blocks_and_a_single_other_letter)
{
    std::mt19937_64 rng(7);
    const banded_costs costs = current_banded_costs();
    prepare_banded_scores(work, costs);
    const int64_t length = 4096;
    auto query = random_letters(rng, length, 0);
    auto subject = random_letters(rng, length, 0);
    for (const int64_t size : {1, 31, 32, 33, 63, 64, 65, 1000, 3000}) {
        const int64_t qs = 17, ss = 500;
        EXPECT_EQ(block_score_of(query.get(), qs, length, subject.get(), ss, length, size,
                                 costs.score, work),
                  reference_score(query.get() + qs, subject.get() + ss, size))
            << size;
    }
    const uint8_t n_code = static_cast<uint8_t>(gv_letter_code['N']);
    for (int64_t at = 0; at < 70; at++) {
        uint8_t *const place = (at % 2 == 0 ? query.get() + 17 : subject.get() + 500) + at;
        const uint8_t kept = *place;
        *place = n_code;
        EXPECT_EQ(block_score_of(query.get(), 17, length, subject.get(), 500, length, 70,
                                 costs.score, work),
                  reference_score(query.get() + 17, subject.get() + 500, 70))
            << at;
        *place = kept;
    }
}

} // namespace
