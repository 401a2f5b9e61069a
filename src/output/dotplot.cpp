#include "output/dotplot.h"

#include "base/memory.h"
#include "base/messages.h"
#include "base/params.h"
#include "hits/feature.h"
#include "output/dotplot_pixels.h"
#include "output/names.h"
#include "sequence/fasta_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Geometry of the picture in SVG pixels. The plot area has one raster cell per pixel.
constexpr int64_t SVG_WIDTH = 960;
constexpr int64_t SVG_HEIGHT = 1000;
constexpr int64_t PLOT_LEFT = 90;
constexpr int64_t PLOT_TOP = 60;
constexpr int64_t PLOT_WIDTH = 800;
constexpr int64_t PLOT_HEIGHT = 800;
constexpr int64_t PLOT_RIGHT = PLOT_LEFT + PLOT_WIDTH;
constexpr int64_t PLOT_BOTTOM = PLOT_TOP + PLOT_HEIGHT;

// Width of one character of the 12-pixel sans-serif font, taken generously so that a label
// that is cut to fit does fit.
constexpr double CHARACTER_PIXELS = 7.0;
// Fewest characters of a name cut to fit, the ellipsis included.
constexpr size_t SHORTEST_CUT = 4;
// Fewest pixels between two ticks of an axis.
constexpr double TICK_SPACING_PIXELS = 70.0;
// Alignments that span at least this many pixels are drawn through their ungapped blocks.
constexpr int64_t BLOCK_DETAIL_PIXELS = 4;
// Average band width under which the separators are drawn lighter.
constexpr int64_t DENSE_SEPARATOR_PIXELS = 10;
// Longest command line shown in the legend, in characters.
constexpr size_t COMMAND_LINE_CHARACTERS = 130;

// ---------------------------------------------------------------------------------------
// Text. Names and the command line come from the user's files and shell, so every byte is
// made into valid XML character data: markup characters are escaped, control characters and
// bytes that are not UTF-8 become '?'.

// Length of the valid UTF-8 sequence at text (at most `remaining` bytes) of a character that
// XML allows, or 0.
static size_t utf8_length(const unsigned char *text, size_t remaining)
{
    const unsigned char lead = text[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (length > remaining || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; i++)
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    if (lead == 0xEF && text[1] == 0xBF && text[2] >= 0xBE) return 0; // U+FFFE, U+FFFF
    return length;
}

// Bytes of the character at text: its UTF-8 length, or 1 for a byte written as one symbol.
static size_t character_bytes(const char *text, size_t remaining)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    if (bytes[0] < 0x80) return 1;
    const size_t length = utf8_length(bytes, remaining);
    return length == 0 ? 1 : length;
}

static size_t character_count(const char *text, size_t length)
{
    size_t count = 0;
    for (size_t i = 0; i < length; i += character_bytes(text + i, length - i))
        count += 1;
    return count;
}

static void write_character(FILE *out, const char *text, size_t remaining, size_t bytes)
{
    const unsigned char c = static_cast<unsigned char>(text[0]);
    switch (c) {
    case '<': std::fputs("&lt;", out); return;
    case '>': std::fputs("&gt;", out); return;
    case '&': std::fputs("&amp;", out); return;
    case '"': std::fputs("&quot;", out); return;
    case '\'': std::fputs("&apos;", out); return;
    default: break;
    }
    const bool symbol =
        c >= 0x80 && utf8_length(reinterpret_cast<const unsigned char *>(text), remaining) != 0;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && !symbol)) {
        std::fputc('?', out);
        return;
    }
    std::fwrite(text, 1, bytes, out);
}

// Writes text[0, length) as XML character data of at most max_characters characters; a
// longer text is cut to max_characters - 1 and ends with an ellipsis.
static void write_text(FILE *out, const char *text, size_t length, size_t max_characters)
{
    const bool cut = character_count(text, length) > max_characters;
    const size_t keep = cut ? (max_characters > 0 ? max_characters - 1 : 0) : max_characters;
    size_t written = 0;
    for (size_t i = 0; i < length && written < keep; written++) {
        const size_t bytes = character_bytes(text + i, length - i);
        write_character(out, text + i, length - i, bytes);
        i += bytes;
    }
    if (cut && max_characters > 0) std::fputs("\xE2\x80\xA6", out); // U+2026
}

