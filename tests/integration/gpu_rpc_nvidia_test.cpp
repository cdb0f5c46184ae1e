// The raw GPU methods over the real socket on the NVIDIA backend, with the fake driver
// libraries in the daemon's library path: driver call order, values and writes as the driver
// sees them, driver failures, and drivers without NVML or without NVAPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "gpu/backend.hpp"
#include "gpu_rpc_test_support.hpp"
#include "support/process.hpp"

namespace {

using namespace vztest;
using gpurpc_test::answer_of;
using gpurpc_test::error_line;
using gpurpc_test::read_answer;
using Json = nlohmann::json;

// A daemon on one directory of fake driver libraries, with the driver scenario given and every
// driver call appended to a log file.
class FakeDriverDaemon {
public:
    // The scenario is taken by value so that the log path can be added to it. The scenario file
    // has to be on disk before the daemon starts, because the daemon is only given its path,
    // through the environment.
    explicit FakeDriverDaemon(Json scenario = Json::object(), const std::string& directory = "gpu") {
        scenario["call_log"] = files_.file("calls.log");
        write_file(files_.file("scenario.json"), scenario.dump());
        EnvChanges env{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/" + directory},
                        {"VZ_FAKE_GPU_SCENARIO", files_.file("scenario.json")}},
                       {"VUZAZAZIDE_TEST_MOCK_GPU", "VUZAZAZIDE_TEST_MOCK_GPU_FAIL"}};
        // The daemon is held in an optional because its environment depends on files_ and on the
        // scenario file, which exist only once this body has run that far.
        daemon_.emplace(env);
    }

    Daemon& daemon() { return *daemon_; }

    // The driver calls logged since the previous call of this function.
    std::vector<std::string> new_calls() {
        // The whole log is read again on each call and the first seen_ lines are skipped. With 5
        // lines seen before and 8 in the log now, the last 3 are returned and seen_ becomes 8.
        // Calling this function and dropping the result therefore marks a starting point for the
        // next check.
        std::vector<std::string> lines;
        std::istringstream log(read_file(files_.file("calls.log")));
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        // The min keeps the start iterator within the vector if the log is ever shorter than the
        // count remembered.
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, lines.size())), lines.end());
        seen_ = lines.size();
        return fresh;
    }

private:
    // Declared before daemon_ and so destroyed after it: the directory with the scenario and the
    // log outlives the daemon that uses them.
    TempDir files_;
    std::optional<Daemon> daemon_;
    std::size_t seen_ = 0;
};

// The calls' function names with the per-call device handle lookups left out and repeats of
// one function in a row written once.
std::vector<std::string> call_sequence(const std::vector<std::string>& calls) {
    // The log lines nvmlDeviceGetClockInfo(0, 0) and nvmlDeviceGetClockInfo(0, 1) give one entry,
    // nvmlDeviceGetClockInfo. A function called again after a different one is listed again, so
    // the result still shows order, but neither arguments nor how often a call was repeated.
    std::vector<std::string> names;
    for (const std::string& call : calls) {
        std::string name = call.substr(0, call.find('('));
        // Skipped before the comparison with the last name, so that a handle lookup between two
        // calls of one function does not split them into two entries.
        if (name == "nvmlDeviceGetHandleByIndex_v2") continue;
        if (names.empty() || names.back() != name) names.push_back(name);
    }
    return names;
}

