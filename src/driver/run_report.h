#pragma once
// The run report on standard error: the header with the input files and the
// parameters, then the statistical parameters, the work counters and CPU times
// of the strands and the elapsed real time. Main thread, after the output.

// Writes the file and parameter header.
void print_run_header();

// Writes the statistics, counters and times.
void print_run_statistics();
