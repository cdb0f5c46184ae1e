// The NVAPI side of the NVIDIA backend (the core-voltage and V/F-curve sessions), and opening
// and closing a whole backend.
#include "gpu/nvapi.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "gpu/driver_text.hpp"
#include "gpu/snap.hpp"

namespace {

using nvapi_abi::NvAPI_Status;

// The ids every session asks for first, in this order; the bus-number function is optional.
constexpr std::uint32_t kCommonIds[] = {nvapi_abi::kIdInitialize, nvapi_abi::kIdUnload, nvapi_abi::kIdStatusText,
                                        nvapi_abi::kIdEnumPhysicalGpus, nvapi_abi::kIdGpuBusNumber};
// The slots are positions in kCommonIds, and open_session stores the function pointers in the same
// order. Reordering the ids without the slots would cast a pointer to the wrong function type.
constexpr std::size_t kInitializeSlot = 0;
constexpr std::size_t kUnloadSlot = 1;
constexpr std::size_t kStatusTextSlot = 2;
constexpr std::size_t kEnumSlot = 3;
constexpr std::size_t kBusNumberSlot = 4;
// The common ids fill slots 0 to 4, so a session's own functions start at slot 5.
constexpr std::size_t kFirstOwnSlot = std::size(kCommonIds);

constexpr std::uint32_t kCoreVoltageIds[] = {nvapi_abi::kIdCoreVoltageQuery};
// The order is fixed: open_vf_curve_session takes these four as kFirstOwnSlot, +1, +2 and +3.
constexpr std::uint32_t kVfCurveIds[] = {nvapi_abi::kIdVfPointsGetInfo, nvapi_abi::kIdVfPointsGetStatus,
                                         nvapi_abi::kIdVfPointsGetControl, nvapi_abi::kIdVfPointsSetControl};

// dlerror hands out a pending error once and then clears it, so the text is copied into a string
// and a second call would find nothing.
std::string dl_error_text() {
    const char* text = ::dlerror();
    return text == nullptr ? "unknown loader error" : text;
}

std::string hex_id(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(id));
    return text;
}

template <class Function>
Function* as_function(void* pointer) {
    return reinterpret_cast<Function*>(pointer);
}

// What steps 1 to 5 of opening a session leave: the initialised library, the functions of
// every queried id (in query order), and the selected GPU.
struct OpenedSession {
    // The pointers in functions point into this library, so they may be called only while it, or
    // the object it is moved into, stays open.
    NvapiLibrary library;
    std::vector<void*> functions;
    nvapi_abi::NvPhysicalGpuHandle gpu = nullptr;

    nvapi_abi::fn::StatusText* status_text() const {
        return as_function<nvapi_abi::fn::StatusText>(functions[kStatusTextSlot]);
    }
};

