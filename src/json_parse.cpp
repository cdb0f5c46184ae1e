#include "json_parse.hpp"

#include <algorithm>
#include <string>

namespace {

using Json = nlohmann::json;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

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
    bool parse_error(std::size_t bytes_read, const std::string&, const nlohmann::detail::exception& error) {
        message_ = error.what();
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

// The library prefixes its texts with "[json.exception.<kind>.<id>] "; clients get the
// description alone.
std::string without_exception_tag(const std::string& text) {
    if (text.empty() || text.front() != '[') return text;
    auto close = text.find("] ");
    return close == std::string::npos ? text : text.substr(close + 2);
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

Result<nlohmann::json> parse_json_document(std::string_view text, std::size_t max_depth) {
    Json document;
    DepthLimitedParser parser(document, max_depth);
    bool parsed = Json::sax_parse(text, &parser, nlohmann::json::input_format_t::json, true);
    if (parsed) return document;
    if (parser.too_deep()) return fail(nesting_error(text, max_depth));
    return fail(parse_error_text(text, without_exception_tag(parser.message()), parser.bytes_read()));
}

std::optional<std::uint64_t> json_unsigned_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}
