#pragma once
// Assembly of one finished tuple list into zero or more alignments (MA): joins
// tuples with the banded join, skips weak tuples, extends each group left and
// right, filters by score, by the -O limit and by trinucleotide entropy, and
// appends the survivors to the record's MA list. Runs in the strand's assembly
// thread or, for the end-of-chunk flush, in the strand worker.

#include <cstdint>

struct closed_list;
struct feature;
struct join_request;
struct tuple;
struct tuple_list;

// The first link of a list, from its first tuple P to its second C, worked out
// before the list's assembly: it depends only on the two tuples as the list
// holds them when detached, so the first links of a batch can be joined
// together (alignment_SG_score_Border_batch).
struct first_link {
    bool known; // the list has two tuples or more, and R, Sc, Lk hold
    int64_t R;  // block score of P
    int64_t Sc; // block score of C
    int64_t Lk; // link score of P to C with floor -min(Sc, R)
};

// Assembles `list` with the record's workspace and the current costs: each
// group that passes the filters becomes an MA appended to the record's list
// and leaves the list; dropped tuples go to the record's returns (tuples still
// in the list afterwards belong to the caller). An empty or null list does
// nothing. `link`, when given, is the list's first link (StartFirstLink) and
// takes the place of working it out. Fails only with the "ma", "CreateMA"
// allocation message.
void AssembleTupleList(tuple_list *list,
                       const uint8_t *query,
                       int64_t query_length,
                       const uint8_t *subject,
                       int64_t subject_length,
                       feature *record,
                       const first_link *link = nullptr);

// Starts the first link of `list` (null or with fewer than two tuples: not
// known): the block scores and, for tuples that overlap, Lk. Returns true
// when Lk is the score of the banded join in *request, which the caller fills
// in. Cannot fail.
bool StartFirstLink(const tuple_list *list,
                    const uint8_t *query,
                    const uint8_t *subject,
                    const feature *record,
                    first_link *link,
                    join_request *request);

// StartFirstLink of a detached list from its note (DetachClosedTupleLists),
// without reading the list or its tuples. Cannot fail.
bool StartNotedLink(const closed_list &noted,
                    const uint8_t *query,
                    const uint8_t *subject,
                    const feature *record,
                    first_link *link,
                    join_request *request);

// Whether AssembleNotedList reads the list and its tuples: always for lists
// of three tuples or more, for two whose first link joins them, and when the
// record does not recycle. Cannot fail.
bool NotedListNeedsTuples(const closed_list &noted, const first_link &link, const feature *record);

// AssembleTupleList of the noted list with its first link `link`
// (StartNotedLink, its Lk set), then return_tuple_list: the same alignments,
// counts and returns. Lists of one tuple or of two that do not join are
// decided from the note, and their records are read or written only for a
// group that becomes an MA. Fails only as AssembleTupleList does, or with
// "_tuple_tmp" when the returns cannot grow.
void AssembleNotedList(const closed_list &noted,
                       const uint8_t *query,
                       int64_t query_length,
                       const uint8_t *subject,
                       int64_t subject_length,
                       feature *record,
                       const first_link &link);

// Trims the overlap of tuples a before b (diagonal offset L): a gives it up at
// its end and b at its start, each down to size 0; warns, prints both and
// leaves them unchanged when b lies before a. Cannot fail.
void RESOLVE_OVERLAPS(tuple *a, tuple *b, int64_t L);

// Writes one tuple to standard output in the tuple format (query and subject
// starts and ends, diagonal and size; diagonal offset taken as 0). Cannot fail.
void print_tuple(const tuple *t);

// Unlinks and frees the run first..last (inclusive) of list (before is the
// tuple before the run, or null when the run starts the list). Cannot fail.
void remove_tuple_run(tuple_list *list, tuple *before, tuple *first, tuple *last);

struct MA;

// Ungapped score of a block of `size` bases starting at query_start and
// subject_start, read from the score table as [subject code][query code].
// Cannot fail.
int64_t tuple_score(const uint8_t *query,
                    int64_t query_start,
                    const uint8_t *subject,
                    int64_t subject_start,
                    int64_t size);

// Entropy in bits of the k-mer distribution of data[start, start + length),
// counting length - k words over length + 1 - k; 0 for a window shorter than
// k + 1 or k outside 1..15. Fails with "freq", "Entropy" for k > 3.
double Entropy(const uint8_t *data, int64_t start, int64_t length, int64_t k);

// Counts an alignment estimate of the given score in its class (its bit
// length) and, when the class holds more than max_alignments, raises the
// record's threshold to 2^class - 1 with a warning. Cannot fail.
void UpdateCountMA(feature *record, int64_t score);

// Makes an MA of the run first..last of list (before is the tuple before
// first, or null), unlinks the run, reduces its diagonals by the record's
// diagonal offset and appends the MA to the record's list. The entropy is not
// stored. Fails with "ma", "CreateMA".
MA *CreateMA(double entropy,
             int64_t query_begin,
             int64_t subject_begin,
             int64_t query_end,
             int64_t subject_end,
             tuple_list *list,
             tuple *before,
             tuple *first,
             tuple *last,
             int64_t score,
             feature *record);
