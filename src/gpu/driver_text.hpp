// Texts that the NVIDIA libraries write into fixed-size buffers. A driver may fill the whole
// buffer without a terminating NUL or hand back bytes that are not UTF-8; these readers never
// look past the buffer and decide what such a text reads as.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes before the first NUL of buffer (all of them when there is none).
std::string_view text_in_buffer(const char* buffer, std::size_t size);

// The buffer's text when it is valid UTF-8, else absent.
std::optional<std::string> utf8_text_in_buffer(const char* buffer, std::size_t size);

// bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// bytes without leading and trailing white space (ASCII and Unicode white space).
std::string trim_white_space(std::string_view text);
