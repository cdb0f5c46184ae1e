// The overlay's drawing without Vulkan: a 5x7 bitmap font, the layout of one line of text in a
// black box in the top-right corner of the image, and that line painted as plain rectangles.
// Each rectangle goes to an OverlayCanvas: the renderer's canvas clears it in the presented
// image with vkCmdClearAttachments, a test's canvas paints it into a bitmap.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dzlayer {

// Seven row bytes, top row first; bit 0x10 is the leftmost of a row's five columns.
using OverlayGlyphRows = std::array<std::uint8_t, 7>;

struct OverlayExtent {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A clear colour in the layout of VkClearColorValue's float32 member (RGBA).
struct OverlayColor {
    float rgba[4] = {0, 0, 0, 0};
};

// A rectangle in the layout of VkRect2D (offset, then extent), always inside the image.
struct OverlayRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Receives the rectangles of a drawing, already clipped to the image, in drawing order.
class OverlayCanvas {
public:
    virtual void clear_rect(const OverlayRect& rect, const OverlayColor& colour) = 0;

protected:
    ~OverlayCanvas() = default;
};

constexpr OverlayColor overlay_color(float r, float g, float b, float a) { return OverlayColor{{r, g, b, a}}; }

inline constexpr OverlayColor kOverlayBoxColor = overlay_color(0, 0, 0, 1);   // opaque black
inline constexpr OverlayColor kOverlayTextColor = overlay_color(1, 1, 1, 1);  // opaque white
// Neither side of the image may be smaller than this for the overlay to be drawn.
inline constexpr std::uint32_t kOverlayMinWidth = 64;
inline constexpr std::uint32_t kOverlayMinHeight = 32;
inline constexpr std::uint32_t kOverlayMaxUnit = 8;

// The glyph of a byte: ASCII letters draw as their capitals; every byte without a glyph (the
// space, ':', anything outside ASCII) is seven empty rows.
OverlayGlyphRows overlay_glyph_rows(char c);

// 3 units for a space, else 5 (a character without a glyph still takes a glyph's width).
std::uint64_t overlay_char_width(char c, std::uint32_t unit);
// The character widths plus one unit between each two neighbours; 0 for an empty text.
std::uint64_t overlay_text_width(std::string_view text, std::uint32_t unit);

// The nearest of the heights 1080, 1440 and 2160 (ties to the smaller) gives 2, 3 or 4.
std::uint32_t overlay_base_resolution_scale(std::uint32_t height);
// Pixels per font pixel, 1 to 8: the base scale times the user's size factor, rounded.
std::uint32_t overlay_resolution_scale(OverlayExtent extent, double user_scale);

// One rectangle clipped to the image; nothing when it is empty or lies wholly outside.
void overlay_clear_rect(OverlayCanvas& canvas, OverlayExtent extent, std::int64_t x, std::int64_t y,
                        std::uint64_t width, std::uint64_t height, const OverlayColor& colour);

// One character at (x, y), a unit-by-unit square per font pixel: one rectangle per horizontal
// run of lit pixels in a row, reaching down over the rows below that have the same run (each
// rectangle costs the driver a clear, and vertical strokes are common).
void overlay_draw_glyph(OverlayCanvas& canvas, OverlayExtent extent, char c, std::int64_t x, std::int64_t y,
                        std::uint32_t unit, const OverlayColor& colour);

// The line in its black box, 5 units from the image's top and right edges. A line wider than
// the image fills the width less the margins and stops at the first character that would
// cross the box's text area. Nothing for an empty text or an image under 64x32.
void overlay_draw_text(OverlayCanvas& canvas, OverlayExtent extent, std::string_view text, double user_scale);

}  // namespace dzlayer
