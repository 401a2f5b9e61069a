#include "base/params.h"

#include "base/memory.h"

#include <cstdlib>

Params gv_param;
LongParams gv_long;

FILE *results_stream()
{
    return gv_param.output_stream != nullptr ? gv_param.output_stream : stdout;
}

const int64_t gv_matrix_presets[MATRIX_PRESET_COUNT][6] = {
    {1, -3, -2, -3, -8, -2},  {2, -3, -2, -3, -12, -4}, {3, -3, -2, -3, -16, -4},
    {5, -4, -3, -4, -16, -4}, {5, -4, -2, -4, -16, -4},
};

const char gv_alphabet[CODE_COUNT + 1] = "ACGTRYNUKWSMVHDBacgtrynukwsmvhdb";

// clang-format off
constexpr uint8_t gv_nucleotide_value[CODE_COUNT] = {
    // A  C  G  T  R  Y  N  U  K  W  S  M  V  H  D  B
       0, 1, 2, 3, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0,
    // a  c  g  t  r  y  n  u  k  w  s  m  v  h  d  b
       0, 1, 2, 3, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0,
};
constexpr uint8_t gv_complement[CODE_COUNT] = {
    // A  C  G  T  R  Y  N  U  K   W  S   M  V   H   D   B
       3, 2, 1, 0, 5, 4, 6, 0, 11, 9, 10, 8, 15, 14, 13, 12,
    // a   c   g   t   r   y   n   u   k   w   s   m   v   h   d   b
       19, 18, 17, 16, 21, 20, 22, 16, 27, 25, 26, 24, 31, 30, 29, 28,
};
constexpr uint8_t DEFAULT_SEED_MASK[CODE_COUNT] = {
    // A  C  G  T  R  Y  N  U  K  W  S  M  V  H  D  B
       0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1,
    // a  c  g  t  r  y  n  u  k  w  s  m  v  h  d  b
       0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1,
};
// clang-format on
static_assert(sizeof(gv_nucleotide_value) == 32 && gv_nucleotide_value[7] == 3 &&
                  gv_nucleotide_value[21] == 1,
              "nucleotide values");
static_assert(gv_complement[0] == 3 && gv_complement[23] == 16 && gv_complement[12] == 15,
              "complements");
static_assert(sizeof(DEFAULT_SEED_MASK) == 32 && DEFAULT_SEED_MASK[6] == 1 &&
                  DEFAULT_SEED_MASK[7] == 0 && DEFAULT_SEED_MASK[31] == 1,
              "seed mask");

// Starts equal to DEFAULT_SEED_MASK (the parameter tests check that the two agree);
// only the run driver writes it, for -l, before the search.
// clang-format off
uint8_t gv_seed_mask[CODE_COUNT] = {
    // A  C  G  T  R  Y  N  U  K  W  S  M  V  H  D  B
       0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1,
    // a  c  g  t  r  y  n  u  k  w  s  m  v  h  d  b
       0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1,
};
// clang-format on

void ResetSeedMask()
{
    for (int64_t code = 0; code < CODE_COUNT; code++)
        gv_seed_mask[code] = DEFAULT_SEED_MASK[code];
}

struct LetterCodes {
    int8_t code[256];
};
static constexpr LetterCodes make_letter_codes()
{
    LetterCodes table{};
    for (int byte = 0; byte < 256; byte++)
        table.code[byte] = -1;
    for (int code = 0; code < CODE_COUNT; code++)
        table.code[static_cast<unsigned char>("ACGTRYNUKWSMVHDBacgtrynukwsmvhdb"[code])] =
            static_cast<int8_t>(code);
    return table;
}
static constexpr LetterCodes LETTER_CODES = make_letter_codes();
static_assert(LETTER_CODES.code[static_cast<unsigned char>('A')] == 0 &&
                  LETTER_CODES.code[static_cast<unsigned char>('b')] == 31 &&
                  LETTER_CODES.code[static_cast<unsigned char>('X')] == -1,
              "letter codes");
const int8_t (&gv_letter_code)[256] = LETTER_CODES.code;

int64_t **gp_score_table = nullptr;
int64_t gv_max_abs_score = 0;

void AllocateScoreTable()
{
    gp_score_table = int_directtable(CODE_COUNT, CODE_COUNT);
}

static int64_t absolute(int64_t value)
{
    return value < 0 ? -value : value;
}

// A, C, G, T, R, Y in either case are scored letters; U is scored as a copy of T.
static bool is_scored(int64_t code)
{
    return (code & 15) <= 5;
}

// U (7) and u (23) repeat the row and column of T (3); rows are complete in
// increasing order, so row 3 is final before rows 7 and 23 copy it.
static void copy_u_from_t()
{
    int64_t **S = gp_score_table;
    for (int64_t x = 0; x < CODE_COUNT; x++) {
        S[x][7] = S[x][3];
        S[x][23] = S[x][3];
    }
    for (int64_t y = 0; y < CODE_COUNT; y++) {
        S[7][y] = S[3][y];
        S[23][y] = S[3][y];
    }
    S[7][7] = S[7][23] = S[23][7] = S[23][23] = S[3][3];
}

void build_score_table()
{
    // The costs are written as signed 32-bit values.
    const int64_t match = static_cast<int32_t>(gv_param.cost_match);
    const int64_t transversion = static_cast<int32_t>(gv_param.cost_transversion);
    const int64_t transition = static_cast<int32_t>(gv_param.cost_transition);
    const int64_t other = static_cast<int32_t>(gv_param.cost_other);
    int64_t **S = gp_score_table;
    for (int64_t x = 0; x < CODE_COUNT; x++) {
        for (int64_t y = 0; y < CODE_COUNT; y++) {
            int64_t score;
            if (!is_scored(x) || !is_scored(y))
                score = other;
            else if ((x & 15) == (y & 15))
                score = match;
            else if (((x & 15) & 1) == ((y & 15) & 1))
                score = transition;
            else
                score = transversion;
            S[x][y] = score;
            if (absolute(score) > gv_max_abs_score) gv_max_abs_score = absolute(score);
        }
    }
    copy_u_from_t();
}

void build_score_table_from_matrix(const int64_t values[16])
{
    int64_t **S = gp_score_table;
    for (int64_t x = 0; x < CODE_COUNT; x++) {
        for (int64_t y = 0; y < CODE_COUNT; y++) {
            int64_t score;
            if (!is_scored(x) || !is_scored(y))
                score = -gv_max_abs_score;
            else
                // Like the four costs, each value is written as a signed 32-bit value,
                // so that no cell (nor its absolute value) can overflow.
                score = static_cast<int32_t>(values[4 * ((x & 15) % 4) + ((y & 15) % 4)]);
            S[x][y] = score;
            if (absolute(score) > gv_max_abs_score) gv_max_abs_score = absolute(score);
        }
    }
    copy_u_from_t();
    gv_param.cost_match = values[0];
    gv_param.cost_transversion = values[1];
    gv_param.cost_transition = values[2];
    gv_param.cost_other = values[3];
}