// The name of a chunk on the axes: the first word of its header, as the field's tools
// name records.
static void axis_name(const sequence_store *store, int64_t chunk, const char **name, size_t *length)
{
    const written_name word = first_word_name(store, chunk);
    *name = word.text;
    *length = static_cast<size_t>(word.length);
}

// A length in bases for a label: "950 bp", "12.3 kb", "4.64 Mb".
static void format_size(char *text, size_t room, int64_t bases)
{
    if (bases < 10000)
        std::snprintf(text, room, "%ld bp", bases);
    else if (bases < 10000000)
        std::snprintf(text, room, "%.1f kb", static_cast<double>(bases) / 1e3);
    else if (bases < 10000000000)
        std::snprintf(text, room, "%.2f Mb", static_cast<double>(bases) / 1e6);
    else
        std::snprintf(text, room, "%.2f Gb", static_cast<double>(bases) / 1e9);
}

// ---------------------------------------------------------------------------------------
// Axes. An axis lays the chunks [first_chunk, end_chunk) of a store end to end; a base at
// offset p of the axis lies p × scale pixels from the plot's edge.

struct plot_axis {
    const sequence_store *store;
    int64_t first_chunk;
    int64_t end_chunk;
    int64_t *offset; // offset[chunk - first_chunk]: where the chunk starts on the axis
    int64_t total;   // bases on the axis
    int64_t pixels;
    double scale; // pixels per base
};

static void CreatePlotAxis(plot_axis *axis,
                           const sequence_store *store,
                           int64_t first_chunk,
                           int64_t end_chunk,
                           int64_t pixels)
{
    axis->store = store;
    axis->first_chunk = first_chunk;
    axis->end_chunk = end_chunk;
    axis->offset = allocate_array<int64_t>(static_cast<size_t>(end_chunk - first_chunk), "dotplot",
                                           "CreatePlotAxis");
    int64_t total = 0;
    for (int64_t chunk = first_chunk; chunk < end_chunk; chunk++) {
        axis->offset[chunk - first_chunk] = total;
        total += store->chunksize[chunk];
    }
    axis->total = total > 0 ? total : 1;
    axis->pixels = pixels;
    axis->scale = static_cast<double>(pixels) / static_cast<double>(axis->total);
}

// A band of the axis: one chunk, or a run of neighbouring chunks each under one pixel,
// which share one label and have no separators between them.
struct axis_band {
    int64_t first_chunk;
    int64_t end_chunk;
    int64_t start;  // offset on the axis
    int64_t length; // bases
};

static int64_t chunk_size(const plot_axis &axis, int64_t chunk)
{
    return axis.store->chunksize[chunk];
}

static bool under_one_pixel(const plot_axis &axis, int64_t chunk)
{
    return static_cast<double>(chunk_size(axis, chunk)) * axis.scale < 1.0;
}

// The band that begins with `chunk`.
static axis_band band_at(const plot_axis &axis, int64_t chunk)
{
    axis_band band{chunk, chunk + 1, axis.offset[chunk - axis.first_chunk],
                   chunk_size(axis, chunk)};
    if (!under_one_pixel(axis, chunk)) return band;
    while (band.end_chunk < axis.end_chunk && under_one_pixel(axis, band.end_chunk)) {
        band.length += chunk_size(axis, band.end_chunk);
        band.end_chunk += 1;
    }
    return band;
}

// Tick spacing in bases: the smallest 1, 2 or 5 × 10^k that leaves TICK_SPACING_PIXELS
// between ticks.
static int64_t tick_step(const plot_axis &axis)
{
    const double least = TICK_SPACING_PIXELS / axis.scale;
    for (int64_t power = 1;; power *= 10) {
        static const int64_t FACTORS[3] = {1, 2, 5};
        for (const int64_t factor : FACTORS)
            if (static_cast<double>(factor * power) >= least) return factor * power;
        if (power > INT64_MAX / 100) return power * 10;
    }
}