// Compares whole log lines, arguments included: nvmlDeviceSetPowerManagementLimit(0, 180000) is
// not found when the driver was given another value.
bool contains(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The members of `subset` with their values in `object`.
bool has_members(const Json& object, const Json& subset) {
    // Members of the object that the subset does not name are ignored, but a named value must be
    // equal in full, nested objects included. An empty subset matches anything.
    for (const auto& [key, value] : subset.items()) {
        if (!object.contains(key) || object.at(key) != value) return false;
    }
    return true;
}

// Each read must produce exactly the listed sequence: an extra, missing or moved driver call fails
// the comparison. A new driver call in one of these reads needs its name added here at the right
// place.
TEST(GpuRpcOnFakeDriver, ReadsCallTheDriverInTheirFixedOrder) {
    struct Case {
        std::string request;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {R"({"method":"gpu_telemetry","gpu_index":0})",
         {"nvmlDeviceGetTemperature", "nvmlDeviceGetNumFans", "nvmlDeviceGetFanSpeed_v2", "nvapi_core_voltage_query",
          "nvmlDeviceGetClockOffsets", "nvmlDeviceGetPowerUsage", "nvmlDeviceGetUtilizationRates",
          "nvmlDeviceGetClockInfo", "nvmlDeviceGetCurrentClocksThrottleReasons"}},
        {R"({"method":"gpu_vf_snapshot","gpu_index":0})",
         {"ClockClientClkVfPointsGetInfo", "ClockClientClkVfPointsGetStatus", "ClockClientClkVfPointsGetControl"}},
        {R"({"method":"gpu_capabilities","gpu_index":0})",
         {"nvmlDeviceGetCount_v2", "nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetName", "nvmlSystemGetDriverVersion",
          "nvmlDeviceGetUUID", "nvmlDeviceGetMemoryInfo_v2", "nvmlDeviceGetNumFans", "nvmlDeviceGetMinMaxFanSpeed",
          "nvmlDeviceGetPowerManagementLimitConstraints", "nvmlDeviceGetPowerManagementMode",
          "nvmlDeviceGetPowerManagementLimit", "nvmlDeviceGetEnforcedPowerLimit",
          "nvmlDeviceGetPowerManagementDefaultLimit", "nvmlDeviceGetClockOffsets", "nvmlDeviceGetArchitecture",
          "nvmlDeviceGetSupportedMemoryClocks", "nvmlDeviceGetSupportedGraphicsClocks", "nvapi_core_voltage_query"}},
    };
    FakeDriverDaemon fake;
    ASSERT_TRUE(fake.daemon().ready()) << fake.daemon().stderr_text();
    Client client(fake.daemon().socket_path());
    // The first request opens the backend; its calls are not part of any read.
    ASSERT_EQ(answer_of(client, R"({"method":"gpu_reset_locked_memory_clocks","gpu_index":0})")["ok"], true);
    // Drops the calls logged while the backend was opened, so that the first row starts from an
    // empty list.
    fake.new_calls();
    for (const Case& c : cases) {
        ASSERT_EQ(answer_of(client, c.request)["ok"], true) << c.request;
        EXPECT_EQ(call_sequence(fake.new_calls()), c.calls) << c.request;
    }
    // The clocks are read graphics, SM, memory, video, as the answer's keys do not show.
    read_answer(client, R"({"method":"gpu_telemetry","gpu_index":0})");
    // call_sequence would fold the four clock reads into one name, so their arguments are checked
    // on the raw log lines instead.
    std::vector<std::string> clock_reads;
    for (const std::string& call : fake.new_calls()) {
        if (call.rfind("nvmlDeviceGetClockInfo", 0) == 0) clock_reads.push_back(call);
    }
    EXPECT_EQ(clock_reads, (std::vector<std::string>{"nvmlDeviceGetClockInfo(0, 0)", "nvmlDeviceGetClockInfo(0, 1)",
                                                     "nvmlDeviceGetClockInfo(0, 2)", "nvmlDeviceGetClockInfo(0, 3)"}));
}

// The answer is compared as a whole, so a member added to telemetry must be added here as well.
// read_answer has already taken out the timestamp, the one member whose value differs from run to
// run. The voltage appears in two units: 650000 uV is also given as 650 mV.
TEST(GpuRpcOnFakeDriver, TelemetryShowsTheDriversValues) {
    FakeDriverDaemon fake;
    ASSERT_TRUE(fake.daemon().ready()) << fake.daemon().stderr_text();
    Client client(fake.daemon().socket_path());
    EXPECT_EQ(read_answer(client, R"({"method":"gpu_telemetry","gpu_index":0})"), Json::parse(R"({"ok":true,"result":{
        "clock_offsets_mhz":{"gpc":0,"memory":0},
        "clocks_mhz":{"graphics":210,"memory":405,"sm":210,"video":555},
        "fan_speeds_pct":[30,30],"gpu_index":0,"gpu_utilization_pct":3,"power_draw_w":35.5,
        "temperature_c":45.0,"throttle_reason_mask":1,"voltage_mv":650,"voltage_uv":650000}})"));
}