// Loads the library, queries the common ids and the session's own ones, initialises NVAPI and
// selects the GPU. A failure leaves nothing loaded and nothing initialised.
Result<OpenedSession> open_session(std::span<const std::uint32_t> own_ids, std::uint32_t gpu_index,
                                   std::string_view nvml_bus_id) {
    auto library = NvapiLibrary::load();
    if (!library) return fail(library.error());

    std::vector<std::uint32_t> ids(std::begin(kCommonIds), std::end(kCommonIds));
    ids.insert(ids.end(), own_ids.begin(), own_ids.end());
    std::vector<void*> functions;
    for (std::uint32_t id : ids) {
        void* function = library->query(id);
        // Without the bus-number function selection can still go by index, so a null there is
        // tolerated; a null for another id ends the opening.
        if (function == nullptr && id != nvapi_abi::kIdGpuBusNumber) {
            return fail("nvapi_QueryInterface(" + hex_id(id) + ") returned NULL");
        }
        // A null bus-number pointer is stored too. Leaving it out would shift the session's own
        // functions down by one slot.
        functions.push_back(function);
    }

    auto* status_text = as_function<nvapi_abi::fn::StatusText>(functions[kStatusTextSlot]);
    const NvAPI_Status status = as_function<nvapi_abi::fn::Initialize>(functions[kInitializeSlot])();
    if (status != nvapi_abi::kOk) {
        return fail(gpu_error_from_nvapi("NvAPI_Initialize", status, nvapi_status_text(status_text, status)).message);
    }
    // The unload function is handed over only after NvAPI_Initialize has succeeded, because
    // close() calls it whenever it is set and an unload must pair with a successful initialise.
    library->mark_initialized(as_function<nvapi_abi::fn::Unload>(functions[kUnloadSlot]));

    const NvapiGpuSelection selection{as_function<nvapi_abi::fn::EnumPhysicalGpus>(functions[kEnumSlot]),
                                      as_function<nvapi_abi::fn::GpuBusNumber>(functions[kBusNumberSlot]), status_text};
    // A bus id that cannot be parsed gives an empty bus number, and select_nvapi_gpu then goes by
    // index alone.
    auto gpu = select_nvapi_gpu(selection, gpu_index, parse_pci_bus_number(nvml_bus_id));
    if (!gpu) return fail(gpu.error().message);
    return OpenedSession{std::move(*library), std::move(functions), *gpu};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts one leading '+' and then hex digits of either case; empty text, a lone "+", a "0x"
// prefix or a value above 32 bits gives nothing. For example "0A" gives 10.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_hex_digit(c)) return std::nullopt;
        // In ASCII the digits sort below the letters, and setting bit 0x20 turns upper case into
        // lower: 'B' becomes 'b', and 'b' - 'a' + 10 is 11.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checking after each digit keeps the 64-bit value from ever wrapping, however long the
        // text is.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Each mask word covers 32 points: point 37 is bit 5 of word 1. The caller must keep the point
// within the mask.
bool mask_has(const std::uint32_t* mask, std::size_t point) { return (mask[point / 32] >> (point % 32)) & 1u; }

GpuError vf_call_error(const char* call, NvAPI_Status status, nvapi_abi::fn::StatusText* status_text) {
    return gpu_error_from_nvapi(call, status, nvapi_status_text(status_text, status));
}

GpuError vf_curve_unavailable() { return GpuError{kVfCurveUnavailableMessage, 0}; }

}  // namespace

// ---- NvapiLibrary ----

