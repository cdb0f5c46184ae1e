// The NVML side of the NVIDIA backend: loading libnvidia-ml.so.1, every NVML-backed operation
// with its conversions, the running-process census and the uuid-to-index resolution.
#include "gpu/nvml.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "gpu/driver_text.hpp"
#include "gpu/nvapi.hpp"
#include "gpu/snap.hpp"

namespace {

using nvml_abi::nvmlDevice_t;
using nvml_abi::nvmlReturn_t;

// No driver lists more entries than the kernel has process ids (PID_MAX_LIMIT); a larger count
// is garbage and must not size an allocation.
constexpr std::uint64_t kMaxDriverListLength = 1u << 22;

// Extra room for processes that start between the count query and the list query.
constexpr unsigned kProcessListSlack = 5;

// First-try room for the memory clock list. A driver with more entries costs a second query in
// query_clock_list, not a cut list.
constexpr unsigned kMemoryClockRoom = 16;
// First-try room for the graphics clocks listed under one memory clock; it is larger because that
// list is usually much longer.
constexpr unsigned kGraphicsClockRoom = 128;

// Keeps bits 0 to 8 of the driver's mask and drops higher ones, so 0x204 is reported as 0x004.
constexpr std::uint64_t kThrottleReasonBits = 0x1FF;

// Looked at before the inert switch below. A value that is not UTF-8 counts as unset, and
// resolution goes on to the next choice.
constexpr const char* kIdentitiesVariable = "VUZAZAZIDE_TEST_GPU_IDENTITIES";
// Tested for presence alone, so even an empty value switches it on.
constexpr const char* kInertEngineVariable = "VUZAZAZIDE_TEST_INERT_ENGINE";
// Nesting bound enforced by the parse callback. The error message there spells out 128 as text, so
// change both together.
constexpr int kMaxJsonDepth = 128;

// The plain form, used for queries and for the fan writes. Writes to power, persistence, clocks
// and offsets use nvml_error_described, which differs in the last argument.
GpuError nvml_error(std::string_view call, nvmlReturn_t code) { return gpu_error_from_nvml(call, code, false); }

GpuError nvml_error_described(std::string_view call, nvmlReturn_t code) {
    return gpu_error_from_nvml(call, code, true);
}

// Errors found by our own checks carry code 0. NVML uses 0 for success, so no failing driver call
// can be mistaken for one of these.
GpuError own_check_error(std::string message) { return GpuError{std::move(message), 0}; }

// A symbol the library lacks leaves its pointer null and does not fail the load. call_nvml later
// turns that null into an ordinary error code, so an older driver loses just the operations it
// does not have.
NvmlFunctions resolve_entry_points(void* library) {
    NvmlFunctions functions;
// The one macro argument serves as field name, function type and, through #name, the symbol text,
// so the three cannot drift apart.
#define VZ_RESOLVE_NVML(name, parameters) \
    functions.name = reinterpret_cast<nvml_abi::fn::name*>(::dlsym(library, #name));
    VZ_NVML_ENTRY_POINTS(VZ_RESOLVE_NVML)
#undef VZ_RESOLVE_NVML
    return functions;
}

// A text the driver writes into a buffer of `size` bytes: absent when the call fails or the
// text is not UTF-8. We terminate it ourselves; the driver may not have.
template <std::size_t size, class Fill>
std::optional<std::string> driver_string(Fill fill) {
    // Zero filled, so a text shorter than the buffer is followed by NULs even when the driver
    // writes none.
    std::array<char, size> buffer{};
    if (fill(buffer.data(), static_cast<unsigned>(size)) != nvml_abi::kSuccess) return std::nullopt;
    return utf8_text_in_buffer(buffer.data(), size);
}

// std::unique drops adjacent repeats only, so the sort has to come first: 900, 300, 900 becomes
// 300, 900.
void sort_unique(std::vector<std::uint32_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// A clock list query with room for `room` entries, asked once more with the count the driver
// needs when it answers that the buffer is too small. Absent on failure.
template <class Query>
std::optional<std::vector<std::uint32_t>> query_clock_list(unsigned room, Query query) {
    std::vector<unsigned> clocks(room);
    // Used in both directions: the room going in, the number of entries coming out.
    unsigned count = room;
    nvmlReturn_t code = query(&count, clocks.data());
    // With room for 16 and an answer of 20, the buffer grows to 20 and the query runs again. A
    // count that is no larger than the room, or absurdly large, skips the retry, and the error
    // code then makes the result absent.
    if (code == nvml_abi::kErrorInsufficientSize && count > room && count <= kMaxDriverListLength) {
        // The room must follow the new size, because the final trim compares against it.
        room = count;
        clocks.assign(room, 0);
        code = query(&count, clocks.data());
    }
    // There is one retry at most, so a list that grew again in between is reported as absent.
    if (code != nvml_abi::kSuccess) return std::nullopt;
    // The minimum guards against a count above the room. Resizing to that count would append zeros
    // that look like clocks.
    clocks.resize(std::min(count, room));
    return std::vector<std::uint32_t>(clocks.begin(), clocks.end());
}

// One running-process list: a count query, then the list with some room to spare.
GpuResult<std::vector<std::uint32_t>> query_process_pids(nvml_abi::fn::nvmlDeviceGetGraphicsRunningProcesses_v3* query,
                                                         const char* label, nvmlDevice_t device) {
    // Zero room and a null buffer ask for the number alone. Success then means there are no
    // processes, while the insufficient-size error is the normal answer when there are some.
    unsigned count = 0;
    nvmlReturn_t code = call_nvml(query, device, &count, static_cast<nvml_abi::nvmlProcessInfo_t*>(nullptr));
    if (code == nvml_abi::kSuccess) return std::vector<std::uint32_t>{};
    if (code != nvml_abi::kErrorInsufficientSize) return nvml_error(label, code);
    if (count == 0) return std::vector<std::uint32_t>{};
    // Checked before the slack is added, so the sum stays at or below 4194309 and cannot wrap. The
    // caller sees an unknown error under the query's own label.
    if (count > kMaxDriverListLength) return nvml_error(label, nvml_abi::kErrorUnknown);

    const unsigned capacity = count + kProcessListSlack;
    std::vector<nvml_abi::nvmlProcessInfo_t> records(capacity);
    // A separate in-out count: it must start as the full capacity, slack included, for the driver
    // to use the spare records.
    unsigned returned = capacity;
    code = call_nvml(query, device, &returned, records.data());
    // A list that outgrew the room is a failure too: a partial list would hide processes.
    if (code != nvml_abi::kSuccess) return nvml_error(label, code);
    // Drops the unused spare records, whose zero pid would otherwise enter the result. With count
    // 3 the capacity is 8, and an answer of 4 leaves 4 records.
    records.resize(std::min(returned, capacity));

    std::vector<std::uint32_t> pids;
    pids.reserve(records.size());
    for (const auto& record : records) pids.push_back(record.pid);
    // A pid may be listed more than once; callers get it once, in ascending order.
    sort_unique(pids);
    return pids;
}

// Accepts 0 to 3, the clock types declared in the ABI header.
bool valid_clock_type(unsigned type) { return type < nvml_abi::kClockTypeCount; }

// Accepts 0 to 15 and 32. The gap from 16 to 31 is refused, so a plain upper bound would not do.
bool valid_performance_state(unsigned pstate) {
    return pstate < nvml_abi::kPerformanceStateCount || pstate == nvml_abi::kPerformanceStateUnknown;
}

// The offset structure of a clock domain at P0, as the driver answers it; absent when the
// call fails or the answer names a clock type or performance state NVML does not have.
std::optional<nvml_abi::nvmlClockOffset_t> read_clock_offset(const NvmlFunctions& nvml, nvmlDevice_t device,
                                                             ClockType clock_type) {
    nvml_abi::nvmlClockOffset_t offset{};
    // The driver reads the version to learn which layout it was handed, so it must be set before
    // the call. The type and state below select the entry to read.
    offset.version = nvml_abi::kClockOffsetVersion;
    offset.type = static_cast<unsigned>(clock_type);
    offset.pstate = 0;
    if (call_nvml(nvml.nvmlDeviceGetClockOffsets, device, &offset) != nvml_abi::kSuccess) return std::nullopt;
    // The structure is overwritten by the driver, so the answer is checked again even though the
    // values sent were valid.
    if (!valid_clock_type(offset.type) || !valid_performance_state(offset.pstate)) return std::nullopt;
    return offset;
}

// Guards the casts to unsigned in the clock setters, where -1 would otherwise turn into
// 4294967295. Both 0 and 4294967295 are accepted.
bool fits_nvml_unsigned(std::int64_t value) {
    return value >= 0 && value <= static_cast<std::int64_t>(std::numeric_limits<unsigned>::max());
}

// Puts the fan number into the call label, as in "nvmlDeviceSetFanSpeed_v2 fan 1", so an error
// from a loop over fans tells which one failed.
std::string fan_label(const char* call, std::uint32_t fan) { return std::string(call) + " fan " + std::to_string(fan); }

// The test list of GPU identities: a JSON array of {"uuid": text, "index": uint32}.
GpuResult<std::uint32_t> index_from_test_identities(const char* list_text, const std::string& uuid) {
    // Prefixes a complaint with the variable's name, so the text reads "invalid
    // VUZAZAZIDE_TEST_GPU_IDENTITIES: entry 2: expected an object".
    const auto invalid = [](const std::string& why) {
        return own_check_error(std::string("invalid ") + kIdentitiesVariable + ": " + why);
    };
    nlohmann::json list;
    try {
        // The callback returns true to keep each parsed value and throws once nesting passes the
        // limit, which ends the parse early. The catch below turns that and the parser's own
        // syntax errors into the same kind of result.
        list = nlohmann::json::parse(list_text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxJsonDepth) throw std::out_of_range("nesting deeper than 128 levels");
            return true;
        });
    } catch (const std::exception& error) {
        return invalid(error.what());
    }
    if (!list.is_array()) return invalid("expected a JSON array of {\"uuid\", \"index\"} objects");
    // The first entry with the uuid wins; later duplicates are still checked for form but do not
    // replace it.
    std::optional<std::uint32_t> found;
    // The loop does not stop at a match, so a malformed entry anywhere fails the whole list.
    for (std::size_t position = 0; position < list.size(); ++position) {
        const nlohmann::json& entry = list[position];
        const std::string where = "entry " + std::to_string(position) + ": ";
        if (!entry.is_object()) return invalid(where + "expected an object");
        auto entry_uuid = entry.find("uuid");
        if (entry_uuid == entry.end() || !entry_uuid->is_string()) return invalid(where + "\"uuid\" must be a string");
        auto index = entry.find("index");
        // The sign is tested before the unsigned read, so a negative number cannot pass as a huge
        // one. 4294967295 is accepted, 4294967296 is refused, and so is 1.0, because it parses as
        // a floating-point number.
        if (index == entry.end() || !index->is_number_integer() || index->get<std::int64_t>() < 0 ||
            index->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            return invalid(where + "\"index\" must be an unsigned 32-bit integer");
        }
        if (!found && entry_uuid->get_ref<const std::string&>() == uuid) found = index->get<std::uint32_t>();
    }
    // Same wording as the driver path uses for a missing GPU, but with code 0 because no driver
    // was asked.
    if (!found) return own_check_error("runtime profile GPU " + uuid + " is not currently detected");
    return *found;
}

GpuResult<std::uint32_t> index_of_uuid(const NvmlLibrary& nvml, const std::string& uuid, std::uint32_t saved_index) {
    const NvmlFunctions& functions = nvml.functions();
    // Tries the saved index first, since it usually still fits. Any failure here is dropped and
    // the lookup by uuid decides. If the card moved from 0 to 1, the uuid read at 0 differs, the
    // lookup finds the handle and the driver answers 1.
    if (auto device = nvml.device_handle(saved_index)) {
        auto present = driver_string<nvml_abi::kDeviceUuidBufferSize>(
            [&](char* buffer, unsigned size) { return call_nvml(functions.nvmlDeviceGetUUID, *device, buffer, size); });
        if (present && *present == uuid) return saved_index;
    }
    // Replaces the driver's call label with a text naming the uuid, but keeps the driver's code
    // for the caller.
    const auto not_detected = [&](nvmlReturn_t code) {
        return GpuError{"runtime profile GPU " + uuid + " is not currently detected", static_cast<std::int64_t>(code)};
    };
    // c_str() would end at the embedded NUL and the driver would look up a shortened uuid, so such
    // a text is refused here with the invalid-argument code.
    if (uuid.find('\0') != std::string::npos) return not_detected(nvml_abi::kErrorInvalidArgument);
    nvmlDevice_t device = nullptr;
    nvmlReturn_t code = call_nvml(functions.nvmlDeviceGetHandleByUUID, uuid.c_str(), &device);
    if (code != nvml_abi::kSuccess) return not_detected(code);
    unsigned index = 0;
    code = call_nvml(functions.nvmlDeviceGetIndex, device, &index);
    // The GPU was found by this point, so a failure is reported as a failed call and not as a
    // missing GPU.
    if (code != nvml_abi::kSuccess) return nvml_error("nvmlDeviceGetIndex", code);
    return static_cast<std::uint32_t>(index);
}

}  // namespace

// ---- NvmlLibrary ----

GpuResult<NvmlLibrary> NvmlLibrary::open() {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call. RTLD_LOCAL keeps the
    // library's symbols out of global lookup, so they are reached through this handle.
    void* handle = ::dlopen(kNvmlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nvml_error("nvmlInit_v2", nvml_abi::kErrorUnknown);
    // Resolution has to come before initialisation, because nvmlInit_v2 is itself called through
    // the table. If that symbol is missing, the call below yields function-not-found and the load
    // is undone.
    const NvmlFunctions functions = resolve_entry_points(handle);
    const nvmlReturn_t code = call_nvml(functions.nvmlInit_v2);
    if (code != nvml_abi::kSuccess) {
        // Not initialised, so no nvmlShutdown; only the load is undone.
        ::dlclose(handle);
        return nvml_error("nvmlInit_v2", code);
    }
    // The object takes ownership of the handle; from here shutdown() undoes both the
    // initialisation and the load.
    return NvmlLibrary(handle, functions);
}

// Emptying the source makes its destructor do nothing. Otherwise two objects would shut down and
// unload the same library.
NvmlLibrary::NvmlLibrary(NvmlLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), functions_(std::exchange(other.functions_, {})) {}

NvmlLibrary& NvmlLibrary::operator=(NvmlLibrary&& other) noexcept {
    // Without this test a self-move would shut the library down and then take back an empty
    // handle.
    if (this != &other) {
        (void)shutdown();
        // Comes after the shutdown above, which releases the library held so far; overwriting the
        // handle first would leak it.
        handle_ = std::exchange(other.handle_, nullptr);
        functions_ = std::exchange(other.functions_, {});
    }
    return *this;
}

// A destructor has nowhere to report an error, so the result is dropped. Callers that care call
// shutdown() themselves first, after which this does nothing.
NvmlLibrary::~NvmlLibrary() { (void)shutdown(); }

// The handle belongs to the initialised library, so it must not be used after shutdown().
GpuResult<nvmlDevice_t> NvmlLibrary::device_handle(std::uint32_t index) const {
    nvmlDevice_t device = nullptr;
    const nvmlReturn_t code = call_nvml(functions_.nvmlDeviceGetHandleByIndex_v2, index, &device);
    if (code != nvml_abi::kSuccess) return nvml_error("nvmlDeviceGetHandleByIndex_v2", code);
    return device;
}

GpuStatus NvmlLibrary::shutdown() {
    // Covers a moved-from object and a second call; both report success without touching the
    // driver.
    if (handle_ == nullptr) return {};
    // Must run before dlclose, because the function's code lives in the library. Its result is
    // kept and reported after the unload.
    const nvmlReturn_t code = call_nvml(functions_.nvmlShutdown);
    ::dlclose(std::exchange(handle_, nullptr));
    // The pointers would lead into unloaded code. Cleared, they make call_nvml answer
    // function-not-found.
    functions_ = {};
    if (code != nvml_abi::kSuccess) return nvml_error("nvmlShutdown", code);
    return {};
}

GpuResult<GpuContextPids> running_process_pids(const NvmlLibrary& nvml, nvmlDevice_t device) {
    const NvmlFunctions& functions = nvml.functions();
    auto graphics = query_process_pids(functions.nvmlDeviceGetGraphicsRunningProcesses_v3,
                                       "nvmlDeviceGetGraphicsRunningProcesses_v3", device);
    if (!graphics) return graphics.error();
    // The helper's parameter is typed after the graphics query. This one fits because both entry
    // points have the same signature and so the same function type.
    auto compute = query_process_pids(functions.nvmlDeviceGetComputeRunningProcesses_v3,
                                      "nvmlDeviceGetComputeRunningProcesses_v3", device);
    if (!compute) return compute.error();
    return GpuContextPids{std::move(*graphics), std::move(*compute)};
}

GpuResult<std::uint32_t> resolve_runtime_gpu_index(std::string_view uuid_text, std::uint32_t saved_index) {
    const std::string uuid = trim_white_space(uuid_text);
    // Checked before the test switches, so a blank uuid is an error even in inert mode.
    if (uuid.empty()) return own_check_error("runtime profile GPU uuid is required");
    const char* identities = std::getenv(kIdentitiesVariable);
    // Once a readable list is present it gives the final answer: a malformed list or an unknown
    // uuid is an error, with no fallback to the driver.
    if (identities != nullptr && is_valid_utf8(identities)) return index_from_test_identities(identities, uuid);
    if (std::getenv(kInertEngineVariable) != nullptr) return saved_index;

    auto nvml = NvmlLibrary::open();
    if (!nvml) return nvml.error();
    // The answer is a plain index or an error and holds no device handle, so it outlives the
    // shutdown that follows. A failing shutdown does not replace it.
    auto index = index_of_uuid(*nvml, uuid, saved_index);
    (void)nvml->shutdown();
    return index;
}

// ---- NvidiaBackend: NVML operations ----

GpuResult<std::uint32_t> NvidiaBackend::gpu_count() const {
    // Asks the library directly, without resolving this backend's device, so it can answer even
    // when the configured index has no GPU.
    unsigned count = 0;
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceGetCount_v2, &count);
    if (code != nvml_abi::kSuccess) return gpu_error_from_device_count(code);
    return static_cast<std::uint32_t>(count);
}

// Best effort: a query that fails leaves an empty text or the field's default. If the device
// cannot be resolved, only the index is filled in.
GpuIdentity NvidiaBackend::identity() const {
    GpuIdentity identity;
    identity.index = gpu_index_;
    auto device = this->device();
    if (!device) return identity;
    const NvmlFunctions& nvml = nvml_.functions();

    nvml_abi::nvmlPciInfo_t pci{};
    // Both PCI fields come from this one query, so they are filled or left out together.
    if (call_nvml(nvml.nvmlDeviceGetPciInfo_v3, *device, &pci) == nvml_abi::kSuccess) {
        identity.pci_bus_id = utf8_text_in_buffer(pci.busId, sizeof pci.busId).value_or("");
        identity.pci_device_id = pci_device_id_text(pci.pciDeviceId);
    }
    // Looks the device up again by itself; an absent name becomes an empty text here.
    identity.name = name().value_or("");
    // The driver version is a property of the system and takes no device handle, yet it is read
    // only after the device was found.
    identity.driver_version = driver_string<nvml_abi::kDriverVersionBufferSize>([&](char* buffer, unsigned size) {
                                  return call_nvml(nvml.nvmlSystemGetDriverVersion, buffer, size);
                              }).value_or("");
    identity.uuid = driver_string<nvml_abi::kDeviceUuidBufferSize>([&](char* buffer, unsigned size) {
                        return call_nvml(nvml.nvmlDeviceGetUUID, *device, buffer, size);
                    }).value_or("");
    return identity;
}

std::optional<std::string> NvidiaBackend::name() const {
    auto device = this->device();
    if (!device) return std::nullopt;
    auto name = driver_string<nvml_abi::kDeviceNameBufferSize>([&](char* buffer, unsigned size) {
        return call_nvml(nvml_.functions().nvmlDeviceGetName, *device, buffer, size);
    });
    // An empty name counts as absent, so callers have one case to handle.
    if (!name || name->empty()) return std::nullopt;
    return name;
}

std::optional<MemoryInfo> NvidiaBackend::memory_info() const {
    auto device = this->device();
    if (!device) return std::nullopt;
    nvml_abi::nvmlMemory_v2_t memory{};
    // The driver checks this tag against the layout it knows, so the call fails if it is left at
    // zero.
    memory.version = nvml_abi::kMemoryV2Version;
    if (call_nvml(nvml_.functions().nvmlDeviceGetMemoryInfo_v2, *device, &memory) != nvml_abi::kSuccess) {
        return std::nullopt;
    }
    // The structure's reserved amount is not passed on, so free and used need not add up to total.
    return MemoryInfo{gpu_index_, memory.total, memory.free, memory.used};
}

std::optional<GpuArchitecture> NvidiaBackend::architecture() const {
    auto device = this->device();
    if (!device) return std::nullopt;
    unsigned code = 0;
    if (call_nvml(nvml_.functions().nvmlDeviceGetArchitecture, *device, &code) != nvml_abi::kSuccess) {
        return std::nullopt;
    }
    return gpu_architecture_from_code(code);
}

GpuResult<double> NvidiaBackend::temperature_c() const {
    auto device = this->device();
    if (!device) return device.error();
    unsigned celsius = 0;
    const nvmlReturn_t code =
        call_nvml(nvml_.functions().nvmlDeviceGetTemperature, *device, nvml_abi::kTemperatureSensorGpu, &celsius);
    if (code != nvml_abi::kSuccess) return nvml_error("nvmlDeviceGetTemperature", code);
    // NVML reports whole degrees; the double adds no precision.
    return static_cast<double>(celsius);
}

GpuResult<std::uint32_t> NvidiaBackend::fan_count() const {
    auto device = this->device();
    if (!device) return device.error();
    unsigned count = 0;
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceGetNumFans, *device, &count);
    if (code != nvml_abi::kSuccess) return nvml_error("nvmlDeviceGetNumFans", code);
    return static_cast<std::uint32_t>(count);
}

