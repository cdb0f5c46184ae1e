// The two runtime spec readers: the value reader over a parsed request document and the text
// reader over JSON text, with their exact failure texts.
#include "spec/runtime_spec.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using nlohmann::json;
using vztest::sample_spec;
using vztest::with_member;

// The message without its " at line L column C" ending; unchanged when it has none.
std::string without_position(const std::string& message) {
    // The last occurrence is searched for, since a message can quote text from the input that
    // contains the same words.
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string::npos) return message;
    const std::string ending = message.substr(at + 9);
    const std::size_t column = ending.find(" column ");
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    // For "1 column 9" the space before "column" is at index 1, so the parts are "1" and, 8 bytes
    // later, "9". Both must be plain digits. The test for npos has to come first, because npos
    // plus 8 would wrap round to a small index.
    if (column == std::string::npos || !digits(ending.substr(0, column)) || !digits(ending.substr(column + 8))) {
        return message;
    }
    return message.substr(0, at);
}

// One change to a valid sample spec and the fault it must cause. An empty optional removes the
// member, while a JSON null is a value and is stored as null. The pointer is not owned, so a text
// built at run time, such as long_key, must outlive the table.
struct MutationCase {
    const char* mode;     // sample spec to start from
    const char* pointer;  // member to set or remove
    std::optional<json> value;
    std::string expected;
};

