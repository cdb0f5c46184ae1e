// UTF-8 text from untrusted bytes: lossy decoding, validity, code point walks and trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD (the
// "substitution of maximal subparts" practice, so one bad byte costs one replacement).
std::string utf8_lossy(std::string_view bytes);

// True when bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code point starting at position in valid UTF-8 text; position moves past it.
char32_t next_code_point(std::string_view text, std::size_t& position);

// True for the code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// Valid UTF-8 text without Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