// No error is passed on: a missing device, a failed call and a reversed range all give the default
// value. Equal bounds are accepted.
FanSpeedRange NvidiaBackend::fan_speed_range_pct() const {
    auto device = this->device();
    if (!device) return {};
    unsigned min = 0;
    unsigned max = 0;
    if (call_nvml(nvml_.functions().nvmlDeviceGetMinMaxFanSpeed, *device, &min, &max) != nvml_abi::kSuccess ||
        max < min) {
        return {};
    }
    return FanSpeedRange{min, max};
}

std::optional<std::vector<std::uint32_t>> NvidiaBackend::fan_speeds_pct(std::uint32_t fan_count) const {
    // Zero fans is reported as absent, not as an empty list.
    if (fan_count == 0) return std::nullopt;
    auto device = this->device();
    if (!device) return std::nullopt;
    std::vector<std::uint32_t> speeds;
    // Positions in the result are fan numbers, so one failed read discards the whole list;
    // skipping a fan would shift those after it.
    for (std::uint32_t fan = 0; fan < fan_count; ++fan) {
        unsigned speed = 0;
        if (call_nvml(nvml_.functions().nvmlDeviceGetFanSpeed_v2, *device, fan, &speed) != nvml_abi::kSuccess) {
            return std::nullopt;
        }
        speeds.push_back(speed);
    }
    return speeds;
}

