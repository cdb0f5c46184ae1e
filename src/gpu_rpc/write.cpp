// The ten raw GPU writes: each runs one or two backend operations and answers what they did.
// The first GpuError ends a write and becomes its answer.
#include <nlohmann/json.hpp>

#include "engine/apply.hpp"
#include "engine/lifecycle.hpp"
#include "gpu_rpc/methods.hpp"

namespace {

using Json = nlohmann::json;

// Shared by the two clock resets, which have nothing to report beyond success.
Json reset_answer() { return Json{{"reset", true}}; }

// Requested and applied clock go out side by side, so a client can see when snapping to a
// supported step changed its value.
Json snap_json(const SnapResult& snap) {
    return Json{{"applied_clock_mhz", snap.applied_clock_mhz},
                {"mode", snap.mode},
                {"requested_clock_mhz", snap.requested_clock_mhz},
                {"supported_steps_mhz", snap.supported_steps_mhz}};
}

// Each end of the range is snapped on its own and reports its own mode; both share one list of
// steps.
Json range_snap_json(const RangeSnapResult& snap) {
    return Json{{"applied_max_clock_mhz", snap.applied_max_clock_mhz},
                {"applied_min_clock_mhz", snap.applied_min_clock_mhz},
                {"max_mode", snap.max_mode},
                {"min_mode", snap.min_mode},
                {"requested_max_clock_mhz", snap.requested_max_clock_mhz},
                {"requested_min_clock_mhz", snap.requested_min_clock_mhz},
                {"supported_steps_mhz", snap.supported_steps_mhz}};
}

template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Only the offsets that were asked for appear, each with its read-back.
Json clock_offsets_applied_json(const gpu_write::ClockOffsets& request, const ClockOffsetsApplied& applied) {
    // Starts as an empty object, so a request with neither offset is answered as {} and not as
    // null.
    Json answer = Json::object();
    if (request.graphics_mhz) {
        // Prefers the offset the backend says it requested and falls back to the client's value
        // when the backend gives none. The read-back has no such fallback: a missing one is null.
        answer["gpc_clk_vf_offset_mhz"] = applied.gpc_requested_mhz.value_or(*request.graphics_mhz);
        answer["gpc_clk_vf_offset_readback_mhz"] = optional_json(applied.gpc_readback_mhz);
    }
    if (request.memory_mhz) {
        answer["mem_clk_vf_offset_mhz"] = applied.mem_requested_mhz.value_or(*request.memory_mhz);
        answer["mem_clk_vf_offset_readback_mhz"] = optional_json(applied.mem_readback_mhz);
    }
    return answer;
}

// Three outcomes need three JSON values: true for a restored limit, false for a skipped one, and
// null when the limit was left untouched.
Json power_limit_set_supported(StockPowerLimitOutcome outcome) {
    switch (outcome) {
        case StockPowerLimitOutcome::restored: return true;
        case StockPowerLimitOutcome::skipped: return false;
        case StockPowerLimitOutcome::untouched: break;
    }
    return nullptr;
}

// The reset runs first and the state is read afterwards, so offsets, points and limits describe
// the GPU after the reset. If the reset fails, none of those reads happen.
Result<Json> reset_defaults(const GpuBackend& backend) {
    Result<StockPowerLimitOutcome> outcome = reset_gpu_to_stock(backend, daemon_log_sink());
    if (!outcome) return fail(outcome.error());
    const GpuIdentity identity = backend.identity();
    const PowerLimits limits = backend.power_limits();
    const ClockOffsets offsets = backend.clock_offsets_mhz();
    // Only the editable points are listed here, whereas the V/F snapshot lists what vf_points
    // returns.
    const std::vector<VfPoint> points = backend.editable_vf_points();
    return Json{{"clock_offsets_mhz", clock_offsets_json(offsets)},
                {"gpu_name", identity.name},
                {"pci_device_id", identity.pci_device_id},
                {"points", vf_points_json(points)},
                {"power_limit_set_supported", power_limit_set_supported(*outcome)},
                {"power_limits", power_limits_json(limits)},
                {"reset", true}};
}

// For writes that report only success or failure. The answer is built by the caller whether or not
// the write succeeded, so it must not depend on the outcome; on failure it is dropped.
Result<Json> from_status(const GpuStatus& status, Json answer) {
    if (!status) return fail(status.error().message);
    return answer;
}

// The visitor for the write request, with one overload per kind of write. std::visit needs a match
// for each alternative, so a new kind without an overload here does not compile. It only refers to
// the backend and must not outlive it.
struct WriteRunner {
    const GpuBackend& backend;

    Result<Json> operator()(const gpu_write::VfOffsets& write) const {
        // The count is the number of offsets in the request, not a number read back from the GPU.
        return from_status(backend.apply_vf_offsets_khz(write.offsets), Json{{"applied", write.offsets.size()}});
    }
    Result<Json> operator()(const gpu_write::PowerLimit& write) const {
        GpuResult<std::int64_t> applied = backend.apply_power_limit_w(write.watts);
        if (!applied) return fail(applied.error().message);
        // Answers the watts the backend returned, which need not equal the watts asked for.
        return Json{{"applied_w", *applied}};
    }
    Result<Json> operator()(const gpu_write::ClockOffsets& write) const {
        GpuResult<ClockOffsetsApplied> applied = backend.apply_clock_offsets(write.graphics_mhz, write.memory_mhz);
        if (!applied) return fail(applied.error().message);
        return clock_offsets_applied_json(write, *applied);
    }
    Result<Json> operator()(const gpu_write::LockedClock& write) const {
        GpuResult<SnapResult> snap =
            backend.apply_locked_core_clock_mhz(write.clock_mhz, write.prefer_not_above, write.snap_to_supported);
        if (!snap) return fail(snap.error().message);
        return snap_json(*snap);
    }
    Result<Json> operator()(const gpu_write::LockedRange& write) const {
        GpuResult<RangeSnapResult> snap = backend.apply_locked_core_clock_range_mhz(
            write.min_mhz, write.max_mhz, write.prefer_max_not_above, write.snap_to_supported);
        if (!snap) return fail(snap.error().message);
        return range_snap_json(*snap);
    }
    Result<Json> operator()(const gpu_write::ResetCoreClocks&) const {
        return from_status(backend.reset_locked_core_clocks(), reset_answer());
    }
    Result<Json> operator()(const gpu_write::ResetMemoryClocks&) const {
        return from_status(backend.reset_locked_memory_clocks(), reset_answer());
    }
    Result<Json> operator()(const gpu_write::ResetDefaults&) const { return reset_defaults(backend); }
    Result<Json> operator()(const gpu_write::ResetFans&) const {
        // The count is needed to address the fans, so when it cannot be read the write ends before
        // any fan is touched.
        GpuResult<std::uint32_t> fans = backend.fan_count();
        if (!fans) return fail(fans.error().message);
        return from_status(backend.set_all_fans_default(*fans), Json{{"fan_count", *fans}, {"reset", true}});
    }
    Result<Json> operator()(const gpu_write::Persistence&) const {
        return from_status(backend.enable_persistence_mode(), Json{{"enabled", true}});
    }
};

}  // namespace

Result<Json> gpu_rpc_write(const GpuBackend& backend, const GpuWriteRequest& write) {
    return std::visit(WriteRunner{backend}, write);
}
