#pragma once
// The dot plot: an SVG picture of the run's alignments, written after the text results when
// --dotplot names a file. Subject chunks lie along x and query chunks along y, in file order,
// each as wide as its length; the origin is the top-left corner. Every alignment is a line
// from its start to its end (through its ungapped blocks when it spans enough pixels),
// forward and reverse strands in two colours, with ticks, chunk labels and a legend. The
// picture has a fixed pixel size; its memory and file size do not grow with the number of
// alignments (see dotplot_pixels.h). Main thread only, once the result list is complete;
// it reads the stores, the parameters and the list.

#include <cstdint>

struct MA;

// Colours of the two strands, as 0xRRGGBB.
constexpr uint32_t DOTPLOT_FORWARD_RGB = 0x1F5FBF;
constexpr uint32_t DOTPLOT_REVERSE_RGB = 0xD9480F;

// Writes the dot plot of the alignments the results hold (the first max_alignments of the
// list from `head`) to gv_long.dotplot_path; does nothing when no path was given. The file
// names title the axes; the command line goes into the legend. A file that cannot be opened
// or written, or that names an input file or the results file (`results_file`, the -o
// name or null), ends the process with "* Error : unable to write the dot plot ...".
void write_dotplot(const MA *head,
                   const char *query_file,
                   const char *subject_file,
                   const char *results_file,
                   int argc,
                   char **argv);
