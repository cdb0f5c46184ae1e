// The layers as a user installs them: the main build's install (`cmake --install`, component
// layer) staged in a scratch root, with the 64-bit layer of this build and, when build-layer32/
// has built it, the 32-bit one. vkcube of each width (the i386 one under qemu) on lavapipe finds
// them only through the staged implicit manifests (XDG_DATA_DIRS) and libraries
// (LD_LIBRARY_PATH naming the staged multiarch directory of the game's width, as a system's
// dynamic linker searches its own width's). The stage is on /dev/shm: the 32-bit loader under
// qemu finds no manifest in a directory on ext4.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/overlay_mask.hpp"
#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"
#include "support/vkcube.hpp"

namespace {

using namespace layertest;
namespace fs = std::filesystem;

// One width's layer and the vkcube that loads it.
struct Width {
    std::string arch;        // the layer's name and file name end in it
    std::string multiarch;   // its library directory below /usr/lib
    std::string other_arch;  // the other width's
    VkcubeProgram program;
};

const Width kX86_64{"x86_64", "x86_64-linux-gnu", "i386", VkcubeProgram{VZ_VKCUBE, "", VZ_LAVAPIPE_ICD}};
const Width kI386{"i386", "i386-linux-gnu", "x86_64", VkcubeProgram{VZ_I386_VKCUBE, VZ_QEMU_I386, VZ_I386_LAVAPIPE_ICD}};

void PrintTo(const Width& width, std::ostream* out) { *out << width.arch; }
std::string width_name(const ::testing::TestParamInfo<Width>& info) { return info.param.arch; }
const Width& other_width(const Width& width) { return width.arch == kI386.arch ? kX86_64 : kI386; }

// The main build's layer component installed below a scratch root with the prefix /usr.
class StagedInstall {
public:
    StagedInstall() {
        std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"DESTDIR", root()}};
        Child install({VZ_CMAKE_COMMAND, "--install", VZ_TEST_BUILD_DIR, "--component", "layer", "--prefix", "/usr"},
                      env, dir_.file("install.log"));
        status_ = install.wait(std::chrono::seconds(120));
    }

    bool installed() const { return status_ == 0; }
    std::string log() const { return vztest::read_file(dir_.file("install.log")); }
    std::string library(const Width& width) const {
        return root() + "/usr/lib/" + width.multiarch + "/libVkLayer_dizizored_latency_" + width.arch + ".so";
    }
    std::string manifest(const Width& width, const std::string& kind) const {
        return root() + "/usr/share/vulkan/" + kind + "_layer.d/VkLayer_dizizored_latency_" + width.arch + ".json";
    }
    // What a game of the width needs to find the staged layers as installed ones.
    std::map<std::string, std::string> environment(const Width& width) const {
        return {{"XDG_DATA_DIRS", root() + "/usr/share"}, {"LD_LIBRARY_PATH", root() + "/usr/lib/" + width.multiarch}};
    }
    std::string root() const { return dir_.file("root"); }

private:
    ScratchDir dir_;
    std::optional<int> status_;
};

// Each test stages the install and runs one width; the 32-bit width only where its layer was
// built and installed beside the 64-bit one.
class InstalledLayer : public ::testing::TestWithParam<Width> {
protected:
    void SetUp() override {
        ASSERT_TRUE(stage_.installed()) << stage_.log();
        const Width& width = GetParam();
        if (width.arch == "i386" && !fs::exists(stage_.library(width))) {
            GTEST_SKIP() << "the 32-bit layer is not installed: build-layer32/ has not built it (scripts/test.sh builds "
                            "it before this build's tests)\n"
                         << stage_.log();
        }
        for (const std::string& file : {width.program.vkcube, width.program.emulator, width.program.icd,
                                        std::string(VZ_XVFB), stage_.library(width)}) {
            if (file.empty()) continue;  // no emulator for the native width
            ASSERT_TRUE(fs::exists(file)) << file << " is missing: run scripts/install-deps.sh";
        }
    }

    // The game's environment: the staged layers, the layer's variables, more settings.
    std::map<std::string, std::string> game_env(std::map<std::string, std::string> settings) const {
        std::map<std::string, std::string> env = stage_.environment(GetParam());
        for (auto& [name, value] : settings) env[name] = std::move(value);
        return env;
    }

    StagedInstall stage_;
};

std::size_t pacing_samples(const VkcubeRun& run) {
    std::size_t samples = 0;
    for (const auto& message : run.messages) samples += message.value("measurement", "") == "present-pacing" ? 1 : 0;
    return samples;
}

// The loader's lines that name a library file of the width.
std::vector<std::string> lines_naming(const std::string& log, const std::string& arch) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("latency_" + arch) != std::string::npos) found.push_back(line);
    }
    return found;
}

