// The overlay's drawing against a canvas that paints a bitmap: a hand-drawn picture of a short
// line, whole lines against a pixel-by-pixel mask made from the glyph table, the layout at the
// edges of its range, and the clipping of rectangles.
#include "overlay_glyphs.hpp"
#include "support/overlay_mask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace dzlayer;
using layertest::expected_mask;

// Pixels: '.' untouched, 'B' the box colour, '#' the text colour.
class BitmapCanvas : public OverlayCanvas {
public:
    explicit BitmapCanvas(OverlayExtent extent) : extent_(extent), pixels_(std::size_t{extent.width} * extent.height, '.') {}

    void clear_rect(const OverlayRect& rect, const OverlayColor& colour) override {
        ++clears_;
        rects_.push_back(rect);
        // Our code clips: a rectangle reaching outside the image is a fault, not something to paint.
        if (rect.x < 0 || rect.y < 0 || rect.width == 0 || rect.height == 0 ||
            std::uint64_t(rect.x) + rect.width > extent_.width || std::uint64_t(rect.y) + rect.height > extent_.height) {
            ++bad_rects_;
            return;
        }
        char pixel = colour.rgba[0] == 1.0f ? '#' : 'B';
        if (colour.rgba[3] != 1.0f) pixel = '?';
        for (std::uint32_t y = 0; y < rect.height; ++y) {
            for (std::uint32_t x = 0; x < rect.width; ++x) at(std::uint32_t(rect.x) + x, std::uint32_t(rect.y) + y) = pixel;
        }
    }

    char& at(std::uint32_t x, std::uint32_t y) { return pixels_[std::size_t{y} * extent_.width + x]; }
    const std::vector<char>& pixels() const { return pixels_; }
    int clears() const { return clears_; }
    int bad_rects() const { return bad_rects_; }
    const std::vector<OverlayRect>& rects() const { return rects_; }

    // Rows y0..y1-1 as text.
    std::vector<std::string> rows(std::uint32_t y0, std::uint32_t y1) const {
        std::vector<std::string> out;
        for (std::uint32_t y = y0; y < y1; ++y) {
            out.emplace_back(pixels_.begin() + std::ptrdiff_t(std::size_t{y} * extent_.width),
                             pixels_.begin() + std::ptrdiff_t(std::size_t{y + 1} * extent_.width));
        }
        return out;
    }

private:
    OverlayExtent extent_;
    std::vector<char> pixels_;
    std::vector<OverlayRect> rects_;
    int clears_ = 0;
    int bad_rects_ = 0;
};

BitmapCanvas drawn(OverlayExtent extent, std::string_view text, double user_scale = 1.0) {
    BitmapCanvas canvas(extent);
    overlay_draw_text(canvas, extent, text, user_scale);
    return canvas;
}

TEST(OverlayGlyphs, ShortLineAtOnePixelPerFontPixel) {
    // 64x32 at a user scale of 0.25: 2 x 0.25 + 0.5 gives one pixel per font pixel.
    BitmapCanvas canvas = drawn({64, 32}, "1%", 0.25);
    const std::vector<std::string> picture = {
        "BBBBBBBBBBBBBBB.....",  // y 5: the box starts 5 below the top
        "BBBBBBBBBBBBBBB.....",
        "BBBB#BBB##BB#BB.....",  // y 7: '1' at x 46, '%' at x 52
        "BBB##BBB##BB#BB.....",
        "BBBB#BBBBBB#BBB.....",
        "BBBB#BBBBB#BBBB.....",
        "BBBB#BBBB#BBBBB.....",
        "BBBB#BBB#BB##BB.....",
        "BBB###BB#BB##BB.....",
        "BBBBBBBBBBBBBBB.....",
        "BBBBBBBBBBBBBBB.....",  // y 15: 11 rows in all
    };
    std::vector<std::string> rows = canvas.rows(0, 32);
    for (std::uint32_t y = 0; y < 32; ++y) {
        std::string expected(44, '.');
        if (y >= 5 && y < 16) expected += picture[y - 5];
        expected.resize(64, '.');
        EXPECT_EQ(rows[y], expected) << "row " << y;
    }
    EXPECT_EQ(canvas.bad_rects(), 0);
}

