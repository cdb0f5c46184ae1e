// The overlay state file is the one contract between the daemon and the layer: the two sides
// must pick the same path from the same environment, and what the daemon writes must come out
// of the layer's reader as the line the user expects. The daemon's code is linked here for the
// test only; the layer itself never links it. Each case runs in a forked child, since both
// sides read the environment.
#include <gtest/gtest.h>

#include <string>

#include "engine/overlay_state.hpp"
#include "gpu/mock.hpp"
#include "overlay_text.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"

namespace {

using vztest::EnvChanges;
using vztest::run_in_child;
using vztest::TempDir;

// Everything either side consults for the path; each case sets what it needs.
const std::vector<std::string> kPathVariables = {
    "DIZIZORED_OVERLAY_STATE", "HOME",      "XDG_RUNTIME_DIR",     "SUDO_UID", "SUDO_USER",
    "DIZIZORED_D2ADU_UID",     "DIZIZORED_D2ADU_GID", "DIZIZORED_D2ADU_USER", "DIZIZORED_HOME"};

EnvChanges only(std::map<std::string, std::string> set) {
    EnvChanges changes;
    for (const std::string& name : kPathVariables) {
        if (!set.contains(name)) changes.unset.push_back(name);
    }
    changes.set = std::move(set);
    return changes;
}

TEST(OverlayStateContract, BothSidesChooseTheSamePath) {
    const std::map<std::string, std::string> cases[] = {
        {{"DIZIZORED_OVERLAY_STATE", "/srv/overlay.txt"}, {"HOME", "/home/u"}},
        {{"DIZIZORED_OVERLAY_STATE", "  /srv/overlay.txt\t"}},
        {{"DIZIZORED_OVERLAY_STATE", " \xC2\xA0 "}, {"HOME", "/home/u"}},
        {{"DIZIZORED_OVERLAY_STATE", "/srv/\xFF"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
        {{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
        {{"HOME", "/home/u/"}},
        {{"HOME", " /home/u "}},
        {{"HOME", "/root"}, {"XDG_RUNTIME_DIR", "/run/user/1000/"}},
        {{"HOME", ""}, {"XDG_RUNTIME_DIR", " "}},
        {},
    };
    for (const auto& env : cases) {
        std::string both = run_in_child(only(env), [] {
            return overlay_state_path().string() + "|" + dzlayer::overlay_runtime_path(dzlayer::kOverlayStateFile);
        });
        std::size_t bar = both.find('|');
        ASSERT_NE(bar, std::string::npos) << both;
        EXPECT_EQ(both.substr(bar + 1), both.substr(0, bar)) << (env.empty() ? "(nothing set)" : env.begin()->second);
    }
}

TEST(OverlayStateContract, WhatTheDaemonWritesIsWhatTheLayerShows) {
    TempDir dir;
    std::string path = dir.file("state/overlay-state.txt");
    std::string line = run_in_child(only({{"DIZIZORED_OVERLAY_STATE", path}}), [] {
        auto gpu = new_mock_backend(0);
        MockGpuValues& v = gpu->values;
        v.clocks_mhz[0] = 1905;
        v.power_draw_w = 212.4;
        v.gpu_utilization_pct = 97;
        v.fan_count = 2;
        v.fan_speeds_pct = std::vector<std::uint32_t>{55, 56};
        v.temperature_c = 67.5;
        v.core_voltage_uv = 912000;
        v.vf_curve_available = true;
        v.vf_points = {VfPoint{11, 0, 1, 1905000, 912000, 1800000, 987999, 105000}};
        LatencyStatistics statistics;
        statistics.base_fps_text = "143";
        statistics.fps_source = "present-pacing";
        statistics.present_fps_text = "286";
        statistics.framegen_active = "true";
        statistics.latency_ms = 18.4;
        statistics.display_latency_ms = 7.5;
        statistics.game_pid = "100";
        OverlayPublishState state;
        state.profile_tier = "Balanced";
        state.profile_id = "uv-875mv-1905mhz";
        if (!write_overlay_state(state, *gpu, &statistics, 1).ok()) return std::string("<write failed>");

        dzlayer::OverlayTextConfig all{true, {dzlayer::kOverlayItemOrder.begin(), dzlayer::kOverlayItemOrder.end()}, 1.0};
        return dzlayer::compose_overlay_line(all, 0, dzlayer::read_overlay_gpu_state());
    });
    EXPECT_EQ(line, "143 FPS 286 FG LAT 26 ms 1905 MHz 875 mV 212 W BAL GPU 97% CPU --% CPU-T --% FAN 56% T 68 C UV -75 mV");
}

TEST(OverlayStateContract, EscapedValuesAreShownAsWritten) {
    TempDir dir;
    std::string path = dir.file("overlay-state.txt");
    vztest::write_file(path, overlay_state_line("profile_tier", "My\\Tier\nTwo") + overlay_state_line("clock_mhz", "7"));
    dzlayer::OverlayGpuState state = dzlayer::read_overlay_gpu_state_file(path.c_str());
    EXPECT_EQ(state.profile_tier, "My\\\\Tier\\nTwo");
    EXPECT_EQ(state.clock_mhz, "7");
    EXPECT_EQ(dzlayer::compact_profile_tier(state.profile_tier), "MY\\\\TI");
}

}  // namespace
