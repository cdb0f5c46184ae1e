/*
 * Turns a worker start request into the argument list for that kind of job. The request's fields
 * are checked first, then its options are checked against the table of the job kind and written
 * out as flags and values, and last the fixed arguments of the kind are put around them. The first
 * failed check ends the work with an error text, so no partial list gets out. The tables decide
 * both which options are accepted and the order of their flags.
 */
#include "worker/argvspec.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "desktop/paths.hpp"
#include "worker/child.hpp"

namespace {

using Json = nlohmann::json;

// Row order is argument order. The array size must match the rows: a larger one would leave
// value-initialized rows at the end, which the lookups would treat as options.
constexpr std::array<WorkerOptionFlag, 22> kAutoUvFlags{{
    {"gpu_index", "--gpu-index"},
    {"auto_uv_mode", "--auto-uv-mode"},
    {"auto_uv_d2adu_resolution", "--auto-uv-d2adu-resolution"},
    {"auto_uv_retry_after_freeze", "--auto-uv-retry-after-freeze"},
    {"auto_uv_min_voltage_mv", "--auto-uv-min-voltage-mv"},
    {"auto_uv_memory_offset_mhz", "--auto-uv-memory-offset-mhz"},
    {"auto_uv_power_limit_w", "--auto-uv-power-limit-w"},
    {"auto_uv_tail_rise_bins", "--auto-uv-tail-rise-bins"},
    {"auto_oc_target_voltage_mv", "--auto-oc-target-voltage-mv"},
    {"auto_oc_target_clock_mhz", "--auto-oc-target-clock-mhz"},
    {"auto_uv_efficiency_power_limit_w", "--auto-uv-efficiency-power-limit-w"},
    {"auto_uv_efficiency_memory_offset_mhz", "--auto-uv-efficiency-memory-offset-mhz"},
    {"auto_uv_efficiency_target_voltage_mv", "--auto-uv-efficiency-target-voltage-mv"},
    {"auto_uv_efficiency_target_clock_mhz", "--auto-uv-efficiency-target-clock-mhz"},
    {"auto_uv_balanced_power_limit_w", "--auto-uv-balanced-power-limit-w"},
    {"auto_uv_balanced_memory_offset_mhz", "--auto-uv-balanced-memory-offset-mhz"},
    {"auto_uv_balanced_target_voltage_mv", "--auto-uv-balanced-target-voltage-mv"},
    {"auto_uv_balanced_target_clock_mhz", "--auto-uv-balanced-target-clock-mhz"},
    {"auto_uv_performance_power_limit_w", "--auto-uv-performance-power-limit-w"},
    {"auto_uv_performance_memory_offset_mhz", "--auto-uv-performance-memory-offset-mhz"},
    {"auto_uv_performance_target_voltage_mv", "--auto-uv-performance-target-voltage-mv"},
    {"auto_uv_performance_target_clock_mhz", "--auto-uv-performance-target-clock-mhz"},
}};

constexpr std::array<WorkerOptionFlag, 3> kVerificationFlags{{
    {"stability_seconds", "--stability-seconds"},
    {"gpu_index", "--gpu-index"},
    {"auto_uv_profile", "--auto-uv-profile"},
}};

// The one option that is a switch: present alone when true.
constexpr std::string_view kSwitchOption = "auto_uv_retry_after_freeze";

// The texts each start method uses.
struct StartTexts {
    std::span<const WorkerOptionFlag> table;
    std::string_view what;
    std::string_view object_error;
};

// Each kind other than AutoUvScan gets the verification table and texts, so a new kind needs its
// own branch here. The views refer to static tables and string literals and stay valid after the
// return.
StartTexts start_texts(WorkerJobKind kind) {
    if (kind == WorkerJobKind::AutoUvScan) {
        return {kAutoUvFlags, "Auto-UV option", "start_auto_uv_scan options must be a JSON object"};
    }
    return {kVerificationFlags, "profile verification option", "start_profile_verification options must be a JSON object"};
}

// Null and the empty string count as an option not given, so a client can send a blank field
// without an error; 0 and false are real values.
bool skipped_value(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// The text of a scalar option value; none for arrays and objects.
std::optional<std::string> scalar_text(const Json& value) {
    switch (value.type()) {
        // Booleans become 1 or 0 here, as only the switch option is passed by presence. Signed and
        // unsigned integers are read apart, so that values above the signed 64-bit maximum keep
        // their digits.
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::boolean: return value.get<bool>() ? "1" : "0";
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_float: return worker_float_text(value.get<double>());
        default: return std::nullopt;
    }
}

}  // namespace

std::span<const WorkerOptionFlag> auto_uv_option_flags() { return kAutoUvFlags; }
std::span<const WorkerOptionFlag> profile_verification_option_flags() { return kVerificationFlags; }

// %g keeps six significant digits and drops trailing zeros: 12.50 gives "12.5", 2.0 gives "2" and
// 1234567.0 gives "1.23457e+06". A negative snprintf result becomes an empty text instead of a
// huge length.
std::string worker_float_text(double value) {
    std::array<char, 64> text{};
    int length = std::snprintf(text.data(), text.size(), "%g", value);
    return std::string(text.data(), static_cast<std::size_t>(std::max(length, 0)));
}

// Walks the table, not the JSON object, so the order in which the client wrote its options does
// not matter. With the verification table, {"gpu_index": 0, "stability_seconds": 90} gives
// --stability-seconds 90 --gpu-index 0, each flag and value as a separate argument.
Result<std::vector<std::string>> worker_args_from_options(const Json& options, std::span<const WorkerOptionFlag> table,
                                                          std::string_view what, std::string_view object_error) {
    if (!options.is_object()) return fail(std::string(object_error));
    // The views point at the keys inside options, which outlives them. All unknown keys are
    // gathered before failing, so that one error can cover several.
    std::vector<std::string_view> unknown;
    for (const auto& item : options.items()) {
        const std::string& key = item.key();
        bool known = std::any_of(table.begin(), table.end(), [&](const auto& row) { return row.key == key; });
        if (!known) unknown.emplace_back(key);
    }
    if (!unknown.empty()) return fail("unknown " + std::string(what) + ": " + name_list_excerpt(std::move(unknown)));

    std::vector<std::string> arguments;
    for (const auto& row : table) {
        auto found = options.find(row.key);
        // Comes before the type checks, so a null or empty string is accepted for the switch
        // option too.
        if (found == options.end() || skipped_value(*found)) continue;
        const std::string key(row.key);
        if (row.key == kSwitchOption) {
            if (!found->is_boolean()) return fail(std::string(what) + " " + key + " must be boolean");
            // False adds nothing, the same as leaving the option out; a value after the flag is
            // never written.
            if (found->get<bool>()) arguments.emplace_back(row.flag);
            continue;
        }
        auto text = scalar_text(*found);
        if (!text) return fail(std::string(what) + " " + key + " must be scalar");
        // The worker gets C strings: a NUL would silently cut the value short.
        if (text->find('\0') != std::string::npos) {
            return fail(std::string(what) + " " + key + " must not contain a NUL byte");
        }
        arguments.emplace_back(row.flag);
        arguments.push_back(std::move(*text));
    }
    return arguments;
}

// Returns the arguments alone, with no program name in front. Fields besides method and options
// are refused before the options are looked at.
Result<std::vector<std::string>> worker_command_arguments(WorkerJobKind kind, const Json& request) {
    std::vector<std::string_view> unknown;
    for (const auto& [key, value] : request.items()) {
        if (key != "method" && key != "options") unknown.emplace_back(key);
    }
    if (!unknown.empty()) return fail("unknown request field: " + name_list_excerpt(std::move(unknown)));

    // A default Json is null, not an empty object, so a request without options fails the object
    // check with the kind's object_error. It is static and bound by reference, so nothing is
    // copied.
    static const Json no_options;
    const Json* options_member = json_member(request, "options");
    const Json& options = options_member == nullptr ? no_options : *options_member;
    StartTexts texts = start_texts(kind);
    auto option_arguments = worker_args_from_options(options, texts.table, texts.what, texts.object_error);
    if (!option_arguments) return fail(option_arguments.error());

    std::vector<std::string> arguments;
    if (kind == WorkerJobKind::AutoUvScan) {
        // The scan finds its stop marker by name in the configuration directory.
        arguments = {"--auto-uv-voltage-scan", "--json-events", "--auto-uv-require-final-choice"};
        arguments.insert(arguments.end(), option_arguments->begin(), option_arguments->end());
    } else {
        // The verification worker is told the full path of its stop marker, built from the
        // configuration directory and the marker name registered for this kind.
        arguments = {"--stability-test"};
        arguments.insert(arguments.end(), option_arguments->begin(), option_arguments->end());
        arguments.emplace_back("--stability-stop-request-file");
        arguments.push_back((config_dir() / worker_job_texts(kind).marker_file).string());
    }
    return arguments;
}
