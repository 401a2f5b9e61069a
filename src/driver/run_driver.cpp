#include "driver/run_driver.h"

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"
#include "driver/cluster_parts.h"
#include "driver/command_line.h"
#include "driver/run_report.h"
#include "driver/task_runner.h"
#include "hits/chaining.h"
#include "hits/feature.h"
#include "hits/progress.h"
#include "hits/search.h"
#include "output/dotplot.h"
#include "output/format_writer.h"
#include "output/output_formats.h"
#include "output/results_file.h"
#include "output/sort_merge.h"
#include "postproc/alignment_stats.h"
#include "postproc/regroup.h"
#include "seed/seed.h"
#include "sequence/fasta_reader.h"
#include "sequence/reverse_complement.h"
#include "stats/evalue.h"
#include "stats/karlin_altschul.h"
#include "stats/seed_statistics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>

feature *gp_features[FEATURE_RECORDS];
int64_t gv_elapsed_seconds = 0;

// Nucleotide counts (A, C, G, T of the first file, then of the second) and
// trinucleotide counts (64 of the first file, then 64 of the second).
static int64_t gv_nucleotide_counts[8];
static int64_t gv_trinucleotide_counts[128];

// The result list, in output order; it lives until the process ends.
static MA *gp_result_head = nullptr;
static MA *gp_result_tail = nullptr;

// The six stage messages of the strand workers, each with its own lock and count.
constexpr int STAGE_MESSAGES = 6;
static const char *const STAGE_TEXT[STAGE_MESSAGES] = {
    "\n\n grouping   ....  ", "finished\n", " filtering   ...  ", "finished\n",
    " sorting   .....  ",     "finished\n",
};
static pthread_mutex_t gv_stage_mutex[STAGE_MESSAGES];
static int32_t gv_stage_count[STAGE_MESSAGES];

// With both strands the second worker to reach a stage prints it; with one
// strand its only worker prints every stage.
static void stage_message(int stage)
{
    if (gv_param.selected_chunk == 0 || gv_long.quiet) return;
    pthread_mutex_lock(&gv_stage_mutex[stage]);
    gv_stage_count[stage] += 1;
    if (gv_stage_count[stage] >= gv_param.strand_mode) {
        std::fprintf(stderr, "%s", STAGE_TEXT[stage]);
        note_progress_line(stage % 2 == 0);
        std::fflush(nullptr);
    }
    pthread_mutex_unlock(&gv_stage_mutex[stage]);
}

void *strand_worker(void *argument)
{
    feature *record = static_cast<feature *>(argument);
    const sequence_store *subject = gp_store2;
    if (gv_file_count == 2 || gp_store1->nbchunks > 1) {
        Assemble(record->query, record->query_length, subject->data, subject->size,
                 subject->nbchunks, subject->chunksize, subject->chunkstart, record);
    } else if (record->strand == 0) {
        AssembleSelfForward(record->query, record->query_length, record);
    } else {
        const uint8_t *forward = gp_store1->data + gp_store1->chunkstart[record->query_chunk];
        AssembleSelfReverse(record->query, forward, record->query_length, record);
    }
    stage_message(0);
    if (record->ma_head != nullptr) regroup(record);
    stage_message(1);
    stage_message(2);
    if (record->ma_head != nullptr)
        FilterMAList(record, record->query, subject->data, subject->chunkstart);
    stage_message(3);
    stage_message(4);
    if (record->ma_head != nullptr) sort_strand_list(record);
    stage_message(5);
    const clock_t now = std::clock();
    record->time_postproc += static_cast<int64_t>(now - record->clock_snapshot);
    record->clock_snapshot = now;
    return nullptr;
}

// One file named twice (a pipe could not be read again): store 2 shares the
// tables of store 1, which nothing writes after reading, and the run compares
// them as two files.
static void share_first_store()
{
    *gp_store2 = *gp_store1;
    for (int i = 0; i < 4; i++)
        gv_nucleotide_counts[4 + i] = gv_nucleotide_counts[i];
    for (int i = 0; i < 64; i++)
        gv_trinucleotide_counts[64 + i] = gv_trinucleotide_counts[i];
}

