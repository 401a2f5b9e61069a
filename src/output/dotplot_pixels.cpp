#include "output/dotplot_pixels.h"

#include "base/memory.h"
#include "base/messages.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

// Twice the segment limit rounded up to a power of two, so that the set stays at most half
// full and a probe ends quickly.
constexpr int64_t SLOT_COUNT = int64_t{1} << 17;
static_assert(SLOT_COUNT >= 2 * DOTPLOT_SEGMENT_LIMIT, "segment set too small");

constexpr int64_t COORDINATE_BITS = 12;
constexpr int64_t COORDINATE_MASK = (int64_t{1} << COORDINATE_BITS) - 1;

void CreateDotplotCanvas(dotplot_canvas *canvas, int64_t width, int64_t height)
{
    canvas->width = width;
    canvas->height = height;
    canvas->segment_keys =
        allocate_array<uint64_t>(DOTPLOT_SEGMENT_LIMIT, "dotplot", "CreateDotplotCanvas");
    canvas->segment_count = 0;
    canvas->slots = allocate_zeroed<uint64_t>(SLOT_COUNT, "dotplot", "CreateDotplotCanvas");
    canvas->cells = allocate_zeroed<uint8_t>(static_cast<size_t>(width * height), "dotplot",
                                             "CreateDotplotCanvas");
    canvas->painted_cells = 0;
}

void FreeDotplotCanvas(dotplot_canvas *canvas)
{
    std::free(canvas->segment_keys);
    std::free(canvas->slots);
    std::free(canvas->cells);
    std::memset(canvas, 0, sizeof *canvas);
}

static int64_t clamp_cell(int64_t value, int64_t size)
{
    return value < 0 ? 0 : (value >= size ? size - 1 : value);
}

static void paint_cell(dotplot_canvas *canvas, int strand, int64_t x, int64_t y)
{
    uint8_t &cell = canvas->cells[y * canvas->width + x];
    if (cell == 0) canvas->painted_cells += 1;
    cell |= static_cast<uint8_t>(1 << strand);
}

// Bresenham's walk from (x0, y0) to (x1, y1), painting every cell it passes.
static void
paint_line(dotplot_canvas *canvas, int strand, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    const int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const int64_t dy = y1 > y0 ? y0 - y1 : y1 - y0; // -|y1 - y0|
    const int64_t step_x = x0 < x1 ? 1 : -1;
    const int64_t step_y = y0 < y1 ? 1 : -1;
    int64_t error = dx + dy;
    for (;;) {
        paint_cell(canvas, strand, x0, y0);
        if (x0 == x1 && y0 == y1) return;
        const int64_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x0 += step_x;
        }
        if (twice <= dx) {
            error += dx;
            y0 += step_y;
        }
    }
}

// Key of a segment: the strand and the four coordinates, the end points in a fixed order so
// that a segment and its reverse are the same key.
static uint64_t segment_key(int strand, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    if (x1 < x0 || (x1 == x0 && y1 < y0)) {
        const int64_t x = x0, y = y0;
        x0 = x1;
        y0 = y1;
        x1 = x;
        y1 = y;
    }
    uint64_t key = static_cast<uint64_t>(strand);
    const int64_t coordinates[4] = {x0, y0, x1, y1};
    for (const int64_t value : coordinates)
        key = (key << COORDINATE_BITS) | static_cast<uint64_t>(value);
    return key;
}

static int64_t key_coordinate(uint64_t key, int index)
{
    return static_cast<int64_t>(key >> (COORDINATE_BITS * (3 - index))) & COORDINATE_MASK;
}

static int key_strand(uint64_t key)
{
    return static_cast<int>(key >> (4 * COORDINATE_BITS));
}

// Finds the key in the set, or adds it while there is room. False when the set is full and
// the key is not in it.
static bool keep_segment(dotplot_canvas *canvas, uint64_t key)
{
    uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> (64 - 17);
    for (;;) {
        uint64_t &entry = canvas->slots[slot];
        if (entry == key + 1) return true;
        if (entry == 0) break;
        slot = (slot + 1) & static_cast<uint64_t>(SLOT_COUNT - 1);
    }
    if (canvas->segment_count >= DOTPLOT_SEGMENT_LIMIT) return false;
    canvas->slots[slot] = key + 1;
    canvas->segment_keys[canvas->segment_count++] = key;
    return true;
}

void add_dotplot_segment(
    dotplot_canvas *canvas, int strand, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    x0 = clamp_cell(x0, canvas->width);
    x1 = clamp_cell(x1, canvas->width);
    y0 = clamp_cell(y0, canvas->height);
    y1 = clamp_cell(y1, canvas->height);
    if (x0 == x1 && y0 == y1) {
        paint_cell(canvas, strand, x0, y0);
        return;
    }
    if (!keep_segment(canvas, segment_key(strand, x0, y0, x1, y1)))
        paint_line(canvas, strand, x0, y0, x1, y1);
}

int64_t dotplot_segment_count(const dotplot_canvas *canvas, int strand)
{
    int64_t count = 0;
    for (int64_t i = 0; i < canvas->segment_count; i++)
        count += key_strand(canvas->segment_keys[i]) == strand;
    return count;
}