Result<NvapiLibrary> NvapiLibrary::load() {
    // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later; its
    // functions are reached through the query symbol alone.
    void* handle = ::dlopen(kNvapiLibraryName, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return fail(std::string("failed to load ") + kNvapiLibraryName + ": " + dl_error_text());
    ::dlerror();
    // The dlerror call just before drops any stale error, so the text read below belongs to this
    // lookup.
    void* symbol = ::dlsym(handle, nvapi_abi::kQueryInterfaceSymbol);
    if (symbol == nullptr) {
        // The text is taken before dlclose, which may itself change the loader's error state.
        std::string text = dl_error_text();
        ::dlclose(handle);
        return fail(std::string(nvapi_abi::kQueryInterfaceSymbol) + " unavailable: " + text);
    }
    NvapiLibrary library;
    library.handle_ = handle;
    library.query_interface_ = reinterpret_cast<nvapi_abi::QueryInterfaceFunction*>(symbol);
    return library;
}

// Ownership moves by nulling the source. Otherwise two objects would hold one handle, and the
// library would be unloaded and closed twice.
NvapiLibrary::NvapiLibrary(NvapiLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      query_interface_(std::exchange(other.query_interface_, nullptr)),
      unload_(std::exchange(other.unload_, nullptr)) {}

NvapiLibrary& NvapiLibrary::operator=(NvapiLibrary&& other) noexcept {
    // Without this check a self-move would close the library and then keep only nulls.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        query_interface_ = std::exchange(other.query_interface_, nullptr);
        unload_ = std::exchange(other.unload_, nullptr);
    }
    return *this;
}

void* NvapiLibrary::query(std::uint32_t interface_id) const {
    return query_interface_ == nullptr ? nullptr : query_interface_(interface_id);
}

// Unloads NVAPI first and closes the handle second, since the unload function lives inside the
// library. Clearing the members makes a second call do nothing. Pointers obtained through query()
// must not be called afterwards.
void NvapiLibrary::close() {
    if (handle_ == nullptr) return;
    if (unload_ != nullptr) (void)unload_();
    ::dlclose(handle_);
    handle_ = nullptr;
    query_interface_ = nullptr;
    unload_ = nullptr;
}

// ---- sessions ----

CoreVoltageSession open_core_voltage_session(std::uint32_t gpu_index, std::string_view nvml_bus_id) {
    // Opening does not fail outward: on an error the caller gets a session that carries the reason
    // and no library, so the backend can work without voltage readings.
    CoreVoltageSession session;
    auto opened = open_session(kCoreVoltageIds, gpu_index, nvml_bus_id);
    if (!opened) {
        session.unavailable_reason_ = opened.error();
        return session;
    }
    session.voltage_query_ = as_function<nvapi_abi::fn::CoreVoltageQuery>(opened->functions[kFirstOwnSlot]);
    session.gpu_ = opened->gpu;
    // Moving hands over the handle without closing it, so the function pointer taken above stays
    // valid.
    session.library_ = std::move(opened->library);
    return session;
}

// Gives nothing when the session is unavailable, when the driver call fails, or when
// plausible_core_voltage_uv turns the reading down; the caller cannot tell these apart.
std::optional<std::uint32_t> CoreVoltageSession::core_voltage_uv() const {
    if (!available()) return std::nullopt;
    nvapi_abi::VoltageStatus status{};
    // NVAPI recognises a structure's layout by its version field, so it must be set before the
    // call.
    status.version = nvapi_abi::kVoltageStatusVersion;
    if (voltage_query_(gpu_, &status) != nvapi_abi::kOk) return std::nullopt;
    return plausible_core_voltage_uv(status.core_voltage_uv);
}

VfCurveSession open_vf_curve_session(std::uint32_t gpu_index, std::string_view nvml_bus_id) {
    VfCurveSession session;
    auto opened = open_session(kVfCurveIds, gpu_index, nvml_bus_id);
    if (!opened) {
        session.unavailable_reason_ = opened.error();
        return session;
    }
    session.status_text_ = opened->status_text();
    session.get_info_ = as_function<nvapi_abi::fn::VfPointsGetInfo>(opened->functions[kFirstOwnSlot]);
    session.get_status_ = as_function<nvapi_abi::fn::VfPointsGetStatus>(opened->functions[kFirstOwnSlot + 1]);
    session.get_control_ = as_function<nvapi_abi::fn::VfPointsGetControl>(opened->functions[kFirstOwnSlot + 2]);
    session.set_control_ = as_function<nvapi_abi::fn::VfPointsSetControl>(opened->functions[kFirstOwnSlot + 3]);
    session.gpu_ = opened->gpu;
    session.library_ = std::move(opened->library);
    // The first read calls through the session, so the pointers, the GPU and the library must all
    // be in place by now. If it fails, the reason is kept and the library closed, and the pointers
    // copied above must not be used again.
    if (auto read = read_vf_curve(session); !read) {
        session.unavailable_reason_ = read.error().message;
        session.library_.close();
    }
    return session;
}

// Reads the curve in three calls: the info call yields the mask of existing points, and the status
// and control calls are then asked for exactly those points. The session changes only after all
// three succeed, so a failed refresh keeps the previous points and mask.
GpuStatus read_vf_curve(VfCurveSession& session) {
    if (!session.available()) return vf_curve_unavailable();
    // The status buffer alone is 87 KB: the buffers live on the heap, zero-filled.
    auto info = std::make_unique<nvapi_abi::VfInfo>();
    info->version = nvapi_abi::kVfInfoVersion;
    NvAPI_Status status = session.get_info_(session.gpu_, info.get());
    if (status != nvapi_abi::kOk) return vf_call_error("ClockClientClkVfPointsGetInfo", status, session.status_text_);

    auto point_status = std::make_unique<nvapi_abi::VfStatus>();
    point_status->version = nvapi_abi::kVfStatusVersion;
    std::copy(std::begin(info->mask), std::end(info->mask), point_status->mask);
    status = session.get_status_(session.gpu_, point_status.get());
    if (status != nvapi_abi::kOk) return vf_call_error("ClockClientClkVfPointsGetStatus", status, session.status_text_);

    auto control = std::make_unique<nvapi_abi::VfControl>();
    control->version = nvapi_abi::kVfControlVersion;
    std::copy(std::begin(info->mask), std::end(info->mask), control->mask);
    status = session.get_control_(session.gpu_, control.get());
    if (status != nvapi_abi::kOk) {
        return vf_call_error("ClockClientClkVfPointsGetControl", status, session.status_text_);
    }

    std::vector<VfPoint> points;
    // Mask bit 255 names no entry: the tables hold points 0..254.
    for (std::uint32_t index = 0; index < nvapi_abi::kVfPointCount; ++index) {
        // Unset points are skipped, so a place in the vector is not a point index: with bits 0, 1
        // and 5 set, the third element has index 5. Code that writes offsets must use the stored
        // index.
        if (!mask_has(info->mask, index)) continue;
        const auto& info_entry = info->entries[index];
        const auto& status_entry = point_status->entries[index];
        points.push_back(VfPoint{index, info_entry.type, info_entry.voltage_based, status_entry.freq_khz,
                                 status_entry.voltage_uv, status_entry.base_freq_khz, status_entry.base_voltage_uv,
                                 control->entries[index].freq_offset_khz});
    }
    // This mask is kept for apply_vf_offsets_khz, which asks for and writes back the same set of
    // points.
    std::copy(std::begin(info->mask), std::end(info->mask), session.mask_.begin());
    session.points_ = std::move(points);
    return {};
}

// Reads the current control table, changes the listed offsets and writes the whole table back, so
// points that are not listed keep the offsets the driver reported. The points held by the session
// are not updated; read_vf_curve must run again to show the new offsets.
GpuStatus VfCurveSession::apply_vf_offsets_khz(const std::vector<VfOffset>& offsets) const {
    if (!available()) return vf_curve_unavailable();
    auto control = std::make_unique<nvapi_abi::VfControl>();
    control->version = nvapi_abi::kVfControlVersion;
    std::copy(mask_.begin(), mask_.end(), control->mask);
    NvAPI_Status status = get_control_(gpu_, control.get());
    if (status != nvapi_abi::kOk) return vf_call_error("ClockClientClkVfPointsGetControl", status, status_text_);
    // An index beyond the table is skipped without an error, which also keeps the write inside the
    // array. If an index is listed twice, the later offset wins.
    for (const VfOffset& offset : offsets) {
        if (offset.index < nvapi_abi::kVfPointCount) control->entries[offset.index].freq_offset_khz = offset.offset_khz;
    }
    status = set_control_(gpu_, control.get());
    if (status != nvapi_abi::kOk) return vf_call_error("ClockClientClkVfPointsSetControl", status, status_text_);
    return {};
}

// ---- GPU selection and texts ----

GpuResult<nvapi_abi::NvPhysicalGpuHandle> select_nvapi_gpu(const NvapiGpuSelection& functions, std::uint32_t gpu_index,
                                                           std::optional<std::uint32_t> bus) {
    // Picks the handle by PCI bus when both the bus and the bus-number function are known, and
    // otherwise by position in NVAPI's own enumeration order.
    std::array<nvapi_abi::NvPhysicalGpuHandle, nvapi_abi::kMaxPhysicalGpus> handles{};
    std::uint32_t count = 0;
    const NvAPI_Status status = functions.enumerate(handles.data(), &count);
    if (status != nvapi_abi::kOk || count == 0) {
        return gpu_error_from_nvapi("NvAPI_EnumPhysicalGPUs", status, nvapi_status_text(functions.status_text, status));
    }
    // The count comes from the driver, so the index is checked against the array size as well.
    if (gpu_index >= count || gpu_index >= handles.size()) {
        return GpuError{
            "GPU index " + std::to_string(gpu_index) + " is out of range for " + std::to_string(count) + " GPU(s)", 0};
    }
    if (!bus || functions.bus_number == nullptr) return handles[gpu_index];

    const std::size_t walk = std::min<std::size_t>(count, handles.size());
    for (std::size_t position = 0; position < walk; ++position) {
        std::uint32_t handle_bus = 0;
        // A GPU whose bus number cannot be read counts as no match, and the walk goes on to the
        // next handle.
        if (functions.bus_number(handles[position], &handle_bus) == nvapi_abi::kOk && handle_bus == *bus) {
            return handles[position];
        }
    }
    // Falling back to the position here could bind another card's curve.
    return GpuError{"no NVAPI GPU is on PCI bus " + std::to_string(*bus) + " of GPU index " + std::to_string(gpu_index),
                    0};
}

// Takes the bus number out of a PCI id text, read as hexadecimal: "00000000:0A:00.0" splits into
// "00000000", "0A" and "00.0", and "0A" gives 10. Text without a colon is searched for a two-digit
// group instead.
std::optional<std::uint32_t> parse_pci_bus_number(std::string_view bus_id_text) {
    const std::string text = trim_white_space(bus_id_text);
    std::string_view candidate;
    if (text.find(':') != std::string::npos) {
        // domain:bus:device.function: the bus is the second-to-last piece.
        std::vector<std::string_view> pieces;
        const std::string_view whole(text);
        for (std::size_t start = 0;;) {
            const std::size_t colon = whole.find(':', start);
            pieces.push_back(
                whole.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        // At least one colon was found, so there are at least two pieces and the subtraction
        // cannot wrap. The short form "0A:00.0" gives "0A" as well.
        candidate = pieces[pieces.size() - 2];
    } else {
        const auto separator = [](char c) { return c == '-' || c == '.' || c == ':' || c == '_'; };
        // Takes the first pair of hex digits that is followed by a separator and not preceded by
        // another hex digit. In "0000-0A-00" the "00" before the first dash is the tail of a
        // longer group and is passed over, so "0A" is taken. Writing the bound as i + 2 keeps
        // texts shorter than three characters out of the loop.
        for (std::size_t i = 0; i + 2 < text.size(); ++i) {
            if (is_hex_digit(text[i]) && is_hex_digit(text[i + 1]) && separator(text[i + 2]) &&
                (i == 0 || !is_hex_digit(text[i - 1]))) {
                candidate = std::string_view(text).substr(i, 2);
                break;
            }
        }
        if (candidate.empty()) return std::nullopt;
    }
    return parse_hex_u32(trim_white_space(candidate));
}

// Falls back to the bare number, for example "status=-1", when there is no text function or it
// fails itself, so an error message can always be built.
std::string nvapi_status_text(nvapi_abi::fn::StatusText* status_text, NvAPI_Status status) {
    std::array<char, nvapi_abi::kStatusTextSize> buffer{};
    if (status_text == nullptr || status_text(status, buffer.data()) != nvapi_abi::kOk) {
        return "status=" + std::to_string(status);
    }
    return trim_white_space(utf8_lossy(text_in_buffer(buffer.data(), buffer.size())));
}

// ---- NvidiaBackend: lifecycle and NVAPI operations ----

NvidiaBackend::NvidiaBackend(NvmlLibrary nvml, std::uint32_t gpu_index, CoreVoltageSession core_voltage,
                             VfCurveSession vf_curve)
    : nvml_(std::move(nvml)),
      gpu_index_(gpu_index),
      core_voltage_(std::move(core_voltage)),
      vf_curve_(std::move(vf_curve)) {}

// The body runs before the members are destroyed. The shutdown result is dropped because a
// destructor has no way to report it.
NvidiaBackend::~NvidiaBackend() {
    (void)nvml_.shutdown();
    core_voltage_.close();
    vf_curve_.close();
}

std::optional<std::uint32_t> NvidiaBackend::core_voltage_uv() const { return core_voltage_.core_voltage_uv(); }

bool NvidiaBackend::vf_curve_available() const { return vf_curve_.available(); }

std::vector<VfPoint> NvidiaBackend::vf_points() const {
    if (!vf_curve_.available()) return {};
    return vf_curve_.points();
}

GpuStatus NvidiaBackend::refresh_vf_points() const { return read_vf_curve(); }

// The "::" is needed because this method hides the free function of the same name. The call
// changes vf_curve_ although the method is const, so callers must not treat a refresh as a pure
// read or run it while others read the points.
GpuStatus NvidiaBackend::read_vf_curve() const { return ::read_vf_curve(vf_curve_); }

std::vector<VfPoint> NvidiaBackend::editable_vf_points() const { return editable_vf_point_filter(vf_points()); }

std::optional<VfPoint> NvidiaBackend::nearest_vf_point(std::int64_t clock_mhz, std::int64_t voltage_uv) const {
    if (!vf_curve_.available()) return std::nullopt;
    return ::nearest_vf_point(vf_curve_.points(), clock_mhz, voltage_uv);
}

// Counts every point of the last read, and those vf_point_is_editable accepts; both are zero
// without a curve.
VfPointCounts NvidiaBackend::vf_point_counts() const {
    if (!vf_curve_.available()) return {};
    const std::vector<VfPoint>& points = vf_curve_.points();
    const auto editable = std::count_if(points.begin(), points.end(), vf_point_is_editable);
    return VfPointCounts{points.size(), static_cast<std::uint64_t>(editable)};
}

GpuStatus NvidiaBackend::apply_vf_offsets_khz(const std::vector<VfOffset>& offsets) const {
    return vf_curve_.apply_vf_offsets_khz(offsets);
}

// Only NVML is required: a failure there ends the opening, while a failed NVAPI session still
// gives a backend that lacks voltage or curve support.
GpuResult<std::unique_ptr<NvidiaBackend>> open_nvidia_backend(std::uint32_t gpu_index) {
    auto nvml = NvmlLibrary::open();
    if (!nvml) return nvml.error();
    auto device = nvml->device_handle(gpu_index);
    // No NvidiaBackend exists yet whose destructor would shut NVML down, so it is done here.
    if (!device) {
        (void)nvml->shutdown();
        return device.error();
    }
    // The bus id lets NVAPI pick the same GPU when its order differs from NVML's.
    std::string bus_id;
    nvml_abi::nvmlPciInfo_t pci{};
    // A failure here is tolerated: the bus id stays empty, parses to no bus number, and NVAPI
    // selection goes by index.
    if (call_nvml(nvml->functions().nvmlDeviceGetPciInfo_v3, *device, &pci) == nvml_abi::kSuccess) {
        bus_id = std::string(text_in_buffer(pci.busId, sizeof pci.busId));
    }
    // Each session loads and initialises NVAPI for itself, so one can fail or close without taking
    // the library from the other.
    CoreVoltageSession core_voltage = open_core_voltage_session(gpu_index, bus_id);
    VfCurveSession vf_curve = open_vf_curve_session(gpu_index, bus_id);
    return std::make_unique<NvidiaBackend>(std::move(*nvml), gpu_index, std::move(core_voltage), std::move(vf_curve));
}
