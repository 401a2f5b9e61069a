// Composition of the stored codes: nucleotide and trinucleotide counts, taken
// inline by the fill or, on a large store, by a helper thread that trails it.

#include "base/memory.h"
#include "base/params.h"
#include "sequence/fasta_reader_impl.h"

#include <cstdlib>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#if defined(__SSE2__)
#    include <emmintrin.h>
#endif

// Code -> nucleotide value counted in the composition (A 0, C 1, G 2, T and U 3),
// or 4 for the letters that are stored but not counted.
// clang-format off
constexpr uint8_t COUNTED_VALUE[CODE_COUNT] = {
    // A  C  G  T  R  Y  N  U  K  W  S  M  V  H  D  B
       0, 1, 2, 3, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4,
    // a  c  g  t  r  y  n  u  k  w  s  m  v  h  d  b
       0, 1, 2, 3, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4,
};
// clang-format on
static_assert(sizeof(COUNTED_VALUE) == 32 && COUNTED_VALUE[7] == 3 && COUNTED_VALUE[23] == 3 &&
                  COUNTED_VALUE[22] == 4,
              "counted nucleotide values");

// Moves the 6-mer counters into the triples and clears them.
void FlushHexamers(composition *totals)
{
    int64_t *const triples = totals->trinucleotides;
    for (int h = 0; h < HEXAMERS; h++) {
        const int64_t count = totals->hexamers[h];
        if (count == 0) continue;
        triples[h >> 6] += count;
        triples[(h >> 4) & 63] += count;
        triples[(h >> 2) & 63] += count;
        triples[h & 63] += count;
        totals->hexamers[h] = 0;
    }
    totals->hexamer_increments = 0;
}

// Counts the nucleotides of data[begin, end) into the running context:
//   c = (4c + n) mod 64 for each counted value n; from the third counted value
//   after a reset on, trinucleotides[c] + 1.
// Each counted letter either completes a triple or is one of the first two
// after a reset (opening), so the nucleotide counts follow at the end from the
// last value of each triple plus the openings.
// Fast path: once two values are in the context, 16 codes that are all plain
// A, C, G or T (either case: codes 0-3 and 16-19, no bit of 0xEC set) are taken
// together. With v0..v15 their values and y z the last two of the context, the
// triples that end at v0..v15 are those of the four 6-mers
//   y z v0 v1 v2 v3 | v2 v3 v4 v5 v6 v7 | v6 v7 v8 v9 v10 v11 | v10 v11 v12 ... v15
// each indexed by its values, the earliest in the highest bits.
void CountComposition(composition *totals, const uint8_t *data, int64_t begin, int64_t end)
{
    int64_t *const opening = totals->opening;
    int64_t *const triples = totals->trinucleotides;
    uint32_t *const hexamers = totals->hexamers;
    // Each increment covers 4 letters: flush first if this range could overflow a counter.
    const uint64_t most_increments = static_cast<uint64_t>(end - begin) / 4 + 1;
    if (totals->hexamer_increments + most_increments > UINT32_MAX) FlushHexamers(totals);
    uint64_t c = totals->context;
    int64_t ready = totals->ready;
    int64_t p = begin;
    uint64_t increments = 0;
#if defined(DORV_READER_WIDE)
    const bool wide = totals->wide;
#endif
#if defined(__SSE2__)
    const __m128i not_plain = _mm_set1_epi8(static_cast<char>(0xEC));
    const __m128i zero = _mm_setzero_si128();
    const __m128i value_mask = _mm_set1_epi8(3);
    const __m128i low_byte = _mm_set1_epi16(0x00FF);
    const __m128i low_half = _mm_set1_epi32(0xFFFF);
    const __m128i low_four = _mm_set1_epi32(15);
#endif
    while (p < end) {
#if defined(DORV_READER_WIDE)
        if (wide && ready == 2 && end - p >= 32) {
            const int64_t from = p;
            p = count_plain_groups_wide(data, p, end, &c, hexamers);
            increments += static_cast<uint64_t>(p - from) / 8;
            if (p != from) continue;
        }
#endif
#if defined(__SSE2__)
        if (ready == 2 && end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + p));
            const int plain = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, not_plain), zero));
            if (plain == 0xFFFF) {
                const __m128i b = _mm_and_si128(v, value_mask);
                // 16-bit lane k: 4 v[2k] + v[2k + 1].
                const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, low_byte), 2),
                                                   _mm_srli_epi16(b, 8));
                // 32-bit lane m: the 4-mer v[4m] .. v[4m + 3], 8 bits.
                const __m128i quads = _mm_or_si128(
                    _mm_slli_epi32(_mm_and_si128(pairs, low_half), 4), _mm_srli_epi32(pairs, 16));
                // Lane m - 1 (the context for lane 0): its last two values lead the 6-mer.
                const __m128i before = _mm_or_si128(_mm_slli_si128(quads, 4),
                                                    _mm_cvtsi32_si128(static_cast<int>(c & 15)));
                const __m128i index =
                    _mm_or_si128(_mm_slli_epi32(_mm_and_si128(before, low_four), 8), quads);
                // Two lanes per 64-bit move: a vector store read back as four
                // words would stall on store forwarding.
                const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
                const uint64_t high =
                    static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(index, index)));
                hexamers[low & 0xFFF]++;
                hexamers[low >> 32]++;
                hexamers[high & 0xFFF]++;
                hexamers[high >> 32]++;
                increments += 4;
                c = high >> 32;
                p += 16;
                continue;
            }
            // Not all plain: these 16 codes go through the byte loop.
            const int64_t stop = p + 16;
            for (; p < stop; p++) {
                const uint8_t n = COUNTED_VALUE[data[p]];
                if (n > 3) continue;
                c = 4 * c + n;
                if (ready == 2) {
                    triples[c & 63]++;
                } else {
                    opening[n]++;
                    ready++;
                }
            }
            continue;
        }
