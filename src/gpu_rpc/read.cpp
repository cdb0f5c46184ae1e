// The raw GPU reads (gpu_telemetry, gpu_vf_snapshot, gpu_capabilities) and the power-limit
// probe. Each answer calls the backend's operations in a fixed order; a read that fails turns
// only its own key into null unless it is the one read the answer cannot do without.
#include <cmath>

#include <nlohmann/json.hpp>

#include "gpu/nvapi.hpp"
#include "gpu/nvml.hpp"
#include "gpu_rpc/methods.hpp"

namespace {

using Json = nlohmann::json;

// Tests presence, not the value: an optional holding 0 or false still goes out as that value, and
// only an empty one becomes null. The key is there either way.
template <class T>
Json read_optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// JSON has no NaN or infinity, so a reading that is not finite is answered like a missing one.
Json finite_or_null(std::optional<double> value) {
    return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

// The V/F snapshot and the capabilities both use this, so their summaries keep the same shape.
Json vf_summary_json(const VfPointCounts& counts) {
    return Json{{"active_points", counts.points}, {"editable_core_points", counts.editable_points}};
}

Json identity_json(const GpuIdentity& identity) {
    return Json{{"driver_version", identity.driver_version}, {"index", identity.index},
                {"name", identity.name},                     {"pci_bus_id", identity.pci_bus_id},
                {"pci_device_id", identity.pci_device_id},   {"uuid", identity.uuid}};
}

// Without a reading the whole object is null; a client never sees a memory object with some keys
// missing.
Json memory_json(const std::optional<MemoryInfo>& memory) {
    if (!memory) return nullptr;
    return Json{{"free_bytes", memory->free_bytes},
                {"index", memory->index},
                {"total_bytes", memory->total_bytes},
                {"used_bytes", memory->used_bytes}};
}

// A pair with the minimum first: a range from -500 to 1500 becomes [-500,1500].
Json offset_range_json(const std::optional<ClockOffsetRange>& range) {
    if (!range) return nullptr;
    return Json::array({range->min_mhz, range->max_mhz});
}

// Wall-clock time, so stamps can step backwards when the system time is set. The registry measures
// idle time on the monotonic clock instead.
Json updated_now() { return unix_ns(std::chrono::system_clock::now()); }

// Rewrites an NVIDIA GPU's power limit with exactly the milliwatts the driver reports. Going
// through whole watts would move a limit such as 200.5 W, or leave the allowed range at its
// edges. NVML counts its initialisations, so this short second session leaves the backend's own
// untouched. The watts written, rounded for the answer.
GpuResult<std::int64_t> rewrite_nvidia_power_limit(std::uint32_t gpu_index) {
    // The device handle and the function table belong to this local session, so every call that
    // uses them has to happen before the function returns.
    GpuResult<NvmlLibrary> nvml = NvmlLibrary::open();
    if (!nvml) return nvml.error();
    GpuResult<nvml_abi::nvmlDevice_t> device = nvml->device_handle(gpu_index);
    if (!device) return device.error();
    const NvmlFunctions& functions = nvml->functions();
    unsigned milliwatts = 0;
    nvml_abi::nvmlReturn_t code = call_nvml(functions.nvmlDeviceGetPowerManagementLimit, *device, &milliwatts);
    if (code != nvml_abi::kSuccess) return gpu_error_from_nvml("nvmlDeviceGetPowerManagementLimit", code, false);
    // Writing back the value just read shows whether the driver accepts a power-limit write, while
    // the limit itself stays as it was.
    code = call_nvml(functions.nvmlDeviceSetPowerManagementLimit, *device, milliwatts);
    if (code != nvml_abi::kSuccess) return gpu_error_from_nvml("nvmlDeviceSetPowerManagementLimit", code, true);
    // Only the answer goes through whole watts; the driver has already been given the milliwatts.
    return watts_from_milliwatts(milliwatts);
}

// The pointer form of dynamic_cast gives null for another backend type instead of throwing. On the
// NVIDIA path current_watts goes unused, because that path reads the limit again in milliwatts.
GpuResult<std::int64_t> rewrite_power_limit(const GpuBackend& backend, std::int64_t current_watts) {
    if (dynamic_cast<const NvidiaBackend*>(&backend) != nullptr) return rewrite_nvidia_power_limit(backend.gpu_index());
    // Other backends keep whole watts, so the watts read are exactly what is set.
    return backend.apply_power_limit_w(current_watts);
}

}  // namespace

std::uint64_t unix_ns(std::chrono::system_clock::time_point when) {
    // The clock counts signed 64-bit nanoseconds, so every time after the epoch fits.
    const std::int64_t since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // Casting a negative count would wrap: -1 would become 18446744073709551615. Times before the
    // epoch are therefore answered as 0.
    return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

Json vf_points_json(const std::vector<VfPoint>& points) {
    // Starting from an explicit array makes an empty point list come out as [] and not as null.
    Json list = Json::array();
    for (const VfPoint& point : points) {
        list.push_back(Json{{"base_freq_khz", point.base_freq_khz},
                            {"base_voltage_uv", point.base_voltage_uv},
                            {"current_offset_khz", point.current_offset_khz},
                            {"freq_khz", point.freq_khz},
                            {"index", point.index},
                            {"type", point.type},
                            {"voltage_based", point.voltage_based},
                            {"voltage_uv", point.voltage_uv}});
    }
    return list;
}

// All six keys are present in every answer, each null on its own when its value is missing. The
// capabilities, the power-limit probe and the reset to defaults share this shape.
Json power_limits_json(const PowerLimits& limits) {
    return Json{{"enforced_power_limit_w", read_optional_json(limits.enforced_power_limit_w)},
                {"power_limit_default_w", read_optional_json(limits.power_limit_default_w)},
                {"power_limit_max_w", read_optional_json(limits.power_limit_max_w)},
                {"power_limit_min_w", read_optional_json(limits.power_limit_min_w)},
                {"power_limit_w", read_optional_json(limits.power_limit_w)},
                {"power_management_enabled", read_optional_json(limits.power_management_enabled)}};
}

// The graphics offset goes out under the key "gpc"; clients depend on that spelling.
Json clock_offsets_json(const ClockOffsets& offsets) {
    return Json{{"gpc", read_optional_json(offsets.graphics_mhz)}, {"memory", read_optional_json(offsets.memory_mhz)}};
}

// The temperature is the one read this answer cannot do without, so it comes first and its failure
// ends the request before any other read. Everything after it can only turn its own key into null.
Result<Json> gpu_telemetry_answer(const GpuBackend& backend) {
    GpuResult<double> temperature = backend.temperature_c();
    if (!temperature) return fail(temperature.error().message);
    std::optional<std::vector<std::uint32_t>> fan_speeds;
    // The speeds can only be asked for once the number of fans is known. If the count fails,
    // fan_speeds stays empty and the key becomes null.
    if (GpuResult<std::uint32_t> fans = backend.fan_count()) fan_speeds = backend.fan_speeds_pct(*fans);
    const std::optional<std::uint32_t> voltage_uv = backend.core_voltage_uv();
    // Read here, ahead of the power and utilization reads below, although its key is filled in
    // later. A mock backend's call log goes out with its answers, so moving a read changes
    // something that can be observed.
    const ClockOffsets offsets = backend.clock_offsets_mhz();

    Json answer = Json::object();
    answer["gpu_index"] = backend.gpu_index();
    answer["updated_unix_ns"] = updated_now();
    answer["power_draw_w"] = finite_or_null(backend.power_draw_w());
    answer["gpu_utilization_pct"] = read_optional_json(backend.gpu_utilization_pct());
    Json clocks = Json::object();
    clocks["graphics"] = read_optional_json(backend.clock_mhz(ClockType::Graphics));
    clocks["sm"] = read_optional_json(backend.clock_mhz(ClockType::Sm));
    clocks["memory"] = read_optional_json(backend.clock_mhz(ClockType::Memory));
    clocks["video"] = read_optional_json(backend.clock_mhz(ClockType::Video));
    answer["clocks_mhz"] = std::move(clocks);
    answer["throttle_reason_mask"] = read_optional_json(backend.throttle_reason_mask());
    answer["clock_offsets_mhz"] = clock_offsets_json(offsets);
    answer["fan_speeds_pct"] = read_optional_json(fan_speeds);
    // A temperature that was read but is not finite has passed the check at the top, so it becomes
    // null here and does not fail the answer.
    answer["temperature_c"] = finite_or_null(*temperature);
    answer["voltage_uv"] = read_optional_json(voltage_uv);
    // Integer division drops the fraction: 912500 µV is answered as 912 mV. The exact value stays
    // available in voltage_uv.
    answer["voltage_mv"] = voltage_uv ? Json(*voltage_uv / 1000) : Json(nullptr);
    return answer;
}

// Needs the V/F curve: without one, or when the refresh fails, the request fails as a whole and no
// partial snapshot is sent.
Result<Json> gpu_vf_snapshot_answer(const GpuBackend& backend) {
    if (!backend.vf_curve_available()) return fail("hidden NVIDIA V/F curve is unavailable for this GPU");
    // The refresh has to come before the two reads below. It is the step that can report an error;
    // vf_points hands back a plain list with no room for one.
    if (GpuStatus refreshed = backend.refresh_vf_points(); !refreshed) return fail(refreshed.error().message);
    const std::vector<VfPoint> points = backend.vf_points();
    const VfPointCounts counts = backend.vf_point_counts();
    return Json{{"gpu_index", backend.gpu_index()},
                {"points", vf_points_json(points)},
                {"summary", vf_summary_json(counts)},
                {"updated_unix_ns", updated_now()}};
}

// Only the GPU count is required here. The other reads are first collected in locals, in a fixed
// order, and then placed into the answer.
Result<Json> gpu_capabilities_answer(const GpuBackend& backend) {
    GpuResult<std::uint32_t> gpu_count = backend.gpu_count();
    if (!gpu_count) return fail(gpu_count.error().message);
    const GpuIdentity identity = backend.identity();
    const std::optional<MemoryInfo> memory = backend.memory_info();
    // Kept as a result and not checked at once, so that a failure turns only the fan "count" into
    // null further down.
    const GpuResult<std::uint32_t> fan_count = backend.fan_count();
    const FanSpeedRange fan_range = backend.fan_speed_range_pct();
    const PowerLimits limits = backend.power_limits();
    const ClockOffsets offsets = backend.clock_offsets_mhz();
    const std::optional<ClockOffsetRange> memory_offset_range = backend.memory_clock_offset_range_mhz();
    // Unlike the V/F snapshot, this answer asks for the counts without calling refresh_vf_points
    // first.
    const VfPointCounts counts = backend.vf_point_counts();

    Json answer = Json::object();
    answer["gpu_index"] = backend.gpu_index();
    const std::optional<GpuArchitecture> architecture = backend.architecture();
    // The architecture goes out as the enum's number, so renumbering the enum would change what
    // clients receive.
    answer["architecture"] = architecture ? Json(static_cast<std::uint32_t>(*architecture)) : Json(nullptr);
    answer["supported_memory_clock_steps_mhz"] = backend.supported_memory_clocks_mhz();
    answer["supported_core_clock_steps_mhz"] = backend.supported_core_clocks_mhz();
    const bool vf_curve = backend.vf_curve_available();
    // Whether voltage is supported is decided by trying a read now, so the flag is false whenever
    // that read yields nothing.
    const bool voltage = backend.core_voltage_uv().has_value();
    answer["features"] = Json{{"vf_curve", vf_curve}, {"voltage", voltage}};
    answer["clock_offset_ranges_mhz"] = Json{{"memory", offset_range_json(memory_offset_range)}};
    answer["clock_offsets_mhz"] = clock_offsets_json(offsets);
    answer["fan"] = Json{{"count", fan_count ? Json(*fan_count) : Json(nullptr)},
                         {"max_speed_pct", read_optional_json(fan_range.max_pct)},
                         {"min_speed_pct", read_optional_json(fan_range.min_pct)}};
    answer["gpu_count"] = *gpu_count;
    answer["identity"] = identity_json(identity);
    answer["memory"] = memory_json(memory);
    answer["power_limits"] = power_limits_json(limits);
    answer["vf_summary"] = vf_summary_json(counts);
    return answer;
}

// Runs one of the three read methods by name. The reader is chosen before the lock is taken, so an
// unknown method neither waits behind a slow driver call nor opens a GPU.
Result<Json> gpu_rpc_read_answer(GpuBackendRegistry& registry, std::uint32_t gpu_index, std::string_view method) {
    using Reader = Result<Json> (*)(const GpuBackend&);
    Reader reader = method == "gpu_telemetry"     ? gpu_telemetry_answer
                    : method == "gpu_vf_snapshot" ? gpu_vf_snapshot_answer
                    : method == "gpu_capabilities" ? gpu_capabilities_answer
                                                   : nullptr;
    if (reader == nullptr) return fail("unknown daemon method: " + std::string(method));
    // Held until the function returns, so the reader below runs entirely under the lock. Releasing
    // it earlier would let the idle sweep destroy the backend in use.
    GpuBackendRegistry::Held held = registry.hold();
    Result<RegisteredBackend*> entry = registry.backend_for_gpu(held, gpu_index);
    if (!entry) return fail(entry.error());
    return reader(*(*entry)->backend);
}

// Tests whether the power limit can be written by setting it to its present value. It returns no
// error of its own: a failure shows up as "supported" false with a "reason".
Json probe_power_limit(std::uint32_t gpu_index, const GpuBackend& backend) {
    const PowerLimits before = backend.power_limits();
    Json answer = Json{{"gpu_index", gpu_index}};
    // Without a positive current limit there is nothing harmless to write back, so the probe stops
    // before any write.
    if (!before.power_limit_w || *before.power_limit_w <= 0) {
        answer["power_limits"] = power_limits_json(before);
        answer["reason"] = "current-power-limit-unavailable";
        answer["supported"] = false;
        return answer;
    }
    GpuResult<std::int64_t> written = rewrite_power_limit(backend, *before.power_limit_w);
    if (!written) {
        answer["power_limits"] = power_limits_json(before);
        // After a failed write the answer carries the limits and the watts read beforehand.
        answer["probe_power_limit_w"] = *before.power_limit_w;
        answer["reason"] = written.error().message;
        answer["supported"] = false;
        return answer;
    }
    // Read again after the write, so the answer shows the limits as they now stand and not the
    // copy in before.
    answer["power_limits"] = power_limits_json(backend.power_limits());
    answer["probe_power_limit_w"] = *written;
    answer["supported"] = true;
    return answer;
}
