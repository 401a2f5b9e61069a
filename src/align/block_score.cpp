#include "align/block_score.h"

#include "align/vector_layers_impl.h"
#include "base/params.h"

#include <cstdint>
#include <cstring>

namespace
{

int64_t plain_block_score(const uint8_t *q, const uint8_t *s, int64_t size, const int64_t *table)
{
    int64_t score = 0;
    for (int64_t i = 0; i < size; i++)
        score += table[s[i] * CODE_COUNT + q[i]];
    return score;
}

// Longest block the lanes sum: their 32-bit sums then stay far from overflow.
constexpr int64_t LANE_BLOCK_MAX = int64_t{1} << 20;

#ifdef DORV_VECTOR_LAYERS

// The sum in 32-byte steps: the scores by the index 4 q + s from a
// sixteen-entry table of the codes below 4 (columns[q][s] = S[s][q]), the
// bytes past the block masked out. False, with nothing summed, when a code
// of 4 or more lies in the block.
DORV_AVX2 bool lane_block_score(
    const uint8_t *q, const uint8_t *s, int64_t size, const int8_t (*columns)[32], int64_t *score)
{
    int32_t words[4];
    for (int c = 0; c < 4; c++)
        std::memcpy(&words[c], columns[c], sizeof(int32_t));
    const __m256i table =
        _mm256_broadcastsi128_si256(_mm_setr_epi32(words[0], words[1], words[2], words[3]));
    const __m256i byte_numbers =
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i high_codes = _mm256_set1_epi8(static_cast<char>(0xfc));
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    __m256i sums = _mm256_setzero_si256();
    for (int64_t at = 0; at < size; at += 32) {
        const int64_t rest = size - at < 32 ? size - at : 32;
        const __m256i take =
            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(rest)), byte_numbers);
        const __m256i qv =
            _mm256_and_si256(take, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + at)));
        const __m256i sv =
            _mm256_and_si256(take, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + at)));
        if (!_mm256_testz_si256(_mm256_or_si256(qv, sv), high_codes)) return false;
        const __m256i index = _mm256_or_si256(_mm256_slli_epi16(qv, 2), sv);
        const __m256i scores = _mm256_and_si256(take, _mm256_shuffle_epi8(table, index));
        sums =
            _mm256_add_epi32(sums, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, scores), ones16));
    }
    __m128i total = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0x4e));
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0xb1));
    *score = _mm_cvtsi128_si32(total);
    return true;
}

#endif // DORV_VECTOR_LAYERS

} // namespace

int64_t block_score_of(const uint8_t *query,
                       int64_t qs,
                       int64_t query_length,
                       const uint8_t *subject,
                       int64_t ss,
                       int64_t subject_length,
                       int64_t size,
                       const int64_t *table,
                       const banded_workspace *bytes)
{
    const uint8_t *q = query + qs;
    const uint8_t *s = subject + ss;
#ifdef DORV_VECTOR_LAYERS
    // The reads of the lanes end at the next multiple of 32 pairs.
    const int64_t read = (size + 31) & ~int64_t{31};
    if (bytes != nullptr && bytes->score_bytes && size > 0 && size <= LANE_BLOCK_MAX && qs >= 0 &&
        ss >= 0 && qs <= query_length - read && ss <= subject_length - read &&
        vector_layers_available()) {
        int64_t score = 0;
        if (lane_block_score(q, s, size, bytes->score_column8, &score)) return score;
    }
#else
    (void)query_length;
    (void)subject_length;
    (void)bytes;
#endif
    return plain_block_score(q, s, size, table);
}
