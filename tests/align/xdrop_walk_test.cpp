#include "align/banded_xdrop.h"
#include "align/vector_layers_impl.h"
#include "align/xdrop_walk.h"
#include "base/params.h"
#include "stats/seed_statistics.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace
{

// The walks read only the byte tables of a workspace.
banded_workspace *make_workspace()
{
    return static_cast<banded_workspace *>(std::calloc(1, sizeof(banded_workspace)));
}

std::vector<uint8_t> codes(const std::string &letters)
{
    std::vector<uint8_t> out;
    for (char letter : letters)
        out.push_back(static_cast<uint8_t>(gv_letter_code[static_cast<unsigned char>(letter)]));
    return out;
}

std::vector<uint8_t> random_bases(uint64_t seed, size_t length)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> base(0, 3);
    std::vector<uint8_t> out(length);
    for (auto &b : out)
        b = static_cast<uint8_t>(base(rng));
    return out;
}

class XdropWalkTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params();
        build_score_table();
        gv_delta = 2;
    }
    void TearDown() override
    {
        gv_param = Params();
        build_score_table();
    }
};

TEST_F(XdropWalkTest, diagonal_walks_on_identical_copies)
{
    const std::vector<uint8_t> query = random_bases(7, 100);
    const std::vector<uint8_t> subject = query;
    const int64_t room = 20;
    const int64_t lim = room - gv_delta;
    int64_t best = 0, qp = 50, sp = 50;
    left_xdrop_walk(query.data(), 50, room, subject.data(), 50, room, 25, &best, &qp, &sp,
                    current_banded_costs());
    EXPECT_EQ(best, 5 * (lim - 1)); // steps 1 .. lim - 1
    EXPECT_EQ(qp, 50 - (lim - 1));
    EXPECT_EQ(sp, 50 - (lim - 1));
    best = 0;
    qp = sp = 50;
    right_xdrop_walk(query.data(), 50, room, subject.data(), 50, room, 25, &best, &qp, &sp,
                     current_banded_costs());
    EXPECT_EQ(best, 5 * lim); // steps 0 .. lim - 1
    EXPECT_EQ(qp, 50 + lim);
    EXPECT_EQ(sp, 50 + lim);
    // No room beyond delta: nothing changes.
    best = 0;
    qp = sp = 50;
    right_xdrop_walk(query.data(), 50, gv_delta, subject.data(), 50, 30, 25, &best, &qp, &sp,
                     current_banded_costs());
    EXPECT_EQ(best, 0);
    EXPECT_EQ(qp, 50);
    EXPECT_EQ(sp, 50);
}

TEST_F(XdropWalkTest, diagonal_walk_never_pairs_a_position_with_itself)
{
    const std::vector<uint8_t> data = codes(std::string(100, 'T'));
    int64_t best = 0, qp = 40, sp = 40;
    right_xdrop_walk(data.data(), 40, 30, data.data(), 40, 30, 25, &best, &qp, &sp,
                     current_banded_costs());
    // Diagonal 0 stops at once; diagonal +1 pays Go + Ge and then matches.
    EXPECT_GT(best, 0);
    EXPECT_EQ(sp - qp, 1);
}

// Step-by-step form of the diagonal walk (every address compared at every
// step), the reference for the walks.
void reference_walk(bool left,
                    const uint8_t *query,
                    int64_t qa,
                    int64_t room,
                    const uint8_t *subject,
                    int64_t sa,
                    int64_t X,
                    int64_t *best,
                    int64_t *query_position,
                    int64_t *subject_position,
                    const banded_costs &costs)
{
    const int64_t lim = room - costs.delta;
    if (lim <= 0) return;
    int64_t h = 0, sh = 0, lb = 0, next = left ? 1 : 0;
    for (;;) {
        int64_t g = next;
        for (; g < lim; g++) {
            const int64_t q = left ? qa - g : qa + g;
            const int64_t s = left ? sa - g - sh : sa + g + sh;
            h += costs.score[query[q] * CODE_COUNT + subject[s]];
            if (h < -X || query + q == subject + s) break;
            if (h > *best) {
                *best = h;
                lb = sh;
                *query_position = left ? q : q + 1;
                *subject_position = left ? s : s + 1;
                next = left ? g + 1 : g;
            }
        }
        if (g >= lim) break;
        sh = (sh <= 0 ? 1 : 0) - sh;
        if (sh > costs.delta) break;
        h = *best + costs.gap_open + (sh > lb ? sh - lb : lb - sh) * costs.gap_extend;
    }
}

