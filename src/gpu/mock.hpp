// The mock GPU: an in-memory GpuBackend for tests and for running the daemon without an NVIDIA
// card. Every write is recorded as a MockOp, any operation can be made to fail by name, and a
// mock can keep a counters file on disk so a test can see that a backend was released.
//
// The daemon uses mocks under these environment switches, read afresh at each creation:
//   VUZAZAZIDE_TEST_MOCK_GPU                set and non-empty: mocks instead of real GPUs
//   VUZAZAZIDE_TEST_MOCK_GPU_CONTEXT_PIDS   file that gpu_context_pids reads at every call
//   VUZAZAZIDE_TEST_MOCK_GPU_FAIL           one operation name forced to fail
//   VUZAZAZIDE_TEST_MOCK_GPU_LIFETIME_FILE  the lifetime counters file (census mocks only)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gpu/backend.hpp"

// The recorded writes; each field holds the argument the operation received.
namespace mock_op {
struct SetFanSpeed {
    std::uint32_t fan_idx = 0;
    std::uint32_t speed_pct = 0;
    bool operator==(const SetFanSpeed&) const = default;
};
struct SetAllFansSpeed {
    std::uint32_t fan_count = 0;
    std::uint32_t speed_pct = 0;
    bool operator==(const SetAllFansSpeed&) const = default;
};
struct SetDefaultFanSpeed {
    std::uint32_t fan_idx = 0;
    bool operator==(const SetDefaultFanSpeed&) const = default;
};
struct SetAllFansDefault {
    std::uint32_t fan_count = 0;
    bool operator==(const SetAllFansDefault&) const = default;
};
struct ApplyPowerLimit {
    std::int64_t power_limit_w = 0;
    bool operator==(const ApplyPowerLimit&) const = default;
};
struct EnablePersistence {
    bool operator==(const EnablePersistence&) const = default;
};
struct ApplyLockedCoreClock {
    std::int64_t clock_mhz = 0;
    bool prefer_not_above = false;
    bool snap = false;
    bool operator==(const ApplyLockedCoreClock&) const = default;
};
struct ApplyLockedCoreClockRange {
    std::int64_t min_mhz = 0;
    std::int64_t max_mhz = 0;
    bool prefer_max_not_above = false;
    bool snap = false;
    bool operator==(const ApplyLockedCoreClockRange&) const = default;
};
struct ResetLockedCoreClocks {
    bool operator==(const ResetLockedCoreClocks&) const = default;
};
struct ResetLockedMemoryClocks {
    bool operator==(const ResetLockedMemoryClocks&) const = default;
};
struct ApplyClockOffsets {
    std::optional<std::int32_t> gpc_mhz;
    std::optional<std::int32_t> mem_mhz;
    bool operator==(const ApplyClockOffsets&) const = default;
};
struct ApplyVfOffsets {
    std::vector<VfOffset> offsets;
    bool operator==(const ApplyVfOffsets&) const = default;
};
}  // namespace mock_op

using MockOp = std::variant<mock_op::SetFanSpeed, mock_op::SetAllFansSpeed, mock_op::SetDefaultFanSpeed,
                            mock_op::SetAllFansDefault, mock_op::ApplyPowerLimit, mock_op::EnablePersistence,
                            mock_op::ApplyLockedCoreClock, mock_op::ApplyLockedCoreClockRange,
                            mock_op::ResetLockedCoreClocks, mock_op::ResetLockedMemoryClocks,
                            mock_op::ApplyClockOffsets, mock_op::ApplyVfOffsets>;

// The debug text the raw GPU methods answer for a recorded write, for example
// "ApplyClockOffsets { gpc_mhz: Some(100), mem_mhz: None }" or "EnablePersistence".
std::string mock_op_debug_text(const MockOp& op);

