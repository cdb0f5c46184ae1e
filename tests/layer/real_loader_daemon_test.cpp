// The two deliverables together: the daemon runs on the simulated GPU (the fake driver
// libraries) with an overlay-enabled runtime, vkcube with the layer reports to the latency
// socket the engine bound, and the daemon's overlay state file shows the frame rate it measured
// from the layer's pacing samples. The daemon is a process of its own; nothing of it is linked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/vkcube.hpp"

namespace {

using namespace layertest;
namespace fs = std::filesystem;

// A stock runtime on GPU 0 of the simulated driver, its overlay written every second.
const char* const kOverlayRuntime =
    R"({"method":"apply_runtime_spec","spec":{"format_version":1,"gpu":{"uuid":"GPU-6f1e0000-0000-4000-8000-000000000000",)"
    R"("index_at_resolution":0},"mode":"stock","static_profile":null,"adaptive":null,"fan":{"enabled":false,"config":)"
    R"({"poll_interval_s":1.0,"curve":[[40,30],[80,100]],"hysteresis_c":3,"mode":"linear","min_fan_speed_pct":30,)"
    R"("max_fan_speed_pct":100,"max_step_up_pct_per_s":10,"max_step_down_pct_per_s":5,"manual_enable_temp_c":50,)"
    R"("auto_restore_temp_c":40,"emergency_auto_override_temp_c":90,"emergency_auto_resume_temp_c":80,)"
    R"("force_update_every_poll":false,"curve_source":null,"curve_source_path":null},"notice":""},)"
    R"("policy":{"enable_persistence_mode":false},"overlay":{"enabled":true,"update_interval_s":1}}})";

std::map<std::string, std::string> overlay_state(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream lines(vztest::read_file(path));
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

TEST(RealLoaderWithDaemon, TheDaemonMeasuresTheFrameRateOfVkcubeFromTheLayersPacingSamples) {
    for (const char* tool : {VZ_VKCUBE, VZ_XVFB, VZ_LAVAPIPE_ICD}) {
        ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/install-deps.sh";
    }
    vztest::Daemon daemon(vztest::EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"}},
                                             {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    vztest::Client client(daemon.socket_path());
    auto started = client.request(kOverlayRuntime);
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(started->rfind(R"({"ok":true,"result":{"started":true)", 0), 0u) << *started;
    const std::string socket = daemon.dir().file("latency.sock");
    const std::string state_file = daemon.dir().file("overlay-state.txt");
    ASSERT_TRUE(vztest::eventually([&] { return fs::exists(socket); })) << daemon.stdout_text();
    ASSERT_TRUE(vztest::eventually([&] { return fs::exists(state_file); })) << daemon.stdout_text();
    EXPECT_EQ(overlay_state(state_file)["present_fps"], "");  // nothing measured yet

    VkcubeRun run = run_vkcube(Manifest::explicit_layer, 240, socket);
    ASSERT_EQ(run.status, 0) << run.log;

    // The engine's next ticks (one a second) reduce the last three seconds of samples.
    std::map<std::string, std::string> state;
    bool measured = vztest::eventually(
        [&] {
            state = overlay_state(state_file);
            return !state["present_fps"].empty();
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(measured) << vztest::read_file(state_file) << daemon.stdout_text();
    EXPECT_EQ(state["fps_source"], "present-pacing");
    EXPECT_GT(std::stol(state["present_fps"]), 0);
    EXPECT_EQ(client.request(R"({"method":"stop_runtime_profile"})")->rfind(R"({"ok":true)", 0), 0u);
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
}

}  // namespace