// DIZIZORED_LATENCY_LAYER=1 turns the width's own layer on, which reports every present; the
// loader, asked to print its errors, says nothing about the other width's layer, which it skips
// by its "library_arch". Without the variable, or with the disable variable as well, nothing is
// sent.
TEST_P(InstalledLayer, TheVariableTurnsOnTheLayerOfTheGamesWidthAlone) {
    const Width& width = GetParam();
    if (!fs::exists(stage_.manifest(other_width(width), "implicit"))) {
        std::cout << "note: the 32-bit layer is not installed (build-layer32/ has not built it), so the loader has "
                     "no other width's layer to skip\n";
    }

    constexpr int kFrames = 8;
    VkcubeRun on = run_vkcube(Manifest::none, kFrames, "", width.program,
                              game_env({{"DIZIZORED_LATENCY_LAYER", "1"}, {"VK_LOADER_DEBUG", "error"}}));
    ASSERT_EQ(on.status, 0) << on.log;
    for (const char* event : {"layer-loaded", "create-instance", "create-device", "create-swapchain"}) {
        EXPECT_EQ(on.count(event), 1u) << event << "\n" << on.log;
    }
    EXPECT_GE(pacing_samples(on), static_cast<std::size_t>(kFrames - 2)) << on.log;
    EXPECT_EQ(lines_naming(on.log, width.other_arch), std::vector<std::string>{}) << on.log;
    EXPECT_EQ(lines_naming(on.log, width.arch), std::vector<std::string>{}) << on.log;

    for (const auto& [what, settings] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
             {"variable unset", {}},
             {"disabled", {{"DIZIZORED_LATENCY_LAYER", "1"}, {"DIZIZORED_LATENCY_LAYER_DISABLE", "1"}}},
         }) {
        SCOPED_TRACE(what);
        VkcubeRun off = run_vkcube(Manifest::none, 3, "", width.program, game_env(settings));
        ASSERT_EQ(off.status, 0) << off.log;
        EXPECT_TRUE(off.messages.empty()) << off.messages.size() << " messages, the first: " << off.messages[0].dump();
    }
}

// The check above can see the loader's error: this width's manifest made to name the other
// width's library without giving its width (as manifests of format 1.1.2 did) makes the loader
// try that library, and say that it cannot load it.
TEST_P(InstalledLayer, TheLoaderNamesAnotherWidthsLibraryWhenTheManifestDoesNotGiveItsWidth) {
    const Width& width = GetParam();
    std::string manifest = vztest::read_file(stage_.manifest(width, "implicit"));
    const std::string arch_line = std::string("\"library_arch\": \"") + (width.arch == "i386" ? "32" : "64") + "\",";
    ASSERT_NE(manifest.find(arch_line), std::string::npos) << manifest;
    manifest.erase(manifest.find(arch_line), arch_line.size());
    for (std::size_t at; (at = manifest.find("latency_" + width.arch)) != std::string::npos;) {
        manifest.replace(at, width.arch.size() + 8, "latency_" + width.other_arch);
    }
    ScratchDir unmarked;
    const fs::path layers = unmarked.file("share") + "/vulkan/implicit_layer.d";
    fs::create_directories(layers);
    std::ofstream(layers / "unmarked.json") << manifest;

    std::map<std::string, std::string> env = game_env({{"DIZIZORED_LATENCY_LAYER", "1"}, {"VK_LOADER_DEBUG", "error"}});
    env["XDG_DATA_DIRS"] = unmarked.file("share");
    VkcubeRun run = run_vkcube(Manifest::none, 3, "", width.program, env);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_NE(lines_naming(run.log, width.other_arch), std::vector<std::string>{}) << run.log;
}

// The overlay of the installed layer is the same box with the same glyphs in a game of either
// width: pixel for pixel the picture drawn straight from the glyph table.
TEST_P(InstalledLayer, TheOverlayIsThePictureOfTheGlyphTable) {
    constexpr std::uint32_t kWidth = 800, kHeight = 240, kUnit = 2;  // two pixels per font pixel
    ScratchDir files;
    std::ofstream(files.file("overlay-state.txt")) << kExampleOverlayState;
    const std::vector<char> mask = expected_mask({kWidth, kHeight}, kExampleLineDefaultItems, kUnit);
    const MaskBox box = mask_box(mask, kWidth);
    ASSERT_GT(box.width, 0u);

    ScreenRun run = watch_vkcube(
        Manifest::none, kWidth, kHeight,
        game_env({{"DIZIZORED_LATENCY_LAYER", "1"},
                  {"DIZIZORED_OVERLAY", "1"},
                  {"DIZIZORED_OVERLAY_STATE", files.file("overlay-state.txt")}}),
        [&](const Screen& window) { return whole_frame(window) && box_differences(window, mask, box) == 0; },
        GetParam().program);
    ASSERT_TRUE(run.screen.has_value()) << run.log;
    EXPECT_TRUE(run.seen) << box_differences(*run.screen, mask, box) << " pixels of the box differ\n" << run.log;
    const std::string screenshot =
        std::string(VZ_LAYER_TEST_OUTPUT_DIR) + "/overlay-screenshot-installed-" + GetParam().arch + ".png";
    EXPECT_TRUE(write_png(*run.screen, screenshot)) << screenshot;
}

