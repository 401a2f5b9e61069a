/*
 * Checks the letter code tables, the seed mask, and the score table as built from the costs in
 * gv_param or from a full 4x4 matrix. All of these are globals, and the builds also leave traces
 * for one another: gv_max_abs_score carries over from one build to the next. The score tests
 * therefore start from a default build made by the fixture, change the costs or pass a matrix,
 * build again, and read cells by letter.
 */
#include "base/params.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace
{

int64_t code(char letter)
{
    // char may be signed, so the cast keeps a letter above 127 from becoming a negative index.
    return gv_letter_code[static_cast<unsigned char>(letter)];
}

int64_t S(char x, char y)
{
    return gp_score_table[code(x)][code(y)];
}

class ScoreTableTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (gp_score_table == nullptr) AllocateScoreTable();
        gv_param = Params{};
        // A build starts from the maximum already stored, so it must be cleared before the default
        // build; otherwise a larger value from an earlier test, such as 2^31, would remain.
        gv_max_abs_score = 0;
        build_score_table();
    }
};

TEST(CodeTablesTest, letters_and_codes_round_trip_and_lower_case_repeats_upper_case)
{
    for (int64_t c = 0; c < CODE_COUNT; c++) {
        EXPECT_EQ(gv_letter_code[static_cast<unsigned char>(gv_alphabet[c])], c);
        // Codes from 16 up are the lower-case forms of the codes 16 below them: they share value
        // and mask, and their complement stays in lower case.
        if (c >= 16) {
            EXPECT_EQ(gv_nucleotide_value[c], gv_nucleotide_value[c - 16]) << gv_alphabet[c];
            EXPECT_EQ(gv_seed_mask[c], gv_seed_mask[c - 16]) << gv_alphabet[c];
            EXPECT_EQ(gv_complement[c], gv_complement[c - 16] + 16) << gv_alphabet[c];
        }
        // Complement is an involution on every letter but U, which maps to A.
        const int64_t back = gv_complement[gv_complement[c]];
        // Code 7 comes back as 3, and its lower-case form 23 as 19, because U goes to A and A goes
        // to T.
        if ((c & 15) == 7)
            EXPECT_EQ(back, c - 7 + 3);
        else
            EXPECT_EQ(back, c) << gv_alphabet[c];
    }
    EXPECT_EQ(gv_letter_code[static_cast<unsigned char>('X')], -1);
    EXPECT_EQ(gv_letter_code[0], -1);
    EXPECT_EQ(gv_letter_code[255], -1);
}

TEST(CodeTablesTest, seed_mask_starts_at_default_and_reset_restores_it)
{
    const char *masked = "NKWSMVHDBnkwsmvhdb";
    const char *unmasked = "ACGTRYUacgtryu";
    auto check_default = [&]() {
        for (const char *p = masked; *p != '\0'; p++)
            EXPECT_EQ(gv_seed_mask[code(*p)], 1) << *p;
        for (const char *p = unmasked; *p != '\0'; p++)
            EXPECT_EQ(gv_seed_mask[code(*p)], 0) << *p;
    };
    check_default();
    // Masks all the lower-case codes, including those of acgtryu whose default is 0, so the reset
    // has something to undo.
    for (int64_t c = 16; c < CODE_COUNT; c++)
        gv_seed_mask[c] = 1;
    ResetSeedMask();
    check_default();
}

struct CellCase {
    char x;
    char y;
    int64_t score;
};

// R scores as A and Y as C: R/G gives -3 like A/G, and R/Y gives -4 like A/C. N does not match
// itself, so N/N is -4.
TEST_F(ScoreTableTest, default_costs_give_the_designed_cells)
{
    const CellCase cases[] = {
        {'A', 'A', 5},  {'A', 'G', -3}, {'A', 'C', -4}, {'A', 'N', -4}, {'a', 'A', 5},
        {'U', 'T', 5},  {'U', 'C', -3}, {'R', 'G', -3}, {'R', 'Y', -4}, {'C', 'T', -3},
        {'T', 'u', 5},  {'u', 'U', 5},  {'U', 'A', -4}, {'N', 'N', -4}, {'R', 'R', 5},
        {'y', 'T', -3}, {'K', 'A', -4}, {'U', 'N', -4},
    };
    for (const CellCase &row : cases)
        EXPECT_EQ(S(row.x, row.y), row.score) << row.x << row.y;
    EXPECT_EQ(gv_max_abs_score, 5);
}