// One daemon serves the rows in order; each row names the driver calls its write must make.
TEST(GpuRpcOnFakeDriver, WritesReachTheDriverAndAnswerWithoutMockOps) {
    struct Case {
        std::string request;
        Json result;  // members the result must have
        std::vector<std::string> calls;
    };
    // The rows share one driver state, so their order matters: the last row has to undo what the
    // earlier ones set. The expected calls also show the conversions. 180 W reaches the driver as
    // 180000 mW, and an upper bound of 1957 MHz with snapping is lowered to 1950, the value both
    // answered and written, while 300 is kept as it is.
    const Case cases[] = {
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":180})", Json{{"applied_w", 180}},
         {"nvmlDeviceSetPowerManagementLimit(0, 180000)"}},
        {R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"gpc_clk_vf_offset_mhz":100,"mem_clk_vf_offset_mhz":500})",
         Json{{"gpc_clk_vf_offset_mhz", 100},
              {"gpc_clk_vf_offset_readback_mhz", 100},
              {"mem_clk_vf_offset_mhz", 500},
              {"mem_clk_vf_offset_readback_mhz", 500}},
         {"nvmlDeviceSetClockOffsets(0, 0, 0, 100)", "nvmlDeviceSetClockOffsets(0, 2, 0, 500)"}},
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1950})",
         Json{{"applied_clock_mhz", 1950}, {"mode", "exact"}, {"requested_clock_mhz", 1950}},
         {"nvmlDeviceSetGpuLockedClocks(0, 1950, 1950)"}},
        {R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"min_mhz":300,"max_mhz":1957,"snap_to_supported":true})",
         Json{{"applied_min_clock_mhz", 300}, {"applied_max_clock_mhz", 1950}, {"max_mode", "floor"}, {"min_mode", "exact"}},
         {"nvmlDeviceSetGpuLockedClocks(0, 300, 1950)"}},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[10,-15000],[11,-15000]]})", Json{{"applied", 2}},
         {"ClockClientClkVfPointsSetControl(0)"}},
        {R"({"method":"gpu_reset_locked_core_clocks","gpu_index":0})", Json{{"reset", true}},
         {"nvmlDeviceResetGpuLockedClocks(0)"}},
        {R"({"method":"gpu_reset_locked_memory_clocks","gpu_index":0})", Json{{"reset", true}},
         {"nvmlDeviceResetMemoryLockedClocks(0)"}},
        {R"({"method":"gpu_reset_fans","gpu_index":0})", Json{{"fan_count", 2}, {"reset", true}},
         {"nvmlDeviceSetDefaultFanSpeed_v2(0, 0)", "nvmlDeviceSetDefaultFanSpeed_v2(0, 1)"}},
        {R"({"method":"gpu_enable_persistence_mode","gpu_index":0})", Json{{"enabled", true}},
         {"nvmlDeviceSetPersistenceMode(0, 1)"}},
        // Everything above undone: default limit, zero offsets, a flat curve.
        {R"({"method":"gpu_reset_defaults","gpu_index":0})",
         Json{{"clock_offsets_mhz", {{"gpc", 0}, {"memory", 0}}},
              {"gpu_name", "Simulated NVIDIA GPU"},
              {"pci_device_id", "0x278810DE"},
              {"power_limit_set_supported", true},
              {"reset", true}},
         {"nvmlDeviceResetGpuLockedClocks(0)", "nvmlDeviceSetPowerManagementLimit(0, 200000)"}},
    };
    FakeDriverDaemon fake;
    ASSERT_TRUE(fake.daemon().ready()) << fake.daemon().stderr_text();
    Client client(fake.daemon().socket_path());
    for (const Case& c : cases) {
        const Json answer = answer_of(client, c.request);
        // Stops the test at the first refused write, since the rows after it would run on a driver
        // state they do not expect.
        ASSERT_EQ(answer["ok"], true) << c.request << " " << answer.dump();
        EXPECT_TRUE(has_members(answer["result"], c.result)) << c.request << " " << answer.dump();
        EXPECT_FALSE(answer["result"].contains("mock_ops")) << c.request;
        // Taken once for each row, so that a write made for an earlier row cannot satisfy a later
        // one.
        const std::vector<std::string> calls = fake.new_calls();
        // Only the presence of each write is required, in no particular order. The driver calls a
        // method makes around its writes are free to change without breaking this test.
        for (const std::string& call : c.calls) EXPECT_TRUE(contains(calls, call)) << c.request << " lacks " << call;
    }
    // The reset row lists no curve write, so the curve is read back instead: points 10 and 11, set
    // to -15000 above, must be at zero again.
    const Json curve = answer_of(client, R"({"method":"gpu_vf_snapshot","gpu_index":0})")["result"]["points"];
    // all_of is true for an empty list, so the number of points is checked first.
    ASSERT_EQ(curve.size(), 255u);
    EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](const Json& point) { return point["current_offset_khz"] == 0; }));
}