// Reads the one or two input files into the stores and their counts.
static void read_input()
{
    gp_store2 = allocate_zeroed<sequence_store>(1, "store", "CreateData");
    if (gv_file_count == 2) {
        gp_store1 = allocate_zeroed<sequence_store>(1, "store", "CreateData");
        CreateData(gv_file_name[0], gp_store1, gv_nucleotide_counts, gv_trinucleotide_counts);
        if (gv_second_file_is_first)
            share_first_store();
        else
            CreateData(gv_file_name[1], gp_store2, gv_nucleotide_counts + 4,
                       gv_trinucleotide_counts + 64);
    } else {
        CreateData(gv_file_name[0], gp_store2, gv_nucleotide_counts, gv_trinucleotide_counts);
        gp_store1 = gp_store2;
        for (int i = 0; i < 4; i++)
            gv_nucleotide_counts[4 + i] = gv_nucleotide_counts[i];
        for (int i = 0; i < 64; i++)
            gv_trinucleotide_counts[64 + i] = gv_trinucleotide_counts[i];
    }
}

static void prepare_run()
{
    if (gv_param.lowercase_masking)
        for (int64_t code = 16; code < CODE_COUNT; code++)
            gv_seed_mask[code] = 1;
    gv_param.mutation_fraction = static_cast<double>(gv_param.mutation_rate) / 100.0;
    gv_param.indel_fraction = static_cast<double>(gv_param.indel_rate) / 100.0;
    gv_param.alpha_fraction = static_cast<double>(gv_param.alpha) / 100.0;

    const int64_t k = gv_motif_bitweight[0] / 2;
    gv_rho = waiting_time_distrib_2(k, 1.0 - gv_param.mutation_fraction, gv_param.alpha_fraction);
    gv_delta = computeDelta(gv_rho, gv_param.indel_fraction, gv_param.alpha_fraction);
    gv_reach = gv_rho + gv_delta + 1;
    initialise_deltashift();

    read_input();
    gp_dots = ComputeDotsTable(gp_store1->nbchunks, gp_store1->chunksize);
    gp_word_probabilities = computeWordMutationProbabilities(gv_trinucleotide_counts);
    gp_frequencies = computeNucleotideFrequencies(gv_nucleotide_counts);
    gp_pair_probabilities = computePairProbabilities(gp_frequencies);
    if (!gv_param.full_matrix_given && adjustMatrixToComposition(gp_pair_probabilities))
        warning("substitution matrix was modified due to sequences composition bias");
    if (gv_param.K < 0 && gv_param.lambda < 0) {
        gv_param.lambda = computeLambda(gp_pair_probabilities);
        gv_param.K = computeK(gp_pair_probabilities, gv_param.lambda);
    }
    if (gv_param.strand_mode != 0)
        gp_data_rev =
            CreateDataReverseComplement(gp_store1->data, gp_store1->size, gp_store1->nbchunks,
                                        gp_store1->chunksize, gp_store1->chunkstart);
}

// Re-arms a strand's record for query chunk `chunk` and starts its worker.
static void start_strand(
    feature *record, const uint8_t *query_text, int64_t chunk, int64_t strand, int64_t threshold)
{
    record->ma_head = nullptr;
    record->ma_tail = nullptr;
    record->subject_position.store(0, std::memory_order_relaxed);
    record->subject_chunk = 0;
    record->diagonal_offset = 0;
    record->dots_printed = 0;
    record->query = query_text + gp_store1->chunkstart[chunk];
    record->query_length = gp_store1->chunksize[chunk];
    record->strand = strand;
    record->query_chunk = chunk;
    record->threshold.store(threshold, std::memory_order_relaxed);
    if (pthread_create(&record->worker_thread, nullptr, strand_worker, record) != 0)
        fatal_thread_start();
}