// Each fault reads the same through both readers: no position from the document, a position
// from the text. The text is the document dumped, so both meet the members in the same order.
TEST(RuntimeSpecReaders, ReportTheFirstFaultWithTheSameText) {
    // Parsing keeps the kind of number that the text spells: 1e2 is a floating-point number and is
    // refused for an integer field even though it is whole. 18446744073709551616 is 2^64, too
    // large for any integer type of the JSON library, so it arrives as a double and is named as
    // 18446744073709552000.0.
    const auto f = [](const char* text) { return json::parse(text); };
    // Keys and values longer than 64 bytes are named by their first and last 32 bytes.
    const std::string long_key = "/" + std::string(40, 'k') + std::string(60, 'K');
    // For the key of 40 "k" and 60 "K", 100 bytes long, the name is 32 "k", three dots and 32 "K";
    // the 36 bytes in the middle are left out.
    const auto named = [](char first, char last) { return std::string(32, first) + "..." + std::string(32, last); };
    // For a record written as an array, the length in the message is the position of the first
    // element that is absent and has no default, not always the array's size. An empty profile
    // gives 1, because path has a default and profile_id has none; two elements give 4, the place
    // of plan. Nine give 11, since the two average powers may be absent but flatten_target may
    // not. A number of the wrong kind is an "invalid type", while one of the right kind but out of
    // range is an "invalid value".
    const MutationCase cases[] = {
        {"stock", long_key.c_str(), 1,
         "unknown field `" + named('k', 'K') + "`, expected one of `format_version`, `gpu`, `mode`, "
         "`static_profile`, `adaptive`, `fan`, `policy`, `overlay`"},
        {"stock", "/mode", std::string(50, 'm') + std::string(50, 'M'),
         "unknown variant `" + named('m', 'M') + "`, expected one of `stock`, `static`, `adaptive`"},
        {"stock", "/fan/enabled", std::string(50, 't') + std::string(50, 'T'),
         "invalid type: string \"" + named('t', 'T') + "\", expected a boolean"},
        // RuntimeSpec and its small members.
        {"stock", "/comment", 1,
         "unknown field `comment`, expected one of `format_version`, `gpu`, `mode`, `static_profile`, "
         "`adaptive`, `fan`, `policy`, `overlay`"},
        {"stock", "/format_version", 1.0, "invalid type: floating point `1.0`, expected u32"},
        {"stock", "/format_version", -1, "invalid value: integer `-1`, expected u32"},
        {"stock", "/format_version", 4294967296ULL, "invalid value: integer `4294967296`, expected u32"},
        {"stock", "/format_version", f("1e300"),
         "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u32"},
        {"stock", "/format_version", f("2.5e-7"), "invalid type: floating point `0.00000025`, expected u32"},
        {"stock", "/format_version", f("18446744073709551616"),
         "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {"stock", "/gpu", f(R"(["GPU-1"])"), "invalid length 1, expected struct GpuSpec with 4 elements"},
        {"stock", "/gpu", "GPU-1", "invalid type: string \"GPU-1\", expected struct GpuSpec"},
        {"stock", "/gpu/name", nullptr, "invalid type: null, expected a string"},
        {"stock", "/gpu/uuid", true, "invalid type: boolean `true`, expected a string"},
        {"stock", "/gpu/uuid", json::object(), "invalid type: map, expected a string"},
        {"stock", "/gpu/uuid", json::array(), "invalid type: sequence, expected a string"},
        {"stock", "/gpu/index_at_resolution", "a\"b\\c\nd\x01",
         R"(invalid type: string "a\"b\\c\nd\u{1}", expected u32)"},
        {"stock", "/overlay/update_interval_s", 2.5, "invalid type: floating point `2.5`, expected i64"},
        {"stock", "/overlay/update_interval_s", 9223372036854775808ULL,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"stock", "/mode", "Stock", "unknown variant `Stock`, expected one of `stock`, `static`, `adaptive`"},
        {"stock", "/mode", f(R"({"Static": null})"),
         "unknown variant `Static`, expected one of `stock`, `static`, `adaptive`"},
        {"stock", "/mode", f(R"({"static": 1})"), "invalid type: integer `1`, expected unit"},
        {"stock", "/policy", f(R"({"enable_persistence_mode": 1})"), "invalid type: integer `1`, expected a boolean"},
        {"stock", "/policy", json::array(), "invalid length 0, expected struct RuntimePolicySpec with 1 element"},
        {"stock", "/overlay", f("[false]"), "invalid length 1, expected struct OverlaySpec with 2 elements"},
        // Profiles.
        {"static", "/static_profile/path", nullptr, "invalid type: null, expected path string"},
        {"static", "/static_profile/path", 5, "invalid type: integer `5`, expected path string"},
        {"static", "/static_profile/flatten_target", std::nullopt, "missing field `flatten_target`"},
        {"static", "/static_profile/lock_clock_mhz", 1500.0, "invalid type: floating point `1500.0`, expected i64"},
        {"static", "/static_profile/plan/0/new_offset_mhz", f("1e2"),
         "invalid type: floating point `100.0`, expected i64"},
        {"static", "/static_profile/plan/0/index", -1, "invalid value: integer `-1`, expected u32"},
        {"static", "/static_profile/plan/1", f("[12, 900]"), "invalid length 2, expected struct PlanItem with 5 elements"},
        {"static", "/static_profile/plan", json::object(), "invalid type: map, expected a sequence"},
        {"static", "/static_profile/tier", "x",
         "unknown field `tier`, expected one of `path`, `profile_id`, `profile_tier`, `profile_tier_key`, `plan`, "
         "`lock_clock_mhz`, `candidate_voltage_mv`, `memory_offset_mhz`, `power_limit_w`, `avg_power_w`, "
         "`base_avg_power_w`, `flatten_target`"},
        {"static", "/static_profile", json::array(), "invalid length 1, expected struct RuntimeProfile with 12 elements"},
        {"static", "/static_profile", f(R"(["", "p"])"),
         "invalid length 4, expected struct RuntimeProfile with 12 elements"},
        {"static", "/static_profile", f(R"(["", "p", "", "", [], 1800, 900])"),
         "invalid length 7, expected struct RuntimeProfile with 12 elements"},
        {"static", "/static_profile", f(R"(["", "p", "", "", [], 1800, 900, null, null])"),
         "invalid length 11, expected struct RuntimeProfile with 12 elements"},
        {"static", "/static_profile", f(R"(["", "p", "", "", [], 1800, 900, null, null, 1.5, 2.5])"),
         "invalid length 11, expected struct RuntimeProfile with 12 elements"},
        {"static", "/static_profile/flatten_target", f(R"(["auto", 1800])"),
         "invalid length 2, expected struct FlattenTarget with 7 elements"},
        {"static", "/static_profile/flatten_target/tail_rise_bins", 0.5,
         "invalid type: floating point `0.5`, expected i64"},
        // Adaptive records.
        {"adaptive", "/adaptive/profiles", json::array(), "invalid type: sequence, expected a map"},
        {"adaptive", "/adaptive/profiles/balanced", 5, "invalid type: integer `5`, expected struct RuntimeProfile"},
        {"adaptive", "/adaptive/policy", std::nullopt, "missing field `policy`"},
        {"adaptive", "/adaptive/initial_tier", nullptr, "invalid type: null, expected a string"},
        {"adaptive", "/adaptive", f(R"(["balanced", {}])"),
         "invalid length 2, expected struct AdaptiveSpec with 3 elements"},
        {"adaptive", "/adaptive/policy/frame_cap_confirm_windows", 3.0,
         "invalid type: floating point `3.0`, expected i64"},
        {"adaptive", "/adaptive/policy/target_frame_rate", 60,
         "unknown field `target_frame_rate`, expected one of `target_fps`, `target_slow_windows`, "
         "`near_slow_windows`, `comfort_windows`, `performance_comfort_windows`, `demote_dwell_s`, "
         "`performance_demote_dwell_s`, `cpu_bound_gpu_util_max_pct`, `cpu_bound_peak_thread_min_pct`, "
         "`cpu_bound_process_util_min_pct`, `capped_gpu_util_max_pct`, `frame_cap_enter_gpu_pct`, "
         "`capped_exit_gpu_util_pct`, `frame_cap_exit_gpu_pct`, `frame_cap_confirm_windows`, "
         "`frame_cap_exit_pacing_pct`, `desktop_idle_gpu_pct`, `desktop_idle_gpu_util_max_pct`, "
         "`desktop_idle_after_s`"},
        {"adaptive", "/adaptive/policy", f("[60, 3, 2, 5, 8, 10, 20, 70, 90]"),
         "invalid length 9, expected struct AdaptivePolicySpec with 16 elements"},
        // Fan records.
        {"stock", "/fan", f("[true]"), "invalid length 1, expected struct FanSpec with 3 elements"},
        {"stock", "/fan/enabled", "true", "invalid type: string \"true\", expected a boolean"},
        {"stock", "/fan/notice", nullptr, "invalid type: null, expected a string"},
        {"stock", "/fan/config/min_fan_speed_pct", 30.0, "invalid type: floating point `30.0`, expected i64"},
        {"stock", "/fan/config/curve", 5, "invalid type: integer `5`, expected a sequence"},
        {"stock", "/fan/config/curve/0", f(R"({"t": 40})"), "invalid type: map, expected a tuple of size 2"},
        {"stock", "/fan/config/curve/0", f(R"(["40", 30])"), "invalid type: string \"40\", expected f64"},
        {"stock", "/fan/config/curve/0", f("[40]"), "invalid length 1, expected a tuple of size 2"},
        {"stock", "/fan/config/curve/0", json::array(), "invalid length 0, expected a tuple of size 2"},
        {"stock", "/fan/config/fan_mode", "x",
         "unknown field `fan_mode`, expected one of `poll_interval_s`, `curve`, `hysteresis_c`, `mode`, "
         "`min_fan_speed_pct`, `max_fan_speed_pct`, `max_step_up_pct_per_s`, `max_step_down_pct_per_s`, "
         "`manual_enable_temp_c`, `auto_restore_temp_c`, `emergency_auto_override_temp_c`, "
         "`emergency_auto_resume_temp_c`, `force_update_every_poll`, `curve_source`, `curve_source_path`"},
        {"stock", "/fan/config", f(R"([1.0, [], 3, "linear", 0, 100, 1, 1, 50, 40, 90, 80, false])"),
         "invalid length 13, expected struct FanConfig with 15 elements"},
        {"stock", "/fan/config", f(R"([1.0, [], 3, "linear", 0, 100, 1, 1, 50, 40, 90, 80, false, null])"),
         "invalid length 14, expected struct FanConfig with 15 elements"},
    };
    // The policy's list of expected names has 19 entries for a record of 16 elements, because
    // three fields can also be given under an alias. An array has one place for each field and
    // none for the aliases.
    for (const auto& c : cases) {
        // Each case changes a fresh sample, so no fault carries over to the next one.
        const json document = with_member(sample_spec(c.mode), c.pointer, c.value);
        const auto from_value = runtime_spec_from_value(document);
        ASSERT_FALSE(from_value.ok()) << c.expected;
        EXPECT_EQ(from_value.error(), c.expected);

        const auto from_text = runtime_spec_from_json(document.dump());
        ASSERT_FALSE(from_text.ok()) << c.expected;
        EXPECT_EQ(without_position(from_text.error()), c.expected);
        // If stripping the position changes nothing, there was none. Without this check a text
        // reader that forgot its position would pass the comparison above.
        EXPECT_NE(without_position(from_text.error()), from_text.error()) << "no position: " << from_text.error();
    }
}

// Faults that carry two problems: which one each reader reports first.
TEST(RuntimeSpecReaders, ReportFaultsInTheirOwnOrder) {
    json missing_three = sample_spec("stock");
    // All three members are required and the message names just one of them, the first in
    // declaration order, whatever order they were erased in.
    for (const char* key : {"overlay", "policy", "fan"}) missing_three.erase(key);
    EXPECT_EQ(runtime_spec_from_value(missing_three).error(), "missing field `fan`");

    // An unknown key wins over missing keys, which are tested only after the last member.
    json unknown_and_missing = sample_spec("stock");
    unknown_and_missing.erase("gpu");
    // "zzz" sorts behind all members of the spec, so it is met last, and it is still reported
    // before the missing gpu.
    unknown_and_missing["zzz"] = 1;
    // Only the start is compared, because the message goes on with the list of expected names.
    EXPECT_TRUE(runtime_spec_from_value(unknown_and_missing).error().starts_with("unknown field `zzz`"));

    // Keys that are missing from a record are named in declaration order.
    json profile_without_two = sample_spec("static");
    // This pair tells the two possible orders apart: "plan" sorts before "profile_id" in bytes,
    // but profile_id is declared first and is the one named. In the two records below both orders
    // give the same answer.
    profile_without_two["static_profile"].erase("plan");
    profile_without_two["static_profile"].erase("profile_id");
    EXPECT_EQ(runtime_spec_from_value(profile_without_two).error(), "missing field `profile_id`");
    json config_without_two = sample_spec("stock");
    config_without_two["fan"]["config"].erase("mode");
    config_without_two["fan"]["config"].erase("curve");
    EXPECT_EQ(runtime_spec_from_value(config_without_two).error(), "missing field `curve`");
    json policy_without_two = sample_spec("adaptive");
    policy_without_two["adaptive"]["policy"].erase("demote_dwell_s");
    policy_without_two["adaptive"]["policy"].erase("comfort_windows");
    EXPECT_EQ(runtime_spec_from_value(policy_without_two).error(), "missing field `comfort_windows`");

    // The document holds its keys in byte order: a bad fan comes before a bad gpu. The text
    // reader takes the members in the order of the text.
    json two_bad = sample_spec("stock");
    two_bad["gpu"] = 1;
    two_bad["fan"] = 2;
    EXPECT_EQ(runtime_spec_from_value(two_bad).error(), "invalid type: integer `2`, expected struct FanSpec");
    // The column is that of the last byte read, counted from 1: in {"gpu": 1 the digit is the
    // ninth byte. The bad fan behind it is never reached.
    EXPECT_EQ(runtime_spec_from_json(R"({"gpu": 1, "fan": 2})").error(),
              "invalid type: integer `1`, expected struct GpuSpec at line 1 column 9");
}

// Where the two readers differ: extra array elements, the forms of the mode.
TEST(RuntimeSpecReaders, DifferWhereDocumentAndTextDiffer) {
    const auto f = [](const char* text) { return json::parse(text); };
    // The value reader has the whole document and can judge a member as a unit. The text reader
    // stops at the first byte that does not fit, so it needs a different message and a place.
    struct Case {
        const char* pointer;
        json value;
        const char* from_value;
        const char* from_text;
        const char* marker;       // the text reader stops this many bytes into `marker`
        std::size_t stop_offset;  // within the dumped document
    };
    // Worked through for the curve point: in "[40,30,20]" the first seven bytes are "[40,30," and
    // the reader stops at the eighth, the "2" of the extra number. For the mode with two keys it
    // stops at byte 21, the last letter of "null", because the comma behind it is looked at but
    // not consumed.
    const Case cases[] = {
        {"/gpu", f(R"(["GPU-1", 0, "", "", "x"])"), "invalid length 5, expected fewer elements in array",
         "trailing characters", R"("x")", 1},
        {"/fan/config/curve/0", f("[40, 30, 20]"), "invalid length 3, expected fewer elements in array",
         "trailing characters", "[40,30,20]", 8},
        {"/mode", 1, "invalid type: integer `1`, expected string or map", "expected value", R"("mode":1)", 8},
        {"/mode", json::object(), "invalid value: map, expected map with a single key", "expected value",
         R"("mode":{})", 9},
        {"/mode", f(R"({"static": null, "stock": null})"), "invalid value: map, expected map with a single key",
         "expected value", R"("mode":{"static":null,)", 21},
    };
    for (const auto& c : cases) {
        const json document = with_member(sample_spec("stock"), c.pointer, c.value);
        EXPECT_EQ(runtime_spec_from_value(document).error(), c.from_value);
        const std::string text = document.dump();
        // A marker that is not found would turn the column below into a meaningless number, so the
        // test stops here instead.
        ASSERT_NE(text.find(c.marker), std::string::npos) << c.marker;
        // find counts from 0 and columns from 1. An offset of 1 therefore means the first byte of
        // the marker itself.
        const std::size_t column = text.find(c.marker) + c.stop_offset;
        EXPECT_EQ(runtime_spec_from_json(text).error(),
                  c.from_text + std::string(" at line 1 column ") + std::to_string(column));
    }
}

TEST(RuntimeSpecReaders, AcceptShortFormsAndFillDefaults) {
    const auto f = [](const char* text) { return json::parse(text); };
    json document = sample_spec("adaptive");
    // Elements left off the end of an array take their defaults if they have one: here the last
    // two strings of the gpu become empty. The mode as a map with one key and null means the same
    // as the plain string.
    document["gpu"] = f(R"(["GPU-9", 2])");
    document["mode"] = f(R"({"adaptive": null})");
    // The third element, the notice, is left out and must read as an empty string.
    document["fan"] = json::array({true, document["fan"]["config"]});
    // Ten numbers fill the first ten fields in declaration order, so the last one, 50, lands in
    // cpu_bound_process_util_min_pct. The six fields behind it take their defaults. With nine
    // numbers the record is refused, as the first test shows.
    document["adaptive"]["policy"] = f("[60, 3, 2, 5, 8, 10, 20, 70, 90, 50]");
    auto& balanced = document["adaptive"]["profiles"]["balanced"];
    balanced["plan"][1] = f("[11, 850, 1600, 1700, -20]");
    // In the array form the optional elements are written out as null; an array that stops after
    // 1800 is refused with length 2.
    balanced["flatten_target"] = f(R"(["auto", 1800, null, null, null, null, null])");
    balanced["memory_offset_mhz"] = nullptr;
    // A whole number is accepted for a floating-point field and reads as 42.0, whereas an integer
    // field does not take 42.0.
    balanced["avg_power_w"] = 42;

    // The indented dump also takes the text reader through line breaks and spaces between members,
    // and both results must pass the same checks.
    for (const auto& result : {runtime_spec_from_value(document), runtime_spec_from_json(document.dump(2))}) {
        ASSERT_TRUE(result.ok()) << result.error();
        const RuntimeSpec& spec = result.value();
        EXPECT_EQ(spec.gpu, (GpuSpec{"GPU-9", 2, "", ""}));
        EXPECT_EQ(spec.mode, RuntimeMode::Adaptive);
        EXPECT_TRUE(spec.fan.enabled);
        EXPECT_EQ(spec.fan.notice, "");
        EXPECT_FALSE(spec.fan.config.curve_source.has_value());

        const AdaptivePolicySpec& policy = spec.adaptive->policy;
        EXPECT_EQ(policy.cpu_bound_process_util_min_pct, 50.0);
        // From here on the values are defaults, since the array above ended at the tenth field.
        EXPECT_EQ(policy.frame_cap_enter_gpu_pct, 60.0);
        EXPECT_EQ(policy.frame_cap_exit_gpu_pct, 90.0);
        EXPECT_EQ(policy.frame_cap_confirm_windows, 3);
        EXPECT_EQ(policy.frame_cap_exit_pacing_pct, 15.0);
        EXPECT_EQ(policy.desktop_idle_gpu_pct, 20.0);
        EXPECT_EQ(policy.desktop_idle_after_s, 60.0);

        const RuntimeProfile& profile = spec.adaptive->profiles.at("balanced");
        EXPECT_EQ(profile.path, "");
        EXPECT_EQ(profile.plan.at(1), (PlanItem{11, 850, 1600, 1700, -20}));
        EXPECT_EQ(profile.flatten_target, (FlattenTarget{"auto", 1800, {}, {}, {}, {}, {}}));
        EXPECT_FALSE(profile.memory_offset_mhz.has_value());
        EXPECT_EQ(profile.avg_power_w, 42.0);
        EXPECT_FALSE(profile.base_avg_power_w.has_value());
    }
}

// A request's spec reaches the value reader as a document parsed from the request line. There,
// as in the text reader, -0 is a floating-point number: no integer field takes it and a double
// keeps its sign.
TEST(RuntimeSpecReaders, TakeMinusZeroInARequestAsFloatingPoint) {
    struct Case {
        const char* pointer;
        const char* expected;  // empty: reads
    };
    const Case cases[] = {
        {"/format_version", "invalid type: floating point `-0.0`, expected u32"},
        {"/overlay/update_interval_s", "invalid type: floating point `-0.0`, expected i64"},
        {"/fan/config/hysteresis_c", ""},
    };
    for (const auto& c : cases) {
        // A placeholder string goes into the document first and is swapped for -0 in the text,
        // because a dumped double would be written as -0.0. The 12 bytes replaced are the ten of
        // the placeholder and its two quotes.
        std::string text = with_member(sample_spec("stock"), c.pointer, "minus zero").dump();
        text.replace(text.find(R"("minus zero")"), 12, "-0");
        // The project's own parser is used because json::parse would read -0 as the integer 0, and
        // the sign would be lost before the value reader sees it.
        const auto document = parse_json_document(text);
        ASSERT_TRUE(document.ok()) << document.error();
        const auto from_value = runtime_spec_from_value(document.value());
        const auto from_text = runtime_spec_from_json(text);
        if (*c.expected == '\0') {
            ASSERT_TRUE(from_value.ok()) << from_value.error();
            // -0.0 and 0.0 compare equal, so only signbit can show that the sign survived. For the
            // same reason the comparison of the two specs below cannot show it.
            EXPECT_TRUE(std::signbit(from_value->fan.config.hysteresis_c));
            ASSERT_TRUE(from_text.ok()) << from_text.error();
            EXPECT_EQ(from_value.value(), from_text.value());
            continue;
        }
        // A spec that is read against expectation appears as "reads" in the comparison, so the
        // failure shows what happened without asking a successful result for its error.
        EXPECT_EQ(from_value.ok() ? "reads" : from_value.error(), c.expected) << c.pointer;
        EXPECT_EQ(from_text.ok() ? "reads" : without_position(from_text.error()), c.expected) << c.pointer;
    }
}

TEST(RuntimeSpecReaders, ReadPolicyAliasesIntoTheirFields) {
    json document = sample_spec("adaptive");
    auto& policy = document["adaptive"]["policy"];
    // Each alias fills the field with the main name. The sample must not hold the main names as
    // well, or these three lines would already give a field twice.
    policy["capped_gpu_util_max_pct"] = 55;
    policy["capped_exit_gpu_util_pct"] = 85;
    policy["desktop_idle_gpu_util_max_pct"] = 10;
    const auto spec = runtime_spec_from_value(document);
    ASSERT_TRUE(spec.ok()) << spec.error();
    EXPECT_EQ(spec->adaptive->policy.frame_cap_enter_gpu_pct, 55.0);
    EXPECT_EQ(spec->adaptive->policy.frame_cap_exit_gpu_pct, 85.0);
    EXPECT_EQ(spec->adaptive->policy.desktop_idle_gpu_pct, 10.0);

    // A key together with its alias is one field given twice, also in a document.
    policy["desktop_idle_gpu_pct"] = 10;
    // Both keys hold 10, so equal values do not excuse the repetition. In byte order the main name
    // comes before its alias, and the alias is the second one met; the message names the field by
    // its main name all the same.
    EXPECT_EQ(runtime_spec_from_value(document).error(), "duplicate field `desktop_idle_gpu_pct`");
    // The text reader adds its position at the end, so only the start is compared.
    EXPECT_TRUE(runtime_spec_from_json(document.dump()).error().starts_with("duplicate field `desktop_idle_gpu_pct`"));
}

TEST(RuntimeSpecReaders, ReadValuesThatValidationRefusesLater) {
    json document = sample_spec("adaptive");
    // Reading checks the kind and range of each value, not its meaning. Version 2 fits a u32, -5
    // fits an i64, and any string will do for the mode, so all of them have to arrive unchanged
    // for the later check.
    document["format_version"] = 2;
    document["fan"]["config"]["mode"] = "Linear";
    document["fan"]["config"]["min_fan_speed_pct"] = -5;
    document["adaptive"]["profiles"]["balanced"]["plan"] = json::array();
    // The tiers are free keys of a map, so a further one is no unknown field, unlike an extra key
    // in a record.
    document["adaptive"]["profiles"]["turbo"] = vztest::sample_profile("uv-t");
    const auto spec = runtime_spec_from_value(document);
    ASSERT_TRUE(spec.ok()) << spec.error();
    EXPECT_EQ(spec->format_version, 2u);
    EXPECT_EQ(spec->fan.config.mode, "Linear");
    EXPECT_TRUE(spec->adaptive->profiles.at("balanced").plan.empty());

    // A map without any profile still reads; only its type matters here.
    document["adaptive"]["profiles"] = json::object();
    ASSERT_TRUE(runtime_spec_from_value(document).ok());
}

// Failures of the text reader: syntax and record faults with the place where reading stopped.
TEST(RuntimeSpecTextReader, ReportsFailuresWithTheirPosition) {
    // The text breaks off inside a string after 19 bytes, and the expected position is the end of
    // the input.
    const std::string eof_in_string = "{\"gpu\":{\"uuid\":\"GPU";
    struct Case {
        std::string text;
        const char* expected;
    };
    // Lines count from 1 and columns are the number of bytes read in that line, so empty input is
    // at column 0. A wrong scalar is reported at its last byte: 1.5 on the second line ends at
    // column 23. A wrong array or map is reported before its bracket is consumed: in
    // {"gpu":{"uuid":[]}} column 15 is the colon. A missing field is found at the closing brace,
    // and a repeated one at the end of its second key, before its value is read.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected struct RuntimeSpec at line 1 column 1"},
        {R"({"format_version")", "EOF while parsing an object at line 1 column 17"},
        {R"({"format_version" 1})", "expected `:` at line 1 column 19"},
        {R"({"format_version":1,)", "EOF while parsing a value at line 1 column 20"},
        {R"({"format_version":1 "gpu":1})", "expected `,` or `}` at line 1 column 21"},
        {R"({"format_version":1,})", "trailing comma at line 1 column 21"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"format_version":01})", "invalid number at line 1 column 20"},
        {R"({"format_version":1.})", "invalid number at line 1 column 21"},
        {R"({"format_version":-})", "invalid number at line 1 column 20"},
        {R"({"format_version":1e400})", "number out of range at line 1 column 23"},
        {R"({"format_version":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
        {R"({"format_version":tru})", "expected ident at line 1 column 22"},
        {R"({"format_version":1})", "missing field `gpu` at line 1 column 20"},
        {"{\n  \"format_version\": 1.5\n}", "invalid type: floating point `1.5`, expected u32 at line 2 column 23"},
        {R"({"comment":1})",
         "unknown field `comment`, expected one of `format_version`, `gpu`, `mode`, `static_profile`, `adaptive`, "
         "`fan`, `policy`, `overlay` at line 1 column 10"},
        {R"({"mode":"stock","mode":"static"})", "duplicate field `mode` at line 1 column 22"},
        {R"({"gpu":[]})", "invalid length 0, expected struct GpuSpec with 4 elements at line 1 column 9"},
        {R"({"gpu":["a",0,"","",]})", "trailing comma at line 1 column 21"},
        {R"({"gpu":{"uuid":[]}})", "invalid type: sequence, expected a string at line 1 column 15"},
        {R"({"gpu":{"uuid":"a\qb"}})", "invalid escape at line 1 column 19"},
        {"{\"gpu\":{\"uuid\":\"a\x01\"}}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        {"{\"gpu\":{\"uuid\":\"a\xff\"}}", "invalid unicode code point at line 1 column 18"},
        {R"({"gpu":{"uuid":"\ud800x"}})", "unexpected end of hex escape at line 1 column 23"},
        {eof_in_string, "EOF while parsing a string at line 1 column 19"},
        {R"({"mode":1})", "expected value at line 1 column 9"},
        {R"({"mode":{"static":5}})", "invalid type: integer `5`, expected unit at line 1 column 19"},
        {R"({"mode":{"static":nul}})", "expected ident at line 1 column 22"},
        {R"({"mode":{1:null}})", "key must be a string at line 1 column 10"},
        {R"({"mode":{"stock":null,"static":null}})", "expected value at line 1 column 21"},
        {R"({"adaptive":{"profiles":{"balanced":[]}}})",
         "invalid length 1, expected struct RuntimeProfile with 12 elements at line 1 column 38"},
    };
    for (const auto& c : cases) {
        // Syntax and record faults come out of a single pass, so whichever is met first is
        // reported. A text cut off after a valid member gives the syntax fault and not a missing
        // field.
        const auto result = runtime_spec_from_json(c.text);
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error(), c.expected) << c.text;
    }

    const std::string valid = sample_spec("stock").dump();
    // Whitespace behind the spec is part of a valid text; any other byte is not.
    EXPECT_TRUE(runtime_spec_from_json(valid + " \n").ok());
    // The space is byte size + 1 and the "x" is byte size + 2, which is where the reader stops.
    EXPECT_EQ(runtime_spec_from_json(valid + " x").error(), "trailing characters at line 1 column " +
                                                                std::to_string(valid.size() + 2));
}

