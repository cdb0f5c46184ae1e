// The worker command line from a start request: option tables, value forms, refusals in
// their order, and the fixed flags around the options.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/in_child.hpp"
#include "worker/argvspec.hpp"

namespace {

using Json = nlohmann::json;

// Arguments are joined with one space and without quotes, so spaces inside a value stay visible:
// the value " a b " after --auto-uv-mode appears with two spaces before the a. A refusal becomes
// "error: " and its message, which lets one string cover both outcomes.
std::string arguments_joined(const Result<std::vector<std::string>>& arguments) {
    if (!arguments) return "error: " + arguments.error();
    std::string text;
    for (const auto& argument : *arguments) text += (text.empty() ? "" : " ") + argument;
    return text;
}

TEST(WorkerOptions, FlagsFollowTheTableInItsOrderAndForms) {
    struct Case {
        // Chooses the option table and, with it, the wording of the refusals.
        bool scan;
        const char* options;
        std::string expected;
    };
    // The parsed object keeps its keys sorted, so auto_uv_power_limit_w comes before gpu_index in
    // it, yet --gpu-index must be written first: the order comes from the table alone. Unknown
    // keys are refused together in sorted order, "alpha, zeta", and the known gpu_index is left
    // out of that list. 18446744073709551615 is the largest unsigned 64-bit number and would not
    // survive a signed conversion. A NUL byte is refused because a program argument ends at its
    // first NUL, so the worker would see just "a".
    const Case cases[] = {
        {true, "{}", ""},
        {true, "null", "error: start_auto_uv_scan options must be a JSON object"},
        {false, "[]", "error: start_profile_verification options must be a JSON object"},
        {true, R"({"zeta":1,"alpha":2,"gpu_index":0})", "error: unknown Auto-UV option: alpha, zeta"},
        {false, R"({"auto_uv_mode":1})", "error: unknown profile verification option: auto_uv_mode"},
        // Table order, not request order.
        {true, R"({"auto_uv_power_limit_w":250,"gpu_index":0})", "--gpu-index 0 --auto-uv-power-limit-w 250"},
        {true, R"({"auto_uv_performance_target_clock_mhz":1,"auto_oc_target_voltage_mv":2,"auto_uv_mode":"x"})",
         "--auto-uv-mode x --auto-oc-target-voltage-mv 2 --auto-uv-performance-target-clock-mhz 1"},
        // The switch: alone when true, nothing for false, null and "".
        {true, R"({"auto_uv_retry_after_freeze":true})", "--auto-uv-retry-after-freeze"},
        {true, R"({"auto_uv_retry_after_freeze":false,"gpu_index":null,"auto_uv_mode":""})", ""},
        {true, R"({"auto_uv_retry_after_freeze":""})", ""},
        {true, R"({"auto_uv_retry_after_freeze":"true"})", "error: Auto-UV option auto_uv_retry_after_freeze must be boolean"},
        {true, R"({"auto_uv_retry_after_freeze":1})", "error: Auto-UV option auto_uv_retry_after_freeze must be boolean"},
        // Value forms.
        {true, R"({"auto_uv_mode":" a b ","gpu_index":true,"auto_uv_min_voltage_mv":false})",
         "--gpu-index 1 --auto-uv-mode  a b  --auto-uv-min-voltage-mv 0"},
        {true, R"({"auto_uv_memory_offset_mhz":-500,"auto_uv_power_limit_w":18446744073709551615})",
         "--auto-uv-memory-offset-mhz -500 --auto-uv-power-limit-w 18446744073709551615"},
        {false, R"({"stability_seconds":60.0})", "--stability-seconds 60"},
        {false, R"({"stability_seconds":1e-7})", "--stability-seconds 1e-07"},
        {false, R"({"stability_seconds":1e3,"gpu_index":-0.0})", "--stability-seconds 1000 --gpu-index -0"},
        // Only the first failing row, in table order.
        {false, R"({"auto_uv_profile":{},"gpu_index":[1]})", "error: profile verification option gpu_index must be scalar"},
        {false, R"({"auto_uv_profile":"a\u0000b"})",
         "error: profile verification option auto_uv_profile must not contain a NUL byte"},
    };
    for (const auto& c : cases) {
        Json options = Json::parse(c.options);
        // The caller supplies both the noun for messages about a single option and the whole
        // message for options that are not an object. The same function thus serves both jobs with
        // different texts.
        auto arguments = c.scan ? worker_args_from_options(options, auto_uv_option_flags(), "Auto-UV option",
                                                           "start_auto_uv_scan options must be a JSON object")
                                : worker_args_from_options(options, profile_verification_option_flags(),
                                                           "profile verification option",
                                                           "start_profile_verification options must be a JSON object");
        EXPECT_EQ(arguments_joined(arguments), c.expected) << c.options;
    }
}

TEST(WorkerOptions, TablesHoldEveryKeyWithItsDashedFlag) {
    // The sizes are pinned, so adding or removing an option means changing these numbers too. The
    // loop below checks only rows that exist and would not notice a lost one.
    EXPECT_EQ(auto_uv_option_flags().size(), 22u);
    EXPECT_EQ(profile_verification_option_flags().size(), 3u);
    for (auto table : {auto_uv_option_flags(), profile_verification_option_flags()}) {
        for (const auto& row : table) {
            // The flag is derived from the key, for example auto_uv_mode gives --auto-uv-mode. A
            // row whose flag is spelled differently fails here.
            std::string flag = "--" + std::string(row.key);
            std::replace(flag.begin(), flag.end(), '_', '-');
            EXPECT_EQ(row.flag, flag);
        }
    }
}

TEST(WorkerOptions, FloatsAreWrittenAsPrintfG) {
    // The %g form keeps six significant digits and drops trailing zeros. 123456 fits and stays
    // plain, while 1234567 becomes 1.23457e+06. On the small side 0.0001 is still written out, and
    // 0.00001, with an exponent below -4, turns into 1e-05. Negative zero keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {2.0, "2"},     {1.5, "1.5"},       {0.1, "0.1"},  {1234567.0, "1.23457e+06"}, {0.00001, "1e-05"},
        {-0.25, "-0.25"}, {-0.0, "-0"},     {123456.0, "123456"}, {0.0001, "0.0001"},  {1e300, "1e+300"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(worker_float_text(value), text) << text;
}

TEST(WorkerOptions, FixedFlagsSurroundTheOptions) {
    // The path of the stop request file is built from DIZIZORED_HOME, so a fixed home lets the
    // expected text spell it out.
    std::string seen = vztest::run_in_child({{{"DIZIZORED_HOME", "/home/desk"}}, {}}, [] {
        std::string text;
        // The third request has unknown fields as well as options that are not an object, and the
        // answer names the fields, so they are checked first. The fourth has no options at all and
        // gets the same message as options of the wrong type.
        for (const char* request : {R"({"method":"start_auto_uv_scan","options":{"gpu_index":2}})",
                                    R"({"method":"start_profile_verification","options":{"gpu_index":2}})",
                                    R"({"method":"start_profile_verification","zeta":1,"alpha":0,"options":7})",
                                    R"({"method":"start_auto_uv_scan"})"}) {
            Json parsed = Json::parse(request);
            auto kind = parsed["method"] == "start_auto_uv_scan" ? WorkerJobKind::AutoUvScan
                                                                  : WorkerJobKind::ProfileVerification;
            text += arguments_joined(worker_command_arguments(kind, parsed)) + "\n";
        }
        return text;
    });
    // For a scan the fixed flags all come before the options. A verification has one before them
    // and the stop request file after them.
    EXPECT_EQ(seen,
              "--auto-uv-voltage-scan --json-events --auto-uv-require-final-choice --gpu-index 2\n"
              "--stability-test --gpu-index 2 --stability-stop-request-file "
              "/home/desk/.config/Dizizored/profile-verify-stop-requested\n"
              "error: unknown request field: alpha, zeta\n"
              "error: start_auto_uv_scan options must be a JSON object\n");
}

}  // namespace
