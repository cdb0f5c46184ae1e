// The NVIDIA backend: one GPU index through NVML (libnvidia-ml.so.1) and, for the core voltage
// and the V/F curve, through two NVAPI sessions (libnvidia-api.so.1). NVAPI is optional: a
// session that cannot be set up only leaves its features unavailable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/nvapi_abi.hpp"
#include "gpu/nvml.hpp"
#include "base/result.hpp"

inline constexpr const char* kNvapiLibraryName = "libnvidia-api.so.1";

// The message of V/F operations on a GPU without the V/F curve interface.
inline constexpr const char* kVfCurveUnavailableMessage = "hidden NVAPI VF curve is not available on this system";

// One loaded copy of libnvidia-api.so.1 (each session loads its own). Closing it calls the
// library's unload entry when NvAPI_Initialize succeeded, then unloads the library.
class NvapiLibrary {
public:
    // Loads the library with lazy binding and looks up nvapi_QueryInterface.
    static Result<NvapiLibrary> load();

    NvapiLibrary() = default;
    NvapiLibrary(NvapiLibrary&& other) noexcept;
    NvapiLibrary& operator=(NvapiLibrary&& other) noexcept;
    NvapiLibrary(const NvapiLibrary&) = delete;
    NvapiLibrary& operator=(const NvapiLibrary&) = delete;
    ~NvapiLibrary() { close(); }

    bool loaded() const { return handle_ != nullptr; }
    // The function behind an interface id, or null.
    void* query(std::uint32_t interface_id) const;
    // Records a successful NvAPI_Initialize, whose pairing unload entry close() calls.
    void mark_initialized(nvapi_abi::fn::Unload* unload) { unload_ = unload; }
    void close();

private:
    void* handle_ = nullptr;
    nvapi_abi::QueryInterfaceFunction* query_interface_ = nullptr;
    nvapi_abi::fn::Unload* unload_ = nullptr;
};

// What a session needs of the library to pick its GPU.
struct NvapiGpuSelection {
    nvapi_abi::fn::EnumPhysicalGpus* enumerate = nullptr;
    nvapi_abi::fn::GpuBusNumber* bus_number = nullptr;  // optional in the driver
    nvapi_abi::fn::StatusText* status_text = nullptr;
};

// The session behind core_voltage_uv.
class CoreVoltageSession {
public:
    bool available() const { return library_.loaded(); }
    // Why the session could not be set up; never reported, kept for diagnosis.
    const std::string& unavailable_reason() const { return unavailable_reason_; }
    // The core voltage when it can be read and lies in the plausible window.
    std::optional<std::uint32_t> core_voltage_uv() const;
    void close() { library_.close(); }

private:
    friend CoreVoltageSession open_core_voltage_session(std::uint32_t gpu_index, std::string_view nvml_bus_id);

    NvapiLibrary library_;
    nvapi_abi::fn::CoreVoltageQuery* voltage_query_ = nullptr;
    nvapi_abi::NvPhysicalGpuHandle gpu_ = nullptr;
    std::string unavailable_reason_;
};

// The session behind the V/F curve, with the curve it read last.
class VfCurveSession {
public:
    bool available() const { return library_.loaded(); }
    const std::string& unavailable_reason() const { return unavailable_reason_; }
    // The last curve read, ascending by index, and the point mask it was read with.
    const std::vector<VfPoint>& points() const { return points_; }
    const std::array<std::uint32_t, nvapi_abi::kVfMaskWords>& mask() const { return mask_; }
    // Programs the offsets of the listed points (indices past 254 are skipped; a later entry
    // for an index wins). The cached curve is not changed.
    GpuStatus apply_vf_offsets_khz(const std::vector<VfOffset>& offsets) const;
    void close() { library_.close(); }

private:
    friend VfCurveSession open_vf_curve_session(std::uint32_t gpu_index, std::string_view nvml_bus_id);
    friend GpuStatus read_vf_curve(VfCurveSession& session);

