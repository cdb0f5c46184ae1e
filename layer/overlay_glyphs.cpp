/*
 * Turns one line of text into solid rectangles in pixel coordinates. overlay_draw_text picks the
 * unit, fits the box to the image width, paints the box first so that the text lands on top of it,
 * then advances a cursor over the characters. Each visible character goes through
 * overlay_draw_glyph, which merges lit font pixels into larger rectangles. Box and glyph
 * rectangles alike pass overlay_clear_rect, where 64-bit positions and sizes are clipped and
 * narrowed to 32 bits before the canvas sees them. No state is kept between calls; the glyph table
 * is constant.
 */
#include "overlay_glyphs.hpp"

#include <cstddef>

namespace dzlayer {
namespace {

struct GlyphEntry {
    char c;
    OverlayGlyphRows rows;
};

// Order does not matter, since entries are found by byte value. A row reads as five bits: the top
// row of 'A' is 0x0E, binary 01110, which lights the three middle columns. An entry for a small
// letter would be overwritten if its capital came later in the table.
constexpr GlyphEntry kOverlayGlyphs[] = {
    {'%', {0x19, 0x19, 0x02, 0x04, 0x08, 0x13, 0x13}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x06}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}}, {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}}, {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}}, {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}}, {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x01, 0x01, 0x01, 0x01, 0x11, 0x11, 0x0E}}, {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x1B, 0x11}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
};

// Rows by byte value: the table above with each small ASCII letter sharing its capital's rows.
// Bytes are looked up unsigned, so a byte above 0x7F can never index outside the table.
constexpr std::array<OverlayGlyphRows, 256> make_glyphs_by_byte() {
    // Zero-filled first, so a byte with no entry draws nothing instead of reading indeterminate
    // rows.
    std::array<OverlayGlyphRows, 256> glyphs{};
    for (const GlyphEntry& entry : kOverlayGlyphs) {
        auto byte = static_cast<unsigned char>(entry.c);
        glyphs[byte] = entry.rows;
        // 'G' is 71, so its rows also go to 71 - 65 + 97 = 103, which is 'g'.
        if (byte >= 'A' && byte <= 'Z') glyphs[byte - 'A' + 'a'] = entry.rows;
    }
    return glyphs;
}

constexpr std::array<OverlayGlyphRows, 256> kGlyphsByByte = make_glyphs_by_byte();

constexpr std::uint32_t kGlyphColumns = 5;
// Must equal the size of OverlayGlyphRows, as kGlyphColumns must match the 0x10 mask of the
// leftmost column.
constexpr std::uint32_t kGlyphRows = 7;
constexpr std::uint32_t kSpaceColumns = 3;
constexpr std::uint32_t kBoxPadding = 2;  // units between the text and the box edge
constexpr std::uint32_t kBoxMargin = 5;   // units between the box and the image's top and right edges
constexpr std::uint32_t kBoxHeight = kGlyphRows + 2 * kBoxPadding;

}  // namespace

OverlayGlyphRows overlay_glyph_rows(char c) { return kGlyphsByByte[static_cast<unsigned char>(c)]; }

std::uint64_t overlay_char_width(char c, std::uint32_t unit) {
    // Widened before multiplying, so the product is not computed in 32 bits.
    return std::uint64_t{c == ' ' ? kSpaceColumns : kGlyphColumns} * unit;
}

std::uint64_t overlay_text_width(std::string_view text, std::uint32_t unit) {
    if (text.empty()) return 0;
    // The empty case has already returned, otherwise size() - 1 would wrap. "A B" at unit 2 has 2
    // gaps of 2, then 10 + 6 + 10, giving 30.
    std::uint64_t width = std::uint64_t{unit} * (text.size() - 1);
    for (char c : text) width += overlay_char_width(c, unit);
    return width;
}

std::uint32_t overlay_base_resolution_scale(std::uint32_t height) {
    // The limits are midpoints: (1080 + 1440) / 2 = 1260 and (1440 + 2160) / 2 = 1800.
    if (height <= 1260) return 2;
    if (height <= 1800) return 3;
    return 4;
}

std::uint32_t overlay_resolution_scale(OverlayExtent extent, double user_scale) {
    // Adding 0.5 makes the later truncation round: height 1440 with factor 1.25 gives 3.75 + 0.5 =
    // 4.25, so 4.
    double scaled = overlay_base_resolution_scale(extent.height) * user_scale + 0.5;
    // Compared before the conversion: a NaN or an out-of-range double has no integer value.
    if (!(scaled >= 1.0)) return 1;
    // Infinity ends here too, so the cast below only sees values from 1 up to the cap.
    if (scaled >= kOverlayMaxUnit) return kOverlayMaxUnit;
    return static_cast<std::uint32_t>(scaled);
}