TEST(OverlayGlyphs, WholeLinesMatchTheMaskFromTheGlyphTable) {
    const std::string line = "143 FPS 286 FG LAT 25 ms 1905 MHz 875 mV 212 W BAL GPU 97% CPU 41% CPU-T 88% FAN 55% T 68 C UV -75 mV";
    struct Case {
        OverlayExtent extent;
        double user_scale;
        std::string text;
        std::uint32_t unit;
    };
    const Case cases[] = {
        {{1920, 1080}, 1.0, line, 2},
        {{3840, 2160}, 1.0, line, 4},
        {{2560, 1440}, 1.5, line, 5},
        {{800, 600}, 1.0, "140 fps n/a MHz +-./0123456789 abcdefghijklmnopqrstuvwxyz", 2},
        {{640, 480}, 1.0, line, 2},  // wider than the image: cut
        {{64, 32}, 1.0, "WWWW", 2},
    };
    for (const Case& c : cases) {
        BitmapCanvas canvas = drawn(c.extent, c.text, c.user_scale);
        EXPECT_EQ(canvas.pixels(), expected_mask(c.extent, c.text, c.unit)) << c.extent.width << "x" << c.extent.height;
        EXPECT_EQ(canvas.bad_rects(), 0);
    }
}

TEST(OverlayGlyphs, OneRectanglePerRunOfLitPixelsAndTheRowsBelowThatRepeatIt) {
    // M: rows 11 1B 15 15 11 11 11 have 2, 2, 3, 3, 2, 2, 2 runs; from row 2 down the outer
    // columns are one rectangle each, the middle of rows 2 and 3 one more: 2 + 2 + 3, plus the box.
    EXPECT_EQ(drawn({1920, 1080}, "M").clears(), 1 + 7);
    // Every glyph: its rectangles paint each lit pixel once (their area is the lit area).
    for (int byte = 0; byte < 128; ++byte) {
        const char c = static_cast<char>(byte);
        BitmapCanvas canvas = drawn({1920, 1080}, std::string(1, c));
        std::uint64_t area = 0;
        for (std::size_t i = 1; i < canvas.rects().size(); ++i) area += std::uint64_t{canvas.rects()[i].width} * canvas.rects()[i].height;
        std::uint64_t lit = 0;
        for (std::uint8_t row : overlay_glyph_rows(c)) lit += static_cast<std::uint64_t>(__builtin_popcount(row));
        EXPECT_EQ(area, lit * 4) << byte;  // 2 x 2 pixels per font pixel
    }
    // A space, ':' and bytes outside ASCII draw nothing.
    EXPECT_EQ(drawn({1920, 1080}, " :\xC9\xFF").clears(), 1);
    BitmapCanvas box = drawn({1920, 1080}, "-");
    ASSERT_EQ(box.rects().size(), 2u);
    EXPECT_EQ(box.rects()[0].x, 1920 - 10 - 18);
    EXPECT_EQ(box.rects()[0].y, 10);
    EXPECT_EQ(box.rects()[0].width, 18u);
    EXPECT_EQ(box.rects()[0].height, 22u);
    EXPECT_EQ(box.rects()[1].x, 1920 - 10 - 18 + 4);  // the '-' bar: row 3, all five columns
    EXPECT_EQ(box.rects()[1].y, 14 + 3 * 2);
    EXPECT_EQ(box.rects()[1].width, 10u);
    EXPECT_EQ(box.rects()[1].height, 2u);
}

TEST(OverlayGlyphs, LettersDrawAsCapitalsAndOtherBytesBlank) {
    const OverlayExtent extent{1280, 720};
    EXPECT_EQ(drawn(extent, "bal perf mhz").pixels(), drawn(extent, "BAL PERF MHZ").pixels());
    // ':' and any byte without a glyph (Latin-1 capitals included) take a glyph's width, blank.
    const std::vector<char> colon = drawn(extent, "1:2").pixels();
    for (std::string text : {"1\xC9" "2", "1\x80" "2", "1?2", "1\xFF" "2"}) EXPECT_EQ(drawn(extent, text).pixels(), colon);
    EXPECT_EQ(overlay_glyph_rows('q'), overlay_glyph_rows('Q'));
    EXPECT_EQ(overlay_glyph_rows(' '), OverlayGlyphRows{});
    EXPECT_EQ(overlay_glyph_rows('%'), (OverlayGlyphRows{0x19, 0x19, 0x02, 0x04, 0x08, 0x13, 0x13}));

    int with_glyph = 0;
    for (int byte = 0; byte < 256; ++byte) with_glyph += overlay_glyph_rows(char(byte)) != OverlayGlyphRows{};
    EXPECT_EQ(with_glyph, 41 + 26);  // the table and the small letters
}