    NvapiLibrary library_;
    nvapi_abi::fn::StatusText* status_text_ = nullptr;
    nvapi_abi::fn::VfPointsGetInfo* get_info_ = nullptr;
    nvapi_abi::fn::VfPointsGetStatus* get_status_ = nullptr;
    nvapi_abi::fn::VfPointsGetControl* get_control_ = nullptr;
    nvapi_abi::fn::VfPointsSetControl* set_control_ = nullptr;
    nvapi_abi::NvPhysicalGpuHandle gpu_ = nullptr;
    std::array<std::uint32_t, nvapi_abi::kVfMaskWords> mask_{};
    std::vector<VfPoint> points_;
    std::string unavailable_reason_;
};

// Open a session for the GPU of gpu_index, matched to NVML's GPU by the bus number in
// nvml_bus_id. Never fail: a session that cannot be set up is unavailable.
CoreVoltageSession open_core_voltage_session(std::uint32_t gpu_index, std::string_view nvml_bus_id);
VfCurveSession open_vf_curve_session(std::uint32_t gpu_index, std::string_view nvml_bus_id);

// Reads the whole curve again and replaces the cached one; on failure the cache stays.
GpuStatus read_vf_curve(VfCurveSession& session);

// The NVAPI handle of the GPU: the one whose bus number equals `bus` when a bus number is
// known and the driver can tell it, else the one at position gpu_index. Without a match the
// position is taken only while its own bus is unknown: a handle known to sit on another bus
// is another card, and is never taken (an error instead).
GpuResult<nvapi_abi::NvPhysicalGpuHandle> select_nvapi_gpu(const NvapiGpuSelection& functions, std::uint32_t gpu_index,
                                                           std::optional<std::uint32_t> bus);

// The PCI bus number in a bus id text such as "00000000:0A:00.0", or absent.
std::optional<std::uint32_t> parse_pci_bus_number(std::string_view bus_id_text);

// The library's text for a status, or "status={status}" when it cannot give one.
std::string nvapi_status_text(nvapi_abi::fn::StatusText* status_text, nvapi_abi::NvAPI_Status status);

// The GpuBackend of one NVIDIA GPU. A backend is used by one thread at a time; the V/F curve
// cache changes inside otherwise read-only calls and needs no lock for that reason.
class NvidiaBackend final : public GpuBackend {
public:
    NvidiaBackend(NvmlLibrary nvml, std::uint32_t gpu_index, CoreVoltageSession core_voltage, VfCurveSession vf_curve);
    NvidiaBackend(const NvidiaBackend&) = delete;
    NvidiaBackend& operator=(const NvidiaBackend&) = delete;
    // Shuts NVML down and unloads it, then closes the core-voltage and the V/F session.
    ~NvidiaBackend() override;

    std::uint32_t gpu_index() const override { return gpu_index_; }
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

    // Operations the engine uses beyond the interface.

    // The offset of a clock domain at P0; absent when it cannot be read or the driver answers
    // a clock type or performance state that is not NVML's.
    std::optional<std::int32_t> clock_offset_mhz(ClockType clock_type) const;
    // Writes the offset at P0 and reads it back (absent when the read-back fails).
    GpuResult<std::optional<std::int32_t>> set_clock_offset_mhz(ClockType clock_type, std::int32_t offset_mhz) const;
    // Reads the V/F curve again into the cache (kVfCurveUnavailableMessage without it). The
    // points near a clock come from vf_point_near_clock (gpu/snap.hpp) over this backend.
    GpuStatus read_vf_curve() const;

private:
    GpuResult<nvml_abi::nvmlDevice_t> device() const { return nvml_.device_handle(gpu_index_); }

    NvmlLibrary nvml_;
    std::uint32_t gpu_index_;
    CoreVoltageSession core_voltage_;
    mutable VfCurveSession vf_curve_;
};

// Opens the backend for a GPU index: NVML must load and know the index; NVAPI may be missing.
GpuResult<std::unique_ptr<NvidiaBackend>> open_nvidia_backend(std::uint32_t gpu_index);