void write_dotplot_segments(FILE *out, const dotplot_canvas *canvas, int strand)
{
    // A segment that starts where the one before it ended continues its line ("L x y").
    int64_t end_x = -1, end_y = -1;
    for (int64_t i = 0; i < canvas->segment_count; i++) {
        const uint64_t key = canvas->segment_keys[i];
        if (key_strand(key) != strand) continue;
        int64_t x0 = key_coordinate(key, 0), y0 = key_coordinate(key, 1);
        int64_t x1 = key_coordinate(key, 2), y1 = key_coordinate(key, 3);
        if (x1 == end_x && y1 == end_y) { // stored the other way round
            x1 = x0;
            y1 = y0;
            x0 = end_x;
            y0 = end_y;
        }
        if (x0 == end_x && y0 == end_y)
            std::fprintf(out, "L%ld %ld", x1, y1);
        else
            std::fprintf(out, "M%ld %ldL%ld %ld", x0, y0, x1, y1);
        end_x = x1;
        end_y = y1;
    }
}

static void put_u32(uint8_t *bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// Appends a PNG chunk (length, type, data, CRC of type and data) at png + *used.
static void
put_chunk(uint8_t *png, size_t *used, const char *type, const uint8_t *data, size_t length)
{
    uint8_t *chunk = png + *used;
    put_u32(chunk, static_cast<uint32_t>(length));
    std::memcpy(chunk + 4, type, 4);
    if (length > 0) std::memmove(chunk + 8, data, length);
    const uLong crc = crc32(0L, chunk + 4, static_cast<uInt>(length + 4));
    put_u32(chunk + 8 + length, static_cast<uint32_t>(crc));
    *used += length + 12;
}

static void write_base64(FILE *out, const uint8_t *bytes, size_t length)
{
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char group[4];
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = i + 1 < length ? bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? bytes[i + 2] : 0;
        const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        group[0] = DIGITS[(triple >> 18) & 63];
        group[1] = DIGITS[(triple >> 12) & 63];
        group[2] = i + 1 < length ? DIGITS[(triple >> 6) & 63] : '=';
        group[3] = i + 2 < length ? DIGITS[triple & 63] : '=';
        std::fwrite(group, 1, 4, out);
    }
}

// The raster as an 8-bit palette PNG: index 0 transparent, 1 forward, 2 and 3 reverse.
void write_dotplot_cells(FILE *out,
                         const dotplot_canvas *canvas,
                         double left,
                         double top,
                         uint32_t forward_rgb,
                         uint32_t reverse_rgb)
{
    if (canvas->painted_cells == 0) return;
    const int64_t width = canvas->width;
    const int64_t height = canvas->height;
    const size_t row_bytes = static_cast<size_t>(width) + 1;
    const size_t raw_length = row_bytes * static_cast<size_t>(height);
    uint8_t *raw = allocate_array<uint8_t>(raw_length, "dotplot", "write_dotplot_cells");
    for (int64_t y = 0; y < height; y++) {
        uint8_t *row = raw + static_cast<size_t>(y) * row_bytes;
        row[0] = 0; // filter type None
        std::memcpy(row + 1, canvas->cells + y * width, static_cast<size_t>(width));
    }

    uLongf packed_length = compressBound(static_cast<uLong>(raw_length));
    // Room for the signature and the five chunks around the compressed rows.
    const size_t room = static_cast<size_t>(packed_length) + 128;
    uint8_t *png = allocate_array<uint8_t>(room, "dotplot", "write_dotplot_cells");
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::memcpy(png, SIGNATURE, 8);
    size_t used = 8;

    uint8_t header[13];
    put_u32(header, static_cast<uint32_t>(width));
    put_u32(header + 4, static_cast<uint32_t>(height));
    header[8] = 8;  // bits per palette index
    header[9] = 3;  // colour type: palette
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filters
    header[12] = 0; // no interlace
    put_chunk(png, &used, "IHDR", header, sizeof header);

    const uint32_t colours[4] = {0xFFFFFF, forward_rgb, reverse_rgb, reverse_rgb};
    uint8_t palette[12];
    for (int i = 0; i < 4; i++) {
        palette[3 * i] = static_cast<uint8_t>(colours[i] >> 16);
        palette[3 * i + 1] = static_cast<uint8_t>(colours[i] >> 8);
        palette[3 * i + 2] = static_cast<uint8_t>(colours[i]);
    }
    put_chunk(png, &used, "PLTE", palette, sizeof palette);
    const uint8_t alpha[1] = {0}; // the later entries stay opaque
    put_chunk(png, &used, "tRNS", alpha, sizeof alpha);

    // Compress straight into the IDAT chunk's data field.
    if (compress2(png + used + 8, &packed_length, raw, static_cast<uLong>(raw_length),
                  Z_BEST_COMPRESSION) != Z_OK)
        fatal_error("unable to compress the dot plot raster\n");
    put_chunk(png, &used, "IDAT", png + used + 8, packed_length);
    put_chunk(png, &used, "IEND", nullptr, 0);
    std::free(raw);

    std::fprintf(out,
                 "<image x=\"%g\" y=\"%g\" width=\"%ld\" height=\"%ld\" "
                 "preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" "
                 "xlink:href=\"data:image/png;base64,",
                 left, top, width, height);
    write_base64(out, png, used);
    std::fprintf(out, "\"/>\n");
    std::free(png);
}
