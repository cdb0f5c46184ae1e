// The status answer: key order, omission rules, and how its parts are derived.
#include <gtest/gtest.h>

#include "front/answer.hpp"
#include "front/status.hpp"
#include "supervisor/supervisor.hpp"
#include "support/deep_sleep_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The expected capability list is one fixed text, so adding, dropping or reordering a capability
// breaks both JSON tests through info_json. The adjacent raw literals join into one string, and
// each carries its own comma at the seam.
std::string capabilities_json() {
    return R"(["client-identity-v1","deep-sleep-status-v1","energy-savings-v1","game-runtime-v1",)"
           R"("launcher-sessions-v1","gpu-capabilities-v1","gpu-telemetry-v1","gpu-vf-snapshot-v1",)"
           R"("gpu-writes-v1","runtime-spec-v1","scan-stream-v1","verification-stream-v1"])";
}

// Holds the fields that follow active_job in both whole-line answers. It has no braces and no
// comma at either end, so the caller supplies those. The version and build id come from macros,
// which keeps the expected text right when they change. The first piece is made a std::string
// because two literals cannot be added with +.
std::string info_json() {
    return std::string(R"("version":")") + VZ_VERSION + R"(","build":")" + VZ_BUILD_ID +
           R"(","protocol_major":2,"protocol_minor":0,"capabilities":)" + capabilities_json();
}

// Fills the optional parts and compares the whole line, so key order, number format, the "ok"
// wrapper and the closing newline are all pinned at once.
TEST(StatusReportJson, WritesEveryPartInOrder) {
    StatusReport report;
    report.state = "runtime_profile_running";
    ActiveJob job;
    job.type = "runtime_profile";
    // An empty id that is present is still written, as "profile_id":"". A job that never sets one
    // loses the key, as the worker in the next test shows.
    job.profile_id = "";
    job.runtime_mode = "adaptive";
    job.gpu_uuid = "GPU-a";
    job.silent_fan_curve = true;
    // The job's returncode stays unset here and is written as null beside pid 321, instead of
    // being left out.
    job.pid = 321;
    report.active_job = job;
    // The second watched process has an empty app_id, which is written as "" and does not drop the
    // entry.
    report.game_runtime = GameRuntimeStatus{true, {{100, "steam:570"}, {200, ""}}, "eco", "static"};
    // A whole number of seconds must keep its decimal, so 20.0 is written as 20.0 and not 20. The
    // other figure, 406.25, is exact in binary and prints without a tail.
    report.energy_savings = EnergySavingsStatus{20.0, 406.25};
    // The mode is left unset, and the expected object has no "mode" key. The flags not touched
    // below still appear, as false.
    DeepSleepStatus deep;
    deep.state = "mobile";
    deep.reason = "power/control is not 'auto'";
    deep.pci_addr = "0000:01:00.0";
    deep.runtime_status = "suspended";
    deep.runtime_active_ms = 5;
    deep.runtime_suspended_ms = 7;
    deep.suspended_observed = true;
    deep.rpc_backends = 1;
    GpuClientSnapshot snapshot;
    snapshot.source = "device-nodes";
    // A holder without a known name keeps its entry, with "name":null.
    snapshot.device_node_holders = {{10, "Xorg"}, {11, std::nullopt}};
    snapshot.ignored_clients = {{10, "Xorg"}};
    // The 1 and 2.5 come out as total_count and age_s. The other counts match the list lengths:
    // two holders give device_node_count 2, one ignored client gives ignored_count 1, and the
    // empty graphics and compute lists give 0 and [].
    deep.gpu_clients = GpuClientsStatus{snapshot, 1, 2.5};
    report.deep_sleep = deep;

    EXPECT_EQ(answer_line(report),
              R"({"ok":true,"result":{"state":"runtime_profile_running","active_job":{"type":"runtime_profile",)"
              R"("profile_id":"","runtime_mode":"adaptive","gpu_uuid":"GPU-a","silent_fan_curve":true,"pid":321,)"
              R"("returncode":null},)" +
                  info_json() +
                  R"(,"game_runtime":{"active":true,"watched":[{"pid":100,"app_id":"steam:570"},{"pid":200,)"
                  R"("app_id":""}],"standing_profile_id":"eco","standing_runtime_mode":"static"},)"
                  R"("energy_savings":{"active_seconds":20.0,"saved_watt_seconds":406.25},)"
                  R"("deep_sleep":{"state":"mobile","reason":"power/control is not 'auto'","pci_addr":"0000:01:00.0",)"
                  R"("runtime_status":"suspended","runtime_active_ms":5,"runtime_suspended_ms":7,)"
                  R"("autostart_deferred":false,"suspended_observed":true,"parked":false,)"
                  R"("daemon":{"engine_attached":false,"rpc_backends":1},)"
                  R"("gpu_clients":{"source":"device-nodes","graphics_count":0,"compute_count":0,)"
                  R"("device_node_count":2,"ignored_count":1,"total_count":1,"age_s":2.5,"graphics":[],"compute":[],)"
                  R"("ignored_clients":[{"pid":10,"name":"Xorg"}],)"
                  R"("device_node_holders":[{"pid":10,"name":"Xorg"},{"pid":11,"name":null}]}}}})"
                  "\n");
}

