// What an engine takes from its surroundings, replaceable so that engines run
// deterministically in tests: how the GPU is opened, where console lines go, how time passes,
// whether the engine is inert, what runs after the initial apply, and whether the GPU may sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "engine/gpu.hpp"
#include "engine/latency_sockets.hpp"
#include "engine/lifecycle.hpp"
#include "engine/power_limit_ledger.hpp"
#include "base/result.hpp"

struct PolicyLoopInputs;

struct EngineClock {
    std::function<double()> monotonic_seconds;
    // Sleeps the whole duration, also when a signal interrupts it.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Seconds of a clock that keeps counting while the machine is suspended; the policy loop
    // tells a resume from the gap to the monotonic clock. Empty: no suspend is ever seen.
    std::function<double()> boot_seconds = nullptr;
    // Sleeps like sleep, but returns as soon as the stop flag is set. Empty: sleep is used.
    std::function<void(const std::atomic<bool>& stop, std::chrono::milliseconds)> stoppable_sleep = nullptr;

    void wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds duration) const {
        if (stoppable_sleep) {
            stoppable_sleep(stop, duration);
        } else {
            sleep(duration);
        }
    }
};

// The steady clock and real sleeps.
EngineClock system_engine_clock();

using PolicyLoopRunner = std::function<Status(PolicyLoopInputs&)>;

struct EngineSeams {
    EngineGpuOpener open_gpu;
    LogSink console;
    EngineClock clock;
    // True when the engine is to apply nothing and idle until stopped.
    std::function<bool()> inert;
    // What runs after the initial apply; always set (production: the policy loop).
    PolicyLoopRunner policy_loop;
    EngineTimings timings;
    // Binds the latency telemetry sockets and starts their receiver; empty: no telemetry.
    std::function<std::optional<LatencyReceiverHandle>(const LatencyConsole&)> bind_latency = nullptr;
    // True when the GPU may enter runtime D3 now; persistence mode, which keeps it awake, is then
    // left off. Empty: it never may. The supervisor hands in the deep-sleep record's answer.
    std::function<bool()> gpu_may_deep_sleep = nullptr;
    // Where the power limit held before the daemon's own changes is remembered, per GPU; the
    // supervisor hands in the one kept beside the runtime state. Empty: nothing is remembered.
    std::shared_ptr<PowerLimitLedger> power_limit_ledger = nullptr;
};

// The daemon's engine: the NVIDIA backend, standard output, the steady clock, inert under
// VUZAZAZIDE_TEST_INERT_ENGINE, and the policy loop.
EngineSeams production_engine_seams();

// True while VUZAZAZIDE_TEST_INERT_ENGINE is present, whatever its value (the empty one too).
bool inert_engine_requested();