// A tick label: the position in the unit of the axis (bp, kb or Mb), with as many decimals
// as the step needs.
static void format_tick(char *text, size_t room, int64_t position, int64_t step, int64_t total)
{
    int64_t unit = 1;
    const char *unit_name = "bp";
    if (total >= 2000000) {
        unit = 1000000;
        unit_name = "Mb";
    } else if (total >= 2000) {
        unit = 1000;
        unit_name = "kb";
    }
    int decimals = 0;
    for (int64_t scale = unit; scale > 1 && step % scale != 0; scale /= 10)
        decimals += 1;
    if (position == 0)
        std::snprintf(text, room, "0");
    else
        std::snprintf(text, room, "%.*f %s", decimals,
                      static_cast<double>(position) / static_cast<double>(unit), unit_name);
}

// Ticks along the top (x) or the left (y) edge, counting from each chunk's start.
static void write_ticks(FILE *out, const plot_axis &axis, bool along_x)
{
    const int64_t step = tick_step(axis);
    char label[64];
    std::fprintf(out, "<g class=\"ticks\" stroke=\"#444\" stroke-width=\"1\">\n");
    auto mark = [&](int64_t axis_position, int64_t position) {
        const double at = static_cast<double>(axis_position) * axis.scale;
        format_tick(label, sizeof label, position, step, axis.total);
        if (along_x)
            std::fprintf(out,
                         "<line x1=\"%.1f\" y1=\"%ld\" x2=\"%.1f\" y2=\"%ld\"/>"
                         "<text x=\"%.1f\" y=\"%ld\" stroke=\"none\" "
                         "text-anchor=\"middle\">%s</text>\n",
                         PLOT_LEFT + at, PLOT_TOP - 5, PLOT_LEFT + at, PLOT_TOP, PLOT_LEFT + at,
                         PLOT_TOP - 9, label);
        else
            std::fprintf(out,
                         "<line x1=\"%ld\" y1=\"%.1f\" x2=\"%ld\" y2=\"%.1f\"/>"
                         "<text x=\"%ld\" y=\"%.1f\" stroke=\"none\" "
                         "text-anchor=\"end\">%s</text>\n",
                         PLOT_LEFT - 5, PLOT_TOP + at, PLOT_LEFT, PLOT_TOP + at, PLOT_LEFT - 8,
                         PLOT_TOP + at + 4, label);
    };
    mark(0, 0);
    int64_t marks = 0;
    for (int64_t chunk = axis.first_chunk; chunk < axis.end_chunk; chunk++) {
        const int64_t start = axis.offset[chunk - axis.first_chunk];
        for (int64_t position = step; position < chunk_size(axis, chunk); position += step, marks++)
            mark(start + position, position);
    }
    // When every chunk is shorter than the step (many small chunks), the ticks count along the
    // whole axis instead, so that the axis still has a scale.
    if (marks == 0)
        for (int64_t position = step; position < axis.total; position += step)
            mark(position, position);
    std::fprintf(out, "</g>\n");
}