void overlay_clear_rect(OverlayCanvas& canvas, OverlayExtent extent, std::int64_t x, std::int64_t y,
                        std::uint64_t width, std::uint64_t height, const OverlayColor& colour) {
    if (width == 0 || height == 0) return;
    if (x >= std::int64_t{extent.width} || y >= std::int64_t{extent.height}) return;
    if (x < 0) {
        // Negating in unsigned arithmetic avoids signed overflow. With x = -3 and width 10, cut is
        // 3 and 7 columns remain from x = 0.
        const std::uint64_t cut = 0 - static_cast<std::uint64_t>(x);  // |x|, also for INT64_MIN
        if (cut >= width) return;
        width -= cut;
        x = 0;
    }
    if (y < 0) {
        const std::uint64_t cut = 0 - static_cast<std::uint64_t>(y);  // |y|, also for INT64_MIN
        if (cut >= height) return;
        height -= cut;
        y = 0;
    }
    // VkRect2D offsets are signed 32-bit.
    if (x > INT32_MAX || y > INT32_MAX) return;
    // Cannot wrap, because x is already known to lie in 0..extent.width - 1. Comparing the width
    // with this room, rather than adding it to x, also avoids overflow for huge widths, and the
    // smaller of the two fits 32 bits.
    std::uint64_t room_x = extent.width - static_cast<std::uint64_t>(x);
    std::uint64_t room_y = extent.height - static_cast<std::uint64_t>(y);
    OverlayRect rect;
    rect.x = static_cast<std::int32_t>(x);
    rect.y = static_cast<std::int32_t>(y);
    rect.width = static_cast<std::uint32_t>(width < room_x ? width : room_x);
    rect.height = static_cast<std::uint32_t>(height < room_y ? height : room_y);
    canvas.clear_rect(rect, colour);
}

void overlay_draw_glyph(OverlayCanvas& canvas, OverlayExtent extent, char c, std::int64_t x, std::int64_t y,
                        std::uint32_t unit, const OverlayColor& colour) {
    if (unit == 0) return;
    OverlayGlyphRows rows = overlay_glyph_rows(c);
    auto lit = [&](std::uint32_t r, std::uint32_t col) { return (rows[r] & (0x10u >> col)) != 0; };
    // Row r has exactly the run c0..c1-1: those columns lit, the columns beside them dark.
    auto has_run = [&](std::uint32_t r, std::uint32_t c0, std::uint32_t c1) {
        for (std::uint32_t col = c0; col < c1; ++col) {
            if (!lit(r, col)) return false;
        }
        // Requiring dark neighbours keeps a wider run from counting as the same one. The
        // short-circuit tests keep c0 - 1 and c1 inside the five columns.
        return (c0 == 0 || !lit(r, c0 - 1)) && (c1 == kGlyphColumns || !lit(r, c1));
    };
    for (std::uint32_t r = 0; r < kGlyphRows; ++r) {
        std::int64_t row_y = y + std::int64_t{r} * unit;
        std::uint32_t column = 0;
        while (column < kGlyphColumns) {
            if (!lit(r, column)) {
                ++column;
                continue;
            }
            std::uint32_t run_start = column;
            while (column < kGlyphColumns && lit(r, column)) ++column;
            // Column has already moved past the run, so continuing goes on with the rest of the
            // row. 'L' shows the effect: its stem is one rectangle 1 wide and 6 high, and the
            // bottom row, a different run, is a second one 5 wide.
            if (r > 0 && has_run(r - 1, run_start, column)) continue;  // drawn with the row above
            std::uint32_t rows_down = 1;
            while (r + rows_down < kGlyphRows && has_run(r + rows_down, run_start, column)) ++rows_down;
            overlay_clear_rect(canvas, extent, x + std::int64_t{run_start} * unit, row_y,
                               std::uint64_t{column - run_start} * unit, std::uint64_t{rows_down} * unit, colour);
        }
    }
}

void overlay_draw_text(OverlayCanvas& canvas, OverlayExtent extent, std::string_view text, double user_scale) {
    if (text.empty() || extent.width < kOverlayMinWidth || extent.height < kOverlayMinHeight) return;
    // Held in 64 bits so that the products below are too; the value itself is 1 to 8.
    const std::uint64_t u = overlay_resolution_scale(extent, user_scale);
    std::uint64_t text_width = overlay_text_width(text, static_cast<std::uint32_t>(u));
    // The box's margins and paddings: 5u + 2u on each side.
    const std::uint64_t frame = 2 * (kBoxMargin + kBoxPadding) * u;
    // An image 64 wide at unit 2 has a frame of 28, leaving 36 for text; at unit 8 the frame is
    // 112 and nothing is drawn.
    if (extent.width < text_width + frame) {
        if (extent.width <= frame) return;
        text_width = extent.width - frame;
    }

    const std::uint64_t box_width = text_width + 2 * kBoxPadding * u;
    // Cannot go below zero: the fit above guarantees text_width + 14u within the image, and this
    // takes away only text_width + 9u. For a 30-pixel text at unit 2 on a 1920-wide image the box
    // is 38 wide and starts at 1872.
    const auto box_x = static_cast<std::int64_t>(extent.width - kBoxMargin * u - box_width);
    const auto box_y = static_cast<std::int64_t>(kBoxMargin * u);
    overlay_clear_rect(canvas, extent, box_x, box_y, box_width, kBoxHeight * u, kOverlayBoxColor);

    const auto unit = static_cast<std::int64_t>(u);
    const std::int64_t right_edge = box_x + 2 * unit + static_cast<std::int64_t>(text_width);
    const std::int64_t text_y = box_y + std::int64_t{kBoxPadding} * unit;
    std::int64_t cursor = box_x + std::int64_t{kBoxPadding} * unit;
    for (char c : text) {
        const std::int64_t width = static_cast<std::int64_t>(overlay_char_width(c, static_cast<std::uint32_t>(u)));
        // An exact fit is allowed, so a text that was not narrowed is drawn whole, its last
        // character ending on right_edge. With 36 pixels at unit 2, five-column characters end at
        // 10, 22 and 34, and the fourth stops the loop.
        if (cursor + width > right_edge) break;
        if (c != ' ') overlay_draw_glyph(canvas, extent, c, cursor, text_y, static_cast<std::uint32_t>(u), kOverlayTextColor);
        cursor += width + unit;
    }
}

}  // namespace dzlayer
