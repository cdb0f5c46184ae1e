// The runtime spec writer: exact compact bytes, what is left out, and read → write → read.
#include "spec/runtime_spec.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using nlohmann::json;
using vztest::sample_spec;

// Pins down the text that the runtime spec writer gives, and the JSON text helpers below it. Most
// tests take a sample JSON document, change some members, turn it into a RuntimeSpec through
// read(), may damage or adjust that record, and compare the text from written() with literal
// bytes. Both helpers record a failed expectation and carry on, so a test can go on after a
// refusal. The later tests cover lists of specs inside a larger object, quoting for messages, and
// the two ways of writing a double.
RuntimeSpec read(const json& document) {
    auto spec = runtime_spec_from_value(document);
    EXPECT_TRUE(spec.ok()) << spec.error();
    // value() is taken only from a good result; a refused document yields a default spec, so later
    // comparisons fail with readable text.
    return spec.ok() ? spec.value() : RuntimeSpec{};
}

std::string written(const RuntimeSpec& spec) {
    std::string out;
    const Status status = write_runtime_spec(spec, out);
    EXPECT_TRUE(status.ok()) << status.error();
    return out;
}

// The literal fixes member order and number form. Doubles keep a decimal point (poll_interval_s is
// 1.0) while integers do not (update_interval_s is 1). An absent profile is written as null and an
// empty text as "", so neither disappears from the output.
TEST(RuntimeSpecWriter, WritesCompactInDeclarationOrder) {
    const std::string expected =
        R"({"format_version":1,"gpu":{"uuid":"GPU-1234","index_at_resolution":0,"pci_bus_id":"","name":""},)"
        R"("mode":"stock","static_profile":null,"adaptive":null,)"
        R"("fan":{"enabled":true,"config":{"poll_interval_s":1.0,"curve":[[40.0,30.0],[60.0,50.0],[80.0,100.0]],)"
        R"("hysteresis_c":3.0,"mode":"linear","min_fan_speed_pct":30,"max_fan_speed_pct":100,)"
        R"("max_step_up_pct_per_s":10.0,"max_step_down_pct_per_s":5.0,"manual_enable_temp_c":50.0,)"
        R"("auto_restore_temp_c":40.0,"emergency_auto_override_temp_c":90.0,"emergency_auto_resume_temp_c":80.0,)"
        R"("force_update_every_poll":false,"curve_source":null,"curve_source_path":null},"notice":""},)"
        R"("policy":{"enable_persistence_mode":true},"overlay":{"enabled":false,"update_interval_s":1}})";
    EXPECT_EQ(written(read(sample_spec("stock"))), expected);
}

TEST(RuntimeSpecWriter, WritesProfilesWithDefaultsAndLeavesOutAbsentPowerFigures) {
    json document = sample_spec("static");
    // Absent members are treated in two ways. memory_offset_mhz and power_limit_w are written as
    // null, but avg_power_w is left out. The literal runs unbroken from power_limit_w to
    // flatten_target, so an extra member between them would make the search fail.
    const std::string minimal =
        R"("static_profile":{"path":"","profile_id":"uv-1","profile_tier":"","profile_tier_key":"",)"
        R"("plan":[{"index":10,"voltage_mv":800,"base_mhz":1500,"target_mhz":1600,"new_offset_mhz":100},)"
        R"({"index":11,"voltage_mv":850,"base_mhz":1600,"target_mhz":1700,"new_offset_mhz":100}],)"
        R"("lock_clock_mhz":1800,"candidate_voltage_mv":900,"memory_offset_mhz":null,"power_limit_w":null,)"
        R"("flatten_target":{"source":"auto","lock_clock_mhz":1800,"lock_voltage_mv":null,"end_voltage_mv":null,)"
        R"("tail_point_count":null,"ceiling_clock_mhz":null,"tail_rise_bins":null}},"adaptive":null,)";
    EXPECT_NE(written(read(document)).find(minimal), std::string::npos) << written(read(document));

    // An explicit null memory offset comes out as null again. The integer 42 comes out as 42.0
    // because the power figure is written as a double, and an empty plan stays as [].
    document["static_profile"]["memory_offset_mhz"] = nullptr;
    document["static_profile"]["avg_power_w"] = 42;
    document["static_profile"]["plan"] = json::array();
    const std::string out = written(read(document));
    EXPECT_NE(out.find(R"("plan":[],)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("memory_offset_mhz":null,"power_limit_w":null,"avg_power_w":42.0,"flatten_target")"),
              std::string::npos)
        << out;
}