TEST(OverlayGlyphs, ScaleFollowsTheImageHeightAndTheUserFactor) {
    struct Case {
        std::uint32_t height;
        double user_scale;
        std::uint32_t unit;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1080, 1.0, 2}, {1260, 1.0, 2}, {1261, 1.0, 3}, {1800, 1.0, 3}, {1801, 1.0, 4},  {2160, 1.0, 4},
        {0, 1.0, 2},    {1080, 0.25, 1}, {2160, 4.0, 8}, {1440, 1.5, 5}, {1080, 0.1, 1}, {1080, -3, 1},
        {1080, nan, 1}, {1080, inf, 8}, {1080, -inf, 1}, {1080, 1e300, 8}, {1080, 3.74, 7}, {1080, 3.76, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(overlay_resolution_scale({1920, c.height}, c.user_scale), c.unit) << c.height << " " << c.user_scale;
    }
    EXPECT_EQ(overlay_text_width("", 3), 0u);
    EXPECT_EQ(overlay_text_width(" ", 3), 9u);
    EXPECT_EQ(overlay_text_width("a b", 2), 30u);
    EXPECT_EQ(overlay_text_width(":", 2), 10u);
    EXPECT_EQ(overlay_char_width(' ', 8), 24u);
}

TEST(OverlayGlyphs, SmallImagesAndLongLines) {
    EXPECT_EQ(drawn({63, 1080}, "60 FPS").clears(), 0);
    EXPECT_EQ(drawn({1920, 31}, "60 FPS").clears(), 0);
    EXPECT_EQ(drawn({1920, 1080}, "").clears(), 0);
    EXPECT_GT(drawn({64, 32}, "60 FPS").clears(), 1);

    // 200 wide at u = 2: the box spans the width less 5u on each side; the text stops at the
    // first character that would cross the text area's right edge (14 + 172).
    BitmapCanvas cut = drawn({200, 1080}, std::string(40, 'W'));
    std::vector<std::string> row = cut.rows(10, 11);
    EXPECT_EQ(row[0], std::string(10, '.') + std::string(180, 'B') + std::string(10, '.'));
    std::uint32_t rightmost_text = 0;
    for (std::uint32_t y = 0; y < 1080; ++y) {
        for (std::uint32_t x = 0; x < 200; ++x) {
            if (cut.at(x, y) == '#') rightmost_text = std::max(rightmost_text, x);
        }
    }
    EXPECT_EQ(rightmost_text, 14u + 13 * 12 + 9);  // the 14th W, the last that fits

    // u = 8 (2160 high, scale 2): 14u = 112 pixels of margins and padding.
    EXPECT_EQ(drawn({112, 2160}, "1", 2.0).clears(), 0);
    BitmapCanvas only_box = drawn({113, 2160}, "1", 2.0);
    ASSERT_EQ(only_box.rects().size(), 1u);
    EXPECT_EQ(only_box.rects()[0].x, 40);
    EXPECT_EQ(only_box.rects()[0].width, 33u);
}

TEST(OverlayGlyphs, RectanglesAreClippedToTheImage) {
    struct Case {
        std::int64_t x, y;
        std::uint64_t width, height;
        bool drawn;
        OverlayRect rect;
    };
    const Case cases[] = {
        {10, 10, 5, 5, true, {10, 10, 5, 5}},
        {-3, -2, 10, 5, true, {0, 0, 7, 3}},
        {60, 30, 10, 10, true, {60, 30, 4, 2}},
        {-10, 0, 10, 5, false, {}},
        {0, -5, 5, 5, false, {}},
        {64, 0, 5, 5, false, {}},
        {0, 32, 5, 5, false, {}},
        {0, 0, 0, 5, false, {}},
        {0, 0, UINT64_MAX, UINT64_MAX, true, {0, 0, 64, 32}},
        {INT64_MIN, 0, UINT64_MAX, 1, true, {0, 0, 64, 1}},
    };
    for (const Case& c : cases) {
        BitmapCanvas canvas({64, 32});
        overlay_clear_rect(canvas, {64, 32}, c.x, c.y, c.width, c.height, kOverlayBoxColor);
        ASSERT_EQ(canvas.clears(), c.drawn ? 1 : 0) << c.x << "," << c.y;
        if (!c.drawn) continue;
        const OverlayRect& r = canvas.rects()[0];
        EXPECT_EQ(r.x, c.rect.x);
        EXPECT_EQ(r.y, c.rect.y);
        EXPECT_EQ(r.width, c.rect.width);
        EXPECT_EQ(r.height, c.rect.height);
    }
    BitmapCanvas none({64, 32});
    overlay_draw_glyph(none, {64, 32}, 'M', 0, 0, 0, kOverlayTextColor);
    EXPECT_EQ(none.clears(), 0);
}

}  // namespace
