/*
 * Filters a record's alignment list by score and by trinucleotide entropy, storing composition
 * statistics in the alignments it measures. FilterMAList hands each alignment to
 * ComputeMAStatistics, which clears the counters, has the alignment walked column by column, and
 * reduces the tables to an entropy and a mutual information value. Gapless runs and the pairs
 * inside gapped pieces both end in count_pair, so the same rules apply to them. Three rolling
 * trinucleotide codes (query, subject, conserved) travel by pointer through all these calls. The
 * count tables belong to the record and are reused, so one alignment must be finished before the
 * next one starts.
 */
#include "postproc/alignment_stats.h"

#include "align/alignment_walk.h"
#include "align/traceback.h"
#include "base/params.h"
#include "hits/feature.h"
#include "stats/seed_statistics.h"

#include <cmath>
#include <cstring>

constexpr double LN2 = 0.6931471805599453;

// Shifts the code up by one base-4 digit and adds the new letter; the mask drops what has moved
// out of the window. Letters worth 1, 2, 3 appended to 0 give 1, 6, 27, and 27 is then the index
// into the 64-entry tables.
static inline uint32_t trinucleotide_append(uint32_t code, uint8_t letter)
{
    return (code * 4u + gv_nucleotide_value[letter]) & TRINUCLEOTIDE_KEEP;
}

// Must be checked before a code is used as an index: a code with a reset bit still set does not
// stand for a full trinucleotide.
static inline bool trinucleotide_valid(uint32_t code)
{
    return (code & TRINUCLEOTIDE_RESET) == 0;
}

// Case folded (code mod 16) and U (7) read as T (3).
static inline int fold_letter(uint8_t code)
{
    const int folded = code & 15;
    return folded == 7 ? 3 : folded;
}

// The column rules of an aligned pair: query letter a at query position i,
// subject letter b at subject position j.
static inline void count_pair(uint8_t a,
                              int64_t i,
                              uint8_t b,
                              int64_t j,
                              uint32_t *cq,
                              uint32_t *cs,
                              uint32_t *cc,
                              MA *alignment,
                              feature *record)
{
    const int fa = fold_letter(a);
    const int fb = fold_letter(b);
    // Comparing the folded codes makes a match independent of case and of U against T. Only
    // matches extend the conserved code, so hist_conserved counts trinucleotides whose three
    // columns all match with no gap between them.
    if (fa == fb) {
        *cc = trinucleotide_append(*cc, a);
        if (trinucleotide_valid(*cc)) record->hist_conserved[*cc] += 1;
    } else {
        // The phase comes from the position in the sequence, not from the start of the alignment:
        // a mismatch at query position 7 and subject position 9 adds to mutations_q[1] and
        // mutations_s[0].
        alignment->mutations_q[i % 3] += 1;
        alignment->mutations_s[j % 3] += 1;
        *cc = TRINUCLEOTIDE_RESET;
        // Codes that differ in bit 1 alone are transitions: 1 against 3 gives 2, while 0 against 3
        // gives 3 and is a transversion. Every other difference falls into the transversions, so
        // the two counters together equal the number of mismatches.
        if ((fa ^ fb) == 2)
            alignment->transitions += 1;
        else
            alignment->transversions += 1;
    }
    *cq = trinucleotide_append(*cq, a);
    // Mismatches do not interrupt the query and subject codes, so these two histograms cover the
    // aligned letters whether or not they agree. Unlike the pair table, they do count AAA.
    if (trinucleotide_valid(*cq)) record->hist_query[*cq] += 1;
    *cs = trinucleotide_append(*cs, b);
    if (trinucleotide_valid(*cs)) record->hist_subject[*cs] += 1;
    // AAA (0) never enters the pair table.
    if (trinucleotide_valid(*cq) && *cq >= 1 && trinucleotide_valid(*cs) && *cs >= 1)
        record->pair_table[*cq][*cs] += 1;
}

