// Fuzzes the worker option readers: the input is a start request's text, parsed as the server
// parses request lines, and turned into the worker's command line for both jobs (the Auto-UV
// scan and the profile verification).
//
// Checks: a command line starts with the job's fixed flags and holds no NUL byte; each option
// flag appears once at most and in table order, followed by the text of the request's own
// value (the one switch stands alone and only when true); a refusal has a text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "base/json_parse.hpp"
#include "worker/argvspec.hpp"
#include "worker/child.hpp"

namespace {

using fuzz_support::broken;
using fuzz_support::check;

constexpr std::string_view switch_flag = "--auto-uv-retry-after-freeze";

// The text the worker gets for an option value, or empty for values it never gets.
std::string value_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return worker_float_text(value.get<double>());
    return {};
}

void command_line(WorkerJobKind kind, const nlohmann::json& request, std::span<const WorkerOptionFlag> table,
                  std::vector<std::string_view> fixed_head) {
    const Result<std::vector<std::string>> arguments = worker_command_arguments(kind, request);
    if (!arguments) {
        check(!arguments.error().empty(), "a refusal without a text");
        return;
    }
    const std::vector<std::string>& list = *arguments;
    check(list.size() >= fixed_head.size() && std::equal(fixed_head.begin(), fixed_head.end(), list.begin()),
          "the command line does not start with the job's flags");
    for (const std::string& argument : list) {
        check(argument.find('\0') == std::string::npos, "an argument holds a NUL byte", argument);
    }
    const nlohmann::json& options = request.at("options");
    std::size_t at = fixed_head.size();
    std::size_t row = 0;
    while (at < list.size()) {
        while (row < table.size() && table[row].flag != list[at]) ++row;
        if (row == table.size()) break;  // the job's closing flags
        const nlohmann::json& value = options.at(std::string(table[row].key));
        if (list[at] == switch_flag) {
            check(value.is_boolean() && value.get<bool>(), "the switch without a true value");
            at += 1;
        } else {
            check(at + 1 < list.size() && list[at + 1] == value_text(value), "a flag without its option's value",
                  list[at]);
            at += 2;
        }
        ++row;
    }
    if (kind == WorkerJobKind::AutoUvScan) check(at == list.size(), "arguments after the scan's options");
    if (kind == WorkerJobKind::ProfileVerification) {
        check(at + 2 == list.size() && list[at] == "--stability-stop-request-file",
              "the verification's stop file does not close the command line");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Result<nlohmann::json> request = parse_json_document(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!request || !request->is_object()) return 0;
    command_line(WorkerJobKind::AutoUvScan, *request, auto_uv_option_flags(),
                 {"--auto-uv-voltage-scan", "--json-events", "--auto-uv-require-final-choice"});
    command_line(WorkerJobKind::ProfileVerification, *request, profile_verification_option_flags(),
                 {"--stability-test"});
    return 0;
}
