/*
 * Starts an engine body on a named thread, waits for its initial apply report, and stops it with a
 * deadline. The starter and the thread meet in two places: a one-shot promise carries the initial
 * result, and a shared block holds the stop flag, the finished flag and the exit status. Waits on
 * those flags use one process-wide condition variable, so a flag that should end a wait must be
 * set through set_and_wake. A thread that misses its deadline stays in the handle, and a later
 * stop can look at it again. The console and timestamp helpers stand apart from this.
 */
#include "engine/lifecycle.hpp"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "base/log.hpp"
#include "base/sys.hpp"
#include "base/threads.hpp"

EngineHandle& EngineHandle::operator=(EngineHandle&& other) {
    if (this != &other) {
        // Overwriting a joinable std::thread would end the process. The detached engine is not
        // asked to stop; it runs on with its own reference to the shared block.
        if (thread && thread->joinable()) thread->detach();
        shared = std::move(other.shared);
        thread = std::move(other.thread);
        // A moved-from optional still holds a value, an empty thread; the reset makes the source
        // read as having none, which is what stop_engine tests.
        other.thread.reset();
        timed_out = other.timed_out;
    }
    return *this;
}

EngineHandle::~EngineHandle() {
    if (thread && thread->joinable()) thread->detach();
}

EngineStatus EngineHandle::status() const {
    if (!shared) return {true, false};
    std::lock_guard lock(shared->status_mutex);
    return shared->status;
}

InitialApplyReporter::InitialApplyReporter(std::promise<std::optional<std::string>> promise)
    : promise_(std::move(promise)) {}

void InitialApplyReporter::report_success() {
    // The first report wins. Setting a promise twice would throw, so it is dropped after use and
    // later reports do nothing.
    if (!promise_) return;
    promise_->set_value(std::nullopt);
    promise_.reset();
}

void InitialApplyReporter::report_failure(const std::string& message) {
    if (!promise_) return;
    promise_->set_value(message);
    promise_.reset();
}

namespace {

// One wake-up for every engine-side wait: stops are rare, so a stop wakes all waiters, which
// each look at their own flag again.
std::mutex g_engine_wake_mutex;
std::condition_variable g_engine_wake;

void record_exit(EngineShared& shared, bool failed) {
    std::lock_guard lock(shared.status_mutex);
    // The first record stands: a thread that ended with a failure keeps it when stop_engine later
    // records a plain exit.
    if (shared.status.exited) return;
    shared.status.exited = true;
    shared.status.failed = failed;
}

void run_engine_thread_body(const EngineThreadBody& body, std::shared_ptr<EngineShared> shared,
                            InitialApplyReporter reporter) {
    bool failed = true;
    {
        // The reporter lives only inside this scope, so a body that throws drops it unsent
        // and the starter learns at once that the engine ended before reporting.
        InitialApplyReporter scoped = std::move(reporter);
        try {
            EngineThreadContext context{shared->stop, scoped};
            failed = body(context);
        } catch (...) {
            log_message("ERROR", "runtime profile engine panicked");
            failed = true;
        }
    }
    // Recorded before the finished flag is set, so whoever sees the flag also finds the final
    // status.
    record_exit(*shared, failed);
    set_and_wake(shared->finished);
}

}  // namespace

