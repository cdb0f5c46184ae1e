/*
 * Starts the runtime engine with mock parts in place of the GPU, console and policy loop, then
 * checks what the start returns, what reaches stderr and whether the GPU is closed. mock_seams
 * wires those parts to an Observed, which the engine's thread fills and the test thread reads, so
 * the Observed must outlive the engine. A start yields either an EngineHandle, which the test then
 * stops, or an EngineStartFailure with the message for the caller. The last test passes no seams
 * and runs in child processes, because it depends on the environment and the real GPU library.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>

#include "engine/setup.hpp"
#include "support/engine_support.hpp"
#include "support/hold_gpu_loop.hpp"
#include "support/mock_engine_gpu.hpp"
#include "support/runtime_specs.hpp"

namespace {

using namespace std::chrono_literals;
using vztest::engine_running;
using vztest::MockEngineGpu;
using Lines = std::vector<std::string>;

// What the engines of one test did, written from their threads.
struct Observed {
    // Guards the fields below while an engine is running. It is not recursive, so code that holds
    // it must not call console_lines() or closed_count().
    std::mutex mutex;
    Lines console;
    std::vector<std::uint32_t> opened_indexes;
    int closed = 0;
    std::string loop_thread_name;
    // Sampled by the policy loop as it ends: true means the GPU was closed while the loop could
    // still be using it.
    bool closed_before_loop_ended = false;

    // Returns a copy made under the lock, so a test can look at the lines while the engine may
    // still be adding more.
    Lines console_lines() {
        std::lock_guard lock(mutex);
        return console;
    }
    int closed_count() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

// Seams over the default mock GPU; the policy loop holds the GPU unless a test replaces it.
EngineSeams mock_seams(Observed& observed, std::function<void(MockEngineGpu&)> arrange = {}) {
    EngineSeams seams;
    // arrange is captured by value because the engine calls this after mock_seams has returned;
    // observed is a reference to the test's own object.
    seams.open_gpu = [&observed, arrange](std::uint32_t index) -> GpuResult<std::unique_ptr<EngineGpu>> {
        auto gpu = MockEngineGpu::with_default_gpu(index);
        gpu->on_close = [&observed] {
            std::lock_guard lock(observed.mutex);
            ++observed.closed;
        };
        // Runs before the lock is taken, so arrange may itself use the Observed without
        // deadlocking. It comes after on_close is set, so it could replace that hook too.
        if (arrange) arrange(*gpu);
        std::lock_guard lock(observed.mutex);
        observed.opened_indexes.push_back(index);
        return std::unique_ptr<EngineGpu>(std::move(gpu));
    };
    seams.console = LogSink{[&observed](const std::string& line) {
        std::lock_guard lock(observed.mutex);
        observed.console.push_back(line);
    }};
    seams.clock = system_engine_clock();
    // Fixed to false so that these engines go on to open the mock GPU; the inert test overrides
    // it.
    seams.inert = [] { return false; };
    seams.policy_loop = [&observed](PolicyLoopInputs& inputs) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            // This lock has its own block because the loop below lasts until the engine is
            // stopped. If it were still held there, a test calling console_lines() on a running
            // engine would wait forever and never reach its stop.
            std::lock_guard lock(observed.mutex);
            observed.loop_thread_name = name;
        }
        Status result = vztest::hold_gpu_policy_loop(inputs);
        // Taken again once the loop has ended but before the runner returns, so a close that
        // follows the return does not count as too early.
        std::lock_guard lock(observed.mutex);
        observed.closed_before_loop_ended = observed.closed > 0;
        return result;
    };
    return seams;
}

// Polls about once per millisecond, up to 10000 times, so it gives up with false after roughly ten
// seconds. It is needed where an engine ends by itself, at a moment the test cannot know.
bool eventually_exited(const EngineHandle& handle) {
    for (int i = 0; i < 10000; ++i) {
        if (!engine_running(handle)) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(RuntimeEngine, StaticSpecRunsUntilStopped) {
    Observed observed;
    RuntimeSpec spec = vztest::engine_specs::static_spec();
    // The mock names its GPU after the index it is opened with, so index 2 needs this uuid to pass
    // the engine's identity check.
    spec.gpu.uuid = "GPU-mock-2";
    spec.gpu.index_at_resolution = 2;
    testing::internal::CaptureStderr();
    auto started = start_runtime_engine(spec, mock_seams(observed));
    // The streamed part is evaluated when the assertion fails, so std::get does not throw on a
    // successful start.
    ASSERT_TRUE(std::holds_alternative<EngineHandle>(started)) << std::get<EngineStartFailure>(started).message;
    EngineHandle handle = std::move(std::get<EngineHandle>(started));

    // The initial apply is complete when the start returns (its five lines: the mock's core
    // offset cleared, memory offset, curve, power limit, ceiling); the GPU stays open while it runs.
    EXPECT_EQ(observed.console_lines().size(), 5u);
    EXPECT_TRUE(engine_running(handle));
    EXPECT_EQ(observed.closed_count(), 0);

    // False is the good answer from stop_engine. Stderr is collected after it so that anything
    // logged during the shutdown is seen as well.
    EXPECT_FALSE(stop_engine(handle, 10s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(handle.status().failed);
    EXPECT_EQ(observed.opened_indexes, (std::vector<std::uint32_t>{2}));
    // Linux limits a thread name to 15 characters plus the terminating null, and this one is
    // exactly 15 long: 10 for the first word and 5 for "-engi".
    EXPECT_EQ(observed.loop_thread_name, "vuzazazide-engi");
    EXPECT_FALSE(observed.closed_before_loop_ended);
    EXPECT_EQ(observed.closed_count(), 1);
}

// The caller gets the plain message, while the log line adds the level and program name. A failed
// apply also gains "runtime profile engine error: " in the log, which the returned message does
// not have.
TEST(RuntimeEngine, FailuresBeforeTheInitialApplyAreReportedThenLogged) {
    struct Case {
        const char* name;
        std::function<void(RuntimeSpec&, EngineSeams&)> arrange;
        std::string message;
        std::string log;
        // Expected closes: 0 when no GPU was ever opened, 1 when the failure came after the open,
        // since the engine must then release it.
        int closed;
    };
    const Case cases[] = {
        {"GPU cannot be opened",
         [](RuntimeSpec&, EngineSeams& seams) {
             seams.open_gpu = [](std::uint32_t) -> GpuResult<std::unique_ptr<EngineGpu>> {
                 return GpuError{"nvmlInit_v2 failed with NVML error 999: Unknown Error", 999};
             };
         },
         "runtime profile engine init failed: nvmlInit_v2 failed with NVML error 999: Unknown Error",
         "ERROR vuzazazide: runtime profile engine init failed: nvmlInit_v2 failed with NVML error 999: Unknown Error\n",
         0},
        {"another GPU at the index",
         [](RuntimeSpec& spec, EngineSeams&) {
             // Opening index 1 works and yields GPU-mock-1, so the start fails on the uuid alone
             // and not on the index.
             spec.gpu.uuid = "GPU-1234";
             spec.gpu.index_at_resolution = 1;
         },
         "runtime profile GPU mismatch: expected=GPU-1234 index=1 observed=GPU-mock-1",
         "ERROR vuzazazide: runtime profile GPU mismatch: expected=GPU-1234 index=1 observed=GPU-mock-1\n", 1},
        {"uuid compared byte for byte", [](RuntimeSpec& spec, EngineSeams&) { spec.gpu.uuid = "gpu-mock-0 "; },
         "runtime profile GPU mismatch: expected=gpu-mock-0  index=0 observed=GPU-mock-0",
         "ERROR vuzazazide: runtime profile GPU mismatch: expected=gpu-mock-0  index=0 observed=GPU-mock-0\n", 1},
        {"apply fails",
         [](RuntimeSpec&, EngineSeams& seams) {
             // Copied before the seam is replaced and then captured by value. Calling
             // seams.open_gpu from inside the new function would call itself.
             auto open = seams.open_gpu;
             seams.open_gpu = [open](std::uint32_t index) {
                 auto gpu = open(index);
                 auto& mock = dynamic_cast<MockEngineGpu&>(*gpu.value()).mock();
                 // The open and the uuid check still succeed, so this error first shows during the
                 // apply, and its text ends up after the profile path in the message.
                 mock.set_mock_failure("apply_locked_core_clock_range_mhz", {"lock refused", 2});
                 return gpu;
             };
         },
         "failed to configure auto-UV clock ceiling /profiles/static.json: lock refused",
         "ERROR vuzazazide: runtime profile engine error: failed to configure auto-UV clock ceiling "
         "/profiles/static.json: lock refused\n",
         1},
    };
    for (const auto& c : cases) {
        Observed observed;
        RuntimeSpec spec = vztest::engine_specs::static_spec();
        EngineSeams seams = mock_seams(observed);
        // Must follow mock_seams, because the apply case wraps the open_gpu function that is
        // already set there.
        c.arrange(spec, seams);
        testing::internal::CaptureStderr();
        auto started = start_runtime_engine(spec, seams);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<EngineStartFailure>(started)) << c.name;
        const auto& failure = std::get<EngineStartFailure>(started);
        EXPECT_EQ(failure.message, c.message) << c.name;
        EXPECT_FALSE(failure.engine.has_value()) << c.name;
        // One log line: timestamp, then the text.
        ASSERT_GT(log.size(), 21u) << c.name;
        EXPECT_EQ(log.substr(21), c.log) << c.name;
        EXPECT_EQ(observed.closed_count(), c.closed) << c.name;
    }
}

// report_success is the dividing line. An error before it becomes the result of the start; an
// error after it finds the start already successful, so it shows in the handle's status and the
// log. An exception is caught and reported in general words, without its own text "unexpected".
TEST(RuntimeEngine, PolicyLoopEndings) {
    struct Case {
        const char* name;
        PolicyLoopRunner loop;
        std::string start_failure;  // empty: the start succeeds
        std::string log;
    };
    const Case cases[] = {
        {"fails after reporting",
         [](PolicyLoopInputs& inputs) -> Status {
             inputs.reporter.report_success();
             return fail("temperature read failed");
         },
         "", "ERROR vuzazazide: runtime profile engine error: temperature read failed\n"},
        {"fails before reporting", [](PolicyLoopInputs&) -> Status { return fail("fan set-up failed"); },
         "fan set-up failed", "ERROR vuzazazide: runtime profile engine error: fan set-up failed\n"},
        {"panics before reporting",
         [](PolicyLoopInputs&) -> Status { throw std::runtime_error("unexpected"); },
         "runtime profile engine exited before initial apply completed",
         "ERROR vuzazazide: runtime profile engine panicked\n"},
    };
    for (const auto& c : cases) {
        Observed observed;
        EngineSeams seams = mock_seams(observed);
        // Replaces the default loop entirely, so the thread name and closed_before_loop_ended keep
        // their initial values in this test.
        seams.policy_loop = c.loop;
        testing::internal::CaptureStderr();
        auto started = start_runtime_engine(vztest::engine_specs::stock_spec(), seams);
        if (c.start_failure.empty()) {
            ASSERT_TRUE(std::holds_alternative<EngineHandle>(started)) << c.name;
            auto& handle = std::get<EngineHandle>(started);
            // The start may return as soon as success is reported, while the loop is still on its
            // way to failing. Reading the status without this wait would be a race.
            ASSERT_TRUE(eventually_exited(handle)) << c.name;
            EXPECT_TRUE(handle.status().failed) << c.name;
            // Stopping an engine that has already ended by itself must also give the good answer.
            EXPECT_FALSE(stop_engine(handle, 10s)) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<EngineStartFailure>(started)) << c.name;
            EXPECT_EQ(std::get<EngineStartFailure>(started).message, c.start_failure) << c.name;
        }
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_GT(log.size(), 21u) << c.name;
        EXPECT_EQ(log.substr(21), c.log) << c.name;
        // The GPU is released however the body ended.
        EXPECT_EQ(observed.closed_count(), 1) << c.name;
    }
}

TEST(RuntimeEngine, InertEngineTouchesNoGpu) {
    Observed observed;
    EngineSeams seams = mock_seams(observed);
    seams.inert = [] { return true; };
    std::atomic<int> sleeps{0};
    // Requires each requested slice to be 50 ms but really waits 1 ms, so the idle engine notices
    // the stop sooner and the test stays quick.
    seams.clock.sleep = [&](std::chrono::milliseconds slice) {
        EXPECT_EQ(slice, 50ms);
        ++sleeps;
        std::this_thread::sleep_for(1ms);
    };
    RuntimeSpec spec = vztest::engine_specs::static_spec();
    // With an engine that is not inert this uuid would fail the start as a mismatch, so success
    // here shows that the identity check is skipped.
    spec.gpu.uuid = "no such GPU";
    auto started = start_runtime_engine(spec, seams);
    ASSERT_TRUE(std::holds_alternative<EngineHandle>(started));
    auto& handle = std::get<EngineHandle>(started);
    EXPECT_TRUE(engine_running(handle));
    EXPECT_FALSE(stop_engine(handle, 10s));
    EXPECT_FALSE(handle.status().failed);
    EXPECT_TRUE(observed.opened_indexes.empty());
    EXPECT_TRUE(observed.console_lines().empty());
}

// The exit codes tell the failures apart: 2 for the wrong kind of start result, 3 for a wrong
// running, stop or failed state, 4 for an unexpected message. std::_Exit ends the child without
// running destructors or exit handlers.
TEST(RuntimeEngineDeathTest, InertModeFollowsTheEnvironmentVariable) {
    // This style runs the test program afresh for each child, so the child does not inherit a copy
    // of a process whose other threads are gone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the variable present, even empty, a start succeeds without any NVIDIA library and
    // the engine stops at once; without it, the engine tries to open the GPU.
    EXPECT_EXIT(
        {
            ::setenv("VUZAZAZIDE_TEST_INERT_ENGINE", "", 1);
            RuntimeSpec spec = vztest::engine_specs::static_spec();
            auto started = start_runtime_engine(spec);
            if (!std::holds_alternative<EngineHandle>(started)) std::_Exit(2);
            auto& handle = std::get<EngineHandle>(started);
            if (!engine_running(handle) || stop_engine(handle, 10s) || handle.status().failed) std::_Exit(3);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The prefix is checked twice: the exit code covers the returned message, and the last
    // argument is matched against the child's stderr, which covers the log line.
    EXPECT_EXIT(
        {
            ::unsetenv("VUZAZAZIDE_TEST_INERT_ENGINE");
            auto started = start_runtime_engine(vztest::engine_specs::stock_spec());
            if (!std::holds_alternative<EngineStartFailure>(started)) std::_Exit(2);
            const auto& message = std::get<EngineStartFailure>(started).message;
            std::_Exit(message.rfind("runtime profile engine init failed: ", 0) == 0 ? 0 : 4);
        },
        testing::ExitedWithCode(0), "runtime profile engine init failed: ");
}

}  // namespace