// Absent parts are handled in two ways: active_job stays as null, while game_runtime,
// energy_savings and deep_sleep lose their keys altogether.
TEST(StatusReportJson, LeavesOutAbsentParts) {
    StatusReport idle;
    idle.state = "idle";
    EXPECT_EQ(answer_line(idle), R"({"ok":true,"result":{"state":"idle","active_job":null,)" + info_json() + "}}\n");

    StatusReport worker;
    worker.state = "auto_uv_scan_stopped";
    ActiveJob job;
    job.type = "auto_uv_scan";
    job.pid = 77;
    job.returncode = -9;
    worker.active_job = job;
    // With no standing profile or runtime mode, both standing keys disappear, although the
    // game_runtime object itself is written with active false.
    worker.game_runtime = GameRuntimeStatus{false, {{5, "x"}}, std::nullopt, std::nullopt};
    EXPECT_EQ(answer_line(worker), R"({"ok":true,"result":{"state":"auto_uv_scan_stopped",)"
                                   R"("active_job":{"type":"auto_uv_scan","pid":77,"returncode":-9},)" +
                                       info_json() + R"(,"game_runtime":{"active":false,"watched":[{"pid":5,"app_id":"x"}]}}})" +
                                       "\n");

    // A non-empty argv appears between type and pid. The answer above came from the same job
    // without arguments and had no argv key. Clearing the return code turns -9 back into null, not
    // into a missing key.
    job.argv = {"--gpu", "0"};
    job.returncode.reset();
    worker.active_job = job;
    worker.game_runtime.reset();
    // Searches for the active_job object alone, closing brace included, so an extra key after
    // returncode would fail too.
    EXPECT_NE(answer_line(worker).find(R"("active_job":{"type":"auto_uv_scan","argv":["--gpu","0"],"pid":77,"returncode":null})"),
              std::string::npos);
}

// Both figures come from one source, picked by the longer active time, and are not added together:
// {10, 100} against {20, 300} gives 20 and 300. If neither side has counted anything, there is no
// result.
TEST(ChooseEnergySavings, TakesTheFileThatCountedLonger) {
    struct Case {
        SavingsFigures live;
        SavingsFigures persistent;
        // The pair holds active seconds first, then saved watt-seconds.
        std::optional<std::pair<double, double>> expected;
    };
    const Case cases[] = {
        {{0, 0}, {0, 0}, std::nullopt},
        {{10, 100}, {20, 300}, std::pair{20.0, 300.0}},
        {{30, 500}, {20, 300}, std::pair{30.0, 500.0}},
        // Equal active times: the live file's saved energy.
        {{20, 111}, {20, 300}, std::pair{20.0, 111.0}},
        {{0, 0}, {0.5, 2}, std::pair{0.5, 2.0}},
    };
    for (const auto& c : cases) {
        auto chosen = choose_energy_savings(c.live, c.persistent);
        // Presence is asserted before any dereference; a row that expects nothing has then passed
        // and is skipped.
        ASSERT_EQ(chosen.has_value(), c.expected.has_value());
        if (!chosen) continue;
        // Exact comparison of doubles works because the chosen figures are passed through without
        // arithmetic.
        EXPECT_EQ(chosen->active_seconds, c.expected->first);
        EXPECT_EQ(chosen->saved_watt_seconds, c.expected->second);
    }
}

// An observed suspension outranks the recorded mode: desktop and unknown are both reported as
// "mobile" once it is set. The reason is still the recorded one, and no granularity is made up for
// them.
TEST(DeepSleepStatus, DerivesStateReasonAndModeFromTheRecord) {
    struct Case {
        const char* name;
        DeepSleepMode mode;
        bool suspended_observed;
        std::string state;
        std::optional<std::string> reason;
        // Compared with the status's mode field, which is filled just for the rows whose recorded
        // mode is mobile.
        std::optional<std::string> granularity;
    };
    const Case cases[] = {
        {"mobile fine", DeepSleepMode::mobile(true), false, "mobile", std::nullopt, "fine-grained"},
        {"mobile coarse", DeepSleepMode::mobile(false), true, "mobile", std::nullopt, "coarse-grained"},
        {"desktop", DeepSleepMode::desktop("runtime PM disabled"), false, "desktop", "runtime PM disabled", std::nullopt},
        {"desktop seen suspended", DeepSleepMode::desktop("runtime PM disabled"), true, "mobile", "runtime PM disabled",
         std::nullopt},
        {"unknown", DeepSleepMode::unknown("no device"), false, "unknown", "no device", std::nullopt},
        {"unknown seen suspended", DeepSleepMode::unknown("no device"), true, "mobile", "no device", std::nullopt},
    };
    for (const auto& c : cases) {
        DeepSleepState state;
        state.mode = c.mode;
        state.suspended_observed = c.suspended_observed;
        // The false and 0 are the engine-attached flag and the number of RPC backends; neither
        // matters to the fields checked here.
        auto status = deep_sleep_status(state, false, 0, Clock::now());
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(status->state, c.state) << c.name;
        EXPECT_EQ(status->reason, c.reason) << c.name;
        EXPECT_EQ(status->mode, c.granularity) << c.name;
        EXPECT_EQ(status->suspended_observed, c.suspended_observed) << c.name;
        // Nothing read yet: no target, status, counters or census.
        EXPECT_FALSE(status->pci_addr || status->runtime_status || status->runtime_active_ms || status->gpu_clients);
    }
    // A record whose mode was never set gives no status at all, which differs from an "unknown"
    // mode that carries a reason.
    EXPECT_FALSE(deep_sleep_status(DeepSleepState{}, false, 0, Clock::now()));
}

