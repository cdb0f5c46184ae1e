// Engine threads: the handle the daemon keeps, the one-shot report of the initial apply, and
// starting and stopping with their timeouts. What the thread runs is given by the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "base/result.hpp"

struct EngineStatus {
    bool exited = false;  // the engine thread has finished its body; set exactly once
    bool failed = false;  // meaningful once exited: ended through an error or a panic
};

// Shared between a handle and its engine thread.
struct EngineShared {
    std::atomic<bool> stop{false};
    std::mutex status_mutex;
    EngineStatus status;
    // Set by the thread as its very last step; lets stop_engine poll without blocking.
    std::atomic<bool> finished{false};
};

// A running engine thread. Owned by exactly one holder; moving it moves the ownership.
// Dropping it without stop_engine detaches the thread and does not stop the engine.
struct EngineHandle {
    std::shared_ptr<EngineShared> shared;
    std::optional<std::thread> thread;
    bool timed_out = false;

    EngineHandle() = default;
    EngineHandle(EngineHandle&&) = default;
    EngineHandle& operator=(EngineHandle&&);
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;
    ~EngineHandle();

    // A copy of the status, read under its lock.
    EngineStatus status() const;
};

struct EngineStartFailure {
    std::string message;
    std::optional<EngineHandle> engine;  // present only when the failed engine did not stop
};

// The engine side of the initial-apply report: at most one report is ever sent. Dropping it
// unsent tells the starter that the engine ended before reporting.
class InitialApplyReporter {
public:
    explicit InitialApplyReporter(std::promise<std::optional<std::string>> promise);
    InitialApplyReporter(InitialApplyReporter&&) = default;
    InitialApplyReporter& operator=(InitialApplyReporter&&) = default;
    ~InitialApplyReporter() = default;

    bool used() const { return !promise_.has_value(); }
    void report_success();
    void report_failure(const std::string& message);

private:
    std::optional<std::promise<std::optional<std::string>>> promise_;
};

// What an engine thread runs: it gets the stop flag and the reporter, and returns its outcome
// (success, or the failure text). Exceptions are contained by the thread.
struct EngineThreadContext {
    const std::atomic<bool>& stop;
    InitialApplyReporter& reporter;
};

// The engine thread's whole body, including its own reporting and logging; returns whether the
// engine failed (true) or ended because it was stopped (false).
using EngineThreadBody = std::function<bool(EngineThreadContext&)>;

struct EngineTimings {
    std::chrono::milliseconds initial_apply_timeout{30000};
    std::chrono::milliseconds failed_start_stop_timeout{10000};
};

// Spawns "vuzazazide-engine" running body and waits for its initial-apply report.
std::variant<EngineHandle, EngineStartFailure> start_engine_thread(EngineThreadBody body,
                                                                   EngineTimings timings = {});

// Sets the stop flag and waits up to timeout for the thread to finish. True when the engine did
// NOT stop in time (the handle keeps the thread and is marked timed_out).
bool stop_engine(EngineHandle& handle, std::chrono::nanoseconds timeout);

// Engine threads wait through these, so that a stop is seen the moment it is asked for rather
// than at the end of a sleep: sleeps for duration unless stop is (or becomes) set.
void wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::nanoseconds duration);
// Sets a stop flag (or any flag an engine-side waiter watches) and wakes every such waiter.
void set_and_wake(std::atomic<bool>& flag);

// Engine console output on standard output: bare lines, each written whole.
void console_line(const std::string& text);
LogSink console_sink();
// Sends each line to the daemon log at INFO.
LogSink daemon_log_sink();

// The local wall-clock time as "YYYY-MM-DD HH:MM:SS".
std::string local_timestamp_text();
// The same for a given number of seconds since the epoch (negative counts as 0).
std::string local_timestamp_text(std::int64_t unix_seconds);
