#pragma once
// Progress dots: each strand worker prints its share of the run's 80 dots in
// proportion to the work done. Called from the workers; each record counts its
// own dots.

#include <cstdint>

struct feature;

// Prints the dots now due for `record` after `done` of `total` units of work.
void print_progress_dots(int64_t done, int64_t total, feature *record);