// While an engine is attached, parked and autostart_deferred are reported as false even though the
// record still holds true for both.
TEST(DeepSleepStatus, AttachedEngineHidesParkAndDeferFlags) {
    DeepSleepState state;
    state.mode = DeepSleepMode::mobile(true);
    state.parked = true;
    state.autostart_deferred = true;
    state.runtime_status = RuntimePmStatus::active;
    state.target_bus_id = "0000:01:00.0";
    // The same record serves both passes, so the attached argument alone accounts for the
    // difference. The backend count, runtime status and address must come through unchanged either
    // way.
    for (bool attached : {false, true}) {
        auto status = deep_sleep_status(state, attached, 3, Clock::now());
        ASSERT_TRUE(status);
        EXPECT_EQ(status->parked, !attached);
        EXPECT_EQ(status->autostart_deferred, !attached);
        EXPECT_EQ(status->engine_attached, attached);
        EXPECT_EQ(status->rpc_backends, 3u);
        EXPECT_EQ(status->runtime_status, "active");
        EXPECT_EQ(status->pci_addr, "0000:01:00.0");
    }
}

TEST(DeepSleepStatus, CountsCensusClientsAndRoundsItsAgeToThousandths) {
    // One clock reading serves both as the snapshot's base and as the query time. A second reading
    // would add real elapsed time, and the exact ages below would no longer hold.
    auto now = Clock::now();
    DeepSleepState state;
    state.mode = DeepSleepMode::desktop("x");
    GpuClientSnapshot snapshot;
    snapshot.source = "nvml-contexts";
    snapshot.graphics = {{4, "game"}, {5, "compositor"}};
    // Pid 4 is in both lists but counts once, so the total is 2 and not 3.
    snapshot.compute = {{4, "game"}};
    state.last_client_snapshot = snapshot;
    struct Case {
        std::chrono::microseconds elapsed;
        double age_s;
    };
    // The first two rows tell rounding from truncation: 1234.4 ms becomes 1.234 s and 1234.6 ms
    // becomes 1.235 s. The last row puts the snapshot 5 ms after the query time, and the age is
    // held at 0.
    const Case cases[] = {{std::chrono::microseconds(1234400), 1.234},
                          {std::chrono::microseconds(1234600), 1.235},
                          {std::chrono::microseconds(0), 0.0},
                          {std::chrono::microseconds(-5000), 0.0}};
    for (const auto& c : cases) {
        state.last_client_snapshot_at = now - c.elapsed;
        auto status = deep_sleep_status(state, false, 0, now);
        ASSERT_TRUE(status && status->gpu_clients);
        EXPECT_EQ(status->gpu_clients->age_s, c.age_s);
        EXPECT_EQ(status->gpu_clients->total_count, 2u);
    }
}

TEST(BuildStatusReport, ReadsTheDeepSleepRecord) {
    // The record is process-wide: tests run before this one in the same process may have set it.
    vztest::reset_deep_sleep_state();
    auto supervisor = make_supervisor();
    ASSERT_TRUE(supervisor.ok());
    // With the record cleared, the report has no deep_sleep part.
    EXPECT_FALSE(build_status_report(**supervisor).deep_sleep);
    {
        // The lock guards the shared record and ends with this block, so the mutex is free again
        // when the report is built.
        std::lock_guard lock(deep_sleep_mutex());
        deep_sleep_state().mode = DeepSleepMode::desktop("no runtime D3");
        deep_sleep_state().parked = true;
    }
    StatusReport report = build_status_report(**supervisor);
    {
        // The record is cleared before the checks, not after them: a failing ASSERT returns from
        // the test at once and would leave this mode and flag behind for later tests.
        std::lock_guard lock(deep_sleep_mutex());
        deep_sleep_state() = DeepSleepState{};
    }
    // A supervisor that has just been made has no job, so the state is "idle" whatever the deep
    // sleep record says.
    EXPECT_EQ(report.state, "idle");
    EXPECT_FALSE(report.active_job);
    ASSERT_TRUE(report.deep_sleep);
    EXPECT_EQ(report.deep_sleep->state, "desktop");
    EXPECT_EQ(report.deep_sleep->reason, "no runtime D3");
    EXPECT_TRUE(report.deep_sleep->parked);
}

}  // namespace
