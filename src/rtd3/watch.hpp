// The deep-sleep watcher, thread "dizizored-rtd3": probes the target GPU once a second (once a
// minute on a GPU that cannot suspend), releases raw-method GPU backends left idle, parks the
// attached runtime of a GPU that nobody else uses so that it can enter runtime D3, and puts the
// persisted runtime back through runtime recovery once the GPU is really used again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtd3/clients.hpp"
#include "rtd3/probe.hpp"

struct Supervisor;
struct EngineShared;
class GpuBackendRegistry;

inline constexpr std::chrono::seconds kWatcherTick{1};
inline constexpr std::chrono::seconds kDesktopTick{60};
// Consecutive "active" ticks before the census of a deferred runtime's GPU runs.
inline constexpr std::uint32_t kWakeConfirmationTicks = 3;

// Client-free ticks before the attached runtime is parked: 60, or 2 while
// VUZAZAZIDE_TEST_TIMINGS is set and not empty (read at every call).
std::uint32_t idle_window_ticks();

// The watcher's own state, local to its thread.
struct DeepSleepWatcher {
    GpuClientCensus census;
    std::uint32_t idle_ticks = 0;
    // The device-node walk's round under way (or last completed) when the countdown began: a
    // park that rests on the walk waits until a round begun after it has completed.
    std::uint64_t countdown_round = 0;
    bool countdown_announced = false;
    bool refusal_logged = false;
    std::uint32_t active_ticks = 0;
    bool deferred_start_done = false;
    bool woke_from_suspend = false;
    bool transient_wake_logged = false;
    bool desktop_start_done = false;
    // The deferred start was announced for the current series of attempts; a restore that
    // keeps failing is not announced again every second.
    bool start_attempt_logged = false;
    // The engine the idle countdown counts for: a runtime attached later starts a countdown of
    // its own, and the park stops only the engine that was found idle.
    std::weak_ptr<EngineShared> counted_engine;
};

// What a tick works with besides its own state. The daemon's values come from
// watcher_services(); tests hand in their own clock, registry, recovery and idle window.
struct WatcherServices {
    Rtd3Roots roots;
    GpuBackendRegistry* registry = nullptr;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Puts the persisted runtime back; true when the recovery ran.
    std::function<bool(Supervisor&)> recover;
    std::function<std::uint32_t()> idle_window;
};

WatcherServices watcher_services(Rtd3Roots roots);

// One tick; returns the pause before the next one (kWatcherTick or kDesktopTick).
std::chrono::seconds deep_sleep_tick(DeepSleepWatcher& watcher, Supervisor& supervisor,
                                     const WatcherServices& services);

// Runs ticks for ever; a tick that throws is logged and followed by the next one a second later.
[[noreturn]] void deep_sleep_watch_loop(std::shared_ptr<Supervisor> supervisor, const Rtd3Roots& roots,
                                        bool runtime_put_back);

// Body of thread "dizizored-rtd3"; runtime_put_back: start-up already recovered the persisted
// runtime for a desktop GPU.
[[noreturn]] void deep_sleep_thread(std::shared_ptr<Supervisor> supervisor, Rtd3Roots roots, bool runtime_put_back);

// The bus id the probe should watch, in normal form: the attached runtime's GPU, the persisted
// runtime's, then the boot runtimes' (non-stock first); the first that is an NVIDIA display
// device, else the first candidate, else none.
std::optional<std::string> choose_deep_sleep_target(Supervisor& supervisor, const Rtd3Roots& roots);

// The GPU index of the attached runtime's spec; none when nothing is attached.
std::optional<std::uint32_t> attached_engine_gpu_index(Supervisor& supervisor);

// The present GPU index of the persisted runtime that belongs to target.
std::optional<std::uint32_t> persisted_runtime_gpu_index(const std::optional<std::string>& target, bool single_gpu);

// Whether a non-stock persisted runtime belongs to the current deep-sleep target, that is
// whether starting it waits until the GPU is in use.
bool persisted_runtime_binding(bool single_gpu);

// The "Device Minor:" of the target in the driver's "information" file; none without a target,
// a readable file or such a line.
std::optional<std::uint32_t> read_device_minor(const Rtd3Roots& roots, const std::optional<std::string>& target);