std::optional<double> NvidiaBackend::power_draw_w() const {
    auto device = this->device();
    if (!device) return std::nullopt;
    unsigned milliwatts = 0;
    if (call_nvml(nvml_.functions().nvmlDeviceGetPowerUsage, *device, &milliwatts) != nvml_abi::kSuccess) {
        return std::nullopt;
    }
    // NVML counts in milliwatts: 215500 becomes 215.5.
    return static_cast<double>(milliwatts) / 1000.0;
}

std::optional<std::uint32_t> NvidiaBackend::gpu_utilization_pct() const {
    auto device = this->device();
    if (!device) return std::nullopt;
    nvml_abi::nvmlUtilization_t rates{};
    if (call_nvml(nvml_.functions().nvmlDeviceGetUtilizationRates, *device, &rates) != nvml_abi::kSuccess) {
        return std::nullopt;
    }
    // The same answer carries memory utilisation, which is not used here.
    return rates.gpu;
}

// The enum value goes to the driver as it is, so ClockType must keep NVML's numbering.
std::optional<std::uint32_t> NvidiaBackend::clock_mhz(ClockType clock_type) const {
    auto device = this->device();
    if (!device) return std::nullopt;
    unsigned mhz = 0;
    if (call_nvml(nvml_.functions().nvmlDeviceGetClockInfo, *device, static_cast<unsigned>(clock_type), &mhz) !=
        nvml_abi::kSuccess) {
        return std::nullopt;
    }
    return mhz;
}

