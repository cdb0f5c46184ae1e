// The runtime engine end to end on the simulated GPU: the real NVIDIA backend over the fake
// driver libraries, started and stopped as the daemon does it.
#include <mutex>
#include <variant>

#include "driver_test_support.hpp"
#include "engine/engine.hpp"
#include "engine/loop.hpp"
#include "engine/seams.hpp"
#include "support/engine_support.hpp"
#include "support/runtime_specs.hpp"

namespace {

using namespace std::chrono_literals;
using vztest::engine_running;
using nvtest::library_loaded;
using Lines = std::vector<std::string>;

using FakeDriverEngine = nvtest::DriverConfigurationTest<nvtest::kFakeDriverDirectory>;
using NvmlOnlyEngine = nvtest::DriverConfigurationTest<nvtest::kNvmlOnlyDirectory>;
using NoDriverEngine = nvtest::DriverConfigurationTest<nvtest::kNoDriverDirectory>;

// The daemon's engine with its console lines kept; it binds no latency socket and its policy
// loop writes no overlay file.
struct ConsoleCapture {
    // Guards lines, which the console sink appends to and first_lines copies from, possibly while
    // the engine is still running.
    std::mutex mutex;
    Lines lines;
    // The sink captures this, so the capture must stay at one address and outlive the engine that
    // writes to it. The tests declare it before the start result, which is therefore destroyed
    // first.
    EngineSeams seams() {
        EngineSeams seams = production_engine_seams();
        seams.inert = [] { return false; };
        seams.console = LogSink{[this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        }};
        seams.bind_latency = nullptr;
        // The real policy loop runs here. Its publish callback is replaced by one that does
        // nothing and returns a default Status, so the loop's other console lines stay as in
        // production.
        seams.policy_loop = [](PolicyLoopInputs& inputs) {
            return run_policy_loop(inputs, [](OverlayPublishState&, const GpuBackend&, const LatencyStatistics*,
                                              std::int64_t) -> Status { return {}; });
        };
        return seams;
    }
    // The lines written up to the report of the initial apply (the policy loop's ticks follow).
    Lines first_lines(std::size_t count) {
        std::lock_guard lock(mutex);
        // The copy is made under the lock, and the count is clamped to what has arrived. With 2
        // lines captured and a count of 6 the result holds 2 lines, so the comparison fails and
        // prints them instead of reading past the end.
        return Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size())));
    }
};

// Expected after each successful start below, because simulated_static_spec sets nothing in the
// fan section but the poll interval.
constexpr const char* kFanControlOffLine =
    "Running GPU 0 telemetry and V/F policy loop with fan control disabled. Use --silent-fan-curve to let Dizizored "
    "control fans. Press Ctrl-C to exit.";

// A static spec for the simulated GPU 0.
RuntimeSpec simulated_static_spec() {
    RuntimeSpec spec;
    spec.format_version = 1;
    // The start compares this UUID with the one the driver reports at index_at_resolution. If the
    // two disagree it ends with the GPU mismatch message expected in FailedStartsReleaseTheDriver.
    spec.gpu.uuid = fakegpu::default_gpu(0).uuid;
    spec.gpu.index_at_resolution = 0;
    spec.mode = RuntimeMode::Static;
    // The values checked after a static start come from this profile: the +500 MHz memory offset,
    // the two curve points and the 180 W limit. A change to it has to be carried into those
    // expectations.
    spec.static_profile = vztest::engine_specs::simulated_gpu_profile();
    spec.fan.config.poll_interval_s = 1.0;
    spec.overlay.update_interval_s = 2;
    return spec;
}

// Unloading alone is not enough: a library dropped without its shutdown call would pass the loaded
// check but leave nvml_inits above nvml_shutdowns. The counters also catch a load that was not
// paired with an unload.
bool driver_released() {
    auto counters = fakegpu::snapshot().counters;
    return !library_loaded("libnvidia-ml.so.1") && !library_loaded("libnvidia-api.so.1") &&
           counters.nvml_inits == counters.nvml_shutdowns && counters.nvapi_loads == counters.nvapi_unloads;
}

