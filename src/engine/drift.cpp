/*
 * Restores GPU settings that were lost while a runtime is active, either through a system suspend
 * or through drift of the V/F curve. check_for_resume detects a suspend and arms the ResumeWatch;
 * run_reverification then restores power limit and clock ceiling, and either ends the pending
 * state or sets a new deadline. Neither compares the deadline with the clock, so the caller
 * decides when to run the second. vf_drift_watchdog is independent of the watch and keeps its pace
 * through last_check. Outcomes are reported as lines on the sink.
 */
#include "engine/drift.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "engine/status_text.hpp"
#include "gpu/snap.hpp"

namespace {

// The lines for the two error triggers carry the error text in place of the action, although the
// re-verification is scheduled the same way for all three.
std::string resume_line(double slept_s, ResumeTrigger trigger, const std::string& error) {
    const std::string head = local_timestamp_text() + " event=system-resume-detected slept_s=" + rounded_text(slept_s);
    switch (trigger) {
        case ResumeTrigger::telemetry_error: return head + " trigger=telemetry-error error=" + error;
        case ResumeTrigger::fan_write_error: return head + " trigger=fan-write-error error=" + error;
        case ResumeTrigger::loop: break;
    }
    return head + " action=reverify-in-" + shortest_text(kReverifyDelayS) + "s";
}

std::string joined(const std::vector<std::string>& texts, const char* separator) {
    std::string text;
    for (const std::string& part : texts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// A plain cast would wrap: 4294967296 would turn into 0, where clamping gives 2147483647.
std::int32_t clamped_to_int32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                                std::numeric_limits<std::int32_t>::max()));
}

// Shows at most four points, each as voltage, live offset and expected offset, to keep the log
// line short; the caller logs the full count separately.
std::string mismatch_samples(const std::vector<VfMismatch>& mismatches) {
    std::vector<std::string> samples;
    for (std::size_t i = 0; i < mismatches.size() && i < 4; ++i) {
        const VfMismatch& m = mismatches[i];
        samples.push_back(std::to_string(m.voltage_mv) + "mV:" + sign_text(m.current_mhz) + "->" +
                          sign_text(m.expected_mhz) + "MHz");
    }
    std::string text = "samples=" + joined(samples, ", ");
    if (mismatches.size() > 4) text += ", ...";
    return text;
}

// Puts the configured memory offset back when the driver no longer holds it.
void reapply_memory_offset(const EngineGpu& gpu, std::int64_t configured_mhz, const LogSink& console) {
    const std::int32_t requested = clamped_to_int32(configured_mhz);
    const std::optional<std::int32_t> current = gpu.clock_offset_mhz(ClockType::Memory);
    // An offset the driver does not report counts as lost and is written again.
    if (current && *current == requested) return;
    const auto written = gpu.set_clock_offset_mhz(ClockType::Memory, requested);
    if (!written) {
        console.line(local_timestamp_text() + " event=mem-offset-reapply-error error=" + written.error().message);
        return;
    }
    // The value read back is logged next to the requested one, not compared with it.
    const std::optional<std::int32_t>& readback = *written;
    console.line(local_timestamp_text() + " event=mem-offset-reapplied requested=" + std::to_string(requested) +
                 " readback=" + (readback ? std::to_string(*readback) : std::string("None")));
}

}  // namespace

// Sets the baseline for the first check. Both clock values should be taken at the same moment,
// since a gap between them would count as sleep.
ResumeWatch start_resume_watch(double monotonic_now, double boot_now) {
    ResumeWatch watch;
    watch.previous_monotonic = monotonic_now;
    watch.previous_boot = boot_now;
    return watch;
}

bool check_for_resume(ResumeWatch& watch, double monotonic_now, double boot_now, ResumeTrigger trigger,
                      const std::string& error, const LogSink& console) {
    // The monotonic clock stands still during a suspend while the boot clock runs on, so the
    // difference in their advance is the time slept: 65 s against 5 s means 60 s.
    const double slept = (boot_now - watch.previous_boot) - (monotonic_now - watch.previous_monotonic);
    // The baselines move on every call, before the threshold test, so one sleep is reported once
    // and small differences never add up to a false resume.
    watch.previous_monotonic = monotonic_now;
    watch.previous_boot = boot_now;
    if (!(slept > kResumeSleepThresholdS)) return false;
    console.line(resume_line(slept, trigger, error));
    watch.deadline = monotonic_now + kReverifyDelayS;
    // A further resume during a pending re-verification starts over with a fresh deadline and the
    // full number of attempts.
    watch.attempts = 0;
    watch.pending = true;
    return true;
}