// Counts `length` aligned pairs without gaps. The codes are neither reset on entry nor closed on
// exit, so a trinucleotide that began before the run is completed by its first letters.
void stats_gapless_run(const uint8_t *query,
                       int64_t query_start,
                       const uint8_t *subject,
                       int64_t subject_start,
                       int64_t length,
                       uint32_t *cq,
                       uint32_t *cs,
                       uint32_t *cc,
                       MA *alignment,
                       feature *record)
{
    for (int64_t k = 0; k < length; k++)
        count_pair(query[query_start + k], query_start + k, subject[subject_start + k],
                   subject_start + k, cq, cs, cc, alignment, record);
}

namespace
{

// Receives the columns of a gapped piece one at a time. It owns nothing: the codes are the
// caller's, and because they are held by pointer a new consumer for the next piece continues where
// the last one stopped.
struct stats_consumer {
    const uint8_t *query;
    const uint8_t *subject;
    uint32_t *cq;
    uint32_t *cs;
    uint32_t *cc;
    MA *alignment;
    feature *record;

    void take(const piece_column &column)
    {
        if (column.kind == COLUMN_PAIR) {
            count_pair(query[column.position1], column.position1, subject[column.position2],
                       column.position2, cq, cs, cc, alignment, record);
            return;
        }
        // Gap columns break the conserved run only; cq and cs see aligned letters.
        *cc = TRINUCLEOTIDE_RESET;
        // Each gap column adds to the total and to exactly one side, so gap_columns stays the sum
        // of gap_columns_q and gap_columns_s. With two pairs, a gap and one more pair, cq still
        // forms a trinucleotide across the gap, while cc has to start again.
        alignment->gap_columns += 1;
        if (column.kind == COLUMN_SEQ1_GAP)
            alignment->gap_columns_q += 1;
        else
            alignment->gap_columns_s += 1;
        // Openings are told by the column's code rather than its kind; a gap column with any other
        // code lengthens a gap without adding an opening.
        if (column.code == 3)
            alignment->gap_opens_q += 1;
        else if (column.code == 4)
            alignment->gap_opens_s += 1;
    }
};

} // namespace

// Geometry selects both the align_piece variant and the matching row of messages, which keeps the
// two in step for the three entry points below.
template <int Geometry>
static void stats_piece(const uint8_t *query,
                        int64_t x0,
                        int64_t m,
                        const uint8_t *subject,
                        int64_t y0,
                        int64_t n,
                        uint32_t *cq,
                        uint32_t *cs,
                        uint32_t *cc,
                        MA *alignment,
                        feature *record)
{
    stats_consumer consumer{query, subject, cq, cs, cc, alignment, record};
    align_piece<Geometry>(query, x0, m, subject, y0, n, gv_piece_messages[CONSUMER_STATS][Geometry],
                          consumer);
}

// The caller supplies the three codes, set to TRINUCLEOTIDE_RESET before the first piece, and
// passes the same ones to the following pieces in alignment order. Counts are added to what the
// alignment and the record already hold.
void left_alignment_SG_stats_Border(const uint8_t *query,
                                    int64_t x0,
                                    int64_t m,
                                    const uint8_t *subject,
                                    int64_t y0,
                                    int64_t n,
                                    uint32_t *cq,
                                    uint32_t *cs,
                                    uint32_t *cc,
                                    MA *alignment,
                                    feature *record)
{
    stats_piece<PIECE_LEFT>(query, x0, m, subject, y0, n, cq, cs, cc, alignment, record);
}

void alignment_SG_stats_Border_noflush(const uint8_t *query,
                                       int64_t x0,
                                       int64_t m,
                                       const uint8_t *subject,
                                       int64_t y0,
                                       int64_t n,
                                       uint32_t *cq,
                                       uint32_t *cs,
                                       uint32_t *cc,
                                       MA *alignment,
                                       feature *record)
{
    stats_piece<PIECE_MIDDLE>(query, x0, m, subject, y0, n, cq, cs, cc, alignment, record);
}

