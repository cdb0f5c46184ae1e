// A fake libnvidia-ml.so.1 answering from the simulated GPUs of fake_gpu.hpp.
//
// Built twice: complete, and with VZ_FAKE_NVML_PARTIAL, where a few entry points are left out
// as in an older driver. Every call is logged with its arguments (a device handle shown as its
// GPU index), forced failures are answered before anything else, and calls made while the
// library is not initialised answer UNINITIALIZED.
#include <algorithm>
#include <cstring>
#include <string>

#include "fake_gpu.hpp"
#include "gpu/nvml_abi.hpp"

// Serves the driver's C entry points from an in-memory model, so that what a caller sets is what
// it later reads back. An entry point first builds a Call, which locks the model, logs the call
// and decides whether an early answer replaces the real one; the entry point then turns the device
// handle back into a GpuState, checks the remaining arguments, and reads or changes that state.
// Handles are addresses inside a token array, so a GPU's index is recovered by subtraction.
// nvmlInit_v2 must succeed before the other entry points do any work, and the init depth it raises
// is lowered again by nvmlShutdown.
#define VZ_FAKE_EXPORT __attribute__((visibility("default")))

using nvml_abi::nvmlClockOffset_t;
using nvml_abi::nvmlDevice_t;
using nvml_abi::nvmlMemory_v2_t;
using nvml_abi::nvmlPciInfo_t;
using nvml_abi::nvmlProcessInfo_t;
using nvml_abi::nvmlReturn_t;
using nvml_abi::nvmlUtilization_t;

// Declares each entry point with the function type our backend expects, so a definition
// whose signature differs does not compile.
#define VZ_FAKE_DECLARE(name, parameters) extern "C" VZ_FAKE_EXPORT nvml_abi::fn::name name;
// The definitions further down take their default visibility from these declarations and do not
// repeat the attribute. A name that the partial build leaves undefined stays a mere declaration,
// which exports no symbol, so looking it up by name fails.
VZ_NVML_ENTRY_POINTS(VZ_FAKE_DECLARE)
#undef VZ_FAKE_DECLARE

namespace {

// Device handles point into this array; they die with the library, as real ones do.
char g_device_tokens[64];

// Only the address of the token matters; its content is not read. The index must be below 64, the
// size of the token array, and callers check it against the number of GPUs, so a model must not
// hold more GPUs than there are tokens.
nvmlDevice_t handle_for(std::size_t index) { return reinterpret_cast<nvmlDevice_t>(&g_device_tokens[index]); }

// Looks only at the token range, not at how many GPUs exist: with two GPUs, the address of token 5
// still logs as "5", although Call::gpu() refuses it. A null or foreign handle logs as "?".
std::string device_text(nvmlDevice_t device) {
    auto* token = reinterpret_cast<char*>(device);
    if (token >= g_device_tokens && token < g_device_tokens + sizeof g_device_tokens) {
        return std::to_string(token - g_device_tokens);
    }
    return "?";
}

// Serves calls without arguments, which log as "nvmlShutdown()". The recursive overload stops by
// itself at its last argument and does not end here.
std::string join_arguments() { return ""; }

// Turns the arguments into text from left to right, separated by ", ". Device 0, fan 1 and 60
// percent give "0, 1, 60".
template <class First, class... Rest>
std::string join_arguments(const First& first, const Rest&... rest) {
    std::string text;
    // A device handle is itself a pointer, so this test has to come before the general pointer
    // test, or handles would log as "buffer".
    if constexpr (std::is_same_v<First, nvmlDevice_t>) {
        text = device_text(first);
    } else if constexpr (std::is_pointer_v<First>) {
        // An address would differ from run to run, so only null or not null is logged. A plain
        // char pointer ends up here too; to log its characters, the caller has to pass a
        // std::string.
        text = first == nullptr ? "null" : "buffer";
    } else if constexpr (std::is_convertible_v<First, std::string>) {
        text = first;
    } else {
        text = std::to_string(first);
    }
    if constexpr (sizeof...(rest) > 0) text += ", " + join_arguments(rest...);
    return text;
}

// One driver call: holds the model's lock, logs the call, and answers what does not depend
// on the entry point (forced failure, uninitialised library, unknown device).
class Call {
public:
    // The arguments are read here, before the entry point has checked them, so a caller must not
    // dereference a possibly null pointer when passing them in.
    template <class... Arguments>
    Call(const char* name, bool needs_init, const Arguments&... arguments) {
        std::string text = std::string(name) + "(" + join_arguments(arguments...) + ")";
        // Recorded before the failure checks, so calls that are refused or forced to fail appear
        // in the log as well.
        model_.record(text);
        if (auto forced = model_.forced_failure(name, text)) {
            // A forced failure wins over the initialisation check, and since the entry point
            // returns at once, it changes no GPU state and no counter there. A forced failure of
            // nvmlInit_v2 leaves the depth as it was.
            early_ = static_cast<nvmlReturn_t>(*forced);
        } else if (needs_init && model_.state().nvml_init_depth == 0) {
            early_ = nvml_abi::kErrorUninitialized;
        }
    }

