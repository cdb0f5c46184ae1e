// The layer tests' main: before any test runs, the process's telemetry is pointed into a temp
// directory (the layer's socket reads its environment once per process) and collected there.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/datagrams.hpp"

namespace layertest {

namespace {

std::string temp_dir;
std::unique_ptr<DatagramReceiver> receiver;

}  // namespace

// Dereferences without a check, so it is valid only from the point where main builds the receiver
// until main resets it after the test run.
DatagramReceiver& process_receiver() { return *receiver; }
const std::string& process_temp_dir() { return temp_dir; }

}  // namespace layertest

int main(int argc, char** argv) {
    // A writable array, since mkdtemp replaces the six X characters in place; the finished path is
    // then read back from the same buffer.
    char pattern[] = "/tmp/dzlayer-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    layertest::temp_dir = pattern;
    std::filesystem::create_directories(layertest::temp_dir + "/home");
    std::filesystem::create_directories(layertest::temp_dir + "/run");
    ::setenv("HOME", (layertest::temp_dir + "/home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (layertest::temp_dir + "/run").c_str(), 1);
    ::setenv("DIZIZORED_LATENCY_SOCKET", (layertest::temp_dir + "/latency.sock").c_str(), 1);
    // Values inherited from the calling shell would otherwise reach the tests, and results would
    // differ between machines.
    for (const char* name : {"DIZIZORED_LATENCY_LAYER", "DIZIZORED", "DIZIZORED_LATENCY_DEBUG_FLOW",
                             "DIZIZORED_LATENCY_DISPLAY", "DIZIZORED_LATENCY_INJECT_PRESENT_ID",
                             "DIZIZORED_LATENCY_QUERY_TIMINGS", "DIZIZORED_TELEMETRY_SESSION"}) {
        ::unsetenv(name);
    }
    // Built once the temp directory exists and before RUN_ALL_TESTS, so the tests can fetch it
    // through process_receiver().
    layertest::receiver = std::make_unique<layertest::DatagramReceiver>(layertest::temp_dir + "/latency.sock");

    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();

    layertest::receiver.reset();
    // The error_code overload reports instead of throwing, so a failed cleanup cannot replace the
    // test status.
    std::error_code ignored;
    std::filesystem::remove_all(layertest::temp_dir, ignored);
    return status;
}