// The label of a band: "name (size)" for one chunk, "N chunks (size)" for a group, cut to
// the band's width; the full name as a tooltip when it had to be cut.
static void write_band_label(FILE *out, const plot_axis &axis, const axis_band &band, bool along_x)
{
    char size_text[48];
    char size_part[64];
    format_size(size_text, sizeof size_text, band.length);
    std::snprintf(size_part, sizeof size_part, " (%s)", size_text);
    char group_name[48];
    const char *name = nullptr;
    size_t name_length = 0;
    if (band.end_chunk - band.first_chunk == 1) {
        axis_name(axis.store, band.first_chunk, &name, &name_length);
    } else {
        std::snprintf(group_name, sizeof group_name, "%ld chunks",
                      band.end_chunk - band.first_chunk);
        name = group_name;
        name_length = std::strlen(group_name);
    }
    const double width = static_cast<double>(band.length) * axis.scale;
    const size_t room = static_cast<size_t>(width / CHARACTER_PIXELS);
    const size_t name_characters = character_count(name, name_length);
    const size_t size_characters = std::strlen(size_part);
    // The whole label; else the name cut to leave room for the size; else the name alone,
    // cut if need be. A name cut to fewer than SHORTEST_CUT characters (the ellipsis
    // included) says nothing and is left out.
    size_t keep_name = name_characters;
    bool with_size = true;
    if (name_characters + size_characters > room) {
        if (room >= size_characters + SHORTEST_CUT) {
            keep_name = room - size_characters;
        } else {
            with_size = false;
            keep_name = room < name_characters ? room : name_characters;
            if (keep_name < name_characters && keep_name < SHORTEST_CUT) return;
        }
    }
    if (keep_name == 0 && !with_size) return;
    const double middle = static_cast<double>(band.start) * axis.scale + width / 2.0;
    if (along_x)
        std::fprintf(out, "<text x=\"%.1f\" y=\"%ld\" text-anchor=\"middle\">", PLOT_LEFT + middle,
                     PLOT_BOTTOM + 18);
    else
        std::fprintf(out,
                     "<text transform=\"translate(%ld %.1f) rotate(90)\" "
                     "text-anchor=\"middle\">",
                     PLOT_RIGHT + 8, PLOT_TOP + middle);
    write_text(out, name, name_length, keep_name);
    if (with_size) std::fputs(size_part, out);
    if (keep_name < name_characters) {
        std::fputs("<title>", out);
        write_text(out, name, name_length, name_characters);
        std::fputs("</title>", out);
    }
    std::fputs("</text>\n", out);
}

// Separators between the bands (the plot's frame closes the first and the last) and the
// band labels below (x) or to the right of (y) the plot.
static void write_bands(FILE *out, const plot_axis &axis, bool along_x)
{
    // Separators closer than DENSE_SEPARATOR_PIXELS on average are drawn lighter, so that
    // hundreds of chunks do not hide the alignments.
    int64_t bands = 0;
    for (int64_t chunk = axis.first_chunk; chunk < axis.end_chunk; bands++)
        chunk = band_at(axis, chunk).end_chunk;
    const bool dense = bands * DENSE_SEPARATOR_PIXELS > axis.pixels;
    std::fprintf(out, "<g class=\"separators\" stroke=\"%s\" stroke-width=\"1\">\n",
                 dense ? "#c4c4c4" : "#888");
    for (int64_t chunk = axis.first_chunk; chunk < axis.end_chunk;) {
        const axis_band band = band_at(axis, chunk);
        if (chunk > axis.first_chunk) {
            const double at = static_cast<double>(band.start) * axis.scale;
            if (along_x)
                std::fprintf(out, "<line x1=\"%.1f\" y1=\"%ld\" x2=\"%.1f\" y2=\"%ld\"/>\n",
                             PLOT_LEFT + at, PLOT_TOP, PLOT_LEFT + at, PLOT_BOTTOM);
            else
                std::fprintf(out, "<line x1=\"%ld\" y1=\"%.1f\" x2=\"%ld\" y2=\"%.1f\"/>\n",
                             PLOT_LEFT, PLOT_TOP + at, PLOT_RIGHT, PLOT_TOP + at);
        }
        chunk = band.end_chunk;
    }
    std::fprintf(out, "</g>\n<g class=\"labels\">\n");
    for (int64_t chunk = axis.first_chunk; chunk < axis.end_chunk;) {
        const axis_band band = band_at(axis, chunk);
        write_band_label(out, axis, band, along_x);
        chunk = band.end_chunk;
    }
    std::fprintf(out, "</g>\n");
}

// ---------------------------------------------------------------------------------------
// Alignments.

// Which alignments are drawn, and how many of each kind.
struct plot_counts {
    int64_t written;
    int64_t drawn[2]; // forward, reverse
    int64_t left_out;
};