    // Empty means that the entry point has to work out the answer itself.
    std::optional<nvmlReturn_t> early() const { return early_; }
    // The reference is to be used only while this Call exists, because the lock goes with it.
    fakegpu::DriverState& state() { return model_.state(); }

    // The GPU of a device handle, or null for a handle this library did not give out.
    fakegpu::GpuState* gpu(nvmlDevice_t device) {
        auto* token = reinterpret_cast<char*>(device);
        // The range is checked before the subtraction, because a pointer difference has a meaning
        // only within one array. Null fails this test too.
        if (token < g_device_tokens || token >= g_device_tokens + sizeof g_device_tokens) return nullptr;
        auto index = static_cast<std::size_t>(token - g_device_tokens);
        auto& gpus = model_.state().gpus;
        // A token inside the array but beyond the GPU count is refused as well: with two GPUs,
        // indices 0 and 1 pass and index 2 gives null.
        return index < gpus.size() ? &gpus[index] : nullptr;
    }

private:
    // Held from the start of an entry point until its Call goes out of scope at the return, so a
    // setter's check and its write happen under one lock.
    fakegpu::Locked model_;
    std::optional<nvmlReturn_t> early_;
};

// Starts an entry point: logs it and returns the early answer when there is one.
#define VZ_BEGIN_CALL(...)  \
    Call call(__VA_ARGS__); \
    if (auto early = call.early()) return *early

// The GPU behind `device`, or INVALID_ARGUMENT for a handle this library did not give out.
#define VZ_DEVICE_GPU(device)                  \
    fakegpu::GpuState* gpu = call.gpu(device); \
    if (gpu == nullptr) return nvml_abi::kErrorInvalidArgument

// Copies a text the way a careless driver does: with its NUL when it fits, else exactly
// `length` bytes and no NUL.
nvmlReturn_t copy_text(const std::string& text, char* buffer, unsigned length) {
    if (buffer == nullptr || length == 0) return nvml_abi::kErrorInvalidArgument;
    // size() + 1 counts the terminating NUL. For "ABC", a length of 4 copies all four bytes, while
    // a length of 3 copies just the letters. Both answer success, so the caller must not rely on
    // finding a NUL.
    std::memcpy(buffer, text.c_str(), std::min<std::size_t>(text.size() + 1, length));
    return nvml_abi::kSuccess;
}

// The common end of the getters with a single unsigned result; a null result pointer is refused
// only after the call has been logged and its device resolved.
nvmlReturn_t read_value(unsigned* out, unsigned value) {
    if (out == nullptr) return nvml_abi::kErrorInvalidArgument;
    *out = value;
    return nvml_abi::kSuccess;
}

// The list answer of the supported-clock queries: the whole list, or the needed count.
nvmlReturn_t answer_list(const std::vector<std::uint32_t>& list, unsigned* count, unsigned* out) {
    // The count works both ways: on entry it is the room in the caller's buffer, on return the
    // number of entries needed or written.
    if (count == nullptr) return nvml_abi::kErrorInvalidArgument;
    const auto needed = static_cast<unsigned>(list.size());
    // For a list of three, a count of 0 answers "insufficient size" and sets the count to 3; a
    // second call with 3 and a buffer gets the values. A null buffer gives the same error even for
    // an empty list, unlike in answer_processes().
    if (*count < needed || out == nullptr) {
        *count = needed;
        return nvml_abi::kErrorInsufficientSize;
    }
    std::copy(list.begin(), list.end(), out);
    *count = needed;
    return nvml_abi::kSuccess;
}

// The running-process queries. A count query on a non-empty list answers the count; processes
// set to start after it join the list right after that answer.
nvmlReturn_t answer_processes(fakegpu::GpuState& gpu, std::vector<std::uint32_t>& pids, unsigned* count,
                              nvmlProcessInfo_t* out) {
    if (count == nullptr) return nvml_abi::kErrorInvalidArgument;
    // Taken before any newcomers are added, so that the count answered below is already out of
    // date when they join.
    const auto present = static_cast<unsigned>(pids.size());
    // With two processes and one set to start late, the first query answers 2 and the list grows
    // to three. A retry with room for 2 lands here again and answers 3, so a caller has to loop.
    // An empty list skips this branch, even with a null buffer, and then gains no newcomers.
    if (*count < present || (out == nullptr && present > 0)) {
        *count = present;
        for (std::uint32_t i = 0; i < gpu.pids_started_after_count; ++i) pids.push_back(70000 + i);
        // Cleared so that the list grows once and a retry can succeed. The number belongs to the
        // GPU, not to one list: whichever of the graphics and compute queries comes up short first
        // receives the newcomers.
        gpu.pids_started_after_count = 0;
        return nvml_abi::kErrorInsufficientSize;
    }
    // The entries differ only in their pid; the second field is 67108864 in each. With no
    // processes the loop does not run, so a null buffer is not touched.
    for (unsigned i = 0; i < present; ++i) out[i] = nvmlProcessInfo_t{pids[i], 64ull << 20, 0xFFFFFFFFu, 0xFFFFFFFFu};
    *count = present;
    return nvml_abi::kSuccess;
}

// The value is unsigned, so an upper bound is enough; the count itself is already out of range.
bool valid_pstate(unsigned pstate) { return pstate < nvml_abi::kPerformanceStateCount; }

}  // namespace

