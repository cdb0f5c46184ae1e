// Texts that the NVIDIA libraries write into fixed-size buffers. A driver may fill the whole
// buffer without a terminating NUL or hand back bytes that are not UTF-8; these readers never
// look past the buffer and decide what such a text reads as.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8_text.hpp"  // is_valid_utf8, utf8_lossy

// The bytes before the first NUL of buffer (all of them when there is none).
std::string_view text_in_buffer(const char* buffer, std::size_t size);

// The buffer's text when it is valid UTF-8, else absent.
std::optional<std::string> utf8_text_in_buffer(const char* buffer, std::size_t size);

// bytes without leading and trailing white space (ASCII and Unicode white space).
std::string trim_white_space(std::string_view text);
