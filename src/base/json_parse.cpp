#include "base/json_parse.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8_text.hpp"

namespace {

using Json = nlohmann::json;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

std::string_view without_exception_tag(std::string_view text);
std::string with_token_excerpt(std::string_view message, const std::string& token);

// The library's DOM builder with a depth count: refusing a container start stops the parse.
class DepthLimitedParser : public DomParser {
public:
    DepthLimitedParser(Json& root, std::size_t max_depth) : DomParser(root, false), max_depth_(max_depth) {}

    // The library hands "-0" over as the signed integer 0. Keep it the floating-point -0.0:
    // a field that asks for an integer then refuses it rather than reading 0, and a double
    // keeps its sign.
    bool number_integer(std::int64_t value) {
        if (value == 0) return DomParser::number_float(-0.0, "-0");
        return DomParser::number_integer(value);
    }

    bool start_object(std::size_t elements) { return enter() && DomParser::start_object(elements); }
    bool start_array(std::size_t elements) { return enter() && DomParser::start_array(elements); }
    bool end_object() {
        --depth_;
        return DomParser::end_object();
    }
    bool end_array() {
        --depth_;
        return DomParser::end_array();
    }
    bool parse_error(std::size_t bytes_read, const std::string& last_token, const nlohmann::detail::exception& error) {
        // Only the excerpt is kept: the library's text and token can be a megabyte long each.
        message_ = with_token_excerpt(without_exception_tag(error.what()), last_token);
        bytes_read_ = bytes_read;
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::string& message() const { return message_; }
    std::size_t bytes_read() const { return bytes_read_; }

private:
    bool enter() {
        if (depth_ == max_depth_) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    std::string message_;
    std::size_t bytes_read_ = 0;
};

// The library quotes the whole token it stopped in ("last read: '<token>'", "number overflow
// parsing '<token>'"), which can be a megabyte long: quote an excerpt instead. The token is
// found where it lies, without a quoted copy of it.
std::string with_token_excerpt(std::string_view message, const std::string& token) {
    if (token.size() <= text_excerpt_bytes) return std::string(message);
    for (std::size_t at = message.find(token); at != std::string_view::npos; at = message.find(token, at + 1)) {
        const std::size_t end = at + token.size();
        if (at > 0 && message[at - 1] == '\'' && end < message.size() && message[end] == '\'') {
            std::string excerpted(message.substr(0, at));
            excerpted += text_excerpt(token);
            excerpted += message.substr(end);
            return excerpted;
        }
    }
    return std::string(message);
}

// Line and column of the byte at offset, counted as the parser counts them (1-based column of
// that byte on its line).
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
    std::string_view before = text.substr(0, offset);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    return {line, offset - line_start + 1};
}

// The library prefixes its texts with "[json.exception.<kind>.<id>] "; clients get the
// description alone.
std::string_view without_exception_tag(std::string_view text) {
    if (text.empty() || text.front() != '[') return text;
    auto close = text.find("] ");
    return close == std::string_view::npos ? text : text.substr(close + 2);
}

// The parser's text with where it stopped. Syntax errors carry "parse error at line L, column C"
// already; a number too large for a double ("number overflow parsing '1e999'") comes without
// it, and gets the same prefix, the column being the last byte read as the parser counts it.
std::string parse_error_text(std::string_view text, const std::string& message, std::size_t bytes_read) {
    if (message.rfind("parse error", 0) == 0) return message;
    std::string_view read = text.substr(0, bytes_read);
    std::size_t line_start = read.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    auto line = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n')) + 1;
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(read.size() - line_start) +
           ": " + message;
}

// Line and column (1-based, columns in bytes as the parser counts them) of the bracket
// that opens nesting level max_depth + 1. The parser read everything before it as valid
// JSON, so a plain walk that skips strings finds it.
std::string nesting_error(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    std::size_t line = 1;
    std::size_t column = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') in_string = true;
        if (c == ']' || c == '}') --depth;
        if (c == '[' || c == '{') {
            if (depth == max_depth) break;
            ++depth;
        }
    }
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": nesting deeper than " + std::to_string(max_depth) + " levels";
}

}  // namespace

std::string text_excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    const std::size_t half = max_bytes / 2;
    std::size_t head = utf8_boundary_before(text, half);
    std::size_t tail = utf8_boundary_before(text, text.size() - half);
    return std::string(text.substr(0, head)) + "..." + std::string(text.substr(tail));
}

std::string name_list_excerpt(std::vector<std::string_view> names) {
    std::sort(names.begin(), names.end());
    std::string list;
    for (std::string_view name : names) {
        if (!list.empty()) list += ", ";
        list += text_excerpt(name);
    }
    return text_excerpt(list, name_list_excerpt_bytes);
}

Result<nlohmann::json> parse_json_document(std::string_view text, std::size_t max_depth) {
    Json document;
    DepthLimitedParser parser(document, max_depth);
    bool parsed = Json::sax_parse(text, &parser, nlohmann::json::input_format_t::json, true);
    // The library takes a NUL byte outside a string for the end of the input, so anything after
    // it would be ignored. A raw NUL is never valid JSON: it is refused where the library
    // stopped at it (inside a string the library refuses it itself).
    std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos && (parsed || parser.bytes_read() > nul)) {
        bool library_refused_it = !parsed && parser.message().find("end of input") == std::string::npos;
        if (!library_refused_it) {
            auto [line, column] = position_of(text, nul);
            return fail("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                        ": syntax error while parsing value - invalid literal; last read: '<U+0000>'");
        }
    }
    if (parsed) return document;
    if (parser.too_deep()) return fail(nesting_error(text, max_depth));
    return fail(parse_error_text(text, parser.message(), parser.bytes_read()));
}

std::optional<std::uint64_t> json_unsigned_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> json_u32(const nlohmann::json& value) {
    std::optional<std::uint64_t> wide = json_unsigned_integer(value);
    if (!wide || *wide > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*wide);
}

const nlohmann::json* json_member(const nlohmann::json& request, std::string_view key) {
    if (!request.is_object()) return nullptr;
    auto found = request.find(key);
    return found == request.end() ? nullptr : &*found;
}

Result<std::string> request_bounded_text(const nlohmann::json& request, std::string_view field) {
    const nlohmann::json* member = json_member(request, field);
    if (member == nullptr || !member->is_string() ||
        !is_bounded_text(member->get_ref<const std::string&>(), bounded_text_max_bytes)) {
        return fail("invalid " + std::string(field));
    }
    return member->get<std::string>();
}