TEST(RuntimeSpecTextReader, KeepsTheLaterProfileOfARepeatedTier) {
    json document = sample_spec("adaptive");
    // A JSON object in memory cannot hold a key twice, so the repetition has to be written into
    // the text. Emptying the map first makes the dump contain the exact text that is replaced
    // below.
    document["adaptive"]["profiles"] = json::object();
    std::string text = document.dump();
    const std::string profiles = R"("profiles":{})";
    const std::string twice = R"("profiles":{"balanced":)" + vztest::sample_profile("first").dump() +
                              R"(,"balanced":)" + vztest::sample_profile("second").dump() + "}";
    text.replace(text.find(profiles), profiles.size(), twice);
    const auto spec = runtime_spec_from_json(text);
    ASSERT_TRUE(spec.ok()) << spec.error();
    // The later profile replaces the earlier one without an error. This holds for the keys of the
    // tier map; a repeated member of the spec itself, such as mode, is refused as a duplicate.
    ASSERT_EQ(spec->adaptive->profiles.size(), 1u);
    EXPECT_EQ(spec->adaptive->profiles.at("balanced").profile_id, "second");
}

TEST(RuntimeSpecTextReader, LeavesTheReaderBehindTheSpec) {
    const std::string spec = sample_spec("stock").dump();
    // The spaces round the comma check that the first read stops right after its closing brace and
    // leaves the rest to the caller.
    const std::string text = "[" + spec + " , " + spec + "]";
    JsonPullReader reader(text);
    ASSERT_TRUE(reader.begin_array().ok());
    for (int i = 0; i < 2; ++i) {
        // next_element has to be called before each value: it moves past the comma and tells
        // whether another element follows.
        ASSERT_TRUE(reader.next_element().value());
        // This overload reads one spec from the current place and does not demand the end of the
        // input. The overload for a string would fail here with trailing characters.
        const auto read = runtime_spec_from_json(reader);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->gpu.uuid, "GPU-1234");
    }
    // At the closing bracket there is no further element. The bracket is then taken by end_array,
    // and finish succeeds only because nothing is left behind it.
    EXPECT_FALSE(reader.next_element().value());
    EXPECT_TRUE(reader.end_array().ok());
    EXPECT_TRUE(reader.finish().ok());
}