TEST_F(FakeDriverEngine, StaticSpecIsAppliedReadBackAndHeldUntilStopped) {
    ConsoleCapture console;
    auto started = start_runtime_engine(simulated_static_spec(), console.seams());
    // The streamed std::get is evaluated when the assertion fails, which is when the variant holds
    // the failure. Called on a successful start it would throw std::bad_variant_access.
    ASSERT_TRUE(std::holds_alternative<EngineHandle>(started)) << std::get<EngineStartFailure>(started).message;
    EngineHandle handle = std::move(std::get<EngineHandle>(started));

    // One snapshot taken while the engine runs, so the checks below describe a single moment and
    // show the settings being held rather than restored.
    const fakegpu::GpuState gpu = fakegpu::snapshot().gpus.at(0);
    // Index 2 is NVML's memory clock, the same number that appears as the second argument in the
    // clock offset calls.
    EXPECT_EQ(gpu.clock_offsets[2].offset_mhz, 500);
    // Points 60 and 61 are the profile's two points, with offsets in kHz: -60000 is -60 MHz. Their
    // neighbour 59 has to stay at 0, which shows that the offsets did not land one index too low.
    EXPECT_EQ(gpu.vf_points[60].offset_khz, -60000);
    EXPECT_EQ(gpu.vf_points[61].offset_khz, -45000);
    EXPECT_EQ(gpu.vf_points[59].offset_khz, 0);
    EXPECT_EQ(gpu.power_limit_mw, 180000u);
    // The scan's 1905 MHz lock leads to a 1952 MHz ceiling, which is floored to the supported 1950
    // MHz clock. The lower bound is the smallest supported step, 210 MHz.
    EXPECT_EQ(gpu.locked_clocks, (std::pair<std::uint32_t, std::uint32_t>{210, 1950}));
    const Lines expected{"Applied auto-UV profile memory offset: +500MHz.",
                         "Applied auto-UV final curve: path=/home/user/.config/dizizored/auto-uv-profiles/scan.json "
                         "target=1905MHz@850mV points=2.",
                         "Applied auto-UV profile power limit: 180W.",
                         "Configured auto-UV clock ceiling: source=scan, lock=1905MHz, ceiling=1952MHz, "
                         "supported-clock=1950MHz (floor), min-step=210MHz.",
                         kFanControlOffLine,
                         "GPU policy: persistence=off, power-limit=180W, mem-vf-offset=+500MHz."};
    EXPECT_EQ(console.first_lines(expected.size()), expected);
    EXPECT_TRUE(engine_running(handle));
    EXPECT_TRUE(library_loaded("libnvidia-ml.so.1"));

    // The release can be checked only after the stop, because a running engine keeps the NVML
    // library loaded, as the line above has just shown.
    EXPECT_FALSE(stop_engine(handle, 10s));
    EXPECT_FALSE(handle.status().failed);
    EXPECT_TRUE(driver_released());
}

TEST_F(FakeDriverEngine, StockSpecPutsTheGpuBackToFactorySettings) {
    // Each setting read back below is first moved away from its factory value. On an untouched
    // simulated GPU the test would pass even if the reset did nothing.
    fakegpu::update([](fakegpu::DriverState& driver) {
        auto& gpu = driver.gpus.at(0);
        gpu.vf_points[40].offset_khz = -75000;
        gpu.clock_offsets[0].offset_mhz = 150;
        gpu.clock_offsets[2].offset_mhz = 800;
        gpu.power_limit_mw = 150000;
        gpu.locked_clocks = std::pair<std::uint32_t, std::uint32_t>{210, 1500};
    });
    RuntimeSpec spec = simulated_static_spec();
    spec.mode = RuntimeMode::Stock;
    // Stock mode has no curve to apply, so the profile copied from the static spec is taken out
    // again.
    spec.static_profile = std::nullopt;
    ConsoleCapture console;
    auto started = start_runtime_engine(spec, console.seams());
    ASSERT_TRUE(std::holds_alternative<EngineHandle>(started)) << std::get<EngineStartFailure>(started).message;

    const fakegpu::GpuState gpu = fakegpu::snapshot().gpus.at(0);
    EXPECT_EQ(gpu.vf_points[40].offset_khz, 0);
    EXPECT_EQ(gpu.clock_offsets[0].offset_mhz, 0);
    EXPECT_EQ(gpu.clock_offsets[2].offset_mhz, 0);
    // 200000 mW is the limit the simulated GPU has when nothing writes it; the NVML-only test
    // below reads the same value after applying nothing.
    EXPECT_EQ(gpu.power_limit_mw, 200000u);
    // The lock has to be gone altogether. A lock widened to the full clock range would still hold
    // a pair here and fail.
    EXPECT_EQ(gpu.locked_clocks, std::nullopt);
    EXPECT_EQ(console.first_lines(3), (Lines{"keep-stock: GPU reset to factory V/F; no undervolt applied",
                                             kFanControlOffLine, "GPU policy: persistence=off, none."}));
    EXPECT_FALSE(stop_engine(std::get<EngineHandle>(started), 10s));
}

