// Fast paths of the two passes over 16-byte groups. Nearly every byte of real
// input is one of A C G T N in either case or a line end; a group made only of
// those is handled with a few vector operations, anything else falls back to
// the byte loops of the passes.

#include "sequence/fasta_reader_impl.h"

#if defined(__SSE2__)
#    include <emmintrin.h>
#endif

// Set bits of a 16-bit lane mask (the baseline instruction set has no popcnt).
static inline int bit_count16(unsigned x)
{
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return static_cast<int>((x + (x >> 8)) & 0x1Fu);
}

#if defined(__SSE2__)
// Lanes of v that hold A, C, G, T or N in either case (bit 5 is the case bit),
// and the code of each such lane: A 0, C 1, G 2, T 3, N 6, plus 16 for lower case.
static inline __m128i common_letters(__m128i v, __m128i *codes)
{
    const __m128i upper = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xDF)));
    const __m128i is_a = _mm_cmpeq_epi8(upper, _mm_set1_epi8('A'));
    const __m128i is_c = _mm_cmpeq_epi8(upper, _mm_set1_epi8('C'));
    const __m128i is_g = _mm_cmpeq_epi8(upper, _mm_set1_epi8('G'));
    const __m128i is_t = _mm_cmpeq_epi8(upper, _mm_set1_epi8('T'));
    const __m128i is_n = _mm_cmpeq_epi8(upper, _mm_set1_epi8('N'));
    if (codes != nullptr) {
        __m128i code = _mm_and_si128(is_c, _mm_set1_epi8(1));
        code = _mm_or_si128(code, _mm_and_si128(is_g, _mm_set1_epi8(2)));
        code = _mm_or_si128(code, _mm_and_si128(is_t, _mm_set1_epi8(3)));
        code = _mm_or_si128(code, _mm_and_si128(is_n, _mm_set1_epi8(6)));
        // Case bit 5 moved to bit 4: + 16 for lower case.
        const __m128i lower = _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x10));
        *codes = _mm_or_si128(code, lower);
    }
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(is_a, is_c), _mm_or_si128(is_g, is_t)), is_n);
}

static inline int line_end_mask(__m128i v)
{
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
}
#endif

// Pass 1: skips the groups from bytes[i] that hold only common letters and
// line ends, adding their letters and line ends; returns where the byte loop
// must take over.
size_t count_common_groups(const uint8_t *bytes,
                           size_t i,
                           size_t length,
                           int64_t offset,
                           int64_t *letters,
                           int64_t *line,
                           int64_t *line_start)
{
#if defined(__SSE2__)
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        const int letter_lanes = _mm_movemask_epi8(common_letters(v, nullptr));
        const int end_lanes = line_end_mask(v);
        if ((letter_lanes | end_lanes) != 0xFFFF) break;
        if (end_lanes == 0) {
            *letters += 16;
        } else {
            const int ends = bit_count16(static_cast<unsigned>(end_lanes));
            *letters += 16 - ends;
            *line += ends;
            // The next line starts after the group's last line end.
            const int last_end = 31 - __builtin_clz(static_cast<unsigned>(end_lanes));
            *line_start = offset + static_cast<int64_t>(i) + last_end + 1;
        }
    }
#else
    (void)bytes, (void)length, (void)offset, (void)letters, (void)line, (void)line_start;
#endif
    return i;
}

// Pass 2: stores the codes of the common letters from bytes[i] on, 16 at a
// time, and skips line ends; stops at any other byte, near the end of the
// block, or when fewer than 16 codes of room are left before out_end (a group
// is stored whole before its tail is overwritten by the next codes).
size_t store_common_groups(
    const uint8_t *bytes, size_t i, size_t length, uint8_t **out, const uint8_t *out_end)
{
#if defined(__SSE2__)
    uint8_t *write = *out;
    while (i + 16 <= length && out_end - write >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        __m128i codes;
        const int letter_lanes = _mm_movemask_epi8(common_letters(v, &codes));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(write), codes);
        if (letter_lanes == 0xFFFF) {
            write += 16;
            i += 16;
            continue;
        }
        // Keep the codes before the first other byte; go on past a line end.
        const int kept = __builtin_ctz(~static_cast<unsigned>(letter_lanes));
        write += kept;
        i += static_cast<size_t>(kept);
        if (bytes[i] != '\n' && bytes[i] != '\r') break;
        i++;
    }
    *out = write;
#else
    (void)bytes, (void)length, (void)out, (void)out_end;
#endif
    return i;
}