void right_alignment_SG_stats_Border(const uint8_t *query,
                                     int64_t x0,
                                     int64_t m,
                                     const uint8_t *subject,
                                     int64_t y0,
                                     int64_t n,
                                     uint32_t *cq,
                                     uint32_t *cs,
                                     uint32_t *cc,
                                     MA *alignment,
                                     feature *record)
{
    stats_piece<PIECE_RIGHT>(query, x0, m, subject, y0, n, cq, cs, cc, alignment, record);
}

namespace
{

// The statistics as a visitor of the alignment walk; the three codes run on
// across tuples and pieces.
struct stats_walk {
    stats_consumer consumer;

    // Nothing has to be opened or closed at a piece border, since the state that matters lives in
    // the codes and counters.
    void piece_begin(int, int64_t, int64_t, int64_t, int64_t) {}
    void piece_end(int, int64_t, int64_t, int64_t, int64_t) {}
    void take(const piece_column &column)
    {
        consumer.take(column);
    }
    void gapless_run(int64_t query_start, int64_t subject_start, int64_t size)
    {
        stats_gapless_run(consumer.query, query_start, consumer.subject, subject_start, size,
                          consumer.cq, consumer.cs, consumer.cc, consumer.alignment,
                          consumer.record);
    }
};

} // namespace

// Starts all three codes afresh, so no trinucleotide reaches back into the alignment counted
// before. It does not zero the counters; ComputeMAStatistics does that first, and without it the
// counts would add up over alignments.
void stats_alignment_MA(const uint8_t *query,
                        const uint8_t *subject,
                        MA *alignment,
                        feature *record)
{
    uint32_t cq = TRINUCLEOTIDE_RESET;
    uint32_t cs = TRINUCLEOTIDE_RESET;
    uint32_t cc = TRINUCLEOTIDE_RESET;
    stats_walk visitor{{query, subject, &cq, &cs, &cc, alignment, record}};
    walk_alignment(query, subject, alignment, gv_piece_messages[CONSUMER_STATS], visitor);
}

// Shannon entropy in bits of the 64 counts, from 0 to 6 (all 64 equally frequent). Counts 2, 1, 1
// give frequencies 0.5, 0.25, 0.25 and so 0.5 + 0.5 + 0.5 = 1.5. An empty table yields 0 instead
// of a division by zero.
double CountsEntropy(const int64_t counts[64])
{
    int64_t total = 0;
    for (int i = 0; i < 64; i++)
        total += counts[i];
    if (total == 0) return 0.0;
    const double N = static_cast<double>(total);
    double sum = 0.0;
    for (int i = 0; i < 64; i++) {
        // Zero counts must be skipped: log(0) is minus infinity, and multiplying it by 0 would
        // turn the whole sum into NaN.
        if (counts[i] != 0) {
            const double f = static_cast<double>(counts[i]) / N;
            sum += f * std::log(f);
        }
    }
    return -sum / LN2;
}

// Sums p × log2(p) over the occupied cells, without a sign change, so probabilities give a result
// of at most 0. On the diagonal p is the observed frequency; elsewhere it is the background
// probability, and the count only decides whether the cell takes part and adds to N. With 3 in a
// diagonal cell and 1 in another of background 0.25, the result is 0.75 × log2(0.75) + 0.25 ×
// (-2), about -0.81.
double MutualInformation(int64_t *const *pair_table)
{
    int64_t total = 0;
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++)
            total += pair_table[i][j];
    if (total == 0) return 0.0;
    const double N = static_cast<double>(total);
    double *const *const background = gp_word_probabilities;
    double sum = 0.0;
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 64; j++) {
            if (pair_table[i][j] == 0) continue;
            double value;
            if (i == j) {
                value = static_cast<double>(pair_table[i][j]) / N;
            } else {
                // Written as a negated comparison so that a NaN is skipped along with zero and
                // negative values, none of which may reach the logarithm.
                if (background == nullptr || !(background[i][j] > 0.0))
                    continue; // d ln d tends to 0 as d does
                value = background[i][j];
            }
            sum += value * std::log(value);
        }
    }
    return sum / LN2;
}

