#include "base/utf8_text.hpp"

#include <cstdint>

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of a well-formed sequence starting with lead, or 0 for a byte that never starts
// one; second_low/second_high bound the byte after the lead (this excludes overlongs,
// surrogates and code points above U+10FFFF).
struct SequenceShape {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

SequenceShape sequence_shape(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Number of bytes from position that form a valid sequence prefix: the full length when the
// sequence is complete, else the length of its maximal valid subpart (at least 1).
std::size_t valid_prefix(std::string_view bytes, std::size_t position, bool& complete) {
    auto lead = static_cast<unsigned char>(bytes[position]);
    complete = false;
    if (lead < 0x80) {
        complete = true;
        return 1;
    }
    SequenceShape shape = sequence_shape(lead);
    if (shape.length == 0) return 1;
    std::size_t taken = 1;
    while (taken < shape.length) {
        if (position + taken >= bytes.size()) return taken;
        auto byte = static_cast<unsigned char>(bytes[position + taken]);
        unsigned char low = taken == 1 ? shape.second_low : 0x80;
        unsigned char high = taken == 1 ? shape.second_high : 0xBF;
        if (byte < low || byte > high) return taken;
        ++taken;
    }
    complete = true;
    return taken;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        bool complete = false;
        std::size_t length = valid_prefix(bytes, position, complete);
        if (complete) {
            text.append(bytes.substr(position, length));
        } else {
            text.append(replacement_character);
        }
        position += length;
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        bool complete = false;
        position += valid_prefix(bytes, position, complete);
        if (!complete) return false;
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& position) {
    auto lead = static_cast<unsigned char>(text[position]);
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (length > text.size() - position) {
        // A sequence cut off by the end of the text: never read or step past the end.
        position = text.size();
        return 0xFFFD;
    }
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && position + i < text.size(); ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[position + i]) & 0x3F);
    }
    position += length;
    return value;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_whitespace(next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point: continuation bytes are 10xxxxxx.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t cursor = start;
        if (!is_unicode_whitespace(next_code_point(text, cursor))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}
