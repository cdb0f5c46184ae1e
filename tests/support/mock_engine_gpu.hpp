// Test support: the engine's GPU over the mock backend.
//
// The mock only records writes. This adapter adds what read-back tests need: V/F offsets that
// the "driver" stores and a refresh reads back (unless a point is stuck at some offset), clock
// offsets it keeps as they read back after a write, and a power-limit read-back that a test can
// replace. Everything else goes to the mock unchanged,
// so its call log and forced failures work as usual.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "engine/gpu.hpp"
#include "gpu/mock.hpp"

namespace vztest {

class MockEngineGpu final : public EngineGpu, public GpuBackend {
public:
    explicit MockEngineGpu(std::unique_ptr<MockGpuBackend> mock) : mock_(std::move(mock)) {}
    ~MockEngineGpu() override {
        if (on_close) on_close();
    }
    MockEngineGpu(const MockEngineGpu&) = delete;
    MockEngineGpu& operator=(const MockEngineGpu&) = delete;

    // Called when the GPU is closed (destroyed).
    std::function<void()> on_close;

    // The default mock GPU for index 0 with a few more editable V/F points, all at offset 0.
    static std::unique_ptr<MockEngineGpu> with_default_gpu(std::uint32_t gpu_index = 0) {
        auto gpu = std::make_unique<MockEngineGpu>(default_mock_backend(gpu_index));
        auto& points = gpu->mock().values.vf_points;
        points.clear();
        for (std::uint32_t index : {10u, 11u, 12u, 13u}) {
            points.push_back(VfPoint{index, 0, 1, 1800000 + index * 15000, 800000 + index * 10000,
                                     1800000 + index * 15000, 800000 + index * 10000, 0});
        }
        // A point that takes no offsets.
        points.push_back(VfPoint{14, 1, 0, 2100000, 950000, 2100000, 950000, 0});
        return gpu;
    }

    MockGpuBackend& mock() { return *mock_; }
    const MockGpuBackend& mock() const { return *mock_; }

    // A point whose offset the driver keeps at this value whatever is written.
    std::map<std::uint32_t, std::int64_t> stuck_vf_offsets_khz;
    // A core clock offset the driver keeps at this value whatever is written.
    std::optional<std::int32_t> stuck_core_offset_mhz;
    // Replaces what power_limits answers after a power limit write.
    std::function<PowerLimits(PowerLimits)> power_limits_filter;

    // EngineGpu
    const GpuBackend& backend() const override { return *this; }
    std::optional<std::int32_t> clock_offset_mhz(ClockType clock_type) const override {
        ClockOffsets offsets = mock_->clock_offsets_mhz();
        return clock_type == ClockType::Memory ? offsets.memory_mhz : offsets.graphics_mhz;
    }
    GpuResult<std::optional<std::int32_t>> set_clock_offset_mhz(ClockType clock_type,
                                                                 std::int32_t offset_mhz) const override {
        const bool memory = clock_type == ClockType::Memory;
        auto applied = memory ? mock_->apply_clock_offsets(std::nullopt, offset_mhz)
                              : mock_->apply_clock_offsets(offset_mhz, std::nullopt);
        if (!applied) return applied.error();
        if (!memory && stuck_core_offset_mhz) applied->gpc_readback_mhz = stuck_core_offset_mhz;
        store_clock_offsets(*applied);
        return memory ? applied->mem_readback_mhz : applied->gpc_readback_mhz;
    }
    GpuStatus read_vf_curve() const override { return refresh_vf_points(); }

