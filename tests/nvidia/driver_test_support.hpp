// Support for the NVIDIA backend tests. Each test process runs with LD_LIBRARY_PATH at one
// directory of fake driver libraries (see tests/CMakeLists.txt); a suite whose name starts
// with a configuration's name runs only in that configuration, and its fixture checks that.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_gpu.hpp"
#include "gpu/nvapi.hpp"
#include "support/in_child.hpp"

namespace nvtest {

// True while the library is loaded in this process (asks without loading it).
inline bool library_loaded(const char* name) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// The calls the fakes logged that start with prefix.
inline std::vector<std::string> calls_starting_with(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& call : fakegpu::calls()) {
        if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
}

// Whether the call log holds these lines in this order (others may lie between them).
inline bool calls_in_order(const std::vector<std::string>& expected) {
    const auto calls = fakegpu::calls();
    auto position = calls.begin();
    for (const auto& line : expected) {
        position = std::find(position, calls.end(), line);
        if (position == calls.end()) return false;
        ++position;
    }
    return true;
}

// Runs body in a child process with extra environment variables and returns what it wrote.
// The variables never reach this process.
inline std::string run_in_child(const std::map<std::string, std::string>& environment,
                                const std::function<std::string()>& body) {
    return vztest::run_in_child({.set = environment, .unset = {}}, body);
}

// A test in one fake driver configuration, starting from a fresh model of `gpu_count` GPUs.
template <const char* kDirectory>
class DriverConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* search_path = std::getenv("LD_LIBRARY_PATH");
        const std::string expected = std::string("/fakes/") + kDirectory;
        const std::string actual = search_path == nullptr ? "" : search_path;
        ASSERT_TRUE(actual.size() >= expected.size() &&
                    actual.compare(actual.size() - expected.size(), expected.size(), expected) == 0)
            << "run through ctest: this suite needs LD_LIBRARY_PATH at the fake directory " << kDirectory;
        fakegpu::configure(fakegpu::default_driver(1));
    }

    // Opens the backend and fails the test when it cannot be opened.
    std::unique_ptr<NvidiaBackend> open(std::uint32_t gpu_index = 0) {
        auto backend = open_nvidia_backend(gpu_index);
        EXPECT_TRUE(backend.ok()) << (backend.ok() ? "" : backend.error().message);
        return backend.ok() ? std::move(*backend) : nullptr;
    }
};

inline constexpr char kFakeDriverDirectory[] = "gpu";
inline constexpr char kPartialDriverDirectory[] = "gpu-partial";
inline constexpr char kNvmlOnlyDirectory[] = "gpu-nvml-only";
inline constexpr char kNoDriverDirectory[] = "no-driver";

}  // namespace nvtest