// Returns 1 when the alignment is to be dropped and 0 when it is to be kept. The record's tables
// are plain scratch memory, so two threads must not run this on the same record at once.
int ComputeMAStatistics(feature *record,
                        MA *alignment,
                        const uint8_t *query,
                        const uint8_t *subject)
{
    // Tested first to spare the walk; a score equal to the threshold is dropped too, and its
    // statistics fields are left as they were. The relaxed load gives an untorn value but orders
    // no other memory access.
    if (alignment->score <= record->threshold.load(std::memory_order_relaxed)) return 1;
    for (int k = 0; k < 3; k++) {
        alignment->mutations_q[k] = 0;
        alignment->mutations_s[k] = 0;
    }
    alignment->transitions = 0;
    alignment->transversions = 0;
    alignment->gap_columns = 0;
    alignment->gap_columns_q = 0;
    alignment->gap_columns_s = 0;
    alignment->gap_opens_q = 0;
    alignment->gap_opens_s = 0;
    std::memset(record->hist_query, 0, sizeof record->hist_query);
    std::memset(record->hist_subject, 0, sizeof record->hist_subject);
    std::memset(record->hist_conserved, 0, sizeof record->hist_conserved);
    // The table is reached through row pointers, so each row is cleared by itself; a sizeof of the
    // table would not cover the cells.
    for (int i = 0; i < 64; i++)
        std::memset(record->pair_table[i], 0, 64 * sizeof(int64_t));

    stats_alignment_MA(query, subject, alignment, record);

    const double entropy_query = CountsEntropy(record->hist_query);
    const double entropy_subject = CountsEntropy(record->hist_subject);
    const double entropy_conserved = CountsEntropy(record->hist_conserved);
    // The lowest of the three entropies decides, so one repetitive sequence, or a monotonous set
    // of conserved trinucleotides, is enough to fail the alignment.
    double smallest = entropy_query < entropy_subject ? entropy_query : entropy_subject;
    if (entropy_conserved < smallest) smallest = entropy_conserved;
    alignment->entropy = static_cast<float>(smallest);
    alignment->mutual_information = static_cast<float>(MutualInformation(record->pair_table));
    // The test uses the stored value, already rounded to single precision; an entropy equal to the
    // minimum is kept.
    return gv_param.min_entropy > static_cast<double>(alignment->entropy) ? 1 : 0;
}

// Removed alignments are freed with their tuples.
void FilterMAList(feature *record,
                  const uint8_t *query,
                  const uint8_t *subject_data,
                  const int64_t *subject_chunkstart)
{
    MA *head = nullptr;
    MA *tail = nullptr;
    MA *alignment = record->ma_head;
    while (alignment != nullptr) {
        // Read before the verdict, because the record may be freed and a kept one has its link
        // cleared.
        MA *next = alignment->next;
        // The subject pointer is moved to the start of the alignment's chunk, so subject positions
        // count from there; the query pointer is used as passed in.
        const uint8_t *subject = subject_data + subject_chunkstart[alignment->subject_chunk];
        if (ComputeMAStatistics(record, alignment, query, subject) == 1) {
            free_MA(alignment);
        } else {
            // Ends the new list at this record for now. With A, B, C and B dropped, A is linked to
            // C; if C is dropped as well, A already ends the list and no link to freed memory
            // remains.
            alignment->next = nullptr;
            if (tail == nullptr)
                head = alignment;
            else
                tail->next = alignment;
            tail = alignment;
        }
        alignment = next;
    }
    // Survivors keep their order. When none is left, or the list was empty, both ends become null.
    record->ma_head = head;
    record->ma_tail = tail;
}
