// The raw GPU methods over the real socket on the mock GPU: field readers, read answers, write
// answers with the writes the mock recorded, forced failures and the registry's one backend
// per index.
#include <gtest/gtest.h>

#include "gpu_rpc_test_support.hpp"
#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"

namespace {

using namespace vztest;
using gpurpc_test::answer_of;
using gpurpc_test::error_line;
using gpurpc_test::read_answer;
using Json = nlohmann::json;

EnvChanges mock_environment(const std::string& forced_failure = "") {
    EnvChanges env{{{"VUZAZAZIDE_TEST_MOCK_GPU", "1"}}, {"VUZAZAZIDE_TEST_MOCK_GPU_FAIL"}};
    if (!forced_failure.empty()) env.set["VUZAZAZIDE_TEST_MOCK_GPU_FAIL"] = forced_failure;
    return env;
}

const std::string default_power_limits =
    R"({"enforced_power_limit_w":300,"power_limit_default_w":300,"power_limit_max_w":450,)"
    R"("power_limit_min_w":150,"power_limit_w":300,"power_management_enabled":true})";

TEST(GpuRpcFields, EachReaderRefusesWithItsOwnMessage) {
    struct Case {
        std::string request;
        std::string message;
    };
    const std::string index = "gpu_index must be an integer";
    const std::string offsets = "offsets must be a list of [index, offset_khz] integer pairs";
    const Case cases[] = {
        // gpu_index comes first, before the method's own fields are looked at.
        {R"({"method":"gpu_apply_power_limit","gpu_index":4294967296,"power_limit_w":"x"})", index},
        {R"({"method":"gpu_apply_power_limit","gpu_index":-1,"power_limit_w":"x"})", index},
        {R"({"method":"gpu_apply_power_limit","gpu_index":1.5})", index},
        {R"({"method":"gpu_apply_power_limit","gpu_index":"0"})", index},
        {R"({"method":"gpu_apply_power_limit","power_limit_w":250})", index},
        {R"({"method":"gpu_telemetry","gpu_index":null})", index},
        {R"({"method":"gpu_capabilities","gpu_index":0.0})", index},
        // Signed 64-bit fields.
        {R"({"method":"gpu_apply_power_limit","gpu_index":0})", "power_limit_w must be an integer"},
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":null})", "power_limit_w must be an integer"},
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":250.0})", "power_limit_w must be an integer"},
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":9223372036854775808})",
         "power_limit_w must be an integer"},
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":-9223372036854775809})",
         "power_limit_w must be an integer"},
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"prefer_not_above":"yes"})", "clock_mhz must be an integer"},
        {R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"min_mhz":1,"max_mhz":"2"})",
         "max_mhz must be an integer"},
        {R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"max_mhz":2})", "min_mhz must be an integer"},
        // Optional int32 fields: graphics before memory.
        {R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"gpc_clk_vf_offset_mhz":2147483648,"mem_clk_vf_offset_mhz":"x"})",
         "gpc_clk_vf_offset_mhz must be an integer"},
        {R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"mem_clk_vf_offset_mhz":-2147483649})",
         "mem_clk_vf_offset_mhz must be an integer"},
        {R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"gpc_clk_vf_offset_mhz":[1]})",
         "gpc_clk_vf_offset_mhz must be an integer"},
        // Optional booleans, in their order, after the integers.
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1950,"prefer_not_above":1,"snap_to_supported":"x"})",
         "prefer_not_above must be a boolean"},
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1950,"snap_to_supported":"true"})",
         "snap_to_supported must be a boolean"},
        {R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"min_mhz":1,"max_mhz":2,"prefer_max_not_above":0})",
         "prefer_max_not_above must be a boolean"},
        // V/F offset pairs.
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":null})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":{"1":2}})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[1,2,3]]})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[1]]})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[-1,5]]})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[1,2.0]]})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[4294967296,0]]})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[1,2147483648]]})", offsets},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[1,-5],7]})", offsets},
    };
    Daemon daemon(mock_environment());
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    for (const Case& c : cases) EXPECT_EQ(client.request(c.request), error_line(c.message)) << c.request;
}