std::variant<EngineHandle, EngineStartFailure> start_engine_thread(EngineThreadBody body, EngineTimings timings) {
    auto shared = std::make_shared<EngineShared>();
    std::promise<std::optional<std::string>> promise;
    std::future<std::optional<std::string>> report = promise.get_future();
    auto reporter = std::make_shared<InitialApplyReporter>(std::move(promise));

    auto thread = spawn_named_thread("vuzazazide-engine", [body = std::move(body), shared, reporter]() mutable {
        // The promise must leave the shared reporter, which the starter also holds while it waits.
        // Left there, it would not break when the body ends without reporting, and the starter
        // would sit out the whole timeout.
        InitialApplyReporter own = std::move(*reporter);
        reporter.reset();
        run_engine_thread_body(body, shared, std::move(own));
    });
    if (!thread) return EngineStartFailure{thread.error(), std::nullopt};

    EngineHandle handle;
    handle.shared = shared;
    handle.thread = std::move(thread.value());

    std::string message;
    if (report.wait_for(timings.initial_apply_timeout) == std::future_status::ready) {
        try {
            std::optional<std::string> outcome = report.get();
            if (!outcome) return handle;
            message = *outcome;
        } catch (const std::future_error&) {
            message = "runtime profile engine exited before initial apply completed";
        }
    } else {
        // Whole seconds: a count of 30000 reads as "30 seconds", and 1500 as "1 seconds".
        message = "runtime profile initial apply timed out after " +
                  std::to_string(timings.initial_apply_timeout.count() / 1000) + " seconds";
    }

    // stop_engine returns true when the thread is still running; the handle then travels with the
    // failure, so that the caller can try to stop it again.
    if (!stop_engine(handle, timings.failed_start_stop_timeout)) return EngineStartFailure{message, std::nullopt};
    return EngineStartFailure{message + "; engine did not stop after initialization failure", std::move(handle)};
}

void wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::nanoseconds duration) {
    std::unique_lock lock(g_engine_wake_mutex);
    // The flag is tested before sleeping, so a stop already requested returns at once. A wake-up
    // meant for another engine finds this flag clear and goes on waiting for the rest of the
    // duration.
    g_engine_wake.wait_for(lock, duration, [&] { return stop.load(); });
}

void set_and_wake(std::atomic<bool>& flag) {
    flag.store(true);
    // Taking the mutex orders the store before any waiter's next look at its flag, so a waiter
    // that found it clear is already waiting when the notification comes.
    { std::lock_guard lock(g_engine_wake_mutex); }
    g_engine_wake.notify_all();
}

bool stop_engine(EngineHandle& handle, std::chrono::nanoseconds timeout) {
    if (handle.shared) set_and_wake(handle.shared->stop);
    if (!handle.thread) return false;
    // From here the local thread has to be joined or put back before returning, as destroying it
    // while joinable ends the process.
    std::thread thread = std::move(*handle.thread);
    handle.thread.reset();

    // The full timeout is granted once. After a first call that waited 10 s in vain, the next has
    // a deadline of now and only checks whether the thread has finished since.
    auto deadline = handle.timed_out ? std::chrono::steady_clock::now() : std::chrono::steady_clock::now() + timeout;
    if (handle.shared) {
        // The thread wakes this wait as its very last step.
        std::unique_lock lock(g_engine_wake_mutex);
        g_engine_wake.wait_until(lock, deadline, [&] { return handle.shared->finished.load(); });
    }
    if (handle.shared && !handle.shared->finished.load()) {
        handle.thread = std::move(thread);
        handle.timed_out = true;
        return true;
    }
    // Short, because the finished flag is the last thing the thread body sets.
    if (thread.joinable()) thread.join();
    handle.timed_out = false;
    if (handle.shared) record_exit(*handle.shared, false);
    return false;
}

void console_line(const std::string& text) {
    static std::mutex stdout_mutex;
    std::string line = text + "\n";
    std::lock_guard lock(stdout_mutex);
    // write_all bypasses the stdio buffer, so text already buffered there is flushed first to keep
    // the output in order. One write of the whole line under the lock keeps lines from different
    // threads apart.
    std::fflush(stdout);
    (void)write_all(STDOUT_FILENO, line.data(), line.size());
}

LogSink console_sink() { return LogSink{[](const std::string& line) { console_line(line); }}; }

LogSink daemon_log_sink() { return LogSink{[](const std::string& line) { log_message("INFO", line); }}; }

std::string local_timestamp_text(std::int64_t unix_seconds) {
    // Times before the epoch are shown as the epoch itself, so -5 prints the same as 0.
    std::time_t seconds = unix_seconds < 0 ? 0 : static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string local_timestamp_text() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return local_timestamp_text(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}
