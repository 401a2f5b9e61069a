#pragma once
// The pixel layer of the dot plot: line segments on a fixed grid of cells, one cell per
// pixel of the plot area. A segment is kept once however many alignments fall on the same
// cells; past DOTPLOT_SEGMENT_LIMIT distinct segments, and for segments within one cell, the
// cells are painted into a raster instead, written as one embedded PNG image. So the memory
// and the size of what is written depend on the grid, never on the number of alignments.
// Main thread only.

#include <cstdint>
#include <cstdio>

// Distinct segments written as vector lines; the rest go to the raster.
constexpr int64_t DOTPLOT_SEGMENT_LIMIT = 50000;

struct dotplot_canvas {
    int64_t width;          // cells along x, at most 4096
    int64_t height;         // cells along y, at most 4096
    uint64_t *segment_keys; // distinct segments in the order they came, DOTPLOT_SEGMENT_LIMIT
    int64_t segment_count;
    uint64_t *slots; // open-addressing set of the keys (key + 1; 0 is an empty slot)
    uint8_t *cells;  // width × height, row by row: bit 0 forward, bit 1 reverse
    int64_t painted_cells;
};

// Makes an empty canvas of width × height cells (each 1 to 4096). Ends the process with an
// allocation message ("dotplot", "CreateDotplotCanvas") when memory runs out.
void CreateDotplotCanvas(dotplot_canvas *canvas, int64_t width, int64_t height);

// Releases the canvas's blocks and zeroes its fields. Cannot fail.
void FreeDotplotCanvas(dotplot_canvas *canvas);

// Adds the segment of strand (0 forward, 1 reverse) from cell (x0, y0) to cell (x1, y1);
// coordinates outside the grid are clamped to its border. Cannot fail.
void add_dotplot_segment(
    dotplot_canvas *canvas, int strand, int64_t x0, int64_t y0, int64_t x1, int64_t y1);

// Writes the path data of one strand's vector segments ("M x y L x y" per segment, cell
// coordinates; a cell's centre lies at +0.5). Writes nothing when the strand has none.
void write_dotplot_segments(FILE *out, const dotplot_canvas *canvas, int strand);

// Number of vector segments of one strand. Cannot fail.
int64_t dotplot_segment_count(const dotplot_canvas *canvas, int strand);

// Writes the painted cells as an SVG <image> with a base64 PNG (transparent where nothing
// is painted, reverse over forward) whose top-left corner is at (left, top) in the SVG.
// Writes nothing when no cell is painted. Ends the process with an allocation message
// ("dotplot", "write_dotplot_cells") or "* Error : ..." when the compression fails.
void write_dotplot_cells(FILE *out,
                         const dotplot_canvas *canvas,
                         double left,
                         double top,
                         uint32_t forward_rgb,
                         uint32_t reverse_rgb);
