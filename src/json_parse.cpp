#include "json_parse.hpp"

#include <string>

namespace {

using Json = nlohmann::json;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's DOM builder with a depth count: refusing a container start stops the parse.
class DepthLimitedParser : public DomParser {
public:
    DepthLimitedParser(Json& root, std::size_t max_depth) : DomParser(root, false), max_depth_(max_depth) {}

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
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        message_ = error.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::string& message() const { return message_; }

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
};

// The library prefixes its texts with "[json.exception.<kind>.<id>] "; clients get the
// description alone.
std::string without_exception_tag(const std::string& text) {
    if (text.empty() || text.front() != '[') return text;
    auto close = text.find("] ");
    return close == std::string::npos ? text : text.substr(close + 2);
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
    return fail(without_exception_tag(parser.message()));
}

std::optional<std::uint64_t> json_unsigned_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}
