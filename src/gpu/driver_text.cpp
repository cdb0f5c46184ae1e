#include "gpu/driver_text.hpp"

#include <cstdint>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence at the start of bytes, or the length of its
// longest well-formed prefix negated (-1 for a byte that starts no sequence at all).
// Follows the Unicode "maximal subpart" rule, so each broken sequence becomes one U+FFFD.
int sequence_length(std::string_view bytes, char32_t* code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    int continuation = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
        if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0) second_low = 0x90;   // no overlong forms
        if (lead == 0xF4) second_high = 0x8F;  // nothing past U+10FFFF
    } else {
        return -1;
    }
    char32_t value = lead & (0x3F >> continuation);
    for (int i = 1; i <= continuation; ++i) {
        const std::uint8_t low = i == 1 ? second_low : 0x80;
        const std::uint8_t high = i == 1 ? second_high : 0xBF;
        if (static_cast<std::size_t>(i) >= bytes.size() || byte(i) < low || byte(i) > high) return -i;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    *code_point = value;
    return continuation + 1;
}

}  // namespace

std::string_view text_in_buffer(const char* buffer, std::size_t size) {
    const void* nul = std::memchr(buffer, '\0', size);
    return {buffer, nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)};
}

std::optional<std::string> utf8_text_in_buffer(const char* buffer, std::size_t size) {
    std::string_view text = text_in_buffer(buffer, size);
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

std::string trim_white_space(std::string_view text) {
    // Walk the code points once, remembering where the non-white text starts and ends; bytes
    // that are not UTF-8 count as text.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        char32_t code_point = 0;
        int length = sequence_length(text.substr(position), &code_point);
        std::size_t step = static_cast<std::size_t>(length > 0 ? length : -length);
        if (length < 0 || !is_unicode_whitespace(code_point)) {
            if (begin == text.size()) begin = position;
            end = position + step;
        }
        position += step;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}
