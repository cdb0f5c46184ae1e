// The steps that change GPU settings for a runtime: the keep-stock reset, the three steps that
// put a saved undervolt profile on the GPU (power limit, memory offset, final V/F curve; the
// memory offset and the curve leave nothing of an earlier profile behind), the clock-ceiling
// lock, and the choice of a profile's largest V/F offsets.
//
// A profile also takes back what it does not name: a core clock offset (which would move every
// point of its curve), and a power limit the daemon wrote for an earlier profile.
//
// Every step reads back what it wrote; a mismatch is a failure naming the expected and the
// observed value. Failures are returned as texts, never written by the step; informational
// lines go to the caller's LogSink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/gpu.hpp"
#include "engine/lifecycle.hpp"
#include "engine/power_limit_ledger.hpp"
#include "gpu/backend.hpp"
#include "base/result.hpp"
#include "spec/runtime_spec.hpp"

// What the keep-stock reset did to the power limit.
enum class StockPowerLimitOutcome {
    untouched,  // the driver reports no default limit (or 0 W), or the restore failed
    restored,   // the default limit was written (and read back)
    skipped,    // the driver reports that power-limit control is not supported
};

// Puts the GPU back to factory clocks, offsets, power limit and V/F curve. Every step runs even
// after an earlier one failed; the failure names all failed steps.
Result<StockPowerLimitOutcome> reset_gpu_to_stock(const GpuBackend& backend, const LogSink& sink);

// Writes a profile's fixed power limit and verifies it. Absent or not above 0: nothing is done.
// A driver without power-limit control is a notice on the sink, not a failure.
Result<std::optional<std::int64_t>> apply_profile_power_limit(const EngineGpu& gpu, const std::string& label,
                                                               std::optional<std::int64_t> power_limit_w,
                                                               const LogSink& sink);

// The power limit for a profile, remembering in memory's ledger what the card held before the
// daemon's first change. A profile with a limit gets it as apply_profile_power_limit writes it.
// For a profile without one, the remembered limit goes back on the card (written and read back)
// while the card still holds the limit the daemon wrote last; a limit someone else set since is
// left alone and a line on the sink says so. The result is the profile's own applied limit: none
// for a profile without one.
Result<std::optional<std::int64_t>> apply_profile_power_state(const EngineGpu& gpu, const std::string& label,
                                                               std::optional<std::int64_t> power_limit_w,
                                                               const LogSink& sink, const PowerLimitMemory& memory);

// Sets a core clock offset left on the GPU back to 0 and reads it back: a profile's curve is
// its V/F points alone. A driver that reports no core offset (no such control), or 0, sees no
// write.
Status clear_core_clock_offset(const EngineGpu& gpu, const std::string& label, const LogSink& sink);

// Writes a profile's memory clock offset, clamped to what the GPU allows, and verifies it.
Result<std::optional<std::int64_t>> apply_profile_memory_offset(const EngineGpu& gpu, const std::string& label,
                                                                 std::optional<std::int64_t> memory_offset_mhz);

// A saved profile's memory offset as apply_profile_memory_offset writes it; for a profile
// without one, the offset the GPU reports goes back to 0 (written and read back) unless it
// already is 0, so that no offset of an earlier profile stays. The result is the profile's own
// applied offset: none for a profile without one.
Result<std::optional<std::int64_t>> apply_profile_memory_state(const EngineGpu& gpu, const std::string& label,
                                                                std::optional<std::int64_t> memory_offset_mhz);

// Applies the memory offset (when given), then programs the plan's V/F offsets and a zero
// offset for every other editable point in one write, and verifies on a fresh read of the curve
// every plan point and that no other editable point holds an offset. The result is the memory
// offset step's.
Result<std::optional<std::int64_t>> apply_final_vf_curve(const EngineGpu& gpu, const std::string& label,
                                                          std::optional<std::int64_t> memory_offset_mhz,
                                                          const std::vector<PlanItem>& plan);

// The last successful clock-ceiling lock.
struct CeilingLock {
    std::string mode;                  // snap mode (of the upper end for a range)
    std::int64_t requested_mhz = 0;    // the clock asked for (the upper end for a range)
    std::int64_t applied_min_mhz = 0;  // lower end locked (the clock itself for a single lock)
    std::int64_t applied_max_mhz = 0;  // upper end locked

    bool operator==(const CeilingLock&) const = default;
};

// The state of one core-clock ceiling lock, kept by its owner so that the lock can be applied
// again and released.
struct ClockCeilingGuard {
    FlattenTarget flatten_target;
    std::optional<CeilingLock> last_snap;
    const GpuBackend* backend = nullptr;
    bool single_clock = false;  // false: lock a range from the lowest supported clock up
    bool applied = false;
};

// Locks the core clock at the guard's ceiling (single clock) or between the lowest supported
// clock and the ceiling (range), snapped to the driver's clocks; records the lock in the guard.
GpuStatus configure_clock_ceiling(ClockCeilingGuard& guard);

// The plan items with a non-zero offset, largest magnitude first (plan order among equals),
// at most 8.
std::vector<PlanItem> top_vf_offsets(const std::vector<PlanItem>& plan);

// "Some(v)" or "None", the form read-back values take in failure texts.
std::string optional_text(const std::optional<std::int64_t>& value);
