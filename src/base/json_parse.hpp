// Parsing JSON text from clients into a document, with a bound on nesting depth so that a
// hostile line of nested brackets cannot exhaust memory or the stack of a later walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

inline constexpr std::size_t json_nesting_limit = 128;

// Longest text an error answer quotes whole (parser tokens, method and field names).
inline constexpr std::size_t text_excerpt_bytes = 64;

// The text itself when it has at most max_bytes, else its start, "..." and its end, cut at
// UTF-8 sequence boundaries, so that an error answer or log line never echoes a megabyte a
// client sent. Every refusal that names a key, method, option or value it was given quotes it
// through this.
std::string text_excerpt(std::string_view text, std::size_t max_bytes = text_excerpt_bytes);

// Longest list of names an error answer quotes whole.
inline constexpr std::size_t name_list_excerpt_bytes = 256;

// The names sorted by their bytes, each as its excerpt, joined with ", ", and the list as an
// excerpt of name_list_excerpt_bytes: "alpha, zeta".
std::string name_list_excerpt(std::vector<std::string_view> names);

// Parses text as exactly one JSON document (only white space may follow it). Objects keep
// the last value of a repeated key. A number is an integer only without fraction and
// exponent and when it is not -0, which is the floating-point -0.0. The failure text is the parser's description of the
// fault with its line and column, for example
// "parse error at line 1, column 2: syntax error while parsing object key - ...".
// Arrays and objects nested deeper than max_depth are refused in the same form.
Result<nlohmann::json> parse_json_document(std::string_view text, std::size_t max_depth = json_nesting_limit);

// The value of a JSON integer that is not negative; none for any other value (fractional
// numbers such as 1.0 included).
std::optional<std::uint64_t> json_unsigned_integer(const nlohmann::json& value);

// The same, when it also fits 32 bits.
std::optional<std::uint32_t> json_u32(const nlohmann::json& value);

// ---- Request fields ----

// The member named key of a request; null when the request is not an object or has no such
// member.
const nlohmann::json* json_member(const nlohmann::json& request, std::string_view key);

// Longest short text field of a request.
inline constexpr std::size_t bounded_text_max_bytes = 256;

// A short text field: a string of 1 to 256 bytes without control characters (below 0x20,
// and 0x7F to 0x9F), returned unchanged; else "invalid <field>".
Result<std::string> request_bounded_text(const nlohmann::json& request, std::string_view field);
