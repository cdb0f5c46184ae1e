// Test support: the picture the overlay line should give, painted one font pixel at a time
// straight from the glyph table (no runs, no rectangles, none of the drawing code): the box, then
// a u-by-u square per lit bit. Pixels: '.' untouched, 'B' the box colour, '#' the text colour. And how a
// window read back from the screen compares with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "overlay_glyphs.hpp"
#include "screen_capture.hpp"

namespace layertest {

// The overlay state file as the daemon writes it (every figure present), and the lines it gives
// with the default seven items and with all thirteen.
inline constexpr const char* kExampleOverlayState =
    "version=1\nupdated_unix_ns=1700000000000000000\ngpu_index=0\nclock_mhz=1905\nvoltage_mv=912\npower_w=212\n"
    "gpu_util_pct=97\ncpu_util_pct=41\ncpu_peak_thread_pct=88\nfan_pct=55\ntemperature_c=68\nuv_offset_mv=-75\n"
    "present_fps=143\nfps_source=nvapi-base-frame-marker\nframegen_fps=286\nframegen_active=1\nlatency_ms=18\n"
    "display_latency_ms=7\nprofile_tier=Balanced\nprofile_tier_key=balanced\nprofile_id=uv-875mv-1905mhz\nadaptive=1\n";
inline constexpr const char* kExampleLineDefaultItems = "143 FPS 286 FG LAT 25 ms 1905 MHz 875 mV 212 W BAL";
inline constexpr const char* kExampleLineAllItems =
    "143 FPS 286 FG LAT 25 ms 1905 MHz 875 mV 212 W BAL GPU 97% CPU 41% CPU-T 88% FAN 55% T 68 C UV -75 mV";

inline std::vector<char> expected_mask(dzlayer::OverlayExtent extent, std::string_view text, std::uint32_t u) {
    std::vector<char> mask(std::size_t{extent.width} * extent.height, '.');
    auto paint = [&](std::int64_t x, std::int64_t y, char pixel) {
        if (x >= 0 && y >= 0 && x < extent.width && y < extent.height) mask[std::size_t(y) * extent.width + std::size_t(x)] = pixel;
    };
    std::int64_t text_width = 0;
    for (char c : text) text_width += (c == ' ' ? 3 : 5) * u + u;
    text_width -= u;
    if (text_width + 14 * u > extent.width) text_width = extent.width - 14 * std::int64_t{u};
    const std::int64_t box_x = extent.width - 5 * std::int64_t{u} - (text_width + 4 * u);
    for (std::int64_t y = 5 * u; y < 16 * u; ++y) {
        for (std::int64_t x = box_x; x < box_x + text_width + 4 * u; ++x) paint(x, y, 'B');
    }
    std::int64_t cursor = box_x + 2 * u;
    const std::int64_t right = cursor + text_width;
    for (char c : text) {
        std::int64_t width = (c == ' ' ? 3 : 5) * std::int64_t{u};
        if (cursor + width > right) break;
        dzlayer::OverlayGlyphRows rows = dzlayer::overlay_glyph_rows(c);
        for (std::uint32_t r = 0; r < 7; ++r) {
            for (std::uint32_t col = 0; col < 5; ++col) {
                if ((rows[r] >> (4 - col) & 1) == 0) continue;
                for (std::uint32_t dy = 0; dy < u; ++dy) {
                    for (std::uint32_t dx = 0; dx < u; ++dx) paint(cursor + col * u + dx, 7 * u + r * u + dy, '#');
                }
            }
        }
        cursor += width + u;
    }
    return mask;
}

// The box of the line: where expected_mask paints 'B' or '#'.
struct MaskBox {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
inline MaskBox mask_box(const std::vector<char>& mask, std::uint32_t image_width) {
    MaskBox box;
    bool any = false;
    std::uint32_t x1 = 0, y1 = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] == '.') continue;
        auto x = static_cast<std::uint32_t>(i % image_width), y = static_cast<std::uint32_t>(i / image_width);
        if (!any) box.x = x, box.y = y, x1 = x, y1 = y;
        box.x = std::min(box.x, x), box.y = std::min(box.y, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        any = true;
    }
    if (any) box.width = x1 - box.x + 1, box.height = y1 - box.y + 1;
    return box;
}

// Pixels of the box on a window (of the mask's size) that differ from the mask: white text on
// black.
inline std::size_t box_differences(const Screen& window, const std::vector<char>& mask, const MaskBox& box) {
    constexpr std::uint32_t kBlack = 0x000000;
    constexpr std::uint32_t kWhite = 0xffffff;
    std::size_t differing = 0;
    for (std::uint32_t y = box.y; y < box.y + box.height; ++y) {
        for (std::uint32_t x = box.x; x < box.x + box.width; ++x) {
            const std::uint32_t expected = mask[std::size_t{y} * window.width + x] == '#' ? kWhite : kBlack;
            differing += window.at(x, y) != expected ? 1 : 0;
        }
    }
    return differing;
}

// Whether a vkcube window holds a whole frame. The screen is read from Xvfb's file while the
// server may still be copying vkcube's first frame into it, top to bottom; vkcube's background
// is not black, so a black corner is a part of the window not drawn yet.
inline bool whole_frame(const Screen& window) {
    constexpr std::uint32_t kBlack = 0x000000;
    const std::uint32_t right = window.width - 1, bottom = window.height - 1;
    return window.at(0, 0) != kBlack && window.at(right, 0) != kBlack && window.at(0, bottom) != kBlack &&
           window.at(right, bottom) != kBlack;
}

}  // namespace layertest
