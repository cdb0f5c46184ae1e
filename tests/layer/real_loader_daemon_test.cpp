// The two deliverables together: the daemon runs on the simulated GPU (the fake driver
// libraries) with an overlay-enabled runtime, vkcube with the layer reports to the latency
// socket the engine bound, and the daemon's overlay state file shows the frame rate it measured
// from the layer's pacing samples until the runtime stops. The daemon is a process of its own;
// nothing of it is linked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"
#include "support/vkcube.hpp"

namespace {

using namespace layertest;
namespace fs = std::filesystem;

TEST(RealLoaderWithDaemon, TheDaemonMeasuresTheFrameRateOfVkcubeFromTheLayersPacingSamples) {
    for (const char* tool : {VZ_VKCUBE, VZ_XVFB, VZ_LAVAPIPE_ICD}) {
        ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/install-deps.sh";
    }
    vztest::Daemon daemon(vztest::EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"}},
                                             {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    vztest::Client client(daemon.socket_path());
    auto started = client.request(vztest::kStockOverlayRuntimeRequest);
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
    // The stopped runtime's figures leave with it.
    EXPECT_EQ(client.request(R"({"method":"stop_runtime_profile"})")->rfind(R"({"ok":true)", 0), 0u);
    EXPECT_FALSE(fs::exists(state_file));
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
}

}  // namespace