TEST_F(XdropWalkTest, diagonal_walks_match_the_step_by_step_walk)
{
    // Related pairs (copies with substitutions and short indels) and pairs of
    // one buffer at nearby offsets, so that self diagonals occur at every
    // shift; starting scores above zero leave some walks without a new best.
    // Each walk runs plainly and with the workspace's byte tables (the diagonals
    // after the first looked over at once); every fifth round takes a random
    // table over all 32 codes. The gap costs come only from the cost record:
    // they differ from the parameters in most rounds.
    banded_workspace *work = make_workspace();
    std::mt19937_64 rng(41);
    const std::vector<uint8_t> data = random_bases(12, 400);
    for (int round = 0; round < 3000; round++) {
        gv_delta = static_cast<int64_t>(rng() % 5);
        std::vector<uint8_t> query = random_bases(100 + round, 400);
        std::vector<uint8_t> subject = query;
        for (auto &b : subject)
            if (rng() % 6 == 0) b = static_cast<uint8_t>(rng() % 4);
        if (rng() % 2) subject.erase(subject.begin() + 100 + static_cast<int64_t>(rng() % 200));
        const bool self = round % 3 == 0;
        const uint8_t *q = self ? data.data() : query.data();
        const uint8_t *s = self ? data.data() : subject.data();
        const int64_t room = static_cast<int64_t>(rng() % 60);
        const int64_t qa = 150 + static_cast<int64_t>(rng() % 20);
        const int64_t sa = qa + static_cast<int64_t>(rng() % 9) - 4;
        const int64_t X = 5 + static_cast<int64_t>(rng() % 40);
        const int64_t start = rng() % 4 == 0 ? static_cast<int64_t>(rng() % 30) : 0;
        build_score_table();
        if (round % 5 == 4) {
            for (int x = 0; x < 32; x++)
                for (int y = 0; y < 32; y++)
                    gp_score_table[x][y] = x == y ? 6 : static_cast<int64_t>(rng() % 15) - 10;
            for (auto &b : query)
                if (rng() % 3 == 0) b = static_cast<uint8_t>(rng() % 32);
        }
        if (round % 5 == 2) // lower case and other codes with the default table
            for (auto *bases : {&query, &subject})
                for (auto &b : *bases)
                    if (rng() % 4 == 0)
                        b = static_cast<uint8_t>(rng() % 8 == 0 ? rng() % 32 : b + 16);
        banded_costs costs = current_banded_costs();
        const int64_t gap_costs[][2] = {{-16, -4}, {-8, -2}, {-3, -1}, {0, 0}, {-40, -20}};
        const int64_t pair = static_cast<int64_t>(rng() % 5);
        costs.gap_open = gap_costs[pair][0];
        costs.gap_extend = gap_costs[pair][1];
        prepare_banded_scores(work, costs);
        for (const bool left : {true, false})
            for (const banded_workspace *bytes : {static_cast<const banded_workspace *>(nullptr),
                                                  static_cast<const banded_workspace *>(work)}) {
                int64_t best = start, qp = -1, sp = -2;
                int64_t ref_best = start, ref_qp = -1, ref_sp = -2;
                if (left)
                    left_xdrop_walk(q, qa, room, s, sa, room, X, &best, &qp, &sp, costs, bytes);
                else
                    right_xdrop_walk(q, qa, room, s, sa, room, X, &best, &qp, &sp, costs, bytes);
                reference_walk(left, q, qa, room, s, sa, X, &ref_best, &ref_qp, &ref_sp, costs);
                const std::string label = "round " + std::to_string(round) + " left " +
                                          std::to_string(left) + " bytes " +
                                          std::to_string(bytes != nullptr);
                ASSERT_EQ(best, ref_best) << label;
                ASSERT_EQ(qp, ref_qp) << label;
                ASSERT_EQ(sp, ref_sp) << label;
            }
    }
    std::free(work);
}

