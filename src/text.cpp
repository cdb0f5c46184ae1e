/*
 * Trims white space off both ends of a UTF-8 view without copying, so the result points into the
 * caller's bytes. The front is decoded character by character; the back first steps over
 * continuation bytes to a character's start, then uses the same decoder.
 */
#include "text.hpp"

#include <cstdint>

namespace {

bool is_white_space(std::uint32_t code_point) {
    if (code_point >= 0x09 && code_point <= 0x0d) return true;
    if (code_point >= 0x2000 && code_point <= 0x200a) return true;
    switch (code_point) {
        case 0x20:
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000: return true;
        default: return false;
    }
}

// Length in bytes of the white-space character that starts at text[at], or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
    // A continuation byte as lead gives 0, and so does a character cut off by the end of text,
    // which keeps the reads below in range.
    std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    // Keeps the lead byte's payload bits: for C2 A0, 0xc2 & 0x1f is 2, and 2 << 6 | 0x20 gives
    // 0xa0.
    std::uint32_t code_point = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(at + i) & 0x3f);
    }
    return is_white_space(code_point) ? length : 0;
}

// Start of the UTF-8 character that ends just before text[end].
std::size_t character_start_before(std::string_view text, std::size_t end) {
    // Needs end above 0; goes back at most four bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    return start;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = white_space_at(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = character_start_before(text, end);
        // The character must reach exactly to end: for a space followed by a stray 0x80, length 1
        // is not 2, so trimming stops.
        if (start < begin || white_space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}
