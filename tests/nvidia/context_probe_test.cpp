// The GPU client census's NVIDIA context query against the fake driver: NVML is initialised,
// asked for both context lists and shut down within the one query, and every failure keeps
// its place (query or cleanup).
#include <gtest/gtest.h>

#include "driver_test_support.hpp"
#include "rtd3/clients.hpp"

namespace {

using FakeDriverContextProbe = nvtest::DriverConfigurationTest<nvtest::kFakeDriverDirectory>;
using NoDriverContextProbe = nvtest::DriverConfigurationTest<nvtest::kNoDriverDirectory>;

// Queries the GPU's context lists through a fake NVML and compares each result as one line of
// text. A test edits the driver model, forces chosen entry points to return an error code, runs
// open_context_probe_gpu, and lets outcome() turn the pids or the error into a string. The model,
// its forced failures and the call log belong to the whole process, so the driver is configured
// afresh before each failure case.
void force_failure(const std::string& key, std::int64_t code) {
    fakegpu::update([&](fakegpu::DriverState& state) { state.failures[key] = code; });
}

// "graphics [..] compute [..]" of a success, or the error's kind and text.
std::string outcome(const ContextQueryResult& result) {
    if (const auto* pids = std::get_if<GpuContextPids>(&result)) {
        auto list = [](const std::vector<std::uint32_t>& values) {
            std::string text = "[";
            // A space goes in only once something follows the bracket: 900 and 4242 give "[900
            // 4242]", and an empty list gives "[]".
            for (std::uint32_t value : values) text += (text.size() > 1 ? " " : "") + std::to_string(value);
            return text + "]";
        };
        return "graphics " + list(pids->graphics) + " compute " + list(pids->compute);
    }
    const auto& error = std::get<ContextQueryError>(result);
    return std::string(error.is_cleanup() ? "cleanup: " : "query: ") + error.text();
}

TEST_F(FakeDriverContextProbe, AsksBothListsAndShutsNvmlDownWithinTheQuery) {
    fakegpu::update([](fakegpu::DriverState& state) {
        // The pids are out of order and 4242 appears twice; the query must return them sorted and
        // without the repeat.
        state.gpus[0].graphics_pids = {4242, 900, 4242};
        state.gpus[0].compute_pids = {1200};
    });
    // Empties the log so that the calls checked below come from this one query.
    fakegpu::clear_calls();
    EXPECT_EQ(outcome(open_context_probe_gpu(0)), "graphics [900 4242] compute [1200]");
    EXPECT_TRUE(nvtest::calls_in_order({"nvmlInit_v2()", "nvmlShutdown()", "unload libnvidia-ml.so.1"}));
    // Each list takes two calls, one to learn its length and one to fetch the entries.
    EXPECT_EQ(nvtest::calls_starting_with("nvmlDeviceGetGraphicsRunningProcesses_v3").size(), 2u);
    EXPECT_EQ(nvtest::calls_starting_with("nvmlDeviceGetComputeRunningProcesses_v3").size(), 2u);
    const fakegpu::Counters counters = fakegpu::snapshot().counters;
    // The counters are compared with each other and not with fixed numbers: what matters is that
    // every init has its shutdown and every load its unload.
    EXPECT_EQ(counters.nvml_inits, counters.nvml_shutdowns);
    EXPECT_EQ(counters.nvml_loads, counters.nvml_unloads);
    EXPECT_FALSE(nvtest::library_loaded("libnvidia-ml.so.1"));
}

TEST_F(FakeDriverContextProbe, FailuresNameTheQueryOrTheCleanup) {
    struct Case {
        std::vector<std::pair<std::string, std::int64_t>> failures;
        std::uint32_t gpu_index;
        std::string expected;
    };
    // The model has one GPU, so index 3 fails without a forced error. When the query and the
    // shutdown both fail, the result counts as a cleanup failure and the query's error is appended
    // to its text.
    const Case cases[] = {
        {{{"nvmlInit_v2", 9}}, 0, "query: nvmlInit_v2 failed with NVML error 9"},
        {{}, 3, "query: nvmlDeviceGetHandleByIndex_v2 failed with NVML error 2"},
        {{{"nvmlDeviceGetComputeRunningProcesses_v3", 3}}, 0,
         "query: nvmlDeviceGetComputeRunningProcesses_v3 failed with NVML error 3"},
        {{{"nvmlShutdown", 999}}, 0, "cleanup: nvmlShutdown failed with NVML error 999"},
        {{{"nvmlShutdown", 999}, {"nvmlDeviceGetGraphicsRunningProcesses_v3", 3}}, 0,
         "cleanup: nvmlShutdown failed with NVML error 999; context query also failed: "
         "nvmlDeviceGetGraphicsRunningProcesses_v3 failed with NVML error 3"},
    };
    for (const auto& c : cases) {
        // Replacing the model also clears the failures of the case before, so this has to precede
        // the two steps below.
        fakegpu::configure(fakegpu::default_driver(1));
        fakegpu::update([](fakegpu::DriverState& state) { state.gpus[0].graphics_pids = {4242}; });
        for (const auto& [key, code] : c.failures) force_failure(key, code);
        EXPECT_EQ(outcome(open_context_probe_gpu(c.gpu_index)), c.expected);
        // The library must be gone after a failed shutdown too, not only after a failed query.
        EXPECT_FALSE(nvtest::library_loaded("libnvidia-ml.so.1")) << c.expected;
    }
}

TEST_F(NoDriverContextProbe, WithoutTheLibraryTheQueryFailsAtInit) {
    // No NVML function could run here; a library that cannot be loaded is reported as a failed
    // init with code 999.
    EXPECT_EQ(outcome(open_context_probe_gpu(0)), "query: nvmlInit_v2 failed with NVML error 999");
}

}  // namespace