extern "C" {

nvmlReturn_t nvmlInit_v2(void) {
    // The only entry point that passes false here, since it has to work while the depth is still
    // 0.
    VZ_BEGIN_CALL("nvmlInit_v2", false);
    // Initialisation nests: after two successful calls, the library stays usable until the second
    // nvmlShutdown.
    ++call.state().nvml_init_depth;
    ++call.state().counters.nvml_inits;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlShutdown(void) {
    VZ_BEGIN_CALL("nvmlShutdown", true);
    // The initialisation check above guarantees a depth of at least 1, so this cannot go below
    // zero. One shutdown too many answers "uninitialized" and is not counted.
    --call.state().nvml_init_depth;
    ++call.state().counters.nvml_shutdowns;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* count) {
    VZ_BEGIN_CALL("nvmlDeviceGetCount_v2", true);
    return read_value(count, static_cast<unsigned>(call.state().gpus.size()));
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) {
    VZ_BEGIN_CALL("nvmlDeviceGetHandleByIndex_v2", true, index);
    if (device == nullptr || index >= call.state().gpus.size()) return nvml_abi::kErrorInvalidArgument;
    *device = handle_for(index);
    return nvml_abi::kSuccess;
}

#ifndef VZ_FAKE_NVML_PARTIAL
nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
    // Wrapped in a std::string so that the log shows the UUID instead of "buffer". Null is
    // replaced first, because a std::string must not be built from a null pointer and the check
    // for it comes only afterwards.
    VZ_BEGIN_CALL("nvmlDeviceGetHandleByUUID", true, std::string(uuid == nullptr ? "null" : uuid));
    if (uuid == nullptr || device == nullptr) return nvml_abi::kErrorInvalidArgument;
    const auto& gpus = call.state().gpus;
    for (std::size_t index = 0; index < gpus.size(); ++index) {
        // The whole text has to match, including case; if two GPUs share a UUID, the lower index
        // wins.
        if (gpus[index].uuid == uuid) {
            *device = handle_for(index);
            return nvml_abi::kSuccess;
        }
    }
    return nvml_abi::kErrorNotFound;
}
#endif

nvmlReturn_t nvmlDeviceGetIndex(nvmlDevice_t device, unsigned* index) {
    VZ_BEGIN_CALL("nvmlDeviceGetIndex", true, device);
    VZ_DEVICE_GPU(device);
    // gpu points into the model's own GPU array, so its distance from the first element is the
    // index.
    return read_value(index, static_cast<unsigned>(gpu - call.state().gpus.data()));
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    VZ_BEGIN_CALL("nvmlDeviceGetPciInfo_v3", true, device);
    VZ_DEVICE_GPU(device);
    if (pci == nullptr) return nvml_abi::kErrorInvalidArgument;
    *pci = nvmlPciInfo_t{};
    // The structure was zeroed just above and at most size minus one bytes are copied, so both id
    // texts end in a NUL even when the bus id is cut short.
    std::memcpy(pci->busIdLegacy, gpu->bus_id.data(), std::min(gpu->bus_id.size(), sizeof pci->busIdLegacy - 1));
    std::memcpy(pci->busId, gpu->bus_id.data(), std::min(gpu->bus_id.size(), sizeof pci->busId - 1));
    pci->domain = gpu->pci_domain;
    pci->bus = gpu->pci_bus;
    pci->device = gpu->pci_device;
    pci->pciDeviceId = gpu->pci_device_id;
    // One fixed value for all GPUs, whereas the ids above come from each GPU's state.
    pci->pciSubSystemId = 0x16101462;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) {
    VZ_BEGIN_CALL("nvmlDeviceGetName", true, device, length);
    VZ_DEVICE_GPU(device);
    return copy_text(gpu->name, name, length);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned length) {
    VZ_BEGIN_CALL("nvmlDeviceGetUUID", true, device, length);
    VZ_DEVICE_GPU(device);
    return copy_text(gpu->uuid, uuid, length);
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned length) {
    VZ_BEGIN_CALL("nvmlSystemGetDriverVersion", true, length);
    return copy_text(call.state().driver_version, version, length);
}

#ifndef VZ_FAKE_NVML_PARTIAL
nvmlReturn_t nvmlDeviceGetArchitecture(nvmlDevice_t device, unsigned* architecture) {
    VZ_BEGIN_CALL("nvmlDeviceGetArchitecture", true, device);
    VZ_DEVICE_GPU(device);
    return read_value(architecture, gpu->architecture);
}
#endif

nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
    VZ_BEGIN_CALL("nvmlDeviceGetMemoryInfo_v2", true, device);
    VZ_DEVICE_GPU(device);
    if (memory == nullptr) return nvml_abi::kErrorInvalidArgument;
    // The caller must fill in the version before the call. On a mismatch the structure is left as
    // it came.
    if (memory->version != nvml_abi::kMemoryV2Version) return nvml_abi::kErrorArgumentVersionMismatch;
    // The four figures are copied independently; nothing here makes used, free and reserved add up
    // to the total.
    memory->total = gpu->memory_total;
    memory->reserved = gpu->memory_reserved;
    memory->free = gpu->memory_free;
    memory->used = gpu->memory_used;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, unsigned sensor, unsigned* celsius) {
    VZ_BEGIN_CALL("nvmlDeviceGetTemperature", true, device, sensor);
    VZ_DEVICE_GPU(device);
    if (sensor != nvml_abi::kTemperatureSensorGpu) return nvml_abi::kErrorInvalidArgument;
    return read_value(celsius, gpu->temperature_c);
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned* milliwatts) {
    VZ_BEGIN_CALL("nvmlDeviceGetPowerUsage", true, device);
    VZ_DEVICE_GPU(device);
    return read_value(milliwatts, gpu->power_usage_mw);
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* rates) {
    VZ_BEGIN_CALL("nvmlDeviceGetUtilizationRates", true, device);
    VZ_DEVICE_GPU(device);
    if (rates == nullptr) return nvml_abi::kErrorInvalidArgument;
    *rates = nvmlUtilization_t{gpu->utilization_gpu, gpu->utilization_memory};
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, unsigned clock_type, unsigned* mhz) {
    VZ_BEGIN_CALL("nvmlDeviceGetClockInfo", true, device, clock_type);
    VZ_DEVICE_GPU(device);
    // Guards the array access below, which relies on clocks_mhz having an entry for each clock
    // type.
    if (clock_type >= nvml_abi::kClockTypeCount) return nvml_abi::kErrorInvalidArgument;
    return read_value(mhz, gpu->clocks_mhz[clock_type]);
}

nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device, unsigned long long* mask) {
    VZ_BEGIN_CALL("nvmlDeviceGetCurrentClocksThrottleReasons", true, device);
    VZ_DEVICE_GPU(device);
    if (mask == nullptr) return nvml_abi::kErrorInvalidArgument;
    *mask = gpu->throttle_reasons;
    return nvml_abi::kSuccess;
}

#ifndef VZ_FAKE_NVML_PARTIAL
nvmlReturn_t nvmlDeviceGetNumFans(nvmlDevice_t device, unsigned* count) {
    VZ_BEGIN_CALL("nvmlDeviceGetNumFans", true, device);
    VZ_DEVICE_GPU(device);
    return read_value(count, static_cast<unsigned>(gpu->fans.size()));
}
#endif

nvmlReturn_t nvmlDeviceGetMinMaxFanSpeed(nvmlDevice_t device, unsigned* min, unsigned* max) {
    VZ_BEGIN_CALL("nvmlDeviceGetMinMaxFanSpeed", true, device);
    VZ_DEVICE_GPU(device);
    // Both pointers are checked before either is written, so a refused call leaves no half-filled
    // answer.
    if (min == nullptr || max == nullptr) return nvml_abi::kErrorInvalidArgument;
    *min = gpu->fan_min_pct;
    *max = gpu->fan_max_pct;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetFanSpeed_v2(nvmlDevice_t device, unsigned fan, unsigned* percent) {
    VZ_BEGIN_CALL("nvmlDeviceGetFanSpeed_v2", true, device, fan);
    VZ_DEVICE_GPU(device);
    // Fans count from 0, so a GPU without fans refuses every index.
    if (fan >= gpu->fans.size()) return nvml_abi::kErrorInvalidArgument;
    return read_value(percent, gpu->fans[fan].speed_pct);
}

nvmlReturn_t nvmlDeviceSetFanSpeed_v2(nvmlDevice_t device, unsigned fan, unsigned percent) {
    VZ_BEGIN_CALL("nvmlDeviceSetFanSpeed_v2", true, device, fan, percent);
    VZ_DEVICE_GPU(device);
    // Only the 100 percent ceiling applies. The GPU's own fan minimum and maximum are not
    // consulted, so a speed outside them is accepted and stored.
    if (fan >= gpu->fans.size() || percent > 100) return nvml_abi::kErrorInvalidArgument;
    // Speed and manual mode change together, and the next nvmlDeviceGetFanSpeed_v2 reports the new
    // speed at once.
    gpu->fans[fan] = fakegpu::FanState{percent, true};
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceSetDefaultFanSpeed_v2(nvmlDevice_t device, unsigned fan) {
    VZ_BEGIN_CALL("nvmlDeviceSetDefaultFanSpeed_v2", true, device, fan);
    VZ_DEVICE_GPU(device);
    if (fan >= gpu->fans.size()) return nvml_abi::kErrorInvalidArgument;
    // Only the mode changes. A fan set to 60 percent goes on reporting 60 until something else
    // changes its speed.
    gpu->fans[fan].manual = false;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetPowerManagementLimitConstraints(nvmlDevice_t device, unsigned* min_milliwatts,
                                                          unsigned* max_milliwatts) {
    VZ_BEGIN_CALL("nvmlDeviceGetPowerManagementLimitConstraints", true, device);
    VZ_DEVICE_GPU(device);
    if (min_milliwatts == nullptr || max_milliwatts == nullptr) return nvml_abi::kErrorInvalidArgument;
    *min_milliwatts = gpu->min_limit_mw;
    *max_milliwatts = gpu->max_limit_mw;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetPowerManagementMode(nvmlDevice_t device, unsigned* mode) {
    VZ_BEGIN_CALL("nvmlDeviceGetPowerManagementMode", true, device);
    VZ_DEVICE_GPU(device);
    return read_value(mode, gpu->power_mode);
}

nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t device, unsigned* milliwatts) {
    VZ_BEGIN_CALL("nvmlDeviceGetPowerManagementLimit", true, device);
    VZ_DEVICE_GPU(device);
    return read_value(milliwatts, gpu->power_limit_mw);
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned* milliwatts) {
    VZ_BEGIN_CALL("nvmlDeviceGetEnforcedPowerLimit", true, device);
    VZ_DEVICE_GPU(device);
    return read_value(milliwatts, gpu->enforced_limit_mw);
}

nvmlReturn_t nvmlDeviceGetPowerManagementDefaultLimit(nvmlDevice_t device, unsigned* milliwatts) {
    VZ_BEGIN_CALL("nvmlDeviceGetPowerManagementDefaultLimit", true, device);
    VZ_DEVICE_GPU(device);
    return read_value(milliwatts, gpu->default_limit_mw);
}

nvmlReturn_t nvmlDeviceSetPowerManagementLimit(nvmlDevice_t device, unsigned milliwatts) {
    VZ_BEGIN_CALL("nvmlDeviceSetPowerManagementLimit", true, device, milliwatts);
    VZ_DEVICE_GPU(device);
    // Both ends of the range are allowed.
    if (milliwatts < gpu->min_limit_mw || milliwatts > gpu->max_limit_mw) return nvml_abi::kErrorInvalidArgument;
    // The requested and the enforced limit are separate fields that a model can set apart; a
    // successful call makes them equal again. The default limit is not touched.
    gpu->power_limit_mw = gpu->enforced_limit_mw = milliwatts;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceSetPersistenceMode(nvmlDevice_t device, unsigned enabled) {
    VZ_BEGIN_CALL("nvmlDeviceSetPersistenceMode", true, device, enabled);
    VZ_DEVICE_GPU(device);
    if (enabled > 1) return nvml_abi::kErrorInvalidArgument;
    gpu->persistence = enabled == 1;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetSupportedMemoryClocks(nvmlDevice_t device, unsigned* count, unsigned* mhz) {
    // Logs the room the caller offered, before the answer overwrites it. A null count logs as 0
    // and is refused later, in answer_list().
    VZ_BEGIN_CALL("nvmlDeviceGetSupportedMemoryClocks", true, device, count == nullptr ? 0u : *count);
    VZ_DEVICE_GPU(device);
    return answer_list(gpu->memory_clocks, count, mhz);
}

nvmlReturn_t nvmlDeviceGetSupportedGraphicsClocks(nvmlDevice_t device, unsigned memory_mhz, unsigned* count,
                                                  unsigned* mhz) {
    VZ_BEGIN_CALL("nvmlDeviceGetSupportedGraphicsClocks", true, device, memory_mhz, count == nullptr ? 0u : *count);
    VZ_DEVICE_GPU(device);
    // Uses find() so that asking about an unknown memory clock does not add an entry to the map.
    // This lookup comes before the count is checked, so an unknown clock answers "not supported"
    // even with a null count.
    auto clocks = gpu->graphics_clocks.find(memory_mhz);
    if (clocks == gpu->graphics_clocks.end()) return nvml_abi::kErrorNotSupported;
    return answer_list(clocks->second, count, mhz);
}

nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned min_mhz, unsigned max_mhz) {
    VZ_BEGIN_CALL("nvmlDeviceSetGpuLockedClocks", true, device, min_mhz, max_mhz);
    VZ_DEVICE_GPU(device);
    // Equal values are allowed and pin the clock to one frequency. The range is not compared with
    // the supported clocks.
    if (min_mhz > max_mhz) return nvml_abi::kErrorInvalidArgument;
    gpu->locked_clocks = std::pair{min_mhz, max_mhz};
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) {
    VZ_BEGIN_CALL("nvmlDeviceResetGpuLockedClocks", true, device);
    VZ_DEVICE_GPU(device);
    // Succeeds as well when no range was locked.
    gpu->locked_clocks.reset();
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceResetMemoryLockedClocks(nvmlDevice_t device) {
    VZ_BEGIN_CALL("nvmlDeviceResetMemoryLockedClocks", true, device);
    VZ_DEVICE_GPU(device);
    // No entry point here sets this flag to true, so a lock for this call to clear has to be put
    // into the model beforehand.
    gpu->memory_clocks_locked = false;
    return nvml_abi::kSuccess;
}

nvmlReturn_t nvmlDeviceGetClockOffsets(nvmlDevice_t device, nvmlClockOffset_t* offset) {
    // The structure carries the question as well as the answer, so the type and performance state
    // asked for are logged before anything is overwritten.
    VZ_BEGIN_CALL("nvmlDeviceGetClockOffsets", true, device, offset == nullptr ? 0u : offset->type,
                  offset == nullptr ? 0u : offset->pstate);
    VZ_DEVICE_GPU(device);
    if (offset == nullptr) return nvml_abi::kErrorInvalidArgument;
    if (offset->version != nvml_abi::kClockOffsetVersion) return nvml_abi::kErrorArgumentVersionMismatch;
    if (offset->type >= nvml_abi::kClockTypeCount || !valid_pstate(offset->pstate)) {
        return nvml_abi::kErrorInvalidArgument;
    }
    // The performance state is checked but does not select anything: one offset is kept per clock
    // type, so an offset set for one state is read back for every valid state.
    const fakegpu::ClockOffsetState& state = gpu->clock_offsets[offset->type];
    offset->clockOffsetMHz = state.offset_mhz;
    offset->minClockOffsetMHz = state.min_mhz;
    offset->maxClockOffsetMHz = state.max_mhz;
    // Lets the model answer for another performance state than the one asked for; without it the
    // caller's value stays in place.
    if (gpu->offset_reply_pstate) offset->pstate = *gpu->offset_reply_pstate;
    return nvml_abi::kSuccess;
}

#ifndef VZ_FAKE_NVML_PARTIAL
nvmlReturn_t nvmlDeviceSetClockOffsets(nvmlDevice_t device, nvmlClockOffset_t* offset) {
    // The fallback for the offset is a signed 0, unlike the others. With 0u the whole expression
    // would be unsigned, and an offset of -200 would log as 4294967096.
    VZ_BEGIN_CALL("nvmlDeviceSetClockOffsets", true, device, offset == nullptr ? 0u : offset->type,
                  offset == nullptr ? 0u : offset->pstate, offset == nullptr ? 0 : offset->clockOffsetMHz);
    VZ_DEVICE_GPU(device);
    if (offset == nullptr) return nvml_abi::kErrorInvalidArgument;
    if (offset->version != nvml_abi::kClockOffsetVersion) return nvml_abi::kErrorArgumentVersionMismatch;
    if (offset->type >= nvml_abi::kClockTypeCount || !valid_pstate(offset->pstate)) {
        return nvml_abi::kErrorInvalidArgument;
    }
    fakegpu::ClockOffsetState& state = gpu->clock_offsets[offset->type];
    // The limits themselves are allowed: with a minimum of -200, an offset of -200 passes and -201
    // is refused. The stored offset changes only after all checks have passed.
    if (offset->clockOffsetMHz < state.min_mhz || offset->clockOffsetMHz > state.max_mhz) {
        return nvml_abi::kErrorInvalidArgument;
    }
    state.offset_mhz = offset->clockOffsetMHz;
    return nvml_abi::kSuccess;
}
#endif

nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v3(nvmlDevice_t device, unsigned* count,
                                                      nvmlProcessInfo_t* processes) {
    // A typical count query for the first GPU logs its arguments as "0, 0, null", and the fetch
    // that follows as "0, 2, buffer" when there are two processes.
    VZ_BEGIN_CALL("nvmlDeviceGetGraphicsRunningProcesses_v3", true, device, count == nullptr ? 0u : *count, processes);
    VZ_DEVICE_GPU(device);
    return answer_processes(*gpu, gpu->graphics_pids, count, processes);
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned* count,
                                                     nvmlProcessInfo_t* processes) {
    VZ_BEGIN_CALL("nvmlDeviceGetComputeRunningProcesses_v3", true, device, count == nullptr ? 0u : *count, processes);
    VZ_DEVICE_GPU(device);
    return answer_processes(*gpu, gpu->compute_pids, count, processes);
}

}  // extern "C"

namespace {

// Runs while the library is being loaded, before dlopen returns, so the load is noted even if no
// entry point is ever called.
__attribute__((constructor)) void on_load() { fakegpu::note_library_event("libnvidia-ml.so.1", true); }
// Runs when the last reference to the library is closed, or at process exit if it is still loaded
// then.
__attribute__((destructor)) void on_unload() { fakegpu::note_library_event("libnvidia-ml.so.1", false); }

}  // namespace