TEST(GpuRpcReads, AnswerEveryKeyOfTheDefaultMock) {
    Daemon daemon(mock_environment());
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());

    EXPECT_EQ(read_answer(client, R"({"method":"gpu_telemetry","gpu_index":0})"), Json::parse(R"({"ok":true,"result":{
        "clock_offsets_mhz":{"gpc":120,"memory":1500},
        "clocks_mhz":{"graphics":2800,"memory":12000,"sm":2800,"video":1500},
        "fan_speeds_pct":[42,43],"gpu_index":0,"gpu_utilization_pct":97,"power_draw_w":200.5,
        "temperature_c":55.0,"throttle_reason_mask":0,"voltage_mv":900,"voltage_uv":900000}})"));

    EXPECT_EQ(read_answer(client, R"({"method":"gpu_vf_snapshot","gpu_index":0})"), Json::parse(R"({"ok":true,"result":{
        "gpu_index":0,
        "points":[{"base_freq_khz":2680000,"base_voltage_uv":900000,"current_offset_khz":120000,"freq_khz":2800000,
                   "index":12,"type":0,"voltage_based":1,"voltage_uv":900000}],
        "summary":{"active_points":1,"editable_core_points":1}}})"));

    // No wall-clock key here, so the line compares as bytes.
    EXPECT_EQ(client.request(R"({"method":"gpu_capabilities","gpu_index":15})"),
              R"({"ok":true,"result":{"architecture":10,"clock_offset_ranges_mhz":{"memory":[-2000,3000]},)"
              R"("clock_offsets_mhz":{"gpc":120,"memory":1500},"fan":{"count":2,"max_speed_pct":100,"min_speed_pct":30},)"
              R"("features":{"vf_curve":true,"voltage":true},"gpu_count":1,"gpu_index":15,)"
              R"("identity":{"driver_version":"999.0","index":15,"name":"Mock NVIDIA GPU","pci_bus_id":"00000000:10:00.0",)"
              R"("pci_device_id":"0x000010DE","uuid":"GPU-mock-15"},)"
              R"("memory":{"free_bytes":12884901888,"index":15,"total_bytes":17179869184,"used_bytes":4294967296},)"
              R"("power_limits":)" + default_power_limits + R"(,"supported_core_clock_steps_mhz":[1800,1900,2000,2100],)"
              R"("supported_memory_clock_steps_mhz":[10000,12000],"vf_summary":{"active_points":1,"editable_core_points":1}}})");
}

