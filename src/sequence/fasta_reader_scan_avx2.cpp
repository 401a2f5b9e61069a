// The letter-group scans and the plain-code count of the composition over
// 32-byte groups, for processors with AVX2 (chosen once at start-up through
// gv_reader_wide_scan). Every sequence letter (not only the common ones) and
// every line end is taken by a nibble lookup: two byte shuffles give the class
// bits of each byte.

#include "sequence/fasta_reader_impl.h"

#if defined(DORV_READER_WIDE)
#    include <immintrin.h>
#endif

#if defined(DORV_READER_WIDE)

__attribute__((target("avx2"))) static inline __m256i
wide_classes(const reader_tables &tables, __m256i v, __m256i *low)
{
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i by_high = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.class_by_high)));
    const __m256i by_low = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.class_by_low)));
    *low = _mm256_and_si256(v, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(by_high, high), _mm256_shuffle_epi8(by_low, *low));
}

// Pass 1, as count_common_groups.
__attribute__((target("avx2,popcnt"))) size_t count_letter_groups_wide(const reader_tables &tables,
                                                                       const uint8_t *bytes,
                                                                       size_t i,
                                                                       size_t length,
                                                                       int64_t offset,
                                                                       int64_t *letters,
                                                                       int64_t *line,
                                                                       int64_t *line_start)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i end_bit = _mm256_set1_epi8(4);
    int64_t count = *letters;
    int64_t lines = *line;
    int64_t start = *line_start;
    for (; i + 32 <= length; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
        __m256i low;
        const __m256i classes = wide_classes(tables, v, &low);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, zero)) != 0) break;
        const unsigned ends = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(classes, end_bit), end_bit)));
        if (ends == 0) {
            count += 32;
            continue;
        }
        const int end_count = __builtin_popcount(ends);
        count += 32 - end_count;
        lines += end_count;
        start = offset + static_cast<int64_t>(i) + (31 - __builtin_clz(ends)) + 1;
    }
    *letters = count;
    *line = lines;
    *line_start = start;
    return i;
}

// Pass 2, as store_common_groups; stops when fewer than 32 codes of room are left.
__attribute__((target("avx2"))) size_t store_letter_groups_wide(const reader_tables &tables,
                                                                const uint8_t *bytes,
                                                                size_t i,
                                                                size_t length,
                                                                uint8_t **out,
                                                                const uint8_t *out_end)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i letter_bits = _mm256_set1_epi8(3);
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    const __m256i bit5 = _mm256_set1_epi8(0x20);
    const __m256i codes_even = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.code_by_low[0])));
    const __m256i codes_odd = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.code_by_low[1])));
    uint8_t *write = *out;
    while (i + 32 <= length && out_end - write >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
        __m256i low;
        const __m256i classes = wide_classes(tables, v, &low);
        const unsigned others = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(classes, letter_bits), zero)));
        // Code by the low nibble within the half 0x40-0x4F or 0x50-0x5F (bit 4),
        // plus 16 for lower case (bit 5 moved to bit 4).
        const __m256i odd = _mm256_cmpeq_epi8(_mm256_and_si256(v, bit4), bit4);
        __m256i codes = _mm256_blendv_epi8(_mm256_shuffle_epi8(codes_even, low),
                                           _mm256_shuffle_epi8(codes_odd, low), odd);
        codes = _mm256_or_si256(codes, _mm256_srli_epi16(_mm256_and_si256(v, bit5), 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(write), codes);
        if (others == 0) {
            write += 32;
            i += 32;
            continue;
        }
        const int kept = __builtin_ctz(others);
        write += kept;
        i += static_cast<size_t>(kept);
        if (bytes[i] != '\n' && bytes[i] != '\r') break;
        i++;
    }
    *out = write;
    return i;
}

// The 6-mer count of CountComposition over 32 plain codes at a time: from
// data[p] on, while the group is all plain A, C, G or T and ends before end.
// The context c holds the last two values before p and is updated; returns the
// first position not taken.
__attribute__((target("avx2"))) int64_t count_plain_groups_wide(
    const uint8_t *data, int64_t p, int64_t end, uint64_t *c, uint32_t *hexamers)
{
    const __m256i not_plain = _mm256_set1_epi8(static_cast<char>(0xEC));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i value_mask = _mm256_set1_epi8(3);
    const __m256i low_byte = _mm256_set1_epi16(0x00FF);
    const __m256i low_half = _mm256_set1_epi32(0xFFFF);
    const __m256i low_four = _mm256_set1_epi32(15);
    // Lane m takes lane m - 1; lane 0 is replaced by the context.
    const __m256i previous_lane = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    uint64_t context = *c;
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + p));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(v, not_plain), zero)) != -1)
            break;
        const __m256i b = _mm256_and_si256(v, value_mask);
        // 16-bit lane k: 4 v[2k] + v[2k + 1]; 32-bit lane m: the 4-mer v[4m] .. v[4m + 3].
        const __m256i pairs = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b, low_byte), 2),
                                              _mm256_srli_epi16(b, 8));
        const __m256i quads = _mm256_or_si256(
            _mm256_slli_epi32(_mm256_and_si256(pairs, low_half), 4), _mm256_srli_epi32(pairs, 16));
        const __m256i before =
            _mm256_blend_epi32(_mm256_permutevar8x32_epi32(quads, previous_lane),
                               _mm256_set1_epi32(static_cast<int>(context & 15)), 0x01);
        const __m256i index =
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(before, low_four), 8), quads);
        const __m128i first = _mm256_castsi256_si128(index);
        const __m128i second = _mm256_extracti128_si256(index, 1);
        const uint64_t h01 = static_cast<uint64_t>(_mm_cvtsi128_si64(first));
        const uint64_t h23 =
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(first, first)));
        const uint64_t h45 = static_cast<uint64_t>(_mm_cvtsi128_si64(second));
        const uint64_t h67 =
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(second, second)));
        hexamers[h01 & 0xFFF]++;
        hexamers[h01 >> 32]++;
        hexamers[h23 & 0xFFF]++;
        hexamers[h23 >> 32]++;
        hexamers[h45 & 0xFFF]++;
        hexamers[h45 >> 32]++;
        hexamers[h67 & 0xFFF]++;
        hexamers[h67 >> 32]++;
        context = h67 >> 32;
        p += 32;
    }
    *c = context;
    return p;
}
#endif