// Walks in exact heap blocks against the step-by-step walk: rounds with delta
// in [delta_min, delta_max], lim = room - delta in [1, lim_max] and X in
// [5, 5 + x_span), over a copy with one base in `changed` substituted.
void check_walks_in_exact_blocks(banded_workspace *work,
                                 uint64_t seed,
                                 int rounds,
                                 int64_t delta_min,
                                 int64_t delta_max,
                                 int64_t lim_max,
                                 int64_t x_span,
                                 uint64_t changed)
{
    std::mt19937_64 rng(seed);
    for (int round = 0; round < rounds; round++) {
        gv_delta = delta_min + static_cast<int64_t>(rng() % (delta_max - delta_min + 1));
        const int64_t delta = gv_delta;
        const int64_t room = delta + 1 + static_cast<int64_t>(rng() % lim_max);
        const int64_t X = 5 + static_cast<int64_t>(rng() % x_span);
        const std::vector<uint8_t> bases =
            random_bases(static_cast<uint64_t>(round), static_cast<size_t>(room + delta));
        std::vector<uint8_t> other = bases;
        for (auto &b : other)
            if (rng() % changed == 0) b = static_cast<uint8_t>(rng() % 4);
        for (const bool left : {true, false}) {
            // Right: query [qa, qa + room), subject [sa - delta, sa + room).
            // Left: query [qa - room, qa), subject [sa - room, sa + delta).
            std::unique_ptr<uint8_t[]> q(new uint8_t[static_cast<size_t>(room)]);
            std::unique_ptr<uint8_t[]> s(new uint8_t[static_cast<size_t>(room + delta)]);
            for (int64_t i = 0; i < room; i++)
                q[static_cast<size_t>(i)] = bases[static_cast<size_t>(i)];
            for (int64_t i = 0; i < room + delta; i++)
                s[static_cast<size_t>(i)] = other[static_cast<size_t>(i)];
            const int64_t qa = left ? room : 0;
            const int64_t sa = left ? room : delta;
            int64_t best = 0, qp = -1, sp = -2;
            int64_t ref_best = 0, ref_qp = -1, ref_sp = -2;
            if (left)
                left_xdrop_walk(q.get(), qa, room, s.get(), sa, room, X, &best, &qp, &sp,
                                current_banded_costs(), work);
            else
                right_xdrop_walk(q.get(), qa, room, s.get(), sa, room, X, &best, &qp, &sp,
                                 current_banded_costs(), work);
            reference_walk(left, q.get(), qa, room, s.get(), sa, X, &ref_best, &ref_qp, &ref_sp,
                           current_banded_costs());
            ASSERT_EQ(best, ref_best)
                << "round " << round << " delta " << delta << " left " << left;
            ASSERT_EQ(qp, ref_qp) << "round " << round << " left " << left;
            ASSERT_EQ(sp, ref_sp) << "round " << round << " left " << left;
        }
    }
}

// The walks read only what their rooms allow: the query room, and on the
// subject side the room plus delta bases on the other side of the start.
// Each case sits in heap blocks of exactly that size (the address sanitizer
// catches any read past them) and matches the step-by-step walk: the narrow
// look-over (delta up to 7), the two-vector one of wide bands (8-15) with
// walks of up to 600 steps (the look-over takes up to 512), and deltas past
// it, which walk plainly.
TEST_F(XdropWalkTest, walks_read_only_inside_their_rooms)
{
    banded_workspace *work = make_workspace();
    prepare_banded_scores(work, current_banded_costs());
    check_walks_in_exact_blocks(work, 8, 400, 1, 7, 150, 60, 5);
    if (HasFatalFailure()) {
        std::free(work);
        return;
    }
    check_walks_in_exact_blocks(work, 9, 600, 8, 17, 600, 100, 3);
    std::free(work);
}