    // GpuBackend: the mock, with stored V/F offsets and the power-limit read-back filter.
    std::uint32_t gpu_index() const override { return mock_->gpu_index(); }
    GpuResult<std::uint32_t> gpu_count() const override { return mock_->gpu_count(); }
    GpuIdentity identity() const override { return mock_->identity(); }
    std::optional<std::string> name() const override { return mock_->name(); }
    std::optional<MemoryInfo> memory_info() const override { return mock_->memory_info(); }
    std::optional<GpuArchitecture> architecture() const override { return mock_->architecture(); }
    GpuResult<double> temperature_c() const override { return mock_->temperature_c(); }
    GpuResult<std::uint32_t> fan_count() const override { return mock_->fan_count(); }
    FanSpeedRange fan_speed_range_pct() const override { return mock_->fan_speed_range_pct(); }
    std::optional<std::vector<std::uint32_t>> fan_speeds_pct(std::uint32_t count) const override {
        return mock_->fan_speeds_pct(count);
    }
    std::optional<double> power_draw_w() const override { return mock_->power_draw_w(); }
    std::optional<std::uint32_t> gpu_utilization_pct() const override { return mock_->gpu_utilization_pct(); }
    std::optional<std::uint32_t> clock_mhz(ClockType type) const override { return mock_->clock_mhz(type); }
    std::optional<std::uint64_t> throttle_reason_mask() const override { return mock_->throttle_reason_mask(); }
    GpuResult<GpuContextPids> gpu_context_pids() const override { return mock_->gpu_context_pids(); }
    PowerLimits power_limits() const override {
        PowerLimits limits = mock_->power_limits();
        return power_limits_filter && mock_->power_limit_override() ? power_limits_filter(limits) : limits;
    }
    GpuResult<std::int64_t> apply_power_limit_w(std::int64_t watts) const override {
        return mock_->apply_power_limit_w(watts);
    }
    GpuStatus enable_persistence_mode() const override { return mock_->enable_persistence_mode(); }
    std::vector<std::uint32_t> supported_memory_clocks_mhz() const override {
        return mock_->supported_memory_clocks_mhz();
    }
    std::vector<std::uint32_t> supported_core_clocks_mhz() const override { return mock_->supported_core_clocks_mhz(); }
    GpuResult<SnapResult> apply_locked_core_clock_mhz(std::int64_t clock, bool prefer, bool snap) const override {
        return mock_->apply_locked_core_clock_mhz(clock, prefer, snap);
    }
    GpuResult<RangeSnapResult> apply_locked_core_clock_range_mhz(std::int64_t lo, std::int64_t hi, bool prefer,
                                                                 bool snap) const override {
        return mock_->apply_locked_core_clock_range_mhz(lo, hi, prefer, snap);
    }
    GpuStatus reset_locked_core_clocks() const override { return mock_->reset_locked_core_clocks(); }
    GpuStatus reset_locked_memory_clocks() const override { return mock_->reset_locked_memory_clocks(); }
    ClockOffsets clock_offsets_mhz() const override { return mock_->clock_offsets_mhz(); }
    std::optional<ClockOffsetRange> memory_clock_offset_range_mhz() const override {
        return mock_->memory_clock_offset_range_mhz();
    }
    GpuResult<ClockOffsetsApplied> apply_clock_offsets(std::optional<std::int32_t> gpc,
                                                       std::optional<std::int32_t> mem) const override {
        auto applied = mock_->apply_clock_offsets(gpc, mem);
        if (applied) store_clock_offsets(*applied);
        return applied;
    }
    GpuStatus set_fan_speed(std::uint32_t fan, std::uint32_t pct) const override { return mock_->set_fan_speed(fan, pct); }
    GpuStatus set_all_fans_speed(std::uint32_t count, std::uint32_t pct) const override {
        return mock_->set_all_fans_speed(count, pct);
    }
    GpuStatus set_default_fan_speed(std::uint32_t fan) const override { return mock_->set_default_fan_speed(fan); }
    GpuStatus set_all_fans_default(std::uint32_t count) const override { return mock_->set_all_fans_default(count); }
    std::optional<std::uint32_t> core_voltage_uv() const override { return mock_->core_voltage_uv(); }
    bool vf_curve_available() const override { return mock_->vf_curve_available(); }
    std::vector<VfPoint> vf_points() const override { return mock_->vf_points(); }
    GpuStatus refresh_vf_points() const override {
        if (auto refreshed = mock_->refresh_vf_points(); !refreshed) return refreshed;
        for (auto& point : mock_->values.vf_points) {
            if (auto stored = driver_offsets_.find(point.index); stored != driver_offsets_.end()) {
                point.current_offset_khz = stored->second;
            }
            if (auto stuck = stuck_vf_offsets_khz.find(point.index); stuck != stuck_vf_offsets_khz.end()) {
                point.current_offset_khz = stuck->second;
            }
        }
        return {};
    }
    std::vector<VfPoint> editable_vf_points() const override { return mock_->editable_vf_points(); }
    std::optional<VfPoint> nearest_vf_point(std::int64_t clock, std::int64_t voltage) const override {
        return mock_->nearest_vf_point(clock, voltage);
    }
    VfPointCounts vf_point_counts() const override { return mock_->vf_point_counts(); }
    GpuStatus apply_vf_offsets_khz(const std::vector<VfOffset>& offsets) const override {
        if (auto applied = mock_->apply_vf_offsets_khz(offsets); !applied) return applied;
        for (const auto& offset : offsets) driver_offsets_[offset.index] = offset.offset_khz;
        return {};
    }

private:
    // The driver keeps the clock offsets it read back after a write, so a later read sees them.
    void store_clock_offsets(const ClockOffsetsApplied& applied) const {
        if (applied.gpc_readback_mhz) mock_->values.clock_offsets.graphics_mhz = applied.gpc_readback_mhz;
        if (applied.mem_readback_mhz) mock_->values.clock_offsets.memory_mhz = applied.mem_readback_mhz;
    }

    std::unique_ptr<MockGpuBackend> mock_;
    // What the driver holds; a refresh copies it into the mock's curve.
    mutable std::map<std::uint32_t, std::int64_t> driver_offsets_;
};

}  // namespace vztest
