// Test support: the environment of a Vulkan application drawing on lavapipe on a private display,
// in a scratch home of its own, its telemetry going to the socket, with no layer chosen yet.
// Header-only, for the layer's tests and benchmarks; lavapipe is the build's width's
// (VZ_LAVAPIPE_ICD) unless another driver manifest is named.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "xvfb.hpp"

namespace layertest {

inline std::map<std::string, std::string> lavapipe_environment(const ScratchDir& dir, const std::string& display,
                                                               const std::string& socket,
                                                               const std::string& icd = VZ_LAVAPIPE_ICD) {
    std::filesystem::create_directories(dir.file("home"));
    std::filesystem::create_directories(dir.file("run"));
    return {
        {"DISPLAY", display},
        {"HOME", dir.file("home")},
        {"XDG_RUNTIME_DIR", dir.file("run")},
        {"XDG_DATA_HOME", dir.file("data")},
        {"XDG_DATA_DIRS", dir.file("no-data")},
        {"XDG_CONFIG_DIRS", dir.file("no-config")},
        {"VK_DRIVER_FILES", icd},
        {"VK_ICD_FILENAMES", icd},
        {"DIZIZORED_LATENCY_SOCKET", socket},
        {"PATH", "/usr/bin:/bin"},
    };
}

}  // namespace layertest