std::optional<std::uint64_t> NvidiaBackend::throttle_reason_mask() const {
    auto device = this->device();
    if (!device) return std::nullopt;
    unsigned long long mask = 0;
    if (call_nvml(nvml_.functions().nvmlDeviceGetCurrentClocksThrottleReasons, *device, &mask) != nvml_abi::kSuccess) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(mask) & kThrottleReasonBits;
}

GpuResult<GpuContextPids> NvidiaBackend::gpu_context_pids() const {
    auto device = this->device();
    if (!device) return device.error();
    return running_process_pids(nvml_, *device);
}

// The queries are independent: one that fails leaves its own fields unset and the rest are still
// asked.
PowerLimits NvidiaBackend::power_limits() const {
    PowerLimits limits;
    auto device = this->device();
    if (!device) return limits;
    const NvmlFunctions& nvml = nvml_.functions();
    // Serves three queries. The type names one of them, but all three share the signature and
    // therefore the function type.
    const auto read_watts = [&](nvml_abi::fn::nvmlDeviceGetPowerManagementLimit* query) -> std::optional<std::int64_t> {
        unsigned milliwatts = 0;
        if (call_nvml(query, *device, &milliwatts) != nvml_abi::kSuccess) return std::nullopt;
        return watts_from_milliwatts(milliwatts);
    };

    unsigned min_milliwatts = 0;
    unsigned max_milliwatts = 0;
    // Minimum and maximum arrive in one call, so both are set or neither is.
    if (call_nvml(nvml.nvmlDeviceGetPowerManagementLimitConstraints, *device, &min_milliwatts, &max_milliwatts) ==
        nvml_abi::kSuccess) {
        limits.power_limit_min_w = watts_from_milliwatts(min_milliwatts);
        limits.power_limit_max_w = watts_from_milliwatts(max_milliwatts);
    }
    unsigned mode = 0;
    // Any mode other than 0 or 1 is ignored, which leaves the field as constructed instead of
    // guessing a meaning.
    if (call_nvml(nvml.nvmlDeviceGetPowerManagementMode, *device, &mode) == nvml_abi::kSuccess && mode <= 1) {
        limits.power_management_enabled = mode == 1;
    }
    limits.power_limit_w = read_watts(nvml.nvmlDeviceGetPowerManagementLimit);
    limits.enforced_power_limit_w = read_watts(nvml.nvmlDeviceGetEnforcedPowerLimit);
    limits.power_limit_default_w = read_watts(nvml.nvmlDeviceGetPowerManagementDefaultLimit);
    return limits;
}