// A copy that lies on the outermost diagonal of a wide band (shift +delta or
// -delta, the last orders the look-over hands back), with unrelated bases on
// every other diagonal: both walks reach it, with and without the byte tables.
TEST_F(XdropWalkTest, wide_walks_reach_the_outermost_diagonal)
{
    banded_workspace *work = make_workspace();
    prepare_banded_scores(work, current_banded_costs());
    const int64_t room = 200;
    for (const int64_t delta : {8, 11, 15})
        for (const int64_t shift : {delta, -delta})
            for (const bool left : {true, false}) {
                gv_delta = delta;
                const int64_t lim = room - delta;
                const std::vector<uint8_t> query =
                    random_bases(static_cast<uint64_t>(delta), static_cast<size_t>(room));
                std::vector<uint8_t> subject = random_bases(static_cast<uint64_t>(100 + delta),
                                                            static_cast<size_t>(room + delta));
                const int64_t qa = left ? room : 0;
                const int64_t sa = left ? room : delta;
                for (int64_t g = left ? 1 : 0; g < lim; g++)
                    subject[static_cast<size_t>(left ? sa - g - shift : sa + g + shift)] =
                        query[static_cast<size_t>(left ? qa - g : qa + g)];
                const std::string label = "delta " + std::to_string(delta) + " shift " +
                                          std::to_string(shift) + " left " + std::to_string(left);
                int64_t ref_best = 0, ref_qp = -1, ref_sp = -2;
                reference_walk(left, query.data(), qa, room, subject.data(), sa, 100, &ref_best,
                               &ref_qp, &ref_sp, current_banded_costs());
                // Only the copy's diagonal scores that high.
                EXPECT_GT(ref_best, 3 * lim) << label;
                for (const banded_workspace *bytes :
                     {static_cast<const banded_workspace *>(nullptr),
                      static_cast<const banded_workspace *>(work)}) {
                    int64_t best = 0, qp = -1, sp = -2;
                    if (left)
                        left_xdrop_walk(query.data(), qa, room, subject.data(), sa, room, 100,
                                        &best, &qp, &sp, current_banded_costs(), bytes);
                    else
                        right_xdrop_walk(query.data(), qa, room, subject.data(), sa, room, 100,
                                         &best, &qp, &sp, current_banded_costs(), bytes);
                    EXPECT_EQ(best, ref_best) << label;
                    EXPECT_EQ(qp, ref_qp) << label;
                    EXPECT_EQ(sp, ref_sp) << label;
                }
            }
    std::free(work);
}

