// Compact JSON text output and the number helpers it rests on. Used where the daemon
// writes records with a fixed key order, which a document tree (keys sorted) cannot give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8_text.hpp"  // decode_utf8, append_utf8

// text in double quotes for an error message: quote, backslash, tab, line feed, carriage return
// and NUL as "\"", "\\", "\t", "\n", "\r" and "\0", other C0 and C1 controls as "\u{1b}",
// anything else (bytes that are no UTF-8 too) as it is.
std::string quoted_text(std::string_view text);

// Appends `text` as a JSON string: quote, backslash and control characters escaped, everything
// else (slash and non-ASCII included) unchanged. When `text` is not valid UTF-8 nothing is
// appended and the result is false.
[[nodiscard]] bool append_json_string(std::string& out, std::string_view text);

void append_json_integer(std::string& out, std::int64_t value);
void append_json_unsigned(std::string& out, std::uint64_t value);

// Appends the shortest text that reads back to the same double: whole numbers with ".0",
// exponent form below 1e-5 and from 1e16 on ("1e300", "2.5e-7"); null when not finite.
void append_json_double(std::string& out, double value);

// The shortest decimal digits of a finite double, written out without an exponent and without a
// fraction when whole: "60", "62.5", "0.00000025", "-0".
std::string plain_decimal_text(double value);

// Writes a JSON object member by member: the opening brace at construction, a comma before every
// member but the first, the closing brace at finish().
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out);

    // Writes the separator, the key and the colon; the caller appends the value to out().
    std::string& member(std::string_view key);
    void finish();
    std::string& out() { return out_; }

private:
    std::string& out_;
    bool first_ = true;
};