GpuResult<std::int64_t> NvidiaBackend::apply_power_limit_w(std::int64_t watts) const {
    // The product is formed in double so that a huge request cannot overflow an integer before the
    // range check. 300 W gives 300000, 4294967 W still fits, and 4294968 W is refused.
    const double milliwatts = std::rint(static_cast<double>(watts) * 1000.0);
    if (!(milliwatts >= 0.0 && milliwatts <= static_cast<double>(std::numeric_limits<unsigned>::max()))) {
        return own_check_error("power limit is outside the NVML range");
    }
    auto device = this->device();
    if (!device) return device.error();
    const nvmlReturn_t code =
        call_nvml(nvml_.functions().nvmlDeviceSetPowerManagementLimit, *device, static_cast<unsigned>(milliwatts));
    if (code != nvml_abi::kSuccess) return nvml_error_described("nvmlDeviceSetPowerManagementLimit", code);
    // Returns the request, not a value read back; power_limits() shows what the driver holds.
    return watts;
}

GpuStatus NvidiaBackend::enable_persistence_mode() const {
    auto device = this->device();
    if (!device) return device.error();
    constexpr unsigned kEnabled = 1;
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceSetPersistenceMode, *device, kEnabled);
    if (code != nvml_abi::kSuccess) return nvml_error_described("nvmlDeviceSetPersistenceMode", code);
    return {};
}

