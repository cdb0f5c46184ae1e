/*
 * Supplies the real surroundings an engine runs in: steady time, thread sleeps, a suspend-aware
 * clock, the NVIDIA opener, the console sink and the policy loop. The inert check is handed over
 * as a function, so the environment is read when the engine asks, not when the seams are built.
 */
#include "engine/seams.hpp"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "engine/loop.hpp"
#include "engine/nvidia_gpu.hpp"
#include "engine/setup.hpp"

EngineClock system_engine_clock() {
    return EngineClock{
        [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        },
        // sleep_for resumes after an interruption until the whole duration has passed.
        [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
        [] {
            timespec now{};
            clock_gettime(CLOCK_BOOTTIME, &now);
            return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
        },
        [](const std::atomic<bool>& stop, std::chrono::milliseconds duration) { wait_unless_stopped(stop, duration); },
    };
}

bool inert_engine_requested() { return std::getenv("VUZAZAZIDE_TEST_INERT_ENGINE") != nullptr; }

EngineSeams production_engine_seams() {
    // Seams not named here keep their empty defaults, so the supervisor must fill in the
    // deep-sleep answer and the power limit ledger itself.
    return EngineSeams{
        .open_gpu = open_nvidia_engine_gpu,
        .console = console_sink(),
        .clock = system_engine_clock(),
        .inert = inert_engine_requested,
        .policy_loop = [](PolicyLoopInputs& inputs) { return run_policy_loop(inputs); },
        .timings = {},
        .bind_latency = bind_latency_sockets,
    };
}
