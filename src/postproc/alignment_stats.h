#pragma once
// Alignment statistics and the filter: every alignment of a strand's list gets
// its mismatch, gap, entropy and mutual-information statistics; those not above
// the threshold or below min_entropy are removed. Runs in the strand worker with
// the record's own working tables.

#include <cstdint>

struct feature;
struct MA;

// query is the strand's query chunk text; subject_data the subject store's
// codes, subject_chunkstart its chunk starts.
void FilterMAList(feature *record,
                  const uint8_t *query,
                  const uint8_t *subject_data,
                  const int64_t *subject_chunkstart);

// Rolling trinucleotide codes: bits 0..5 hold the last three 2-bit nucleotide
// values, bits 26..31 count down the letters still missing since the last reset;
// a code is a valid trinucleotide (0..63) when bits 26..31 are all clear.
constexpr uint32_t TRINUCLEOTIDE_RESET = 0xFC000000u;
constexpr uint32_t TRINUCLEOTIDE_KEEP = 0xFC00003Fu;

// Statistics of one alignment with the subject chunk text: returns 1 when the
// alignment must be removed (score not above the record's threshold, or
// entropy below min_entropy), else 0. Cannot fail but with the messages of the
// piece operations.
int ComputeMAStatistics(feature *record,
                        MA *alignment,
                        const uint8_t *query,
                        const uint8_t *subject);

// Fills the alignment's counters and the record's histograms and pair table
// (which the caller has cleared) from all columns of the alignment.
void stats_alignment_MA(const uint8_t *query,
                        const uint8_t *subject,
                        MA *alignment,
                        feature *record);

// Counts the aligned pairs query[query_start + i] / subject[subject_start + i],
// i < length. The three codes run on from column to column. Cannot fail.
void stats_gapless_run(const uint8_t *query,
                       int64_t query_start,
                       const uint8_t *subject,
                       int64_t subject_start,
                       int64_t length,
                       uint32_t *cq,
                       uint32_t *cs,
                       uint32_t *cc,
                       MA *alignment,
                       feature *record);

// Gapped pieces (as for the display) counted column by column. End the
// process with the "bk" or "itable" allocation message.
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
                                    feature *record);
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
                                       feature *record);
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
                                     feature *record);

// Entropy in bits of 64 counts; 0 when they sum to 0. Cannot fail.
double CountsEntropy(const int64_t counts[64]);

// Sum over the non-zero cells of the 64 x 64 pair table of d ln d / ln 2, with
// d the cell's share of the total on the diagonal and the background
// probability gp_word_probabilities[i][j] off it. An off-diagonal cell whose
// background is not positive (or a missing background table) adds nothing,
// the limit of d ln d as d tends to 0. 0 for an empty table. Cannot fail.
double MutualInformation(int64_t *const *pair_table);