// One daemon serves the rows in order, so every answer's mock_ops also shows that only the
// writes of its own request are listed.
TEST(GpuRpcWrites, AnswerAndRecordEachWrite) {
    struct Case {
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":250})",
         R"({"ok":true,"result":{"applied_w":250,"mock_ops":["ApplyPowerLimit { power_limit_w: 250 }"]}})"},
        {R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":-5})",
         R"({"ok":true,"result":{"applied_w":-5,"mock_ops":["ApplyPowerLimit { power_limit_w: -5 }"]}})"},
        {R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"mem_clk_vf_offset_mhz":500})",
         R"({"ok":true,"result":{"mem_clk_vf_offset_mhz":500,"mem_clk_vf_offset_readback_mhz":500,)"
         R"("mock_ops":["ApplyClockOffsets { gpc_mhz: None, mem_mhz: Some(500) }"]}})"},
        {R"({"method":"gpu_apply_clock_offsets","gpu_index":0,"gpc_clk_vf_offset_mhz":-2147483648,"mem_clk_vf_offset_mhz":null})",
         R"({"ok":true,"result":{"gpc_clk_vf_offset_mhz":-2147483648,"gpc_clk_vf_offset_readback_mhz":-2147483648,)"
         R"("mock_ops":["ApplyClockOffsets { gpc_mhz: Some(-2147483648), mem_mhz: None }"]}})"},
        {R"({"method":"gpu_apply_clock_offsets","gpu_index":0})",
         R"({"ok":true,"result":{"mock_ops":["ApplyClockOffsets { gpc_mhz: None, mem_mhz: None }"]}})"},
        // Absent and null booleans both mean true: snap, and prefer not to exceed the request.
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1950})",
         R"({"ok":true,"result":{"applied_clock_mhz":1900,)"
         R"("mock_ops":["ApplyLockedCoreClock { clock_mhz: 1950, prefer_not_above: true, snap: true }"],)"
         R"("mode":"floor","requested_clock_mhz":1950,"supported_steps_mhz":[1800,1900,2000,2100]}})"},
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1950,"prefer_not_above":null,"snap_to_supported":null})",
         R"({"ok":true,"result":{"applied_clock_mhz":1900,)"
         R"("mock_ops":["ApplyLockedCoreClock { clock_mhz: 1950, prefer_not_above: true, snap: true }"],)"
         R"("mode":"floor","requested_clock_mhz":1950,"supported_steps_mhz":[1800,1900,2000,2100]}})"},
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1950,"prefer_not_above":false})",
         R"({"ok":true,"result":{"applied_clock_mhz":2000,)"
         R"("mock_ops":["ApplyLockedCoreClock { clock_mhz: 1950, prefer_not_above: false, snap: true }"],)"
         R"("mode":"ceil","requested_clock_mhz":1950,"supported_steps_mhz":[1800,1900,2000,2100]}})"},
        {R"({"method":"gpu_apply_locked_core_clock","gpu_index":0,"clock_mhz":1950,"snap_to_supported":false})",
         R"({"ok":true,"result":{"applied_clock_mhz":1950,)"
         R"("mock_ops":["ApplyLockedCoreClock { clock_mhz: 1950, prefer_not_above: true, snap: false }"],)"
         R"("mode":"unsnapped","requested_clock_mhz":1950,"supported_steps_mhz":[]}})"},
        {R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"min_mhz":1850,"max_mhz":1950})",
         R"({"ok":true,"result":{"applied_max_clock_mhz":1900,"applied_min_clock_mhz":1900,"max_mode":"floor","min_mode":"ceil",)"
         R"("mock_ops":["ApplyLockedCoreClockRange { min_mhz: 1850, max_mhz: 1950, prefer_max_not_above: true, snap: true }"],)"
         R"("requested_max_clock_mhz":1950,"requested_min_clock_mhz":1850,"supported_steps_mhz":[1800,1900,2000,2100]}})"},
        {R"({"method":"gpu_apply_locked_core_clock_range","gpu_index":0,"min_mhz":2000,"max_mhz":1500,"snap_to_supported":false})",
         R"({"ok":true,"result":{"applied_max_clock_mhz":1500,"applied_min_clock_mhz":2000,"max_mode":"unsnapped","min_mode":"unsnapped",)"
         R"("mock_ops":["ApplyLockedCoreClockRange { min_mhz: 2000, max_mhz: 1500, prefer_max_not_above: true, snap: false }"],)"
         R"("requested_max_clock_mhz":1500,"requested_min_clock_mhz":2000,"supported_steps_mhz":[]}})"},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[]})",
         R"({"ok":true,"result":{"applied":0,"mock_ops":["ApplyVfOffsets { offsets: [] }"]}})"},
        {R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[13,-15000],[12,-15000],[13,7]]})",
         R"({"ok":true,"result":{"applied":3,"mock_ops":["ApplyVfOffsets { offsets: [(13, -15000), (12, -15000), (13, 7)] }"]}})"},
        {R"({"method":"gpu_reset_locked_core_clocks","gpu_index":0})",
         R"({"ok":true,"result":{"mock_ops":["ResetLockedCoreClocks"],"reset":true}})"},
        {R"({"method":"gpu_reset_locked_memory_clocks","gpu_index":0})",
         R"({"ok":true,"result":{"mock_ops":["ResetLockedMemoryClocks"],"reset":true}})"},
        {R"({"method":"gpu_reset_fans","gpu_index":0})",
         R"({"ok":true,"result":{"fan_count":2,"mock_ops":["SetAllFansDefault { fan_count: 2 }"],"reset":true}})"},
        // On a desktop GPU never seen suspended persistence mode may be switched on.
        {R"({"method":"gpu_enable_persistence_mode","gpu_index":0})",
         R"({"ok":true,"result":{"enabled":true,"mock_ops":["EnablePersistence"]}})"},
        // The mock's writes never change its V/F curve, so the stock reset cannot verify it.
        {R"({"method":"gpu_reset_defaults","gpu_index":0})",
         error_line("stock GPU reset incomplete: V/F point 12 read back +120000 kHz after reset")},
        {R"({"method":"gpu_reset_fans","gpu_index":0})",
         R"({"ok":true,"result":{"fan_count":2,"mock_ops":["SetAllFansDefault { fan_count: 2 }"],"reset":true}})"},
    };
    Daemon daemon(mock_environment());
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    for (const Case& c : cases) EXPECT_EQ(client.request(c.request), c.answer) << c.request;
}

TEST(GpuRpcRegistry, KeepsOneBackendPerIndexBetweenRequests) {
    Daemon daemon(mock_environment());
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client first(daemon.socket_path());
    Client second(daemon.socket_path());
    ASSERT_TRUE(answer_of(first, R"({"method":"gpu_apply_power_limit","gpu_index":0,"power_limit_w":250})")["ok"]);
    // Another connection reaches the same mock of index 0, which remembers the limit...
    EXPECT_EQ(answer_of(second, R"({"method":"gpu_capabilities","gpu_index":0})")["result"]["power_limits"]["power_limit_w"], 250);
    // ...while index 1 has a mock of its own.
    EXPECT_EQ(answer_of(second, R"({"method":"gpu_capabilities","gpu_index":1})")["result"]["power_limits"]["power_limit_w"], 300);
}

TEST(GpuRpcProbe, RewritesTheCurrentLimitOfTheDefaultMock) {
    Daemon daemon(mock_environment());
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    const std::string answer = R"({"ok":true,"result":{"gpu_index":0,"mock_ops":["ApplyPowerLimit { power_limit_w: 300 }"],)"
                               R"("power_limits":)" + default_power_limits +
                               R"(,"probe_power_limit_w":300,"supported":true}})";
    EXPECT_EQ(client.request(R"({"method":"probe_power_limit_support","gpu_index":0})"), answer);
    // A second probe lists only its own write.
    EXPECT_EQ(client.request(R"({"method":"probe_power_limit_support","gpu_index":0})"), answer);
}