// Ends the process with an error when the results could not be written.
static void check_results_written()
{
    FILE *out = results_stream();
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) {
        const int error_number = errno != 0 ? errno : EIO;
        fatal_error("unable to write the results: %s\n", std::strerror(error_number));
    }
}

// Creates the -o results file (nothing to do for standard output).
static void open_results_output()
{
    if (gv_output_name == nullptr) return;
    if (!OpenResultsFile(gv_output_name))
        report_option_error("Can't create file \"", gv_output_name, "\"");
}

// The results are complete: the -o file takes its name. Anything written after
// this (a dot plot) no longer touches them.
static void commit_results_output()
{
    commit_results_file();
}

// With all chunks selected, a query record shorter than the seed span cannot
// be indexed: it is skipped with a warning that names it and the run goes on.
// True when the record is skipped.
static bool warn_short_chunk(int64_t chunk)
{
    if (gp_store1->chunksize[chunk] >= gv_motif_min_span) return false;
    const char *name = gp_store1->chunkname[chunk];
    char text[512];
    std::snprintf(text, sizeof text,
                  "query record \"%.400s\" (%ld bases) is shorter than the seed span (%ld): "
                  "skipped",
                  name, static_cast<long>(gp_store1->chunksize[chunk]),
                  static_cast<long>(gv_motif_min_span));
    warning_on_own_line(text);
    return true;
}

// The skip of one record in the chunk-by-chunk run: the warning, then the
// record's share of the progress dots, so that the line still fills up.
static bool skip_short_chunk(int64_t chunk)
{
    if (!warn_short_chunk(chunk)) return false;
    for (int64_t strand = 0; strand < 2; strand++) {
        if (gv_param.strand_mode == 1 - strand) continue;
        feature *record = gp_features[strand];
        record->query_chunk = chunk;
        record->dots_printed = 0;
        print_progress_dots(1, 1, record);
    }
    return true;
}

// A query chunk shorter than the shortest seed cannot be indexed.
static void check_query_length(int64_t length)
{
    if (length < gv_motif_min_span)
        report_option_error("selected query chunk \"", gv_file_name[0],
                            "\" is too small to be indexed, please change the seed with the "
                            "-p ##-# parameter");
}

// The search one query chunk after the other, both strands at once, each
// chunk's list merged into the result list, then the chunk groups of the whole
// list reordered.
static void search_chunk_by_chunk(int64_t first_chunk, int64_t end_chunk)
{
    if (gv_param.selected_chunk == 0 && end_chunk - first_chunk > 1 && batches_allowed()) {
        run_grouped_search(first_chunk, end_chunk, skip_short_chunk, &gp_result_head,
                           &gp_result_tail, gp_features[0], gp_features[1]);
        return;
    }
    feature *forward = gp_features[0];
    feature *reverse = gp_features[1];
    for (int64_t chunk = first_chunk; chunk < end_chunk; chunk++) {
        const int64_t length = gp_store1->chunksize[chunk];
        if (gv_param.selected_chunk == 0 && skip_short_chunk(chunk)) continue;
        check_query_length(length);
        const int64_t m = gv_param.selected_chunk != 0 ? length : gp_store1->size;
        const int64_t threshold = computeScoreThreshold(m, gp_store2->size, gv_param.K,
                                                        gv_param.lambda, gv_param.evalue_threshold);
        if (gv_param.strand_mode != 1) start_strand(forward, gp_store1->data, chunk, 0, threshold);
        if (gv_param.strand_mode != 0) start_strand(reverse, gp_data_rev, chunk, 1, threshold);
        if (gv_param.strand_mode != 1) pthread_join(forward->worker_thread, nullptr);
        if (gv_param.strand_mode != 0) pthread_join(reverse->worker_thread, nullptr);

        MA *chunk_head = nullptr;
        MA *chunk_tail = nullptr;
        merge_strand_lists(forward, reverse, &chunk_head, &chunk_tail);
        forward->ma_head = forward->ma_tail = nullptr;
        reverse->ma_head = reverse->ma_tail = nullptr;
        if (gv_param.sort_group > 4) sort_chunk_groups(&chunk_head, &chunk_tail, int64_t{1} << 30);
        MergeSort_MALists(&gp_result_head, &gp_result_tail, chunk_head, chunk_tail);
    }
    if (gv_param.sort_group == 4 || gv_param.sort_group == 6 || gv_param.sort_group == 8)
        sort_chunk_groups(&gp_result_head, &gp_result_tail, int64_t{1} << 30);
}