TEST_F(FakeDriverEngine, FailedStartsReleaseTheDriver) {
    struct Case {
        const char* name;
        // Runs after the driver has been reset and the spec built, so a case may spoil either of
        // them: the first two change the spec, the last two make a driver call fail.
        std::function<void(RuntimeSpec&)> arrange;
        std::string message_start;
    };
    const std::string uuid = fakegpu::default_gpu(0).uuid;
    // The curve case fails last in the apply sequence: the memory offset has already been written
    // by then, so the engine has to let go of the driver in the middle of applying a profile.
    const Case cases[] = {
        {"another GPU at the index", [](RuntimeSpec& spec) { spec.gpu.uuid = "GPU-other"; },
         "runtime profile GPU mismatch: expected=GPU-other index=0 observed=" + uuid},
        {"index the driver does not know", [](RuntimeSpec& spec) { spec.gpu.index_at_resolution = 3; },
         "runtime profile engine init failed: nvmlDeviceGetHandleByIndex_v2 failed with NVML error 2"},
        {"memory offset refused",
         [](RuntimeSpec&) { fakegpu::update([](fakegpu::DriverState& d) { d.failures["nvmlDeviceSetClockOffsets"] = 2; }); },
         "failed to apply saved profile memory offset +500 MHz for auto-UV final curve: driver rejected "
         "nvmlDeviceSetMemClkVfOffset: nvmlDeviceSetClockOffsets failed with NVML error 2: "},
        {"curve refused",
         [](RuntimeSpec&) {
             fakegpu::update([](fakegpu::DriverState& d) { d.failures["ClockClientClkVfPointsSetControl"] = -5; });
         },
         "failed to apply auto-UV final curve /home/user/.config/dizizored/auto-uv-profiles/scan.json: "
         "ClockClientClkVfPointsSetControl failed with status -5: NVAPI_INVALID_ARGUMENT"},
    };
    for (const auto& c : cases) {
        // The reset must come before arrange. In the other order it would wipe out the failures
        // that arrange has just planted, and without it one case's failure would leak into the
        // next.
        fakegpu::configure(fakegpu::default_driver(1));
        RuntimeSpec spec = simulated_static_spec();
        c.arrange(spec);
        ConsoleCapture console;
        testing::internal::CaptureStderr();
        auto started = start_runtime_engine(spec, console.seams());
        // The capture is ended before the first assertion, because an ASSERT that returns early
        // would otherwise leave stderr redirected for later tests.
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<EngineStartFailure>(started)) << c.name;
        const std::string& message = std::get<EngineStartFailure>(started).message;
        // rfind with position 0 can match at the start of the string alone, so this is a prefix
        // test. The whole message is printed when it fails.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.name << ": " << message;
        // The failure has to reach the log as well as the returned value.
        EXPECT_NE(log.find(" ERROR vuzazazide: "), std::string::npos) << c.name;
        // Whichever step failed, the start must have undone its own loads and initialisations,
        // since the caller gets no handle to stop.
        EXPECT_TRUE(driver_released()) << c.name;
    }
}

TEST_F(NvmlOnlyEngine, StaticSpecWithoutTheCurveInterfaceAppliesNothingAndStarts) {
    ConsoleCapture console;
    auto started = start_runtime_engine(simulated_static_spec(), console.seams());
    ASSERT_TRUE(std::holds_alternative<EngineHandle>(started)) << std::get<EngineStartFailure>(started).message;
    const fakegpu::GpuState gpu = fakegpu::snapshot().gpus.at(0);
    // NVML alone could write the memory offset and the power limit, yet neither is touched. The
    // profile is applied as a whole or left out, so the memory overclock is not run without its
    // curve.
    EXPECT_EQ(gpu.clock_offsets[2].offset_mhz, 0);
    EXPECT_EQ(gpu.power_limit_mw, 200000u);
    EXPECT_EQ(gpu.locked_clocks, std::nullopt);
    EXPECT_EQ(console.first_lines(2), (Lines{kFanControlOffLine, "GPU policy: persistence=off, none."}));
    EXPECT_FALSE(stop_engine(std::get<EngineHandle>(started), 10s));
}

TEST_F(NoDriverEngine, WithoutTheDriverTheStartFailsAsAnInitFailure) {
    ConsoleCapture console;
    // Keeps the expected error out of the test output; the captured text is dropped.
    testing::internal::CaptureStderr();
    auto started = start_runtime_engine(simulated_static_spec(), console.seams());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<EngineStartFailure>(started));
    const std::string& message = std::get<EngineStartFailure>(started).message;
    // Failing to initialise the driver is reported under the same "engine init failed" prefix as
    // an unknown GPU index. Text after the error number is left open.
    EXPECT_EQ(message.rfind("runtime profile engine init failed: nvmlInit_v2 failed with NVML error 999", 0), 0u)
        << message;
}

}  // namespace