// Returns true when the re-verification is over, whether it succeeded or gave up, and false when
// another attempt is due at the new deadline.
bool run_reverification(ResumeWatch& watch, const EngineGpu& gpu, const ReverifyTargets& targets,
                        double monotonic_now, const LogSink& console) {
    const GpuBackend& backend = gpu.backend();
    // A failure here is only logged; it neither counts as a failed attempt nor causes a retry.
    if (targets.persistence) {
        if (GpuStatus enabled = backend.enable_persistence_mode(); enabled) {
            console.line("Enabled GPU persistence mode");
        } else {
            console.line("Skipping GPU persistence mode: error=" + enabled.error().message);
        }
    }

    std::vector<std::string> failures;
    bool power_limit_reapplied = false;
    if (targets.power_limit_w && *targets.power_limit_w > 0) {
        const std::int64_t watts = *targets.power_limit_w;
        const std::optional<std::int64_t> current = backend.power_limits().power_limit_w;
        // The limit is written only when the card reports another value or none.
        if (!current || *current != watts) {
            auto applied = apply_profile_power_limit(gpu, "post-resume re-verification", watts, console);
            if (!applied) {
                failures.push_back(applied.error());
            } else {
                // A successful step without a value means the driver has no power-limit control,
                // so nothing is reported as reapplied.
                power_limit_reapplied = applied->has_value();
            }
        }
    }
    // The lock is applied again without first asking whether it still holds. It runs even if the
    // power limit failed, so one attempt gathers both errors.
    if (targets.ceiling) {
        if (GpuStatus locked = configure_clock_ceiling(*targets.ceiling); !locked) {
            failures.push_back("clock ceiling re-lock failed: " + locked.error().message);
        }
    }

    if (failures.empty()) {
        console.line(local_timestamp_text() + " event=resume-reverify-complete power_limit_reapplied=" +
                     (power_limit_reapplied ? "true" : "false"));
        watch.pending = false;
        return true;
    }
    ++watch.attempts;
    // The first run counts as an attempt: with a limit of 3, two failures lead to retries and the
    // third gives up.
    if (watch.attempts < kReverifyAttempts) {
        console.line(local_timestamp_text() + " event=resume-reverify-retry attempt=" + std::to_string(watch.attempts) +
                     " error=" + joined(failures, "; "));
        watch.deadline = monotonic_now + kReverifyDelayS;
        return false;
    }
    console.line(local_timestamp_text() + " event=resume-reverify-gave-up attempts=" + std::to_string(watch.attempts) +
                 " error=" + joined(failures, "; "));
    watch.pending = false;
    return true;
}

std::vector<VfMismatch> vf_mismatches(const std::vector<PlanItem>& expected, const std::vector<VfPoint>& live_points) {
    std::vector<VfMismatch> mismatches;
    for (const PlanItem& item : expected) {
        const auto live = std::find_if(live_points.begin(), live_points.end(),
                                       [&](const VfPoint& point) { return point.index == item.index; });
        // A planned point missing from the live curve counts as holding offset 0, so it is a
        // mismatch only if its planned offset is more than 1 MHz from 0.
        const std::int64_t current = live == live_points.end() ? 0 : floor_div(live->current_offset_khz, 1000);
        const std::int64_t difference = item.new_offset_mhz - current;
        // A difference of 1 MHz is tolerated: with 75 planned, a live 74 passes and 73 is listed.
        if (difference > 1 || difference < -1) {
            mismatches.push_back({item.new_offset_mhz, current, item.voltage_mv, item.index});
        }
    }
    return mismatches;
}

void vf_drift_watchdog(const EngineGpu& gpu, const DriftTargets& targets, double poll_interval_s,
                       const std::atomic<bool>& stop, double now, const std::string& status_text,
                       double& last_check, const LogSink& console) {
    if (targets.expected_plan.empty() || !targets.reapply_curve) return;
    const std::vector<VfMismatch> mismatches =
        vf_mismatches(targets.expected_plan, editable_vf_point_filter(gpu.backend().vf_points()));
    // The stop flag is read after the curve, so a stop requested during that read still prevents a
    // write.
    if (mismatches.empty() || stop.load()) return;
    // The interval limits rewrites, not checks: the curve has already been read at this point on
    // every call.
    if (now - last_check < std::max(poll_interval_s, kDriftMinIntervalS)) return;

    // An absent, zero or negative memory offset is left alone here.
    if (targets.memory_offset_mhz && *targets.memory_offset_mhz > 0) {
        reapply_memory_offset(gpu, *targets.memory_offset_mhz, console);
    }
    // The memory offset is passed as absent because it was handled just above. A failure there
    // does not keep the curve from being written.
    auto reapplied = apply_final_vf_curve(gpu, "vf-curve reapply", std::nullopt, *targets.reapply_curve);
    if (!reapplied) {
        console.line(local_timestamp_text() + " event=vf-curve-reapply-error error=" + reapplied.error());
        // last_check stays unchanged on failure, so the next call may try again without waiting
        // out the interval.
        return;
    }
    console.line(status_message("vf", {local_timestamp_text(), join_part_lines(status_text), "event=vf-curve-reapplied",
                                       "mismatches=" + std::to_string(mismatches.size()), mismatch_samples(mismatches)}));
    last_check = now;
}