TEST(RuntimeSpecReaders, ReadListsOfSpecs) {
    const json list = json::array({sample_spec("stock"), sample_spec("static")});
    const auto specs = runtime_specs_from_value(list);
    ASSERT_TRUE(specs.ok()) << specs.error();
    ASSERT_EQ(specs->size(), 2u);
    EXPECT_EQ(specs->at(1).mode, RuntimeMode::Static);
    // A single spec is not taken as a list of one.
    EXPECT_EQ(runtime_specs_from_value(sample_spec("stock")).error(), "invalid type: map, expected a sequence");

    // Column 28 is the colon after "specs": the map is refused by looking at its opening brace,
    // before that byte is consumed.
    EXPECT_EQ(applied_runtime_history_from_json(R"({"format_version":1,"specs":{}})").error(),
              "invalid type: map, expected a sequence at line 1 column 28");
    EXPECT_EQ(applied_runtime_history_from_json(R"({"format_version":1})").error(),
              "missing field `specs` at line 1 column 20");
    // The history can be written as an array too. The 1 is accepted as its first element, and the
    // missing second one is noticed at the closing bracket, the third byte.
    EXPECT_EQ(applied_runtime_history_from_json("[1]").error(),
              "invalid length 1, expected struct AppliedRuntimeHistory with 2 elements at line 1 column 3");
}

}  // namespace