// An adaptive runtime on the simulated GPU whose only reason to change its tier is a game's frame
// timing: frames within a 1 FPS target are comfortable, and the tier steps down at the first
// tick that has them; without frames the idle desktop would wait an hour.
nlohmann::json comfort_adaptive_request() {
    nlohmann::json spec = vztest::sample_spec("adaptive");
    spec["gpu"]["uuid"] = vztest::kSimulatedGpu;
    spec["fan"]["enabled"] = false;
    spec["policy"]["enable_persistence_mode"] = false;
    spec["overlay"]["enabled"] = true;
    nlohmann::json& policy = spec["adaptive"]["policy"];
    policy["target_fps"] = 1;
    policy["comfort_windows"] = 1;
    policy["demote_dwell_s"] = 0;
    policy["desktop_idle_after_s"] = 3600;
    return {{"method", "apply_runtime_spec"}, {"spec", spec}};
}

// The daemon on the simulated GPU takes the frame timing of a game of either width through the
// installed layer: its adaptive runtime steps down from Balanced on the game's present pacing,
// and the overlay state carries the game's frame rate and the new tier.
TEST_P(InstalledLayer, AnAdaptiveRuntimeSwitchesTierOnTheGamesFrameTiming) {
    const Width& width = GetParam();
    vztest::Daemon daemon(vztest::EnvChanges{{{"LD_LIBRARY_PATH", std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu"}},
                                             {"VUZAZAZIDE_TEST_INERT_ENGINE"}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    vztest::Client client(daemon.socket_path());
    auto started = client.request(comfort_adaptive_request().dump());
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(started->rfind(R"({"ok":true,"result":{"started":true)", 0), 0u) << *started;
    const std::string socket = daemon.dir().file("latency.sock");
    const std::string state_file = daemon.dir().file("overlay-state.txt");
    ASSERT_TRUE(vztest::eventually([&] { return fs::exists(socket) && fs::exists(state_file); })) << daemon.stdout_text();
    // Three ticks without a game (the overlay state is written at each): the tier holds.
    std::set<std::string> ticks;
    ASSERT_TRUE(vztest::eventually([&] {
        std::map<std::string, std::string> state = overlay_state(state_file);
        if (state["profile_tier"] == "Balanced") ticks.insert(state["updated_unix_ns"]);
        return ticks.size() >= 3;
    })) << vztest::read_file(state_file);
    EXPECT_EQ(daemon.stdout_text().find("\ntier | "), std::string::npos) << daemon.stdout_text();

    // vkcube runs until the switch shows (or a generous limit), then it is ended.
    ScratchDir dir;
    Xvfb xvfb(VZ_XVFB, dir);
    ASSERT_FALSE(xvfb.display().empty()) << vztest::read_file(dir.file("xvfb.log"));
    std::map<std::string, std::string> env =
        vkcube_environment(dir, xvfb.display(), Manifest::none, socket, width.program);
    for (auto& [name, value] : game_env({{"DIZIZORED_LATENCY_LAYER", "1"}})) env[name] = value;
    std::map<std::string, std::string> state;
    bool switched = false;
    {
        Child vkcube(vkcube_command(0, 64, 64, width.program), env, dir.file("vkcube.log"));
        switched = vztest::eventually(
            [&] {
                state = overlay_state(state_file);
                return state["profile_tier"] == "Efficiency" && !state["present_fps"].empty();
            },
            std::chrono::seconds(90));
        vkcube.stop();
    }
    ASSERT_TRUE(switched) << vztest::read_file(state_file) << daemon.stdout_text() << vztest::read_file(dir.file("vkcube.log"));
    EXPECT_EQ(state["fps_source"], "present-pacing");
    EXPECT_GT(std::stol(state["present_fps"]), 0);
    const std::string out = daemon.stdout_text();
    const std::size_t line = out.find("\ntier | ");
    ASSERT_NE(line, std::string::npos) << out;
    const std::string tier_line = out.substr(line + 1, out.find('\n', line + 1) - line - 1);
    EXPECT_NE(tier_line.find("→ Efficiency | comfort |"), std::string::npos) << tier_line;
    EXPECT_NE(tier_line.find("ms(pacing)"), std::string::npos) << tier_line;

    EXPECT_EQ(client.request(R"({"method":"stop_runtime_profile"})")->rfind(R"({"ok":true)", 0), 0u);
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Widths, InstalledLayer, ::testing::Values(kX86_64, kI386), width_name);

}  // namespace