// Both walks of a group at once against the two walks on their own (plain and
// with the byte tables) and the step-by-step walk: each side in an exact heap
// block of what it may read (query room and subject room plus delta on the
// far side of the start), rooms that differ between the sides, starting
// scores from 0 to past the byte lanes' bound, X on both sides of theirs,
// related flanks with indels (shifted diagonals that change the walk) and
// unrelated ones.
TEST_F(XdropWalkTest, both_walks_match_the_walks_on_their_own)
{
    banded_workspace *work = make_workspace();
    std::mt19937_64 rng(77);
    for (int round = 0; round < 4000; round++) {
        gv_delta = static_cast<int64_t>(rng() % 10);
        const int64_t delta = gv_delta;
        build_score_table();
        banded_costs costs = current_banded_costs();
        const int64_t gap_costs[][2] = {{-16, -4}, {-8, -2}, {-3, -1}, {0, 0}};
        const int64_t pair = rng() % 3 == 0 ? static_cast<int64_t>(rng() % 4) : 0;
        costs.gap_open = gap_costs[pair][0];
        costs.gap_extend = gap_costs[pair][1];
        prepare_banded_scores(work, costs);
        const int64_t X = rng() % 5 == 0 ? 100 + static_cast<int64_t>(rng() % 60)
                                         : 5 + static_cast<int64_t>(rng() % 40);
        const int64_t start = rng() % 3 == 0 ? static_cast<int64_t>(rng() % 160) : 0;
        const bool related = rng() % 2 == 0;
        // Each side's blocks hold exactly what its walk may read, for lim =
        // min(rooms) - delta: left, query [qa - lim + 1, qa) and subject
        // [sa - lim + 1 - delta, sa + delta); right, query [qa, qa + lim) and
        // subject [sa - delta, sa + lim + delta).
        int64_t qroom[2], sroom[2], qa[2], sa[2];
        std::vector<std::unique_ptr<uint8_t[]>> blocks;
        const uint8_t *q[2], *s[2];
        for (int side = 0; side < 2; side++) {
            qroom[side] = static_cast<int64_t>(rng() % 160);
            sroom[side] = rng() % 4 == 0 ? static_cast<int64_t>(rng() % 160) : qroom[side];
            const int64_t lim = std::max<int64_t>(std::min(qroom[side], sroom[side]) - delta, 1);
            qa[side] = side == 0 ? lim - 1 : 0;
            sa[side] = side == 0 ? lim - 1 + delta : delta;
            const size_t qn = static_cast<size_t>(side == 0 ? std::max<int64_t>(lim - 1, 1) : lim);
            const size_t sn = static_cast<size_t>(lim - (side == 0 ? 1 : 0) + 2 * delta);
            std::vector<uint8_t> bases = random_bases(rng(), qn + sn);
            // Lower case and other letters in part of the rounds (blocks of
            // steps that the pair table does not hold).
            if (round % 4 == 1)
                for (auto &b : bases)
                    if (rng() % 16 == 0)
                        b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 32 : b + 16);
            std::unique_ptr<uint8_t[]> qb(new uint8_t[qn]);
            std::unique_ptr<uint8_t[]> sb(new uint8_t[sn]);
            for (size_t i = 0; i < qn; i++)
                qb[i] = bases[i];
            // A related subject copies the query along diagonal 0 with
            // substitutions, and with an indel of 1-3 bases past a cut that
            // moves the copy off it.
            const int64_t indel = (1 + static_cast<int64_t>(rng() % 3)) * (rng() % 2 ? 1 : -1);
            const int64_t cut = static_cast<int64_t>(rng() % (lim + 1));
            for (size_t i = 0; i < sn; i++) {
                const int64_t x = static_cast<int64_t>(i);
                const int64_t g = side == 0 ? sa[side] - x : x - sa[side];
                const int64_t qi = (side == 0 ? qa[side] - g : qa[side] + g) +
                                   (g >= cut ? (side == 0 ? -indel : indel) : 0);
                const bool copy = related && qi >= 0 && qi < int64_t(qn) && rng() % 5 != 0;
                sb[i] = copy ? bases[static_cast<size_t>(qi)] : bases[qn + i];
            }
            q[side] = qb.get();
            s[side] = sb.get();
            blocks.push_back(std::move(qb));
            blocks.push_back(std::move(sb));
        }
        // Both walks take one query and one subject pointer: the right side's
        // starts are offsets from the left side's blocks.
        const uint8_t *query = q[0];
        const uint8_t *subject = s[0];
        const auto offset = [](const uint8_t *to, const uint8_t *from) {
            return static_cast<int64_t>(reinterpret_cast<uintptr_t>(to) -
                                        reinterpret_cast<uintptr_t>(from));
        };
        const xdrop_walk_start left = {qa[0], qroom[0], sa[0], sroom[0]};
        const xdrop_walk_start right = {offset(q[1], query) + qa[1], qroom[1],
                                        offset(s[1], subject) + sa[1], sroom[1]};
        for (const banded_workspace *bytes : {static_cast<const banded_workspace *>(nullptr),
                                              static_cast<const banded_workspace *>(work)}) {
            xdrop_walk_end le = {start, -1, -2}, re = {start, -3, -4};
            both_xdrop_walks(query, subject, left, right, X, &le, &re, costs, bytes);
            int64_t lb = start, lq = -1, ls = -2, rb = start, rq = -3, rs = -4;
            left_xdrop_walk(query, left.qa, left.query_room, subject, left.sa, left.subject_room, X,
                            &lb, &lq, &ls, costs, bytes);
            right_xdrop_walk(query, right.qa, right.query_room, subject, right.sa,
                             right.subject_room, X, &rb, &rq, &rs, costs, bytes);
            const std::string label =
                "round " + std::to_string(round) + " bytes " + std::to_string(bytes != nullptr);
            ASSERT_EQ(le.best, lb) << label;
            ASSERT_EQ(le.query_position, lq) << label;
            ASSERT_EQ(le.subject_position, ls) << label;
            ASSERT_EQ(re.best, rb) << label;
            ASSERT_EQ(re.query_position, rq) << label;
            ASSERT_EQ(re.subject_position, rs) << label;
            if (qroom[0] == sroom[0]) {
                int64_t b = start, qp = -1, sp = -2;
                reference_walk(true, query, left.qa, left.query_room, subject, left.sa, X, &b, &qp,
                               &sp, costs);
                ASSERT_EQ(le.best, b) << label;
                ASSERT_EQ(le.query_position, qp) << label;
                ASSERT_EQ(le.subject_position, sp) << label;
            }
            if (qroom[1] == sroom[1]) {
                int64_t b = start, qp = -3, sp = -4;
                reference_walk(false, query, right.qa, right.query_room, subject, right.sa, X, &b,
                               &qp, &sp, costs);
                ASSERT_EQ(re.best, b) << label;
                ASSERT_EQ(re.query_position, qp) << label;
                ASSERT_EQ(re.subject_position, sp) << label;
            }
        }
    }
    std::free(work);
}

