// A strict pull reader of JSON text: the caller asks for the next value, key or element and gets
// it, or the failure met there with the text's position (" at line L column C"). Strings are
// checked to be valid UTF-8; nesting deeper than the depth limit fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// What kind of value stands next, judged by its first byte.
enum class JsonKind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// One JSON scalar as read. A number without fraction or exponent is an integer when it lies in
// 0..2^64-1 (Unsigned) or -2^63..-1 (Negative); every other number, -0 included, is a Float.
struct JsonScalar {
    enum class Type : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String };
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0;
    std::string_view text;  // a String's unescaped text; valid until the reader moves on
};

class JsonPullReader {
public:
    static constexpr std::size_t default_depth_limit = 128;

    explicit JsonPullReader(std::string_view text, std::size_t depth_limit = default_depth_limit);

    // Skips white space and tells what value stands next, without taking it.
    Result<JsonKind> peek_value();
    // Takes a null, boolean, number or string.
    Result<JsonScalar> read_scalar();

    // Takes the opening brace.
    Status begin_object();
    // The key of the next member (its colon not yet taken), or nothing when the closing brace
    // stands next (not yet taken).
    Result<std::optional<std::string_view>> next_key();
    Status read_colon();
    // Takes the closing brace.
    Status end_object();

    // Takes the opening bracket.
    Status begin_array();
    // True when another element stands next; false when the closing bracket does (not yet taken).
    Result<bool> next_element();
    // Takes the closing bracket; anything else left in the array fails ("trailing characters",
    // "trailing comma").
    Status end_array();

    // Only white space may follow.
    Status finish();

    // Skips white space and returns the next byte without taking it; nothing at the end.
    std::optional<char> peek_byte();
    void take_byte() { ++index_; }

    // A failure at the position reached (bytes taken so far), or one that includes the next byte.
    Failure failure_here(std::string message) const;
    Failure failure_at_next(std::string message) const;

private:
    Failure failure_at(std::size_t offset, std::string message) const;
    Status enter_nested();
    Result<std::string_view> read_string_body();
    Status read_escape();
    Result<char32_t> read_hex_escape();
    Result<JsonScalar> read_number();
    Status read_literal(std::string_view literal);

    std::string_view text_;
    std::size_t index_ = 0;
    std::size_t depth_limit_;
    std::vector<bool> no_member_yet_;  // one entry per open array or object
    std::string scratch_;              // unescaped text of the last string that had escapes
};