TEST(GpuRpcOnFakeDriver, ProbeWritesBackTheExactMilliwattsItRead) {
    // 200.5 W reads as 200 W; writing 200 W back would lower the limit.
    FakeDriverDaemon fake(Json{{"gpus", {{{"power_limit_mw", 200500}}}}});
    ASSERT_TRUE(fake.daemon().ready()) << fake.daemon().stderr_text();
    Client client(fake.daemon().socket_path());
    const Json answer = answer_of(client, R"({"method":"probe_power_limit_support","gpu_index":0})");
    // The answer speaks in whole watts, 200 here, while the driver must get back all 200500 mW.
    // The answer and the driver log are therefore checked separately.
    EXPECT_TRUE(has_members(answer["result"], Json{{"gpu_index", 0}, {"probe_power_limit_w", 200}, {"supported", true}}))
        << answer.dump();
    EXPECT_EQ(answer["result"]["power_limits"]["power_limit_w"], 200);
    EXPECT_FALSE(answer["result"].contains("mock_ops"));
    // Collects each limit write the probe made. Comparing the full list with a single entry also
    // rules out a second write, such as a rounded one after the exact one.
    std::vector<std::string> writes;
    for (const std::string& call : fake.new_calls()) {
        if (call.rfind("nvmlDeviceSetPowerManagementLimit", 0) == 0) writes.push_back(call);
    }
    EXPECT_EQ(writes, std::vector<std::string>{"nvmlDeviceSetPowerManagementLimit(0, 200500)"});
}

TEST(GpuRpcOnFakeDriver, DriverFailuresBecomeAnswers) {
    struct Case {
        // Maps a driver function, or one exact call with its arguments, to the error code it
        // returns. The key nvmlDeviceGetFanSpeed_v2(0, 1) fails the second fan alone.
        Json failures;
        std::string request;
        // A JSON pointer to the part of the answer that is compared; the empty pointer stands for
        // the whole answer.
        std::string pointer;
        Json expected;
    };
    // Built with the same helper type of error the backend header offers, so a row checks that the
    // message reaches the client unchanged rather than repeating its wording.
    const std::string set_limit_refused = gpu_error_from_nvml("nvmlDeviceSetPowerManagementLimit", 4, true).message;
    // The rows separate required readings from optional ones. A failed temperature read fails the
    // whole telemetry request, while a failed fan or power read only turns its own member into
    // null. One fan failing out of two makes the whole fan list null, not just its entry. A
    // refused limit write is an error for the apply method but an ordinary supported=false result
    // for the probe.
    const Case cases[] = {
        {Json{{"nvmlDeviceGetTemperature", 3}}, R"({"method":"gpu_telemetry","gpu_index":0})", "",
         Json::parse(error_line("nvmlDeviceGetTemperature failed with NVML error 3"))},
        {Json{{"nvmlDeviceGetCount_v2", 999}}, R"({"method":"gpu_capabilities","gpu_index":0})", "",
         Json::parse(error_line(gpu_error_from_device_count(999).message))},
        {Json{{"nvmlDeviceGetNumFans", 3}}, R"({"method":"gpu_telemetry","gpu_index":0})", "/result/fan_speeds_pct", nullptr},
        {Json{{"nvmlDeviceGetFanSpeed_v2(0, 1)", 3}}, R"({"method":"gpu_telemetry","gpu_index":0})",
         "/result/fan_speeds_pct", nullptr},
        {Json{{"nvmlDeviceGetPowerUsage", 3}}, R"({"method":"gpu_telemetry","gpu_index":0})", "/result/power_draw_w", nullptr},
        {Json{{"nvmlDeviceSetPowerManagementLimit", 4}},
         R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":180})", "",
         Json::parse(error_line(set_limit_refused))},
        {Json{{"nvmlDeviceSetPowerManagementLimit", 4}}, R"({"method":"probe_power_limit_support","gpu_index":0})", "/result",
         Json{{"gpu_index", 0},
              {"power_limits",
               {{"enforced_power_limit_w", 200}, {"power_limit_default_w", 200}, {"power_limit_max_w", 220},
                {"power_limit_min_w", 100}, {"power_limit_w", 200}, {"power_management_enabled", true}}},
              {"probe_power_limit_w", 200},
              {"reason", set_limit_refused},
              {"supported", false}}},
        {Json{{"nvmlDeviceGetPowerManagementLimit", 3}}, R"({"method":"probe_power_limit_support","gpu_index":0})",
         "/result/reason", "current-power-limit-unavailable"},
        // A driver without power-limit control still resets everything else.
        {Json{{"nvmlDeviceSetPowerManagementLimit", 3}}, R"({"method":"gpu_reset_defaults","gpu_index":0})",
         "/result/power_limit_set_supported", false},
        {Json{{"nvmlDeviceResetGpuLockedClocks", 3}}, R"({"method":"gpu_reset_defaults","gpu_index":0})", "/error",
         "stock GPU reset incomplete: locked core clocks: " +
             gpu_error_from_nvml("nvmlDeviceResetGpuLockedClocks", 3, true).message},
        {Json{{"nvmlDeviceSetDefaultFanSpeed_v2", 3}}, R"({"method":"gpu_reset_fans","gpu_index":0})", "/ok", false},
        // A GPU index the driver does not know: no backend, so the next request tries again.
        {Json::object(), R"({"method":"gpu_telemetry","gpu_index":5})", "",
         Json::parse(error_line("nvmlDeviceGetHandleByIndex_v2 failed with NVML error 2"))},
    };
    for (const Case& c : cases) {
        // The scenario is handed over when the daemon starts, so each row needs a daemon of its
        // own.
        FakeDriverDaemon fake(Json{{"failures", c.failures}});
        ASSERT_TRUE(fake.daemon().ready()) << fake.daemon().stderr_text();
        Client client(fake.daemon().socket_path());
        const Json answer = answer_of(client, c.request);
        const Json::json_pointer pointer(c.pointer);
        // Looking up an absent path with at() would throw, so it is replaced by a marker string.
        // This also keeps an absent member apart from one that is present and null, which several
        // rows expect.
        EXPECT_EQ(answer.contains(pointer) ? answer.at(pointer) : Json("<missing>"), c.expected)
            << c.failures.dump() << " " << c.request;
    }
}