#ifdef DORV_VECTOR_LAYERS
// The shared byte look-over against the two 16-bit look-overs, on random walk
// states inside the byte limits: any first order, last best shift, next step
// (up to lim and past it), best up to the byte bound, walks that end at lim
// on one side, both or neither, and one buffer for both sequences in part of
// the rounds (self diagonals).
TEST_F(XdropWalkTest, shared_byte_look_over_matches_the_16_bit_look_overs)
{
    if (!vector_layers_available()) GTEST_SKIP() << "no AVX2";
    banded_workspace *work = make_workspace();
    std::mt19937_64 rng(5);
    const int64_t n = 1200;
    for (int round = 0; round < 20000; round++) {
        const int64_t delta = 1 + static_cast<int64_t>(rng() % LOOK_OVER_BYTE_SHIFTS);
        gv_delta = delta;
        build_score_table();
        if (round % 4 == 3)
            for (int x = 0; x < 32; x++)
                for (int y = 0; y < 32; y++)
                    gp_score_table[x][y] = x == y ? 7 : static_cast<int64_t>(rng() % 15) - 10;
        banded_costs costs = current_banded_costs();
        const int64_t gap_costs[][2] = {{-16, -4}, {-8, -2}, {-3, -1}, {0, 0}};
        const int64_t pair = static_cast<int64_t>(rng() % 4);
        costs.gap_open = gap_costs[pair][0];
        costs.gap_extend = gap_costs[pair][1];
        prepare_banded_scores(work, costs);
        ASSERT_TRUE(work->score_bytes);
        const int64_t X = 1 + static_cast<int64_t>(rng() % (127 - work->score_abs_top));
        // Codes of all 32 letters with the random table, and with the default
        // one in part of the rounds (lower case scores as upper case there).
        std::vector<uint8_t> query = random_bases(rng(), n), subject = query;
        for (auto &b : subject)
            if (rng() % 4 == 0) b = static_cast<uint8_t>(rng() % (round % 2 == 1 ? 32 : 4));
        const bool self = round % 5 == 0;
        const uint8_t *qdata = query.data();
        const uint8_t *sdata = self ? query.data() : subject.data();
        look_over_side sides[2];
        for (int side = 0; side < 2; side++) {
            look_over_side &x = sides[side];
            x.query = qdata;
            x.subject = sdata;
            x.lim = 1 + static_cast<int64_t>(rng() % (rng() % 2 ? 40 : 300));
            x.qa = 400 + static_cast<int64_t>(rng() % 300);
            x.sa = x.qa + static_cast<int64_t>(rng() % (2 * delta + 3)) - delta - 1;
            x.k0 = 1 + static_cast<int64_t>(rng() % (2 * delta));
            x.best = LOOK_OVER_BYTE_BEST_MIN +
                     static_cast<int64_t>(rng() %
                                          (LOOK_OVER_BYTE_BEST_MAX - LOOK_OVER_BYTE_BEST_MIN + 1));
            if (rng() % 2) x.best = static_cast<int64_t>(rng() % 40);
            x.lb = static_cast<int64_t>(rng() % (2 * delta + 1)) - delta;
            x.next = (side == 0 ? 1 : 0) + static_cast<int64_t>(rng() % (x.lim + 1));
        }
        // The default table scores every code as its upper-case form.
        ASSERT_EQ(work->case_blind, round % 4 != 3) << "round " << round;
        int64_t kl = -1, kr = -1;
        first_changing_diagonals_both_avx2(sides[0], sides[1], delta, -X, costs.gap_open,
                                           costs.gap_extend, work->score_row8, work->case_blind,
                                           &kl, &kr);
        const look_over_side &l = sides[0], &r = sides[1];
        const int64_t want_l = first_changing_diagonal_left_avx2(
            qdata, l.qa, sdata, l.sa, l.lim, delta, l.k0, l.best, l.lb, l.next, -X, costs.gap_open,
            costs.gap_extend, work->score_row8);
        const int64_t want_r = first_changing_diagonal_right_avx2(
            qdata, r.qa, sdata, r.sa, r.lim, delta, r.k0, r.best, r.lb, r.next, -X, costs.gap_open,
            costs.gap_extend, work->score_row8);
        ASSERT_EQ(kl, want_l) << "round " << round;
        ASSERT_EQ(kr, want_r) << "round " << round;
        if (work->case_blind) { // the general lookup gives the same
            int64_t gl = -1, gr = -1;
            first_changing_diagonals_both_avx2(sides[0], sides[1], delta, -X, costs.gap_open,
                                               costs.gap_extend, work->score_row8, false, &gl, &gr);
            ASSERT_EQ(gl, want_l) << "round " << round;
            ASSERT_EQ(gr, want_r) << "round " << round;
        }
    }
    std::free(work);
}