// A threshold is written only when its value differs from the default, so the text ends after the
// ten required policy members if nothing was changed.
TEST(RuntimeSpecWriter, LeavesOutThresholdsThatHoldTheirDefault) {
    json document = sample_spec("adaptive");
    const std::string required =
        R"("policy":{"target_fps":60.0,"target_slow_windows":3,"near_slow_windows":2,"comfort_windows":5,)"
        R"("performance_comfort_windows":8,"demote_dwell_s":10.0,"performance_demote_dwell_s":20.0,)"
        R"("cpu_bound_gpu_util_max_pct":70.0,"cpu_bound_peak_thread_min_pct":90.0,)"
        R"("cpu_bound_process_util_min_pct":50.0)";

    auto& policy = document["adaptive"]["policy"];
    policy["frame_cap_enter_gpu_pct"] = 60;  // the default, given as an integer
    policy["frame_cap_confirm_windows"] = 3;
    // The two closing braces end policy and adaptive directly after the last required member. They
    // show that 60 and 3, both defaults, were left out although the document named them.
    EXPECT_NE(written(read(document)).find(required + "}}"), std::string::npos);

    // The value now comes in under capped_gpu_util_max_pct and is written as
    // frame_cap_enter_gpu_pct: 55 goes in and 55.0 comes out. The other key is erased first so
    // that it cannot be the source.
    policy.erase("frame_cap_enter_gpu_pct");
    policy["capped_gpu_util_max_pct"] = 55;
    policy["desktop_idle_after_s"] = 30.5;
    EXPECT_NE(written(read(document)).find(required + R"(,"frame_cap_enter_gpu_pct":55.0,"desktop_idle_after_s":30.5}})"),
              std::string::npos);

    // JSON has no NaN, so it is put into the record directly. NaN compares unequal to everything,
    // the default included, so the member is written, with null as its value.
    RuntimeSpec spec = read(document);
    spec.adaptive->policy.frame_cap_exit_pacing_pct = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(written(spec).find(R"("frame_cap_exit_pacing_pct":null)"), std::string::npos);
}

TEST(RuntimeSpecWriter, WritesProfilesInTierKeyOrder) {
    const std::string text = sample_spec("adaptive").dump();
    // nlohmann::json sorts object keys, so dump() alone cannot give performance first. The
    // profiles are joined by hand and put into the dumped text.
    const std::string reordered = [&] {
        // The same profiles in the text in the order performance, efficiency, balanced.
        json document = sample_spec("adaptive");
        std::string profiles = R"({"performance":)" + document["adaptive"]["profiles"]["performance"].dump() +
                               R"(,"efficiency":)" + document["adaptive"]["profiles"]["efficiency"].dump() +
                               R"(,"balanced":)" + document["adaptive"]["profiles"]["balanced"].dump() + "}";
        // Emptied so that the dump holds the marker "profiles":{} to search for.
        document["adaptive"]["profiles"] = json::object();
        std::string out = document.dump();
        // The key with its quotes and colon is 11 characters long, so offset 11 is the opening
        // brace, and the 2 characters replaced there are the empty object.
        out.replace(out.find(R"("profiles":{})") + 11, 2, profiles);
        return out;
    }();
    // Read from text, because parsing into a json document first would sort the profiles again and
    // undo the reordering.
    const auto spec = runtime_spec_from_json(reordered);
    ASSERT_TRUE(spec.ok()) << spec.error();
    const std::string out = written(spec.value());
    EXPECT_LT(out.find(R"("balanced":)"), out.find(R"("efficiency":)"));
    EXPECT_LT(out.find(R"("efficiency":)"), out.find(R"("performance":)"));
    EXPECT_EQ(out, written(read(json::parse(text))));
}

