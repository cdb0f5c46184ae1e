/*
 * Reads bounded driver buffers as text and trims white space by code point. The buffer readers
 * stop at the first NUL or at the given size, and the first returns a view that is valid only as
 * long as the buffer.
 */
#include "gpu/driver_text.hpp"

#include <cstring>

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
    // With begin at the size and end at 0, a text of white space alone leaves begin >= end and
    // gives an empty result. For " a b " they end as 1 and 4, keeping the inner space.
    std::size_t end = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const Utf8Sequence sequence = decode_utf8(text, position);
        if (!sequence.valid || !is_unicode_whitespace(sequence.code_point)) {
            if (begin == text.size()) begin = position;
            end = position + sequence.length;
        }
        position += sequence.length;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}