// Builds the cell path of one alignment and cuts it into few segments: consecutive points
// are merged into one segment while every point since the segment's start stays within
// one cell of it (checked over at most PATH_RUN points, which bounds the work per point).
constexpr int64_t PATH_RUN = 64;

struct path_simplifier {
    dotplot_canvas *canvas;
    int strand;
    bool started;
    int64_t anchor_x, anchor_y; // start of the open segment
    int64_t last_x, last_y;     // last point taken
    int64_t count;              // points since the anchor
    int64_t pending_x[PATH_RUN];
    int64_t pending_y[PATH_RUN];
};

static bool all_near_line(const path_simplifier &path, int64_t x, int64_t y)
{
    const int64_t dx = x - path.anchor_x;
    const int64_t dy = y - path.anchor_y;
    const int64_t length_squared = dx * dx + dy * dy;
    for (int64_t i = 0; i < path.count; i++) {
        const int64_t cross =
            dx * (path.pending_y[i] - path.anchor_y) - dy * (path.pending_x[i] - path.anchor_x);
        // distance = |cross| / length <= 1
        if (cross * cross > length_squared) return false;
    }
    return true;
}

static void path_point(path_simplifier &path, int64_t x, int64_t y)
{
    if (!path.started) {
        path.started = true;
        path.anchor_x = path.last_x = x;
        path.anchor_y = path.last_y = y;
        path.count = 0;
        return;
    }
    if (x == path.last_x && y == path.last_y) return;
    if (path.count < PATH_RUN && all_near_line(path, x, y)) {
        path.pending_x[path.count] = x;
        path.pending_y[path.count] = y;
        path.count += 1;
    } else {
        add_dotplot_segment(path.canvas, path.strand, path.anchor_x, path.anchor_y, path.last_x,
                            path.last_y);
        path.anchor_x = path.last_x;
        path.anchor_y = path.last_y;
        path.pending_x[0] = x;
        path.pending_y[0] = y;
        path.count = 1;
    }
    path.last_x = x;
    path.last_y = y;
}

static void path_finish(path_simplifier &path)
{
    if (path.started)
        add_dotplot_segment(path.canvas, path.strand, path.anchor_x, path.anchor_y, path.last_x,
                            path.last_y);
}

static int64_t clamp_position(int64_t value, int64_t size)
{
    return value < 0 ? 0 : (value > size ? size : value);
}

// Maps a point of an alignment (subject position, query position on the alignment's own
// strand) to its cell and adds it to the path.
struct alignment_frame {
    int64_t x_offset;
    int64_t subject_size;
    int64_t y_offset;
    int64_t query_size;
    bool reverse;
    double x_scale;
    double y_scale;
};

static int64_t cell_of(double position, double scale)
{
    return static_cast<int64_t>(std::floor(position * scale));
}

static void
add_point(path_simplifier &path, const alignment_frame &frame, int64_t subject, int64_t query)
{
    subject = clamp_position(subject, frame.subject_size);
    query = clamp_position(query, frame.query_size);
    if (frame.reverse) query = frame.query_size - query;
    path_point(path, cell_of(static_cast<double>(frame.x_offset + subject), frame.x_scale),
               cell_of(static_cast<double>(frame.y_offset + query), frame.y_scale));
}

static bool passes_filters(const MA *alignment)
{
    const int64_t query_length = alignment->query_end - alignment->query_begin;
    const int64_t subject_length = alignment->subject_end - alignment->subject_begin;
    // Identity and length as the tabular format reports them.
    const int64_t columns = query_length + subject_length + alignment->gap_columns;
    const int64_t differences =
        alignment->transitions + alignment->transversions + alignment->gap_columns;
    const double identity = columns > 0 ? 100.0 + (-100.0) * static_cast<double>(2 * differences) /
                                                      static_cast<double>(columns)
                                        : 0.0;
    return identity >= gv_long.dotplot_min_identity && columns / 2 >= gv_long.dotplot_min_length;
}