#endif
        const uint8_t n = COUNTED_VALUE[data[p]];
        p++;
        if (n > 3) continue;
        c = 4 * c + n;
        if (ready == 2) {
            triples[c & 63]++;
        } else {
            opening[n]++;
            ready++;
        }
    }
    totals->hexamer_increments += increments;
    totals->context = c & 63;
    totals->ready = ready;
}

static void ResetContext(composition *totals)
{
    totals->context = 0;
    totals->ready = 0;
}

static void *CountCompositionBehind(void *argument)
{
    composition_feed *feed = static_cast<composition_feed *>(argument);
    int64_t done = 0;
    int64_t next_reset = 0;
    int idle_rounds = 0;
    for (;;) {
        if (feed->stop.load(std::memory_order_relaxed)) break;
        // finished first: once it is seen, the two loads after it are final.
        const bool last = feed->finished.load(std::memory_order_acquire);
        const int64_t target = feed->filled.load(std::memory_order_acquire);
        const int64_t resets = feed->reset_count.load(std::memory_order_acquire);
        const int64_t before = done;
        for (;;) {
            if (next_reset < resets && feed->resets[next_reset] <= done) {
                ResetContext(feed->totals);
                next_reset++;
                continue;
            }
            if (done >= target) break;
            int64_t limit = target;
            if (next_reset < resets && feed->resets[next_reset] < limit)
                limit = feed->resets[next_reset];
            CountComposition(feed->totals, feed->data, done, limit);
            done = limit;
        }
        if (last) break;
        // Waiting for the fill: yield at first, then sleep, so that a slow fill
        // (decompression) does not keep a processor spinning.
        if (done != before) {
            idle_rounds = 0;
        } else if (++idle_rounds < 64) {
            sched_yield();
        } else {
            const timespec pause = {0, 50'000};
            nanosleep(&pause, nullptr);
        }
    }
    return nullptr;
}

// Starts the helper for a large store; without one (small store, or a thread
// that cannot start) the fill counts inline.
void StartCompositionCounter(input_reader *reader,
                             composition_feed *feed,
                             composition *totals,
                             const uint8_t *data,
                             int64_t letters,
                             int64_t headers)
{
    feed->totals = totals;
    feed->data = data;
    feed->resets = nullptr;
    feed->capacity = headers;
    feed->published = 0;
    feed->counted = 0;
    feed->threaded = false;
    if (letters < COMPOSITION_THREAD_MIN_LETTERS || sysconf(_SC_NPROCESSORS_ONLN) < 2) return;
    feed->resets = allocate_array<int64_t>(static_cast<size_t>(headers > 0 ? headers : 1), "buffer",
                                           "CreateData");
    if (pthread_create(&feed->thread, nullptr, CountCompositionBehind, feed) != 0) {
        std::free(feed->resets);
        feed->resets = nullptr;
        return;
    }
    feed->threaded = true;
    reader->feed = feed;
}

// Joins the helper; with finish, after letting it count everything published.
void JoinCompositionCounter(input_reader *reader, bool finish)
{
    composition_feed *feed = reader->feed;
    if (feed == nullptr) return;
    if (finish)
        feed->finished.store(true, std::memory_order_release);
    else
        feed->stop.store(true, std::memory_order_relaxed);
    pthread_join(feed->thread, nullptr);
    std::free(feed->resets);
    feed->resets = nullptr;
    reader->feed = nullptr;
}

void StopCompositionCounter(input_reader *reader)
{
    JoinCompositionCounter(reader, false);
}

// The fill reached a header line at write position p: the context resets there.
void CompositionReset(input_reader *reader, composition_feed *feed, int64_t p)
{
    if (!feed->threaded) {
        CountComposition(feed->totals, feed->data, feed->counted, p);
        feed->counted = p;
        ResetContext(feed->totals);
        return;
    }
    // Several headers at one position reset once.
    if (feed->published > 0 && feed->resets[feed->published - 1] == p) return;
    if (feed->published >= feed->capacity) fail_changed(reader); // more headers than counted
    feed->resets[feed->published++] = p;
    feed->reset_count.store(feed->published, std::memory_order_release);
}

// data[0, p) is final.
void CompositionFilled(composition_feed *feed, int64_t p)
{
    if (!feed->threaded) {
        CountComposition(feed->totals, feed->data, feed->counted, p);
        feed->counted = p;
        return;
    }
    feed->filled.store(p, std::memory_order_release);
}

// Nucleotide counts from the openings and the last value of each triple.
void NucleotideCounts(const composition *totals, int64_t counts[4])
{
    for (int n = 0; n < 4; n++) {
        counts[n] = totals->opening[n];
        for (int xy = 0; xy < 16; xy++)
            counts[n] += totals->trinucleotides[4 * xy + n];
    }
}
