// Fuzzes both runtime spec readers with arbitrary text. Every input either reads, and then writes
// and reads back to the same record and the same bytes, or fails with exactly one message; the
// text reader's message ends with one position that lies inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "spec/runtime_spec.hpp"

namespace {

using fuzz_support::broken;
using fuzz_support::check;

// The failure of the text reader: one message, then " at line L column C" with L and C inside the text.
void check_text_failure(std::string_view text, const std::string& error) {
    const std::size_t at = error.rfind(" at line ");
    check(at != std::string::npos && at > 0, "text failure without message and position", error);
    const std::string ending = error.substr(at + 9);
    const std::size_t column_at = ending.find(" column ");
    const auto number = [&](const std::string& digits) {
        check(!digits.empty() && digits.size() < 10 && digits.find_first_not_of("0123456789") == std::string::npos,
              "malformed position", error);
        return static_cast<std::size_t>(std::stoul(digits));
    };
    check(column_at != std::string::npos, "text failure without column", error);
    const std::size_t line = number(ending.substr(0, column_at));
    const std::size_t column = number(ending.substr(column_at + 8));
    check(line >= 1, "failure line 0", error);
    std::size_t line_start = 0;
    for (std::size_t at_line = 1; at_line < line; ++at_line) {
        const std::size_t newline = text.find('\n', line_start);
        check(newline != std::string_view::npos, "failure line beyond the text", error);
        line_start = newline + 1;
    }
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    check(column <= line_end - line_start, "failure column beyond its line", error);
}

// A read spec writes, reads back equal and writes the same bytes again; the other operations run.
void check_round_trip(const RuntimeSpec& spec) {
    std::string first;
    const Status written = write_runtime_spec(spec, first);
    check(written.ok(), "writing a read spec failed", written.ok() ? "" : written.error());
    const auto again = runtime_spec_from_json(first);
    check(again.ok(), "written spec does not read back", again.ok() ? first : again.error());
    check(again.value() == spec, "written spec reads back different", first);
    std::string second;
    check(write_runtime_spec(again.value(), second).ok(), "second writing failed", first);
    check(second == first, "second writing differs", second);

    (void)active_profile_id(spec);
    if (validate_runtime_spec(spec).ok()) {
        check(validate_runtime_spec(stock_fallback_spec(spec)).ok(), "stock fallback of a valid spec is invalid", first);
    }
}

// Keeps a parsed document as shallow as request lines are kept.
bool within_depth(int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 128; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto from_text = runtime_spec_from_json(text);
    if (from_text.ok()) {
        check_round_trip(from_text.value());
    } else {
        check_text_failure(text, from_text.error());
    }

    const nlohmann::json document = nlohmann::json::parse(text, within_depth, false);
    if (document.is_discarded()) return 0;
    const auto from_value = runtime_spec_from_value(document);
    if (from_value.ok()) {
        check_round_trip(from_value.value());
    } else {
        check(!from_value.error().empty(), "empty failure of the value reader");
    }
    return 0;
}
