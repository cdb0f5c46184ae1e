#include "engine/lifecycle.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "support/engine_support.hpp"

namespace {

using namespace std::chrono_literals;
using vztest::engine_running;

// An engine body that reports success and idles until stopped.
bool idle_until_stopped(EngineThreadContext& context) {
    context.reporter.report_success();
    while (!context.stop.load()) std::this_thread::sleep_for(1ms);
    return false;
}

bool testing_eventually_exited(const EngineHandle& handle) {
    for (int i = 0; i < 20000; ++i) {
        if (!engine_running(handle)) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A gate the test opens to let a stuck engine body go on.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        opened_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        opened_cv.wait(lock, [&] { return opened; });
    }
};

TEST(EngineLifecycle, StartsRunsAndStops) {
    auto started = start_engine_thread(idle_until_stopped);
    ASSERT_TRUE(std::holds_alternative<EngineHandle>(started));
    EngineHandle handle = std::move(std::get<EngineHandle>(started));
    EXPECT_TRUE(engine_running(handle));
    EXPECT_FALSE(stop_engine(handle, 10s));
    EXPECT_FALSE(handle.thread.has_value());
    EXPECT_FALSE(engine_running(handle));
    EXPECT_FALSE(handle.status().failed);
    // A second stop only sets the flag again.
    EXPECT_FALSE(stop_engine(handle, 10s));
}

TEST(EngineLifecycle, StartFailuresCarryTheirMessages) {
    // A body that reports or ends on its own is waited for as long as it takes (the start
    // returns as soon as it does), so a busy machine that runs it late changes nothing; only the
    // body that never reports is given a short initial-apply time.
    const EngineTimings waits_for_the_body{30s, 10s};
    struct Case {
        const char* name;
        EngineThreadBody body;
        EngineTimings timings;
        std::string expected;
    };
    const Case cases[] = {
        {"failure report",
         [](EngineThreadContext& context) {
             context.reporter.report_failure("runtime profile engine init failed: no GPU");
             return true;
         },
         waits_for_the_body, "runtime profile engine init failed: no GPU"},
        {"ended before reporting", [](EngineThreadContext&) { return true; }, waits_for_the_body,
         "runtime profile engine exited before initial apply completed"},
        {"threw before reporting",
         [](EngineThreadContext&) -> bool { throw std::runtime_error("boom"); }, waits_for_the_body,
         "runtime profile engine exited before initial apply completed"},
        {"never reports but stops",
         [](EngineThreadContext& context) {
             while (!context.stop.load()) std::this_thread::sleep_for(1ms);
             return false;
         },
         {50ms, 10s}, "runtime profile initial apply timed out after 0 seconds"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        auto started = start_engine_thread(c.body, c.timings);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<EngineStartFailure>(started)) << c.name;
        auto& failure = std::get<EngineStartFailure>(started);
        EXPECT_EQ(failure.message, c.expected) << c.name;
        EXPECT_FALSE(failure.engine.has_value()) << c.name;
        if (std::string(c.name) == "threw before reporting") {
            EXPECT_NE(log.find("ERROR vuzazazide: runtime profile engine panicked\n"), std::string::npos) << log;
        }
    }
}

TEST(EngineLifecycle, WedgedEngineIsHandedBackAndJoinedLater) {
    Gate gate;
    auto started = start_engine_thread(
        [&](EngineThreadContext&) {
            gate.wait();  // ignores the stop flag until the test opens the gate
            return true;
        },
        {20ms, 20ms});
    ASSERT_TRUE(std::holds_alternative<EngineStartFailure>(started));
    auto& failure = std::get<EngineStartFailure>(started);
    EXPECT_EQ(failure.message,
              "runtime profile initial apply timed out after 0 seconds; engine did not stop after initialization failure");
    ASSERT_TRUE(failure.engine.has_value());
    EngineHandle& handle = *failure.engine;
    EXPECT_TRUE(handle.timed_out);
    EXPECT_TRUE(handle.shared->stop.load());

    // A handle already marked timed out is checked without waiting: still running.
    EXPECT_TRUE(stop_engine(handle, 10s));
    EXPECT_TRUE(engine_running(handle));

    gate.open();
    ASSERT_TRUE(testing_eventually_exited(handle));
    EXPECT_FALSE(stop_engine(handle, 0s));
    EXPECT_FALSE(handle.timed_out);
    EXPECT_FALSE(handle.thread.has_value());
    EXPECT_TRUE(handle.status().failed);
}

TEST(EngineLifecycle, EngineThatEndsOnItsOwnIsNotRunning) {
    std::atomic<bool> end{false};
    auto started = start_engine_thread([&](EngineThreadContext& context) {
        context.reporter.report_success();
        while (!end.load()) std::this_thread::sleep_for(1ms);
        return true;
    });
    ASSERT_TRUE(std::holds_alternative<EngineHandle>(started));
    EngineHandle handle = std::move(std::get<EngineHandle>(started));
    end = true;
    ASSERT_TRUE(testing_eventually_exited(handle));
    EXPECT_TRUE(handle.status().failed);
    EXPECT_FALSE(stop_engine(handle, 10s));
    EXPECT_TRUE(handle.status().failed);  // the thread's own record wins
}

TEST(EngineConsole, LocalTimestampFormat) {
    std::string text = local_timestamp_text(0);
    ASSERT_EQ(text.size(), 19u) << text;
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[13], ':');
    EXPECT_EQ(local_timestamp_text(-10), text);
}

}  // namespace
