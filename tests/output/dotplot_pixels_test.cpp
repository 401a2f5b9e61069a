// The pixel layer of the dot plot: segments kept once whatever their number and direction,
// overflow and single-cell segments painted into the raster, and the raster written as a PNG
// that decodes back to the painted cells.

#include "output/dotplot_pixels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Drives the dot plot canvas through its public calls and checks both what it stores and what it
// writes. A holder creates the canvas and frees it when the test ends, even when an ASSERT leaves
// early. Segments go in through add_dotplot_segment, which either keeps them in a set or paints
// cells, and the tests then read the counters, the cells or the captured text. The PNG test needs
// no image library: small big-endian and base64 readers and zlib take the written text back to
// palette indices.
struct canvas_holder {
    dotplot_canvas canvas;
    canvas_holder(int64_t width, int64_t height)
    {
        CreateDotplotCanvas(&canvas, width, height);
    }
    ~canvas_holder()
    {
        FreeDotplotCanvas(&canvas);
    }
};

// The writer arrives as a plain function pointer, so callers pass lambdas that capture nothing and
// fix the strand, position and colours inside them.
std::string captured(void (*write)(FILE *, const dotplot_canvas *), const dotplot_canvas *canvas)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    write(out, canvas);
    // Closing the stream flushes it and settles text and length, so the string is built only
    // afterwards. The buffer comes from malloc and is freed here.
    std::fclose(out);
    std::string result(text, length);
    std::free(text);
    return result;
}

int cell(const dotplot_canvas &canvas, int64_t x, int64_t y)
{
    return canvas.cells[y * canvas.width + x];
}

TEST(DotplotPixelsTest, same_segment_in_either_direction_is_kept_once_per_strand)
{
    canvas_holder holder(100, 100);
    dotplot_canvas *canvas = &holder.canvas;
    // Each pass adds the segment from both ends, so 2000 calls must leave one entry on strand 0.
    // The same ends on strand 1 count separately.
    for (int i = 0; i < 1000; i++) {
        add_dotplot_segment(canvas, 0, 10, 20, 30, 40);
        add_dotplot_segment(canvas, 0, 30, 40, 10, 20);
    }
    add_dotplot_segment(canvas, 1, 10, 20, 30, 40);
    add_dotplot_segment(canvas, 0, 30, 40, 50, 45); // continues the first segment
    EXPECT_EQ(dotplot_segment_count(canvas, 0), 2);
    EXPECT_EQ(dotplot_segment_count(canvas, 1), 1);
    EXPECT_EQ(canvas->painted_cells, 0);
    std::string forward = captured(
        [](FILE *out, const dotplot_canvas *c) { write_dotplot_segments(out, c, 0); }, canvas);
    // The second segment starts at 30,40 where the first ends, so the path goes on with L instead
    // of a new M.
    EXPECT_EQ(forward, "M10 20L30 40L50 45");
}

TEST(DotplotPixelsTest, single_cells_and_segments_past_the_limit_are_painted)
{
    canvas_holder holder(400, 400);
    dotplot_canvas *canvas = &holder.canvas;
    add_dotplot_segment(canvas, 0, 5, 6, 5, 6);
    add_dotplot_segment(canvas, 1, 5, 6, 5, 6);
    // x = -50 becomes 0 and y = 500 becomes 399, the last row. Both ends then fall on one cell,
    // which is painted with strand 1's value 2.
    add_dotplot_segment(canvas, 1, -50, 500, -50, 500); // clamped to the corner cell
    // Strand 0 paints value 1 and strand 1 value 2; a cell hit by both holds their combination, 3.
    EXPECT_EQ(cell(*canvas, 5, 6), 3);
    EXPECT_EQ(cell(*canvas, 0, 399), 2);
    EXPECT_EQ(canvas->segment_count, 0);

    // Fill the set with distinct segments, then one more: a diagonal painted cell by cell.
    int64_t added = 0;
    // Each pair (x, y) gives a new segment from (x, 0) to (y, y). As y starts at 1, no segment is
    // a single cell and none is another one reversed, so added matches the size of the set.
    for (int64_t x = 0; x < 400 && added < DOTPLOT_SEGMENT_LIMIT; x++)
        for (int64_t y = 1; y < 400 && added < DOTPLOT_SEGMENT_LIMIT; y++, added++)
            add_dotplot_segment(canvas, 0, x, 0, y, y);
    EXPECT_EQ(canvas->segment_count, DOTPLOT_SEGMENT_LIMIT);
    const int64_t painted = canvas->painted_cells;
    add_dotplot_segment(canvas, 0, 150, 100, 160, 110);
    EXPECT_EQ(canvas->segment_count, DOTPLOT_SEGMENT_LIMIT);
    // Both ends are painted: x from 150 to 160 makes 11 cells. None of them was painted before,
    // and no kept segment starts at row 100.
    EXPECT_EQ(canvas->painted_cells, painted + 11);
    for (int64_t k = 0; k <= 10; k++)
        EXPECT_EQ(cell(*canvas, 150 + k, 100 + k), 1) << k;
    // A segment already kept is still found once the set is full.
    add_dotplot_segment(canvas, 0, 0, 0, 1, 1);
    EXPECT_EQ(canvas->painted_cells, painted + 11);
}