static void draw_alignment(dotplot_canvas *canvas,
                           const MA *alignment,
                           const plot_axis &x_axis,
                           const plot_axis &y_axis)
{
    alignment_frame frame;
    frame.x_offset = x_axis.offset[alignment->subject_chunk - x_axis.first_chunk];
    frame.subject_size = chunk_size(x_axis, alignment->subject_chunk);
    frame.y_offset = y_axis.offset[alignment->query_chunk - y_axis.first_chunk];
    frame.query_size = chunk_size(y_axis, alignment->query_chunk);
    frame.reverse = alignment->reverse != 0;
    frame.x_scale = x_axis.scale;
    frame.y_scale = y_axis.scale;

    path_simplifier path;
    path.canvas = canvas;
    path.strand = frame.reverse ? 1 : 0;
    path.started = false;
    path.count = 0;
    add_point(path, frame, alignment->subject_begin, alignment->query_begin);

    const double x_span =
        static_cast<double>(alignment->subject_end - alignment->subject_begin) * x_axis.scale;
    const double y_span =
        static_cast<double>(alignment->query_end - alignment->query_begin) * y_axis.scale;
    if (x_span >= BLOCK_DETAIL_PIXELS || y_span >= BLOCK_DETAIL_PIXELS) {
        // Tuple notation as in the results: subject [pos - size, pos), query
        // [pos - diag - size, pos - diag).
        for (const tuple *t = alignment->tuples; t != nullptr; t = t->next) {
            add_point(path, frame, tuple_subject_start(t), tuple_query_start(t));
            add_point(path, frame, tuple_subject_end(t), tuple_query_end(t));
        }
    }
    add_point(path, frame, alignment->subject_end, alignment->query_end);
    path_finish(path);
}

static bool on_axes(const MA *alignment, const plot_axis &x_axis, const plot_axis &y_axis)
{
    return alignment->subject_chunk >= x_axis.first_chunk &&
           alignment->subject_chunk < x_axis.end_chunk &&
           alignment->query_chunk >= y_axis.first_chunk &&
           alignment->query_chunk < y_axis.end_chunk;
}

// ---------------------------------------------------------------------------------------
// The picture.

static void write_colour(FILE *out, uint32_t rgb)
{
    std::fprintf(out, "#%06x", rgb);
}

static void write_strand_path(FILE *out, const dotplot_canvas *canvas, int strand)
{
    if (dotplot_segment_count(canvas, strand) == 0) return;
    std::fprintf(out, "<path class=\"%s\" fill=\"none\" stroke=\"",
                 strand == 0 ? "forward" : "reverse");
    write_colour(out, strand == 0 ? DOTPLOT_FORWARD_RGB : DOTPLOT_REVERSE_RGB);
    std::fprintf(out, "\" stroke-width=\"1.5\" stroke-linecap=\"round\" d=\"");
    write_dotplot_segments(out, canvas, strand);
    std::fprintf(out, "\"/>\n");
}

static void
write_axis_title(FILE *out, const plot_axis &axis, const char *role, const char *file, bool along_x)
{
    char size_text[48];
    format_size(size_text, sizeof size_text, axis.total);
    const int64_t chunks = axis.end_chunk - axis.first_chunk;
    if (along_x)
        std::fprintf(out, "<text x=\"%ld\" y=\"%ld\" text-anchor=\"middle\" font-weight=\"bold\">",
                     PLOT_LEFT + PLOT_WIDTH / 2, PLOT_BOTTOM + 38);
    else
        std::fprintf(out,
                     "<text transform=\"translate(%ld %ld) rotate(90)\" text-anchor=\"middle\" "
                     "font-weight=\"bold\">",
                     PLOT_RIGHT + 30, PLOT_TOP + PLOT_HEIGHT / 2);
    std::fprintf(out, "%s: ", role);
    write_text(out, file, std::strlen(file), 60);
    std::fprintf(out, " (%ld chunk%s, %s)</text>\n", chunks, chunks == 1 ? "" : "s", size_text);
}

