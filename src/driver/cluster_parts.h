#pragma once
// A comparison split over many jobs. `--part K/N` runs the tasks of part K (the tasks
// of the --threads split for N, driver/tasks.h, cut into N runs of consecutive tasks
// of near equal work) and writes them in the partial form of driver/part_file.h;
// `--gather DIR` reads the N part files, checks that they come from the same files and
// options and make up the whole split once, and merges them into the result list of
// the one-job run. Each job reads both whole files, so composition, lambda, K and the
// thresholds are those of the one-job run. Main thread only; the tasks run one after
// the other on the calling thread.

#include <cstdint>

struct MA;
struct task_plan;

// The tasks of part `part` (1 .. parts) of `plan`: [*begin, *end), consecutive in
// plan order. Boundary k is the first task whose middle (the work before it plus half
// its own) reaches k / parts of the plan's total work, so the parts cover the plan
// once, differ by at most about one task's work, and depend on the plan and the count
// alone. A part may be empty when the plan has fewer tasks than parts. Cannot fail.
void part_task_range(
    const task_plan &plan, int64_t part, int64_t parts, int64_t *begin, int64_t *end);

// Ends the process with a "* Error : " message when --part or --gather is combined
// with what it cannot take (--part with --gather or --threads, --part without -o).
void check_part_options();

// --part K/N: searches the tasks of part K for query chunks first .. end - 1 and
// writes the part file to the results stream; adds the tasks' counters to the report
// records. A failed write ends the process.
void run_part(int64_t first_chunk, int64_t end_chunk);

// --gather DIR: reads and checks every part file in the folder, then leaves the result
// list of the one-job run in *head..*tail and adds the counters of every task to the
// report records. A part from other inputs or options, of another split, a missing,
// duplicated, truncated or corrupt part ends the process with a "* Error : " message
// before anything is written.
void gather_parts(int64_t first_chunk, int64_t end_chunk, MA **head, MA **tail);