// Ascending without repeats. Failure also gives an empty list, so callers cannot tell it from a
// GPU that lists no clocks.
std::vector<std::uint32_t> NvidiaBackend::supported_memory_clocks_mhz() const {
    auto device = this->device();
    if (!device) return {};
    auto clocks = query_clock_list(kMemoryClockRoom, [&](unsigned* count, unsigned* mhz) {
        return call_nvml(nvml_.functions().nvmlDeviceGetSupportedMemoryClocks, *device, count, mhz);
    });
    if (!clocks) return {};
    sort_unique(*clocks);
    // The move is needed because the value sits inside the optional; returning *clocks would copy
    // it.
    return std::move(*clocks);
}

std::vector<std::uint32_t> NvidiaBackend::supported_core_clocks_mhz() const {
    // The driver lists graphics clocks per memory clock, so the memory clocks come first and the
    // result is the union over them. With no memory clocks the result is empty.
    const std::vector<std::uint32_t> memory_clocks = supported_memory_clocks_mhz();
    auto device = this->device();
    if (!device) return {};
    std::vector<std::uint32_t> all;
    for (std::uint32_t memory_mhz : memory_clocks) {
        auto clocks = query_clock_list(kGraphicsClockRoom, [&](unsigned* count, unsigned* mhz) {
            return call_nvml(nvml_.functions().nvmlDeviceGetSupportedGraphicsClocks, *device, memory_mhz, count, mhz);
        });
        // A memory clock whose query fails adds nothing, and the others still count.
        if (clocks) all.insert(all.end(), clocks->begin(), clocks->end());
    }
    // The same core clock can appear under several memory clocks, hence the removal of repeats
    // after merging.
    sort_unique(all);
    return all;
}

