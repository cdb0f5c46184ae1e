// Test support: what a private Xvfb shows, read back from the framebuffer file it keeps with
// -fbdir (an XWD image, header in big-endian words), and written out as a PNG for people to look
// at. No tool beyond Xvfb itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace layertest {

// A screen's pixels as 0xRRGGBB, row by row.
struct Screen {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
};

// The part of the screen at (x, y) of the size; none when it does not lie within the screen.
std::optional<Screen> crop(const Screen& screen, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                           std::uint32_t height);
// Where a window shows on a screen whose root window is black: the first pixel that is not
// black, row by row; none on a black screen.
struct ScreenPoint {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
std::optional<ScreenPoint> first_lit_pixel(const Screen& screen);

// The screen in Xvfb's framebuffer file (Xvfb_screen0 of its -fbdir), for a 24- or 32-bit
// TrueColor screen; none when the file cannot be read or has another format.
std::optional<Screen> read_xvfb_screen(const std::string& path);

// Writes the screen as an 8-bit RGB PNG (uncompressed deflate blocks); false on failure.
bool write_png(const Screen& screen, const std::string& path);

}  // namespace layertest