TEST(GpuRpcOnFakeDriver, DriverWithoutNvmlAnswersItsInitFailure) {
    FakeDriverDaemon fake(Json::object(), "no-driver");
    ASSERT_TRUE(fake.daemon().ready()) << fake.daemon().stderr_text();
    Client client(fake.daemon().socket_path());
    const std::string init_failed = "nvmlInit_v2 failed with NVML error 999";
    // These answers are compared as raw lines, so key order and spacing count too. A read and then
    // a write get the same message, so the first failure does not change what a later request is
    // told.
    EXPECT_EQ(client.request(R"({"method":"gpu_telemetry","gpu_index":0})"), error_line(init_failed));
    EXPECT_EQ(client.request(R"({"method":"gpu_reset_fans","gpu_index":0})"), error_line(init_failed));
    // The probe has no failure answer.
    EXPECT_EQ(client.request(R"({"method":"probe_power_limit_support","gpu_index":0})"),
              R"({"ok":true,"result":{"gpu_index":0,"reason":")" + init_failed + R"(","supported":false}})");
}

TEST(GpuRpcOnFakeDriver, DriverWithoutTheCurveInterfaceStillAnswersCapabilities) {
    FakeDriverDaemon fake(Json::object(), "gpu-nvml-only");
    ASSERT_TRUE(fake.daemon().ready()) << fake.daemon().stderr_text();
    Client client(fake.daemon().socket_path());
    EXPECT_EQ(client.request(R"({"method":"gpu_vf_snapshot","gpu_index":0})"),
              error_line("hidden NVIDIA V/F curve is unavailable for this GPU"));
    const Json capabilities = answer_of(client, R"({"method":"gpu_capabilities","gpu_index":0})")["result"];
    // The missing interface shows up in two places that must agree: both features are off, and the
    // curve summary counts no points.
    EXPECT_EQ(capabilities["features"], (Json{{"vf_curve", false}, {"voltage", false}}));
    EXPECT_EQ(capabilities["vf_summary"], (Json{{"active_points", 0}, {"editable_core_points", 0}}));
    // The voltage is read with nvapi_core_voltage_query and not through NVML, so null is the value
    // expected with this driver directory.
    EXPECT_EQ(read_answer(client, R"({"method":"gpu_telemetry","gpu_index":0})")["result"]["voltage_mv"], nullptr);
}

}  // namespace