TEST(RuntimeSpecWriter, EscapesTextsAndRefusesInvalidUtf8) {
    json document = sample_spec("static");
    document["gpu"]["name"] = "RTX \"5090\" \\ / \t\x01\x7f é";
    // Quotes, backslashes and control characters below 0x20 are escaped; the slash, DEL and é pass
    // through unchanged. DEL stands in an ordinary literal between two raw ones because raw
    // strings know no escapes.
    EXPECT_NE(written(read(document)).find(R"("name":"RTX \"5090\" \\ / \t\u0001)"
                                           "\x7f"
                                           R"( é")"),
              std::string::npos);

    struct Case {
        // Damages the spec after reading, so that the bad bytes meet the writer and not the
        // reader. The lambdas capture nothing, which lets them convert to a plain function
        // pointer.
        void (*spoil)(RuntimeSpec&);
        const char* expected;
    };
    // Three kinds of invalid UTF-8: a byte that can never occur, an overlong form of NUL, and an
    // encoded surrogate. The error names the field that holds the text.
    const Case cases[] = {
        {[](RuntimeSpec& spec) { spec.static_profile->path = "/profiles/\xff.json"; },
         "path contains invalid UTF-8 characters"},
        {[](RuntimeSpec& spec) { spec.gpu.uuid = "GPU-\xc0\x80"; }, "uuid contains invalid UTF-8 characters"},
        {[](RuntimeSpec& spec) { spec.fan.config.curve_source = "\xed\xa0\x80"; },
         "curve_source contains invalid UTF-8 characters"},
    };
    for (const auto& c : cases) {
        // Read afresh for each case; damage left from an earlier case could otherwise be the one
        // reported.
        RuntimeSpec spec = read(document);
        c.spoil(spec);
        std::string out;
        const Status status = write_runtime_spec(spec, out);
        ASSERT_FALSE(status.ok()) << c.expected;
        EXPECT_EQ(status.error(), c.expected);
    }
}

// Whatever was read is written so that it reads back to the same record, through either reader,
// and the second writing gives the same bytes.
TEST(RuntimeSpecWriter, RoundTripsEveryMode) {
    const auto f = [](const char* text) { return json::parse(text); };
    json full = sample_spec("static");
    auto& profile = full["static_profile"];
    profile["path"] = "/home/u/.config/dz/auto-uv-profiles/é.json";
    profile["profile_tier"] = "Balanced";
    profile["profile_tier_key"] = "balanced";
    profile["memory_offset_mhz"] = 500;
    profile["power_limit_w"] = 250;
    profile["avg_power_w"] = 0.1;
    profile["base_avg_power_w"] = f("1e300");
    // The reader also takes an object as an array of its values. Here there are seven, as many as
    // flatten_target has members, and the gpu array below has four.
    profile["flatten_target"] = f(R"(["curve", 1800, 900, 950, 4, 1900, 2])");
    // The raw literal leaves the escapes to the JSON parser, so the uuid really contains a NUL and
    // a newline, and both must survive the round trip. The index is the largest unsigned 32-bit
    // value.
    full["gpu"] = f(R"(["GPU-\u0000\n", 4294967295, "0000:01:00.0", "RTX"])");
    full["fan"]["notice"] = "custom";
    full["fan"]["config"]["curve_source"] = "preset";
    full["fan"]["config"]["curve_source_path"] = "/tmp/c.json";
    full["fan"]["config"]["poll_interval_s"] = f("2.5e-7");
    full["fan"]["config"]["hysteresis_c"] = f("-0.0");
    // Values at the edges of the number format: 1e16 is written with an exponent, and
    // 0.30000000000000004 needs all 17 digits to read back as the same double.
    full["fan"]["config"]["curve"] = f("[[1e16, 0.30000000000000004], [123456.789, 1e-6]]");
    full["overlay"]["update_interval_s"] = f("-9223372036854775808");

    json adaptive = sample_spec("adaptive");
    // Values other than the defaults, so that optional thresholds are really written and read
    // back; 7 differs from the default of 3.
    adaptive["adaptive"]["policy"]["frame_cap_exit_gpu_pct"] = 95.5;
    adaptive["adaptive"]["policy"]["frame_cap_confirm_windows"] = 7;

    const json documents[] = {sample_spec("stock"), sample_spec("static"), sample_spec("adaptive"), full, adaptive};
    for (const json& document : documents) {
        const RuntimeSpec first = read(document);
        const std::string text = written(first);
        const auto again = runtime_spec_from_json(text);
        ASSERT_TRUE(again.ok()) << again.error() << "\n" << text;
        EXPECT_EQ(again.value(), first) << text;
        EXPECT_EQ(written(again.value()), text);
        // Parsing sorts the members, so this reader meets them in another order than the writer
        // gave and must still build the same record.
        const auto from_document = runtime_spec_from_value(json::parse(text));
        ASSERT_TRUE(from_document.ok()) << from_document.error();
        EXPECT_EQ(from_document.value(), first);
    }
    // -0.0 equals 0.0, so comparing records in the loop cannot show a sign lost in reading;
    // signbit can.
    EXPECT_TRUE(std::signbit(read(full).fan.config.hysteresis_c));
}