// What the mock's reads return. Apart from the power limit override these never change after
// creation unless a test harness or a hook changes them: writes are only recorded.
struct MockGpuValues {
    std::uint32_t gpu_index = 0;
    std::uint32_t gpu_count = 1;
    GpuIdentity identity;
    std::optional<std::string> name;
    std::optional<MemoryInfo> memory;
    std::optional<GpuArchitecture> architecture;
    double temperature_c = 0.0;
    std::uint32_t fan_count = 0;
    FanSpeedRange fan_speed_range;
    std::optional<std::vector<std::uint32_t>> fan_speeds_pct;
    std::optional<double> power_draw_w;
    std::optional<std::uint32_t> gpu_utilization_pct;
    // Indexed by ClockType: graphics, SM, memory, video.
    std::optional<std::uint32_t> clocks_mhz[4];
    std::optional<std::uint64_t> throttle_reason_mask;
    PowerLimits power_limits;
    std::vector<std::uint32_t> supported_memory_clocks_mhz;
    std::vector<std::uint32_t> supported_core_clocks_mhz;
    ClockOffsets clock_offsets;
    std::optional<ClockOffsetRange> memory_offset_range;
    // Read-back answered for a memory offset write instead of the requested value.
    std::optional<std::int32_t> memory_offset_readback_override;
    std::optional<std::uint64_t> core_voltage_uv;
    bool vf_curve_available = false;
    std::vector<VfPoint> vf_points;
    std::vector<std::uint32_t> graphics_context_pids;
    std::vector<std::uint32_t> compute_context_pids;
};

// The content of the lifetime counters file.
struct MockLifetimeCounts {
    std::uint64_t created = 0;
    std::uint64_t dropped = 0;
    std::uint64_t live = 0;
    bool operator==(const MockLifetimeCounts&) const = default;
};

// Reads the counters; a missing, unreadable or malformed file reads as all zero.
MockLifetimeCounts read_mock_lifetime_file(const std::string& path);

// Replaces the counters file through a temporary file beside it (the path with its extension
// replaced by "tmp"), never following a symbolic link. Failures are ignored.
void write_mock_lifetime_file(const std::string& path, const MockLifetimeCounts& counts);

// The path the counters are written to before they replace `path`.
std::string mock_lifetime_temp_path(const std::string& path);

// Parses the context pids file text: "graphics" and "compute" choose the list the following
// numbers go to (graphics at the start); other pieces that are not 32-bit decimal numbers are
// skipped. File order, repeats kept.
GpuContextPids parse_mock_context_pids(const std::string& text);

class MockGpuBackend final : public GpuBackend {
public:
    // A hook receives the mock and may change its values before the read it precedes. Hooks are
    // seams for a test harness that links the mock directly; the daemon installs none.
    using Hook = std::function<void(const MockGpuBackend&)>;

    // Mutable because hooks change them from inside read-only operations.
    mutable MockGpuValues values;
    std::optional<std::string> context_pids_file;
    // Set only by census mocks: the destructor counts the drop in this file.
    std::optional<std::string> lifetime_file;
    Hook temperature_hook;
    Hook editable_points_hook;

    MockGpuBackend() = default;
    MockGpuBackend(const MockGpuBackend&) = delete;
    MockGpuBackend& operator=(const MockGpuBackend&) = delete;
    ~MockGpuBackend() override;

    // Makes the operation of that name fail with `error`, replacing an earlier one.
    void set_mock_failure(const std::string& operation, GpuError error) const;
    std::optional<GpuError> forced_mock_failure(const std::string& operation) const;
    void record_mock_op(MockOp op) const;
    std::vector<MockOp> mock_ops() const;
    std::optional<std::int64_t> power_limit_override() const { return power_limit_override_; }