TEST(GpuRpcForcedFailures, FailTheirMethodOrOnlyTheirKey) {
    struct Case {
        std::string failing;
        std::string request;
        std::string pointer;  // into the answer
        Json expected;
    };
    const Case cases[] = {
        {"fan_count", R"({"method":"gpu_telemetry","gpu_index":0})", "/result/fan_speeds_pct", nullptr},
        {"fan_count", R"({"method":"gpu_capabilities","gpu_index":0})", "/result/fan",
         Json{{"count", nullptr}, {"max_speed_pct", 100}, {"min_speed_pct", 30}}},
        {"fan_count", R"({"method":"gpu_reset_fans","gpu_index":0})", "", Json::parse(error_line("fan_count mock failure"))},
        {"temperature_c", R"({"method":"gpu_telemetry","gpu_index":0})", "",
         Json::parse(error_line("temperature_c mock failure"))},
        {"gpu_count", R"({"method":"gpu_capabilities","gpu_index":0})", "", Json::parse(error_line("gpu_count mock failure"))},
        {"refresh_vf_points", R"({"method":"gpu_vf_snapshot","gpu_index":0})", "",
         Json::parse(error_line("refresh_vf_points mock failure"))},
        // A failed write answers no mock_ops although the mock logged the attempt.
        {"reset_locked_core_clocks", R"({"method":"gpu_reset_locked_core_clocks","gpu_index":0})", "",
         Json::parse(error_line("reset_locked_core_clocks mock failure"))},
        {"apply_vf_offsets_khz", R"({"method":"gpu_apply_vf_offsets","gpu_index":0,"offsets":[[12,1000]]})", "",
         Json::parse(error_line("apply_vf_offsets_khz mock failure"))},
        {"enable_persistence_mode", R"({"method":"gpu_enable_persistence_mode","gpu_index":0})", "",
         Json::parse(error_line("enable_persistence_mode mock failure"))},
        // The probe has no failure answer: the attempt is reported, with the write it tried.
        {"apply_power_limit_w", R"({"method":"probe_power_limit_support","gpu_index":0})", "/result",
         Json{{"gpu_index", 0},
              {"mock_ops", {"ApplyPowerLimit { power_limit_w: 300 }"}},
              {"power_limits", Json::parse(default_power_limits)},
              {"probe_power_limit_w", 300},
              {"reason", "apply_power_limit_w mock failure"},
              {"supported", false}}},
    };
    for (const Case& c : cases) {
        Daemon daemon(mock_environment(c.failing));
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        Client client(daemon.socket_path());
        const Json answer = answer_of(client, c.request);
        const Json::json_pointer pointer(c.pointer);
        EXPECT_EQ(answer.contains(pointer) ? answer.at(pointer) : Json("<missing>"), c.expected)
            << c.failing << " " << c.request;
    }
}

TEST(GpuRpcWhileAnEngineRuns, WritesAreRefusedAndReadsServed) {
    EnvChanges env = mock_environment();
    env.set["VUZAZAZIDE_TEST_INERT_ENGINE"] = "";
    Daemon daemon(env);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    const Json spec = sample_spec("static");
    ASSERT_EQ(answer_of(client, R"({"method":"apply_runtime_spec","spec":)" + spec.dump() + "}")["ok"], true);

    const std::string refusal =
        " refused: a runtime profile is active; stop it before raw GPU writes (stock runtime profiles also hold control)";
    // Every write is refused before its fields are read.
    for (std::string method : {"gpu_apply_vf_offsets", "gpu_apply_power_limit", "gpu_apply_clock_offsets",
                               "gpu_apply_locked_core_clock", "gpu_apply_locked_core_clock_range",
                               "gpu_reset_locked_core_clocks", "gpu_reset_locked_memory_clocks", "gpu_reset_defaults",
                               "gpu_reset_fans", "gpu_enable_persistence_mode"}) {
        EXPECT_EQ(client.request(R"({"method":")" + method + R"(","gpu_index":0})"), error_line(method + refusal));
    }
    for (std::string method : {"gpu_telemetry", "gpu_vf_snapshot", "gpu_capabilities", "probe_power_limit_support"}) {
        EXPECT_EQ(answer_of(client, R"({"method":")" + method + R"(","gpu_index":0})")["ok"], true) << method;
    }

    ASSERT_EQ(answer_of(client, R"({"method":"stop_runtime_profile"})")["ok"], true);
    EXPECT_EQ(client.request(R"({"method":"gpu_reset_locked_core_clocks","gpu_index":0})"),
              R"({"ok":true,"result":{"mock_ops":["ResetLockedCoreClocks"],"reset":true}})");
}

}  // namespace
