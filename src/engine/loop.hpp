// The policy loop: the second half of the engine thread. Once the runtime spec is on the GPU it
// reports the initial apply as successful and then holds the GPU in that state until stopped:
// every tick it reads telemetry, runs the latency statistics and the adaptive tier policy,
// counts the energy saved, publishes the overlay state, repairs V/F drift, drives the fans and
// prints its console lines; between ticks it sleeps in short slices so that a stop is seen
// quickly, and after a suspend it re-verifies what a resume resets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/overlay_state.hpp"
#include "engine/savings.hpp"
#include "engine/seams.hpp"
#include "engine/setup.hpp"
#include "profile/frametime.hpp"
#include "base/result.hpp"

// Publishes the overlay state for now_ns (nanoseconds since the Unix epoch).
using OverlayPublisher = std::function<Status(OverlayPublishState& state, const GpuBackend& backend,
                                              const LatencyStatistics* statistics, std::int64_t now_ns)>;

// Runs the loop until the stop flag is set (success) or a failure ends it: a fan set-up
// failure, or a temperature read or fan write failure that no resume explains. Fans go back to
// the driver and the clock lock is released on every way out. The daemon's loop writes the
// overlay state file.
Status run_policy_loop(PolicyLoopInputs& inputs);
Status run_policy_loop(PolicyLoopInputs& inputs, const OverlayPublisher& publish_overlay);

// Sleeps a seconds (with cap on, at most b, and b when a is not a number), in slices of at
// most 100 ms; returns as soon as the stop flag is set.
void sleep_unless_stopped(const std::atomic<bool>& stop, bool cap, double a, double b, const EngineClock& clock);

// "GPU policy: persistence=on, power-limit=250W, mem-vf-offset=+500MHz."
std::string gpu_policy_line(bool persistence, const ApplyOutcome& outcome);

// One savings step at monotonic time now: counts the time since the previous sample when the
// GPU is busy (utilisation at least 70 %, or without it the clock at least the tier's
// minimum), rewrites the live file when it counted, and persists at most every 30 s.
void count_savings(SavingsAccounting& accounting, const std::string& tier_key,
                   std::optional<std::uint32_t> utilization_pct, std::optional<double> gpu_clock_mhz, double now);