// write_specs_field adds one member to an object that the caller opened and must finish, so other
// members may stand before it. An empty list still gives the member, as [].
TEST(RuntimeSpecWriter, WritesSpecListsAsAMemberOfAnotherObject) {
    std::string out;
    JsonObjectWriter empty(out);
    ASSERT_TRUE(write_specs_field(empty, {}).ok());
    empty.finish();
    EXPECT_EQ(out, R"({"specs":[]})");

    const RuntimeSpec stock = read(sample_spec("stock"));
    const RuntimeSpec adaptive = read(sample_spec("adaptive"));
    out.clear();
    JsonObjectWriter object(out);
    // member() writes the key and hands back the place for the value. What is appended must
    // already be JSON, hence the quotes inside the literal.
    object.member("main_gpu_uuid").append(R"("GPU-1234")");
    ASSERT_TRUE(write_specs_field(object, {stock, adaptive}).ok());
    object.finish();
    EXPECT_EQ(out, R"({"main_gpu_uuid":"GPU-1234","specs":[)" + written(stock) + "," + written(adaptive) + "]}");

    const AppliedRuntimeHistory history{1, {stock, adaptive}};
    std::string history_text;
    ASSERT_TRUE(write_applied_runtime_history(history, history_text).ok());
    EXPECT_EQ(history_text, R"({"format_version":1,"specs":[)" + written(stock) + "," + written(adaptive) + "]}");
    const auto read_back = applied_runtime_history_from_json(history_text);
    ASSERT_TRUE(read_back.ok()) << read_back.error();
    EXPECT_EQ(read_back.value(), history);
}

TEST(JsonText, QuotedTextEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted_text("plain"), "\"plain\"");
    EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoted_text("t\tn\nr\r\x1b\x7f"), "\"t\\tn\\nr\\r\\u{1b}\\u{7f}\"");
    // C2 85 is the control character U+0085 and is escaped, while C3 A9 is é and stays.
    EXPECT_EQ(quoted_text("\xC2\x85\xC3\xA9"), "\"\\u{85}\xC3\xA9\"");
    // A byte that is no UTF-8 stays as it is; NUL is written as \0.
    EXPECT_EQ(quoted_text(std::string("a\xFF\0b", 4)), "\"a\xFF\\0b\"");
}

TEST(JsonText, WritesDoublesInShortestForm) {
    struct Case {
        double value;
        const char* json;   // as written to a file
        std::string plain;  // as shown in a message; empty for values no message shows
    };
    // JSON text changes to an exponent between 0.00001 and 2.5e-7 at the small end, and between
    // 1234567890123456.0 and 1e16 at the large end. Plain text has no exponent at all: 1.5e300
    // becomes 15 and 299 zeros. Infinity and NaN become null because JSON has no number for them.
    const Case cases[] = {
        {0.0, "0.0", "0"},
        {-0.0, "-0.0", "-0"},
        {42.0, "42.0", "42"},
        {62.5, "62.5", "62.5"},
        {0.1, "0.1", "0.1"},
        {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
        {1e-5, "0.00001", "0.00001"},
        {2.5e-7, "2.5e-7", "0.00000025"},
        {1234567890123456.0, "1234567890123456.0", "1234567890123456"},
        {1e16, "1e16", "10000000000000000"},
        {1.5e300, "1.5e300", "15" + std::string(299, '0')},
        {-123456.789, "-123456.789", "-123456.789"},
        {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::infinity(), "null", ""},
        {std::numeric_limits<double>::quiet_NaN(), "null", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_double(out, c.value);
        EXPECT_EQ(out, c.json) << c.value;
        if (!c.plain.empty()) {
            EXPECT_EQ(plain_decimal_text(c.value), c.plain) << c.value;
        }
    }
}

}  // namespace
