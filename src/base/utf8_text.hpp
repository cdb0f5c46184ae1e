// UTF-8 text from untrusted bytes: lossy decoding, validity, code point walks and trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// One UTF-8 sequence read from untrusted bytes. Well-formed (valid): its length and code point.
// Ill-formed: the length of its maximal valid beginning (at least 1, the "maximal subpart" that
// one U+FFFD replaces) and U+FFFD. Overlong forms, surrogates and code points above U+10FFFF
// are ill-formed.
struct Utf8Sequence {
    std::size_t length = 0;
    char32_t code_point = 0;
    bool valid = false;
};

// The sequence that starts at byte `at` of bytes (at < bytes.size()). The one UTF-8 decoder of
// the daemon: every reader of UTF-8 walks text with it.
Utf8Sequence decode_utf8(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of a code point (which must not be a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Where text can be cut at or before byte `at` without splitting a UTF-8 sequence: `at` moved
// back over continuation bytes, at most three (the most one sequence has), so that a run of
// stray continuation bytes never moves a cut far back.
std::size_t utf8_boundary_before(std::string_view text, std::size_t at);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD (the
// "substitution of maximal subparts" practice, so one bad byte costs one replacement).
std::string utf8_lossy(std::string_view bytes);

// True when bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code point starting at position; position moves past it. An ill-formed sequence reads
// as U+FFFD and is stepped over whole.
char32_t next_code_point(std::string_view text, std::size_t& position);

// True for the code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// Valid UTF-8 text without Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// bytes trimmed of Unicode white space at both ends; none when bytes are not valid UTF-8.
std::optional<std::string> trimmed_utf8_text(std::string_view bytes);

// C0 controls, DEL and C1 controls (U+0000-U+001F, U+007F-U+009F).
bool is_control_code_point(char32_t code_point);

// 1 to max_bytes bytes of UTF-8 without control characters (is_control_code_point).
bool is_bounded_text(std::string_view text, std::size_t max_bytes);