TEST_F(ScoreTableTest, weaker_preset_keeps_the_largest_absolute_score)
{
    gv_param.cost_match = 1;
    gv_param.cost_transversion = -3;
    gv_param.cost_transition = -2;
    gv_param.cost_other = -3;
    build_score_table();
    EXPECT_EQ(S('A', 'A'), 1);
    EXPECT_EQ(S('A', 'T'), -3);
    EXPECT_EQ(S('C', 'T'), -2);
    // The largest cost here is 3 in absolute value, yet the 5 of the fixture's build stays: a
    // weaker build does not lower the maximum.
    EXPECT_EQ(gv_max_abs_score, 5);
}

TEST_F(ScoreTableTest, full_matrix_fills_unscored_cells_with_the_running_maximum)
{
    // A row, C row, G row, T row; TT = 9 is the last value.
    const int64_t values[16] = {5, -1, -2, -3, -4, 4, -5, -1, -2, -3, 3, -4, -1, -2, -3, 9};
    build_score_table_from_matrix(values);
    const char *scored = "ACGTRYacgtry";
    for (const char *x = scored; *x != '\0'; x++)
        for (const char *y = scored; *y != '\0'; y++)
            EXPECT_EQ(S(*x, *y), values[4 * (code(*x) % 4) + code(*y) % 4]) << *x << *y;
    // Before the T/T cell the maximum is 5 (from the default build).
    EXPECT_EQ(S('A', 'N'), -5);
    EXPECT_EQ(S('C', 'K'), -5);
    EXPECT_EQ(S('G', 'b'), -5);
    // These cells are filled after T/T has raised the maximum to 9, so they get -9 where A/N got
    // -5. The order in which the table is filled is thus part of the result.
    EXPECT_EQ(S('N', 'A'), -9);
    EXPECT_EQ(S('T', 'N'), -9);
    EXPECT_EQ(S('n', 'n'), -9);
    EXPECT_EQ(gv_max_abs_score, 9);
    // R reads as A and Y as C; U copies T.
    for (const char *y = scored; *y != '\0'; y++) {
        EXPECT_EQ(S('R', *y), S('A', *y)) << *y;
        EXPECT_EQ(S('Y', *y), S('C', *y)) << *y;
        EXPECT_EQ(S('U', *y), S('T', *y)) << *y;
        EXPECT_EQ(S(*y, 'u'), S(*y, 'T')) << *y;
    }
    EXPECT_EQ(S('U', 'U'), 9);
    EXPECT_EQ(S('u', 'U'), 9);
    EXPECT_EQ(S('U', 'N'), S('T', 'N'));
    // The A row is also the four costs shown by the run report.
    EXPECT_EQ(gv_param.cost_match, 5);
    EXPECT_EQ(gv_param.cost_transversion, -1);
    EXPECT_EQ(gv_param.cost_transition, -2);
    EXPECT_EQ(gv_param.cost_other, -3);
}

// Costs outside 32 bits are not meaningful; they are written as their signed
// 32-bit value, and no cell or maximum overflows (UBSan would flag it).
TEST_F(ScoreTableTest, costs_outside_32_bits_are_written_as_32_bit_values)
{
    // 2^32 + 7 keeps its low 32 bits, which are 7.
    gv_param.cost_match = (int64_t{1} << 32) + 7;
    build_score_table();
    EXPECT_EQ(S('A', 'A'), 7);
    EXPECT_EQ(gv_max_abs_score, 7);

    // The low 32 bits of INT64_MIN are 0, those of INT64_MAX are all ones and read as -1, and 2^31
    // reads as INT32_MIN. The absolute value of that last cell, 2^31, does not fit in 32 signed
    // bits, so the maximum needs the wider type.
    const int64_t values[16] = {
        INT64_MIN, INT64_MAX, (int64_t{1} << 31), -2, -3, 1, -3, -2, -2, -3, 1, -3, -3, -2, -3, 1};
    build_score_table_from_matrix(values);
    EXPECT_EQ(S('A', 'A'), 0);
    EXPECT_EQ(S('A', 'C'), -1);
    EXPECT_EQ(S('A', 'G'), INT32_MIN);
    EXPECT_EQ(gv_max_abs_score, int64_t{1} << 31);
    EXPECT_EQ(S('A', 'N'), -(int64_t{1} << 31));
}

} // namespace