GpuResult<SnapResult> NvidiaBackend::apply_locked_core_clock_mhz(std::int64_t clock_mhz, bool prefer_not_above,
                                                                 bool snap_to_supported) const {
    // Without snapping, the requested clock is also the applied one and no list is queried. With
    // it, the supported clocks are read from the driver for this call.
    SnapResult result = snap_to_supported ? snap_clock_mhz(clock_mhz, supported_core_clocks_mhz(), prefer_not_above)
                                          : SnapResult{clock_mhz, clock_mhz, "unsnapped", {}};
    // Tests the clock after snapping, since that is the value sent. It comes before the cast to
    // unsigned, which would wrap a negative number.
    if (!fits_nvml_unsigned(result.applied_clock_mhz)) {
        return own_check_error("locked core clock is outside the NVML range");
    }
    auto device = this->device();
    if (!device) return device.error();
    const auto applied = static_cast<unsigned>(result.applied_clock_mhz);
    // Equal lower and upper bounds pin the core to a single clock.
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceSetGpuLockedClocks, *device, applied, applied);
    if (code != nvml_abi::kSuccess) return nvml_error_described("nvmlDeviceSetGpuLockedClocks", code);
    return result;
}

GpuResult<RangeSnapResult> NvidiaBackend::apply_locked_core_clock_range_mhz(std::int64_t min_mhz, std::int64_t max_mhz,
                                                                            bool prefer_max_not_above,
                                                                            bool snap_to_supported) const {
    // Works like the single-clock form but keeps requested and applied values for both ends, so a
    // caller can see which end was moved.
    RangeSnapResult result =
        snap_to_supported ? snap_clock_range_mhz(min_mhz, max_mhz, supported_core_clocks_mhz(), prefer_max_not_above)
                          : RangeSnapResult{min_mhz, max_mhz, min_mhz, max_mhz, "unsnapped", "unsnapped", {}};
    // The ends are checked separately so that the message names the one at fault.
    if (!fits_nvml_unsigned(result.applied_min_clock_mhz)) {
        return own_check_error("minimum core clock is outside the NVML range");
    }
    if (!fits_nvml_unsigned(result.applied_max_clock_mhz)) {
        return own_check_error("maximum core clock is outside the NVML range");
    }
    auto device = this->device();
    if (!device) return device.error();
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceSetGpuLockedClocks, *device,
                                        static_cast<unsigned>(result.applied_min_clock_mhz),
                                        static_cast<unsigned>(result.applied_max_clock_mhz));
    if (code != nvml_abi::kSuccess) return nvml_error_described("nvmlDeviceSetGpuLockedClocks", code);
    return result;
}

// Undoes a single-clock lock and a range lock alike, as both go through the same driver call.
GpuStatus NvidiaBackend::reset_locked_core_clocks() const {
    auto device = this->device();
    if (!device) return device.error();
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceResetGpuLockedClocks, *device);
    if (code != nvml_abi::kSuccess) return nvml_error_described("nvmlDeviceResetGpuLockedClocks", code);
    return {};
}

// The entry-point table holds this reset but no call that locks memory clocks, so a lock cleared
// here was not set through that table.
GpuStatus NvidiaBackend::reset_locked_memory_clocks() const {
    auto device = this->device();
    if (!device) return device.error();
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceResetMemoryLockedClocks, *device);
    if (code != nvml_abi::kSuccess) return nvml_error_described("nvmlDeviceResetMemoryLockedClocks", code);
    return {};
}