// Blocks of 16 diagonal steps against the steps one by one: random codes
// (mostly 0-3, some lower case, some of the other letters), the default table,
// a case-blind random table and one that scores lower case apart, both
// bounds over the whole byte range, on both sides.
TEST_F(XdropWalkTest, diagonal_blocks_match_the_steps_one_by_one)
{
    if (!vector_layers_available()) GTEST_SKIP() << "no AVX2";
    banded_workspace *work = make_workspace();
    std::mt19937_64 rng(19);
    int64_t walked = 0, refused = 0;
    for (int round = 0; round < 20000; round++) {
        build_score_table();
        const int kind = round % 3;
        if (kind != 0)
            for (int x = 0; x < 32; x++)
                for (int y = 0; y < 32; y++) {
                    const int cx = kind == 1 ? x & 15 : x, cy = kind == 1 ? y & 15 : y;
                    gp_score_table[x][y] =
                        cx == cy ? 7 : static_cast<int64_t>((cx * 7 + cy * 3 + round) % 15) - 7;
                }
        prepare_banded_scores(work, current_banded_costs());
        ASSERT_TRUE(work->score_bytes);
        ASSERT_LE(work->score_abs_top, DIAGONAL_BLOCK_TOP);
        ASSERT_EQ(work->case_blind, kind != 2) << "round " << round;
        uint8_t q[40], s[40];
        for (int i = 0; i < 40; i++) {
            const uint64_t pick = rng() % 40;
            q[i] = static_cast<uint8_t>(pick == 0  ? rng() % 32
                                        : pick < 4 ? 16 + rng() % 4
                                                   : rng() % 4);
            s[i] = static_cast<uint8_t>(rng() % 4);
        }
        if (round % 7 == 0) s[rng() % 40] = static_cast<uint8_t>(16 + rng() % 4);
        const int64_t stop_below = static_cast<int64_t>(rng() % 256) - 128;
        const int64_t passes =
            rng() % 2 ? static_cast<int64_t>(rng() % 256) - 128 : static_cast<int64_t>(rng() % 20);
        for (const bool left : {true, false}) {
            // Step k reads q[c + k], s[c + k] on the right, q[c - k], s[c - k] on the left.
            const int c = left ? 30 : 5;
            const diagonal_block got =
                left ? diagonal_block_left_avx2(q + c, s + c, *work, stop_below, passes)
                     : diagonal_block_right_avx2(q + c, s + c, *work, stop_below, passes);
            bool table = true;
            for (int k = 0; k < 16; k++) {
                const int i = left ? c - k : c + k;
                table = table && ((q[i] | s[i]) & work->pair_code_bits) == 0;
            }
            const std::string label =
                "round " + std::to_string(round) + " left " + std::to_string(left);
            if (!table) {
                ASSERT_EQ(got.stop, -1) << label;
                refused++;
                continue;
            }
            walked++;
            int64_t sum = 0, stop = 16, best_step = -1, best_sum = passes;
            for (int k = 0; k < 16; k++) {
                const int i = left ? c - k : c + k;
                sum += gp_score_table[q[i]][s[i]];
                if (sum < stop_below && stop == 16) stop = k;
                if (stop == 16 && sum > best_sum) {
                    best_sum = sum;
                    best_step = k;
                }
                if (k == 15) {
                    ASSERT_EQ(got.end_sum, sum) << label;
                }
            }
            ASSERT_EQ(got.stop, stop) << label;
            ASSERT_EQ(got.best_step, best_step) << label;
            if (best_step >= 0) {
                ASSERT_EQ(got.best_sum, best_sum) << label;
            }
        }
    }
    // Both outcomes occur often.
    EXPECT_GT(walked, 10000);
    EXPECT_GT(refused, 1000);
    std::free(work);
}
#endif

} // namespace