uint32_t read_u32(const std::vector<uint8_t> &bytes, size_t at)
{
    // PNG stores its integers with the high byte first. Widening each byte to uint32_t before the
    // shift keeps a top byte of 0x80 or more out of the sign bit of an int.
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
           (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

std::vector<uint8_t> base64_decode(const std::string &text)
{
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        // Each letter adds six bits at the low end. For "TW", 19 and 22 give 1238 in 12 bits;
        // shifting right by 4 yields 77, the letter M, and the 4 low bits wait for the next
        // letter. Older bits move out at the top unused.
        bits = (bits << 6) | static_cast<uint32_t>(digits.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return out;
}

TEST(DotplotPixelsTest, raster_is_a_png_of_the_painted_cells_with_valid_chunks)
{
    canvas_holder holder(37, 23);
    dotplot_canvas *canvas = &holder.canvas;
    // With no cell painted the writer emits nothing at all, not even an empty image element.
    EXPECT_EQ(captured([](FILE *out,
                          const dotplot_canvas *c) { write_dotplot_cells(out, c, 1, 2, 0, 0); },
                       canvas),
              "");
    add_dotplot_segment(canvas, 0, 3, 4, 3, 4);
    add_dotplot_segment(canvas, 1, 36, 22, 36, 22);
    add_dotplot_segment(canvas, 0, 36, 22, 36, 22);
    const std::string image = captured(
        [](FILE *out, const dotplot_canvas *c) {
            write_dotplot_cells(out, c, 90, 60, 0x1F5FBF, 0xD9480F);
        },
        canvas);
    const std::string head = "<image x=\"90\" y=\"60\" width=\"37\" height=\"23\" ";
    ASSERT_EQ(image.compare(0, head.size(), head), 0) << image;
    const size_t start = image.find("base64,") + 7;
    const size_t end = image.find('"', start);
    const std::vector<uint8_t> png = base64_decode(image.substr(start, end - start));
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");

    // Walk the chunks: each CRC must match, IHDR gives the size, IDAT the rows.
    std::vector<std::string> types;
    std::vector<uint8_t> packed;
    std::vector<uint8_t> palette;
    // The walk starts after the 8-byte signature. A chunk takes 12 bytes beyond its data: length,
    // type and CRC, 4 each.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = read_u32(png, at);
        ASSERT_LE(at + 12 + length, png.size());
        const std::string type(png.begin() + static_cast<long>(at) + 4,
                               png.begin() + static_cast<long>(at) + 8);
        types.push_back(type);
        // The CRC covers the type and the data but not the length field, hence the start at at + 4
        // and the extra 4 bytes.
        const uLong crc = crc32(0L, png.data() + at + 4, length + 4);
        EXPECT_EQ(read_u32(png, at + 8 + length), static_cast<uint32_t>(crc)) << type;
        const uint8_t *data = png.data() + at + 8;
        if (type == "IHDR") {
            EXPECT_EQ(read_u32(png, at + 8), 37u);
            EXPECT_EQ(read_u32(png, at + 12), 23u);
        }
        // The compressed stream may be split over several IDAT chunks, so their data is joined
        // before it is unpacked.
        if (type == "IDAT") packed.insert(packed.end(), data, data + length);
        if (type == "PLTE") palette.assign(data, data + length);
        at += 12 + length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
    // Four entries of three bytes, one for each cell value 0 to 3. Byte 3 is the red of entry 1,
    // and byte 8 the blue of entry 2.
    ASSERT_EQ(palette.size(), 12u);
    EXPECT_EQ(palette[3], 0x1F);
    EXPECT_EQ(palette[8], 0x0F);

    // A row is one filter byte and 37 one-byte pixels, so pixel x of row y lies at y * 38 + 1 + x.
    std::vector<uint8_t> rows(38 * 23);
    // Passed in as the room in rows and set by uncompress to the bytes written, so the check below
    // catches an image that is too short.
    uLongf rows_length = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &rows_length, packed.data(), packed.size()), Z_OK);
    ASSERT_EQ(rows_length, rows.size());
    for (int64_t y = 0; y < 23; y++) {
        EXPECT_EQ(rows[y * 38], 0) << "filter byte of row " << y;
        for (int64_t x = 0; x < 37; x++) {
            const int expected = (x == 3 && y == 4) ? 1 : (x == 36 && y == 22) ? 3 : 0;
            EXPECT_EQ(rows[y * 38 + 1 + x], expected) << x << "," << y;
        }
    }
}

} // namespace