    std::uint32_t gpu_index() const override;
    GpuResult<std::uint32_t> gpu_count() const override;
    GpuIdentity identity() const override;
    std::optional<std::string> name() const override;
    std::optional<MemoryInfo> memory_info() const override;
    std::optional<GpuArchitecture> architecture() const override;
    GpuResult<double> temperature_c() const override;
    GpuResult<std::uint32_t> fan_count() const override;
    FanSpeedRange fan_speed_range_pct() const override;
    std::optional<std::vector<std::uint32_t>> fan_speeds_pct(std::uint32_t fan_count) const override;
    std::optional<double> power_draw_w() const override;
    std::optional<std::uint32_t> gpu_utilization_pct() const override;
    std::optional<std::uint32_t> clock_mhz(ClockType clock_type) const override;
    std::optional<std::uint64_t> throttle_reason_mask() const override;
    GpuResult<GpuContextPids> gpu_context_pids() const override;
    PowerLimits power_limits() const override;
    GpuResult<std::int64_t> apply_power_limit_w(std::int64_t watts) const override;
    GpuStatus enable_persistence_mode() const override;
    std::vector<std::uint32_t> supported_memory_clocks_mhz() const override;
    std::vector<std::uint32_t> supported_core_clocks_mhz() const override;
    GpuResult<SnapResult> apply_locked_core_clock_mhz(std::int64_t clock_mhz, bool prefer_not_above,
                                                      bool snap_to_supported) const override;
    GpuResult<RangeSnapResult> apply_locked_core_clock_range_mhz(std::int64_t min_mhz, std::int64_t max_mhz,
                                                                 bool prefer_max_not_above,
                                                                 bool snap_to_supported) const override;
    GpuStatus reset_locked_core_clocks() const override;
    GpuStatus reset_locked_memory_clocks() const override;
    ClockOffsets clock_offsets_mhz() const override;
    std::optional<ClockOffsetRange> memory_clock_offset_range_mhz() const override;
    GpuResult<ClockOffsetsApplied> apply_clock_offsets(std::optional<std::int32_t> graphics_mhz,
                                                       std::optional<std::int32_t> memory_mhz) const override;
    GpuStatus set_fan_speed(std::uint32_t fan, std::uint32_t speed_pct) const override;
    GpuStatus set_all_fans_speed(std::uint32_t fan_count, std::uint32_t speed_pct) const override;
    GpuStatus set_default_fan_speed(std::uint32_t fan) const override;
    GpuStatus set_all_fans_default(std::uint32_t fan_count) const override;
    std::optional<std::uint32_t> core_voltage_uv() const override;
    bool vf_curve_available() const override;
    std::vector<VfPoint> vf_points() const override;
    GpuStatus refresh_vf_points() const override;
    std::vector<VfPoint> editable_vf_points() const override;
    std::optional<VfPoint> nearest_vf_point(std::int64_t clock_mhz, std::int64_t voltage_uv) const override;
    VfPointCounts vf_point_counts() const override;
    GpuStatus apply_vf_offsets_khz(const std::vector<VfOffset>& offsets) const override;

private:
    // The stored failure for `operation` as a failed status, or success.
    GpuStatus forced_status(const char* operation) const;

    mutable std::vector<MockOp> call_log_;
    mutable std::map<std::string, GpuError, std::less<>> forced_failures_;
    mutable std::optional<std::int64_t> power_limit_override_;
};

// True while VUZAZAZIDE_TEST_MOCK_GPU is set and not empty (its value is never interpreted).
bool mock_gpu_enabled();

// The empty mock for `gpu_index`: every other read absent or zero, gpu count 1, no context pids,
// no forced failure.
std::unique_ptr<MockGpuBackend> new_mock_backend(std::uint32_t gpu_index = 0);

// The mock GPU the raw GPU methods use for index `gpu_index`, with the context pids file and
// the forced failure of the environment switches applied.
std::unique_ptr<MockGpuBackend> default_mock_backend(std::uint32_t gpu_index);

// The mock the GPU client census queries once: an empty mock for `gpu_index` with the context
// pids file, the lifetime counters file (counting its creation now and its drop when it is
// destroyed) and, only for "gpu_context_pids", the forced failure of the switches.
std::unique_ptr<MockGpuBackend> census_mock_backend(std::uint32_t gpu_index);
