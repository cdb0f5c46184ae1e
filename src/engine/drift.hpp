// The two guards of the policy loop against settings that get lost while a runtime is active:
// the resume watch, which notices a system suspend from the gap between the boot clock and
// the monotonic clock and re-verifies persistence mode, the power limit and the clock ceiling
// a few seconds later, and the drift watchdog, which compares the live V/F curve with the
// applied plan and re-applies the curve (and the memory offset) when the driver dropped it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/apply.hpp"
#include "engine/gpu.hpp"
#include "engine/lifecycle.hpp"
#include "spec/runtime_spec.hpp"

// A clock gap above this many seconds means the machine was suspended.
inline constexpr double kResumeSleepThresholdS = 2.0;
// Delay between a detected resume (or a failed attempt) and the next re-verification.
inline constexpr double kReverifyDelayS = 3.0;
// Re-verification attempts after one resume.
inline constexpr std::uint32_t kReverifyAttempts = 3;
// The drift watchdog re-applies at most once per max(poll interval, this) seconds.
inline constexpr double kDriftMinIntervalS = 10.0;

// The resume bookkeeping of the loop.
struct ResumeWatch {
    double previous_monotonic = 0.0;
    double previous_boot = 0.0;
    bool pending = false;  // a re-verification is due
    double deadline = 0.0;  // monotonic seconds
    std::uint32_t attempts = 0;  // failed attempts since the resume
};

// Starts watching from these clock readings.
ResumeWatch start_resume_watch(double monotonic_now, double boot_now);

// Why a resume check ran: the top of a loop iteration, or a failure that a suspend may explain.
enum class ResumeTrigger { loop, telemetry_error, fan_write_error };

// Compares the time passed on both clocks since the last check and stores the new readings.
// When the machine slept above the threshold, writes the resume line (with the failure that
// triggered the check, if any) and schedules the re-verification. True when it did.
bool check_for_resume(ResumeWatch& watch, double monotonic_now, double boot_now, ResumeTrigger trigger,
                      const std::string& error, const LogSink& console);

// What a re-verification puts back.
struct ReverifyTargets {
    bool persistence = false;
    std::optional<std::int64_t> power_limit_w;  // re-applied only when above 0
    ClockCeilingGuard* ceiling = nullptr;
};

// One re-verification attempt (call when the deadline has passed). Writes the complete, retry
// or gave-up line; true when the re-verification is over (complete or given up).
bool run_reverification(ResumeWatch& watch, const EngineGpu& gpu, const ReverifyTargets& targets,
                        double monotonic_now, const LogSink& console);

// A plan point whose live offset lies more than 1 MHz from the plan.
struct VfMismatch {
    std::int64_t expected_mhz = 0;
    std::int64_t current_mhz = 0;
    std::int64_t voltage_mv = 0;
    std::uint32_t index = 0;
    bool operator==(const VfMismatch&) const = default;
};

// The plan points, in plan order, that the live editable points do not hold (a point missing
// from the live curve holds 0).
std::vector<VfMismatch> vf_mismatches(const std::vector<PlanItem>& expected, const std::vector<VfPoint>& live_points);

// What the drift watchdog guards; replaced when the adaptive policy switches tiers.
struct DriftTargets {
    std::vector<PlanItem> expected_plan;
    std::optional<std::vector<PlanItem>> reapply_curve;
    std::optional<std::int64_t> memory_offset_mhz;  // watched only when above 0
};

// One watchdog tick. last_check is the monotonic time of the last successful re-apply.
void vf_drift_watchdog(const EngineGpu& gpu, const DriftTargets& targets, double poll_interval_s,
                       const std::atomic<bool>& stop, double now, const std::string& status_text,
                       double& last_check, const LogSink& console);