static void write_legend(FILE *out, const plot_counts &counts, int argc, char **argv)
{
    const int64_t top = PLOT_BOTTOM + 62;
    for (int strand = 0; strand < 2; strand++) {
        const int64_t left = PLOT_LEFT + strand * 260;
        std::fprintf(out, "<line x1=\"%ld\" y1=\"%ld\" x2=\"%ld\" y2=\"%ld\" stroke=\"", left,
                     top - 4, left + 28, top - 4);
        write_colour(out, strand == 0 ? DOTPLOT_FORWARD_RGB : DOTPLOT_REVERSE_RGB);
        std::fprintf(out,
                     "\" stroke-width=\"3\"/>\n<text x=\"%ld\" y=\"%ld\">%s strand: %ld "
                     "alignment%s</text>\n",
                     left + 36, top, strand == 0 ? "forward" : "reverse", counts.drawn[strand],
                     counts.drawn[strand] == 1 ? "" : "s");
    }
    std::fprintf(out, "<text x=\"%ld\" y=\"%ld\">%ld alignment%s in the results, %ld drawn",
                 PLOT_LEFT, top + 20, counts.written, counts.written == 1 ? "" : "s",
                 counts.drawn[0] + counts.drawn[1]);
    if (counts.left_out > 0)
        std::fprintf(out, ", %ld left out (identity under %g %% or length under %ld)",
                     counts.left_out, gv_long.dotplot_min_identity, gv_long.dotplot_min_length);
    std::fprintf(out,
                 "</text>\n<text x=\"%ld\" y=\"%ld\" font-family=\"monospace\" "
                 "font-size=\"11\">",
                 PLOT_LEFT, top + 40);
    // The command line, its arguments joined by single spaces, cut to fit the width.
    size_t length = 0;
    for (int i = 0; i < argc; i++)
        length += std::strlen(argv[i]) + 1;
    char *command = allocate_array<char>(length + 1, "dotplot", "write_legend");
    size_t used = 0;
    for (int i = 0; i < argc; i++) {
        if (i > 0) command[used++] = ' ';
        const size_t argument_length = std::strlen(argv[i]);
        std::memcpy(command + used, argv[i], argument_length);
        used += argument_length;
    }
    write_text(out, command, used, COMMAND_LINE_CHARACTERS);
    std::free(command);
    std::fprintf(out, "</text>\n");
}

static void write_svg(FILE *out,
                      const dotplot_canvas *canvas,
                      const plot_axis &x_axis,
                      const plot_axis &y_axis,
                      const plot_counts &counts,
                      const char *query_file,
                      const char *subject_file,
                      int argc,
                      char **argv)
{
    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                 "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"%ld\" height=\"%ld\" "
                 "viewBox=\"0 0 %ld %ld\" font-family=\"sans-serif\" font-size=\"12\">\n",
                 SVG_WIDTH, SVG_HEIGHT, SVG_WIDTH, SVG_HEIGHT);
    std::fprintf(out, "<title>dorv dot plot: ");
    write_text(out, query_file, std::strlen(query_file), 200);
    std::fprintf(out, " against ");
    write_text(out, subject_file, std::strlen(subject_file), 200);
    std::fprintf(out, "</title>\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(out,
                 "<text x=\"%ld\" y=\"22\" font-size=\"15\" font-weight=\"bold\">dorv dot "
                 "plot</text>\n",
                 PLOT_LEFT);

    write_bands(out, x_axis, true);
    write_bands(out, y_axis, false);
    write_ticks(out, x_axis, true);
    write_ticks(out, y_axis, false);

    write_dotplot_cells(out, canvas, PLOT_LEFT, PLOT_TOP, DOTPLOT_FORWARD_RGB, DOTPLOT_REVERSE_RGB);
    // Cell (x, y) is drawn at its centre.
    std::fprintf(out, "<g transform=\"translate(%g %g)\">\n", PLOT_LEFT + 0.5, PLOT_TOP + 0.5);
    write_strand_path(out, canvas, 0);
    write_strand_path(out, canvas, 1);
    std::fprintf(out, "</g>\n");
    std::fprintf(out,
                 "<rect x=\"%ld\" y=\"%ld\" width=\"%ld\" height=\"%ld\" fill=\"none\" "
                 "stroke=\"#444\" stroke-width=\"1\"/>\n",
                 PLOT_LEFT, PLOT_TOP, PLOT_WIDTH, PLOT_HEIGHT);
    if (counts.drawn[0] + counts.drawn[1] == 0)
        std::fprintf(out,
                     "<text class=\"note\" x=\"%ld\" y=\"%ld\" text-anchor=\"middle\" "
                     "font-size=\"16\" fill=\"#666\">%s</text>\n",
                     PLOT_LEFT + PLOT_WIDTH / 2, PLOT_TOP + PLOT_HEIGHT / 2,
                     counts.written == 0 ? "no alignment found"
                                         : "no alignment passes the dot plot filters");

    write_axis_title(out, x_axis, "subject", subject_file, true);
    write_axis_title(out, y_axis, "query", query_file, false);
    write_legend(out, counts, argc, argv);
    std::fprintf(out, "</svg>\n");
}