// --threads: every query chunk checked first, then the search as tasks on the
// threads; their merge leaves the same result list as search_chunk_by_chunk.
static void search_on_task_threads(int64_t first_chunk, int64_t end_chunk)
{
    // With every chunk selected, the tasks of a record too short to index
    // find nothing (the task runner skips their search); else it is an error.
    for (int64_t chunk = first_chunk; chunk < end_chunk; chunk++)
        if (gv_param.selected_chunk != 0 || !warn_short_chunk(chunk))
            check_query_length(gp_store1->chunksize[chunk]);
    MA *head = nullptr;
    MA *tail = nullptr;
    run_threaded_search(first_chunk, end_chunk, task_thread_count(gv_long.threads), &head, &tail,
                        gp_features[0], gp_features[1]);
    gp_result_head = head;
    gp_result_tail = tail;
}

// The closing run report on standard error (none with --quiet).
static void report_run(time_t start_time)
{
    gv_elapsed_seconds = static_cast<int64_t>(std::time(nullptr) - start_time);
    if (gv_long.quiet) return;
    print_run_header();
    print_run_statistics();
}

int run_dorv(int argc, char **argv)
{
    install_stop_signal_handlers();
    InstallDefaultSeeds();
    AllocateScoreTable();
    build_score_table();
    for (int stage = 0; stage < STAGE_MESSAGES; stage++)
        pthread_mutex_init(&gv_stage_mutex[stage], nullptr);
    parse_command_line(argc, argv);
    check_part_options();
    open_results_output();
    SetOutputContext(argc, argv, gv_file_name[gv_file_count > 1 ? 1 : 0]);

    prepare_run();
    const time_t start_time = std::time(nullptr);

    int64_t first_chunk = 0;
    int64_t end_chunk = gp_store1->nbchunks;
    if (gv_param.selected_chunk != 0) {
        if (gv_param.selected_chunk > gp_store1->nbchunks)
            report_option_error("selected fastachunk does not exist in\"", gv_file_name[0],
                                "\" file , please check your -S parameter");
        first_chunk = gv_param.selected_chunk - 1;
        end_chunk = gv_param.selected_chunk;
    } else {
        warning("the -S 0 parameter enumerates all the first file chunks, indexing one at a time : "
                "it can be slow !!");
    }
    for (int record = 0; record < FEATURE_RECORDS; record++)
        gp_features[record] = InitFeature();

    const bool split = gv_long.part_count > 0 || gv_long.gather_directory != nullptr;
    if (split) {
        // Every query chunk is checked first, as the one-job run would stop on it
        // (or skip it, with every chunk selected).
        for (int64_t chunk = first_chunk; chunk < end_chunk; chunk++)
            if (gv_param.selected_chunk != 0 || !warn_short_chunk(chunk))
                check_query_length(gp_store1->chunksize[chunk]);
    }
    if (gv_long.part_count > 0) {
        run_part(first_chunk, end_chunk);
        check_results_written();
        commit_results_output();
        report_run(start_time);
        return 0;
    }
    if (gv_long.gather_directory != nullptr)
        gather_parts(first_chunk, end_chunk, &gp_result_head, &gp_result_tail);
    else if (gv_long.threads >= 0)
        search_on_task_threads(first_chunk, end_chunk);
    else
        search_chunk_by_chunk(first_chunk, end_chunk);

    write_results(gp_result_head);
    check_results_written();
    commit_results_output();
    write_dotplot(gp_result_head, gv_file_name[0], gv_file_name[gv_file_count - 1], gv_output_name,
                  argc, argv);
    report_run(start_time);
    return 0;
}
