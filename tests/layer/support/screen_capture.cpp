/*
 * Turns an XWD dump of the screen into 0xRRGGBB pixels, cuts rectangles out of it, finds its first
 * non-black pixel and saves it as a PNG. Reading checks the header before touching pixel data, so
 * an unsupported or truncated dump gives an empty optional instead of a partial picture. Writing
 * needs no image library: the rows go uncompressed into a zlib stream, which is then wrapped in
 * PNG chunks with their checksums. The functions share no state but a CRC table built on first
 * use.
 */
#include "support/screen_capture.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <iterator>

namespace layertest {

namespace {

// The caller guarantees four bytes from at. The cast to unsigned char keeps bytes above 0x7f from
// sign-extending over the others; 00 00 07 80 gives 1920.
std::uint32_t big_endian_word(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The XWD header fields used, by word index.
enum XwdField : std::size_t {
    // Each index times 4 is a byte offset; the last one, 19, ends at byte 80, inside the 100 bytes
    // the reader insists on.
    kHeaderSize = 0,
    kPixmapFormat = 2,
    kPixmapWidth = 4,
    kPixmapHeight = 5,
    kByteOrder = 7,
    kBitsPerPixel = 11,
    kBytesPerLine = 12,
    kVisualClass = 13,
    kRedMask = 14,
    kGreenMask = 15,
    kBlueMask = 16,
    kColormapEntries = 19,  // ncolors: 12-byte entries after the header
};
constexpr std::uint32_t kZPixmap = 2;
constexpr std::uint32_t kTrueColor = 4;

// The 8 bits of a pixel under mask, as a byte.
std::uint32_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // An empty mask would make the shift below 32, which is undefined for a 32-bit value.
    if (mask == 0) return 0;
    // With mask 0x00ff00 the shift is 8, so pixel 0x123456 gives 0x34.
    const int shift = std::countr_zero(mask);
    return ((pixel & mask) >> shift) & 0xff;
}

std::array<std::uint32_t, 256> crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

std::uint32_t crc32(const std::string& bytes) {
    static const std::array<std::uint32_t, 256> table = crc_table();
    std::uint32_t c = 0xffffffffu;
    for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void put_word(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift & 0xff));
}

// The type must have four characters, as exactly four are read. The CRC covers type and data but
// not the length.
void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_word(out, static_cast<std::uint32_t>(data.size()));
    std::string typed = std::string(type, 4) + data;
    out += typed;
    put_word(out, crc32(typed));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& data) {
    // The two header bytes read as one big-endian number, 0x7801, must be a multiple of 31.
    std::string out = "\x78\x01";
    std::size_t at = 0;
    // The body runs once even for empty data, because the stream needs a final block.
    do {
        // A stored block has a 16-bit length: 70000 bytes become blocks of 65535 and 4465, only
        // the second marked last.
        const std::size_t length = std::min<std::size_t>(data.size() - at, 65535);
        const bool last = at + length == data.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(length & 0xff));
        out.push_back(static_cast<char>(length >> 8));
        // The length is repeated as its complement, low byte first: length 5 is written 05 00 fa
        // ff.
        out.push_back(static_cast<char>(~length & 0xff));
        out.push_back(static_cast<char>((~length >> 8) & 0xff));
        out.append(data, at, length);
        at += length;
    } while (at < data.size());
    // Adler-32 of the uncompressed data, stored big-endian unlike the block lengths; the single
    // byte 97 gives 0x00620062.
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_word(out, b << 16 | a);
    return out;
}

}  // namespace

std::optional<Screen> read_xvfb_screen(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that can't be opened reads as empty and ends here too.
    if (bytes.size() < 100) return std::nullopt;
    auto field = [&](XwdField index) { return big_endian_word(bytes, index * 4); };
    if (field(kPixmapFormat) != kZPixmap || field(kVisualClass) != kTrueColor || field(kBitsPerPixel) != 32) {
        return std::nullopt;
    }
    Screen screen;
    screen.width = field(kPixmapWidth);
    screen.height = field(kPixmapHeight);
    const std::uint32_t bytes_per_line = field(kBytesPerLine);
    const bool little_endian = field(kByteOrder) == 0;
    const std::uint32_t masks[3] = {field(kRedMask), field(kGreenMask), field(kBlueMask)};
    const std::size_t start = std::size_t{field(kHeaderSize)} + std::size_t{field(kColormapEntries)} * 12;
    // Rows may be padded but not shorter than their pixels. With this check every read below stays
    // inside the file's bytes; the 64-bit products keep large header values from wrapping.
    if (bytes_per_line < std::size_t{screen.width} * 4 ||
        bytes.size() < start + std::size_t{bytes_per_line} * screen.height) {
        return std::nullopt;
    }
    screen.pixels.reserve(std::size_t{screen.width} * screen.height);
    for (std::uint32_t y = 0; y < screen.height; ++y) {
        for (std::uint32_t x = 0; x < screen.width; ++x) {
            const std::size_t at = start + std::size_t{y} * bytes_per_line + std::size_t{x} * 4;
            std::uint32_t pixel = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                // Bytes are taken most significant first: in a little-endian dump 56 34 12 00 is
                // read backwards and gives 0x00123456.
                const std::uint32_t byte = static_cast<unsigned char>(bytes[at + (little_endian ? 3 - i : i)]);
                pixel = pixel << 8 | byte;
            }
            screen.pixels.push_back(channel(pixel, masks[0]) << 16 | channel(pixel, masks[1]) << 8 |
                                    channel(pixel, masks[2]));
        }
    }
    return screen;
}

std::optional<Screen> crop(const Screen& screen, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                           std::uint32_t height) {
    // Widened so that a large x plus width can't wrap around and pass.
    if (std::uint64_t{x} + width > screen.width || std::uint64_t{y} + height > screen.height) return std::nullopt;
    Screen part;
    part.width = width;
    part.height = height;
    part.pixels.reserve(std::size_t{width} * height);
    for (std::uint32_t row = y; row < y + height; ++row) {
        const auto start = screen.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{row} * screen.width + x);
        part.pixels.insert(part.pixels.end(), start, start + width);
    }
    return part;
}

// Scans row by row, so the result is the leftmost lit pixel of the topmost lit row: index 1925 at
// width 1920 is (5, 1).
std::optional<ScreenPoint> first_lit_pixel(const Screen& screen) {
    for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
        if (screen.pixels[i] != 0) {
            return ScreenPoint{static_cast<std::uint32_t>(i % screen.width), static_cast<std::uint32_t>(i / screen.width)};
        }
    }
    return std::nullopt;
}

bool write_png(const Screen& screen, const std::string& path) {
    std::string header;
    put_word(header, screen.width);
    put_word(header, screen.height);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    std::string raw;
    // Three bytes a pixel plus the filter byte that starts each row.
    raw.reserve((std::size_t{screen.width} * 3 + 1) * screen.height);
    for (std::uint32_t y = 0; y < screen.height; ++y) {
        raw.push_back(0);  // no filter
        for (std::uint32_t x = 0; x < screen.width; ++x) {
            const std::uint32_t pixel = screen.at(x, y);
            raw.push_back(static_cast<char>(pixel >> 16 & 0xff));
            raw.push_back(static_cast<char>(pixel >> 8 & 0xff));
            raw.push_back(static_cast<char>(pixel & 0xff));
        }
    }
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", "");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return static_cast<bool>(out);
}

}  // namespace layertest