// True when target is the named file; for an input named "-", the file that
// standard input reads.
static bool same_file(const struct stat &target, const char *other, bool input)
{
    struct stat info;
    if (other == nullptr) return false;
    const int status = input ? stat_input(other, &info) : stat(other, &info);
    return status == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino;
}

// Refuses a dot-plot path that is an input file or the results file, which writing the
// picture would destroy.
static void check_not_overwriting(const char *path,
                                  const char *query_file,
                                  const char *subject_file,
                                  const char *results_file)
{
    struct stat target;
    if (stat(path, &target) != 0) return; // does not exist yet
    const char *what = nullptr;
    if (same_file(target, query_file, true) || same_file(target, subject_file, true))
        what = "an input file";
    if (same_file(target, results_file, false) && S_ISREG(target.st_mode))
        what = "the results file";
    if (what != nullptr) fatal_error("unable to write the dot plot \"%s\": it is %s\n", path, what);
}

void write_dotplot(const MA *head,
                   const char *query_file,
                   const char *subject_file,
                   const char *results_file,
                   int argc,
                   char **argv)
{
    const char *path = gv_long.dotplot_path;
    if (path == nullptr) return;
    check_not_overwriting(path, query_file, subject_file, results_file);

    // With -S only the selected query chunk was searched, so the y axis shows only it.
    int64_t first_query = 0;
    int64_t end_query = gp_store1->nbchunks;
    if (gv_param.selected_chunk != 0 && gv_param.selected_chunk <= gp_store1->nbchunks) {
        first_query = gv_param.selected_chunk - 1;
        end_query = gv_param.selected_chunk;
    }
    plot_axis x_axis;
    plot_axis y_axis;
    CreatePlotAxis(&x_axis, gp_store2, 0, gp_store2->nbchunks, PLOT_WIDTH);
    CreatePlotAxis(&y_axis, gp_store1, first_query, end_query, PLOT_HEIGHT);
    dotplot_canvas canvas;
    CreateDotplotCanvas(&canvas, PLOT_WIDTH, PLOT_HEIGHT);

    plot_counts counts{0, {0, 0}, 0};
    const int64_t limit = gv_param.max_alignments;
    for (const MA *alignment = head; alignment != nullptr && counts.written < limit;
         alignment = alignment->next) {
        counts.written += 1;
        if (!on_axes(alignment, x_axis, y_axis) || !passes_filters(alignment)) {
            counts.left_out += 1;
            continue;
        }
        draw_alignment(&canvas, alignment, x_axis, y_axis);
        counts.drawn[alignment->reverse ? 1 : 0] += 1;
    }

    errno = 0;
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        fatal_error("unable to write the dot plot \"%s\": %s\n", path, std::strerror(errno));
    write_svg(out, &canvas, x_axis, y_axis, counts, query_file, subject_file, argc, argv);
    errno = 0;
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed) {
        const int error_number = errno != 0 ? errno : EIO;
        fatal_error("unable to write the dot plot \"%s\": %s\n", path, std::strerror(error_number));
    }
    FreeDotplotCanvas(&canvas);
    std::free(x_axis.offset);
    std::free(y_axis.offset);
}