// Two separate reads; either one may be absent while the other has a value.
ClockOffsets NvidiaBackend::clock_offsets_mhz() const {
    return ClockOffsets{clock_offset_mhz(ClockType::Graphics), clock_offset_mhz(ClockType::Memory)};
}

std::optional<ClockOffsetRange> NvidiaBackend::memory_clock_offset_range_mhz() const {
    auto device = this->device();
    if (!device) return std::nullopt;
    auto offset = read_clock_offset(nvml_.functions(), *device, ClockType::Memory);
    if (!offset) return std::nullopt;
    // The limits come back in the same structure as the current offset, so one read is enough.
    return ClockOffsetRange{offset->minClockOffsetMHz, offset->maxClockOffsetMHz};
}

GpuResult<ClockOffsetsApplied> NvidiaBackend::apply_clock_offsets(std::optional<std::int32_t> graphics_mhz,
                                                                  std::optional<std::int32_t> memory_mhz) const {
    ClockOffsetsApplied applied;
    // An absent argument leaves that domain untouched, whereas 0 is a real request that writes a
    // zero offset.
    if (graphics_mhz) {
        applied.gpc_requested_mhz = graphics_mhz;
        auto readback = set_clock_offset_mhz(ClockType::Graphics, *graphics_mhz);
        if (!readback) return readback.error();
        // May be absent although the write succeeded, when the read afterwards failed.
        applied.gpc_readback_mhz = *readback;
    }
    // Graphics goes first, and its failure returns before memory is touched. If memory fails, the
    // caller gets just the error, while the graphics offset already written stays in force.
    if (memory_mhz) {
        applied.mem_requested_mhz = memory_mhz;
        auto readback = set_clock_offset_mhz(ClockType::Memory, *memory_mhz);
        if (!readback) return readback.error();
        applied.mem_readback_mhz = *readback;
    }
    return applied;
}

// The percentage is passed on unchecked, so the driver decides whether it is acceptable;
// fan_speed_range_pct() gives the bounds it reports.
GpuStatus NvidiaBackend::set_fan_speed(std::uint32_t fan, std::uint32_t speed_pct) const {
    auto device = this->device();
    if (!device) return device.error();
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceSetFanSpeed_v2, *device, fan, speed_pct);
    if (code != nvml_abi::kSuccess) return nvml_error(fan_label("nvmlDeviceSetFanSpeed_v2", fan), code);
    return {};
}

GpuStatus NvidiaBackend::set_all_fans_speed(std::uint32_t fan_count, std::uint32_t speed_pct) const {
    // Stops at the first failure: earlier fans keep the new speed and later ones are not touched.
    // A count of zero succeeds without any call.
    for (std::uint32_t fan = 0; fan < fan_count; ++fan) {
        if (auto status = set_fan_speed(fan, speed_pct); !status) return status;
    }
    return {};
}

// Hands the fan back to the driver's own control after a manual speed.
GpuStatus NvidiaBackend::set_default_fan_speed(std::uint32_t fan) const {
    auto device = this->device();
    if (!device) return device.error();
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceSetDefaultFanSpeed_v2, *device, fan);
    if (code != nvml_abi::kSuccess) return nvml_error(fan_label("nvmlDeviceSetDefaultFanSpeed_v2", fan), code);
    return {};
}

GpuStatus NvidiaBackend::set_all_fans_default(std::uint32_t fan_count) const {
    // Also stops at the first failure, so fans after the failing one keep their manual speed.
    for (std::uint32_t fan = 0; fan < fan_count; ++fan) {
        if (auto status = set_default_fan_speed(fan); !status) return status;
    }
    return {};
}

std::optional<std::int32_t> NvidiaBackend::clock_offset_mhz(ClockType clock_type) const {
    auto device = this->device();
    if (!device) return std::nullopt;
    auto offset = read_clock_offset(nvml_.functions(), *device, clock_type);
    if (!offset) return std::nullopt;
    return offset->clockOffsetMHz;
}

// Three outcomes: an error when the write failed, a value when the read afterwards worked, and
// success without a value when it did not.
GpuResult<std::optional<std::int32_t>> NvidiaBackend::set_clock_offset_mhz(ClockType clock_type,
                                                                           std::int32_t offset_mhz) const {
    auto device = this->device();
    if (!device) return device.error();
    nvml_abi::nvmlClockOffset_t offset{};
    offset.version = nvml_abi::kClockOffsetVersion;
    offset.type = static_cast<unsigned>(clock_type);
    // The offset is written for P0, the same state read_clock_offset asks about, so the two refer
    // to the same setting.
    offset.pstate = 0;
    offset.clockOffsetMHz = offset_mhz;
    const nvmlReturn_t code = call_nvml(nvml_.functions().nvmlDeviceSetClockOffsets, *device, &offset);
    if (code != nvml_abi::kSuccess) return nvml_error_described("nvmlDeviceSetClockOffsets", code);
    // Reads the offset back from the driver instead of echoing the request, so a value the driver
    // adjusted becomes visible.
    return clock_offset_mhz(clock_type);
}
