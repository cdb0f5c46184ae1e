// Short texts every room writes: ASCII white space trimmed, ASCII lower case, numbers with a
// fixed count of decimals, with their sign or in their shortest form, and a message joined with
// its parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True for the six ASCII white-space bytes: space, \t, \n, \v, \f and \r.
bool is_ascii_blank(char c);

// The text without ASCII white space (is_ascii_blank) at both ends; other bytes, Unicode white
// space included, are kept.
std::string_view trim_ascii_whitespace(std::string_view text);

// The text with the ASCII capitals A-Z made small; every other byte is kept.
std::string ascii_lower(std::string_view text);

// The lines of a text joined with " | " (a carriage return before a line feed is dropped).
std::string join_part_lines(std::string_view text);

// "<message> | <part> | <part>": each present part has its lines joined, empty parts are
// dropped, the message is trimmed; either side alone when the other is empty.
std::string status_message(std::string_view message, const std::vector<std::optional<std::string>>& parts);

// Whole number text of x rounded to nearest, ties to even ("66", "-3").
std::string rounded_text(double x);
// x with one (or two) decimals, as "65.0" ("123.46").
std::string one_decimal_text(double x);
std::string two_decimal_text(double x);
// A double in its shortest form without exponent: 65, 65.5, 0.05.
std::string shortest_text(double x);
// A whole number with its sign always written: +500, -75, +0.
std::string sign_text(std::int64_t value);
