// Our own declarations of the parts of NVIDIA's management library (libnvidia-ml.so.1) that the
// backend calls. The library is loaded at run time and every entry point is resolved by name,
// so only the C types and the function signatures are declared here; every layout is checked
// against the driver's 64-bit ABI below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvml_abi {

// nvmlReturn_t: a 32-bit enum in the driver's ABI.
using nvmlReturn_t = std::uint32_t;

// These values are part of the driver's ABI and are compared with what it returns, so they must
// not be renumbered.
inline constexpr nvmlReturn_t kSuccess = 0;
inline constexpr nvmlReturn_t kErrorUninitialized = 1;
inline constexpr nvmlReturn_t kErrorInvalidArgument = 2;
inline constexpr nvmlReturn_t kErrorNotSupported = 3;
inline constexpr nvmlReturn_t kErrorNoPermission = 4;
inline constexpr nvmlReturn_t kErrorNotFound = 6;
// Not always a failure: the list queries answer this when the buffer is too small and put the
// needed count in the count argument.
inline constexpr nvmlReturn_t kErrorInsufficientSize = 7;
inline constexpr nvmlReturn_t kErrorFunctionNotFound = 13;
// The driver's answer when a structure's version tag is one it does not accept.
inline constexpr nvmlReturn_t kErrorArgumentVersionMismatch = 25;
// Also used by the backend itself, for a library that cannot be loaded and for a process count too
// large to believe.
inline constexpr nvmlReturn_t kErrorUnknown = 999;

// An opaque device handle owned by the library.
struct nvmlDevice_st;
using nvmlDevice_t = nvmlDevice_st*;

// Buffer sizes the driver's strings fit in.
inline constexpr unsigned kDeviceNameBufferSize = 96;
// Shared by the identity query and the uuid comparison in index resolution, so both read the text
// with the same room.
inline constexpr unsigned kDeviceUuidBufferSize = 96;
inline constexpr unsigned kDriverVersionBufferSize = 80;

// Clock domain numbers as the driver expects them in its clock type arguments.
inline constexpr unsigned kClockGraphics = 0;
inline constexpr unsigned kClockSm = 1;
inline constexpr unsigned kClockMemory = 2;
inline constexpr unsigned kClockVideo = 3;
// One past the last clock type, used as an exclusive bound: 3 is valid, 4 is not.
inline constexpr unsigned kClockTypeCount = 4;

// Performance states P0..P15, and the driver's "unknown" state.
inline constexpr unsigned kPerformanceStateCount = 16;
// Lies outside 0 to 15, so a range check alone would reject it; validation accepts it separately.
inline constexpr unsigned kPerformanceStateUnknown = 32;

inline constexpr unsigned kTemperatureSensorGpu = 0;

// Filled by the driver, so order and sizes are fixed: 16 characters, five 4-byte numbers and 32
// characters make 68 bytes without padding.
struct nvmlPciInfo_t {
    // The older, shorter form of the bus id. The backend reads busId at the end of the structure,
    // but this field must stay to keep the offsets.
    char busIdLegacy[16];
    unsigned domain;
    unsigned bus;
    unsigned device;
    // Device id and vendor id packed into one 32-bit number.
    unsigned pciDeviceId;
    unsigned pciSubSystemId;
    char busId[32];
};

// NVML version tags hold the structure version in the top byte and its size below: version 2 and
// 0x28, which is 40 bytes. A change of layout needs a new tag as well as new checks below.
inline constexpr unsigned kMemoryV2Version = 0x02000028;

// The caller sets version and the driver fills in the rest, in bytes. Four bytes of padding follow
// version so that total starts at 8; four 8-byte numbers then bring the size to 40.
struct nvmlMemory_v2_t {
    unsigned version;
    unsigned long long total;
    // Memory the driver and firmware keep for themselves, counted apart from used.
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};

// Both are percentages over the driver's last sampling period, not instant values.
struct nvmlUtilization_t {
    unsigned gpu;
    unsigned memory;
};

// One process of the _v3 running-process queries.
struct nvmlProcessInfo_t {
    // The census reads this field alone. The others still matter, because they set the 24-byte
    // distance between records in the array the driver fills; a wrong size would misread every
    // record after the first.
    unsigned pid;
    // Starts at 8, after four bytes of padding behind pid.
    unsigned long long usedGpuMemory;
    unsigned gpuInstanceId;
    unsigned computeInstanceId;
};

// Same scheme as the memory tag: version 1 in the top byte and 0x18, the 24 bytes of six 4-byte
// fields.
inline constexpr unsigned kClockOffsetVersion = 0x01000018;

// Goes both ways. A read sends version, type and pstate and gets the offsets back; a write also
// sends clockOffsetMHz.
struct nvmlClockOffset_t {
    unsigned version;
    unsigned type;
    unsigned pstate;
    // Signed, since an offset may lower the clock as well as raise it.
    int clockOffsetMHz;
    int minClockOffsetMHz;
    int maxClockOffsetMHz;
};

// The driver writes through these layouts by position, so a shifted field would give wrong values
// or overrun the object without any error. The checks turn that into a failed build.
static_assert(sizeof(nvmlPciInfo_t) == 68);
static_assert(offsetof(nvmlPciInfo_t, domain) == 16);
static_assert(offsetof(nvmlPciInfo_t, bus) == 20);
static_assert(offsetof(nvmlPciInfo_t, device) == 24);
static_assert(offsetof(nvmlPciInfo_t, pciDeviceId) == 28);
static_assert(offsetof(nvmlPciInfo_t, pciSubSystemId) == 32);
static_assert(offsetof(nvmlPciInfo_t, busId) == 36);

// The gap between the 4-byte version and total at 8 is alignment padding, which this check and the
// next pin down.
static_assert(sizeof(nvmlMemory_v2_t) == 40);
static_assert(offsetof(nvmlMemory_v2_t, total) == 8);
static_assert(offsetof(nvmlMemory_v2_t, reserved) == 16);
static_assert(offsetof(nvmlMemory_v2_t, free) == 24);
static_assert(offsetof(nvmlMemory_v2_t, used) == 32);

static_assert(sizeof(nvmlUtilization_t) == 8);
static_assert(offsetof(nvmlUtilization_t, memory) == 4);

// Size matters as much as offsets here, since the driver fills an array of these.
static_assert(sizeof(nvmlProcessInfo_t) == 24);
static_assert(offsetof(nvmlProcessInfo_t, usedGpuMemory) == 8);
static_assert(offsetof(nvmlProcessInfo_t, gpuInstanceId) == 16);
static_assert(offsetof(nvmlProcessInfo_t, computeInstanceId) == 20);

// The size must also agree with the low part of kClockOffsetVersion, 0x18.
static_assert(sizeof(nvmlClockOffset_t) == 24);
static_assert(offsetof(nvmlClockOffset_t, type) == 4);
static_assert(offsetof(nvmlClockOffset_t, pstate) == 8);
static_assert(offsetof(nvmlClockOffset_t, clockOffsetMHz) == 12);
static_assert(offsetof(nvmlClockOffset_t, minClockOffsetMHz) == 16);
static_assert(offsetof(nvmlClockOffset_t, maxClockOffsetMHz) == 20);

// Every entry point the backend resolves: X(name, parameter list). All return nvmlReturn_t.
// The list is the one place that names them, so the loader's table and the signatures agree.
#define VZ_NVML_ENTRY_POINTS(X)                                                                          \
    X(nvmlInit_v2, (void))                                                                               \
    X(nvmlShutdown, (void))                                                                              \
    X(nvmlDeviceGetCount_v2, (unsigned* count))                                                          \
    X(nvmlDeviceGetHandleByIndex_v2, (unsigned index, nvml_abi::nvmlDevice_t* device))                   \
    X(nvmlDeviceGetHandleByUUID, (const char* uuid, nvml_abi::nvmlDevice_t* device))                     \
    X(nvmlDeviceGetIndex, (nvml_abi::nvmlDevice_t device, unsigned* index))                              \
    X(nvmlDeviceGetPciInfo_v3, (nvml_abi::nvmlDevice_t device, nvml_abi::nvmlPciInfo_t* pci))            \
    X(nvmlDeviceGetName, (nvml_abi::nvmlDevice_t device, char* name, unsigned length))                   \
    X(nvmlDeviceGetUUID, (nvml_abi::nvmlDevice_t device, char* uuid, unsigned length))                   \
    X(nvmlSystemGetDriverVersion, (char* version, unsigned length))                                      \
    X(nvmlDeviceGetArchitecture, (nvml_abi::nvmlDevice_t device, unsigned* architecture))                \
    X(nvmlDeviceGetMemoryInfo_v2, (nvml_abi::nvmlDevice_t device, nvml_abi::nvmlMemory_v2_t* memory))    \
    X(nvmlDeviceGetTemperature, (nvml_abi::nvmlDevice_t device, unsigned sensor, unsigned* celsius))     \
    X(nvmlDeviceGetPowerUsage, (nvml_abi::nvmlDevice_t device, unsigned* milliwatts))                    \
    X(nvmlDeviceGetUtilizationRates, (nvml_abi::nvmlDevice_t device, nvml_abi::nvmlUtilization_t* rates)) \
    X(nvmlDeviceGetClockInfo, (nvml_abi::nvmlDevice_t device, unsigned clock_type, unsigned* mhz))        \
    X(nvmlDeviceGetCurrentClocksThrottleReasons, (nvml_abi::nvmlDevice_t device, unsigned long long* mask)) \
    X(nvmlDeviceGetNumFans, (nvml_abi::nvmlDevice_t device, unsigned* count))                            \
    X(nvmlDeviceGetMinMaxFanSpeed, (nvml_abi::nvmlDevice_t device, unsigned* min, unsigned* max))        \
    X(nvmlDeviceGetFanSpeed_v2, (nvml_abi::nvmlDevice_t device, unsigned fan, unsigned* percent))        \
    X(nvmlDeviceSetFanSpeed_v2, (nvml_abi::nvmlDevice_t device, unsigned fan, unsigned percent))         \
    X(nvmlDeviceSetDefaultFanSpeed_v2, (nvml_abi::nvmlDevice_t device, unsigned fan))                    \
    X(nvmlDeviceGetPowerManagementLimitConstraints,                                                      \
      (nvml_abi::nvmlDevice_t device, unsigned* min_milliwatts, unsigned* max_milliwatts))               \
    X(nvmlDeviceGetPowerManagementMode, (nvml_abi::nvmlDevice_t device, unsigned* mode))                 \
    X(nvmlDeviceGetPowerManagementLimit, (nvml_abi::nvmlDevice_t device, unsigned* milliwatts))          \
    X(nvmlDeviceGetEnforcedPowerLimit, (nvml_abi::nvmlDevice_t device, unsigned* milliwatts))            \
    X(nvmlDeviceGetPowerManagementDefaultLimit, (nvml_abi::nvmlDevice_t device, unsigned* milliwatts))   \
    X(nvmlDeviceSetPowerManagementLimit, (nvml_abi::nvmlDevice_t device, unsigned milliwatts))           \
    X(nvmlDeviceSetPersistenceMode, (nvml_abi::nvmlDevice_t device, unsigned enabled))                   \
    X(nvmlDeviceGetSupportedMemoryClocks, (nvml_abi::nvmlDevice_t device, unsigned* count, unsigned* mhz)) \
    X(nvmlDeviceGetSupportedGraphicsClocks,                                                              \
      (nvml_abi::nvmlDevice_t device, unsigned memory_mhz, unsigned* count, unsigned* mhz))              \
    X(nvmlDeviceSetGpuLockedClocks, (nvml_abi::nvmlDevice_t device, unsigned min_mhz, unsigned max_mhz)) \
    X(nvmlDeviceResetGpuLockedClocks, (nvml_abi::nvmlDevice_t device))                                   \
    X(nvmlDeviceResetMemoryLockedClocks, (nvml_abi::nvmlDevice_t device))                                \
    X(nvmlDeviceGetClockOffsets, (nvml_abi::nvmlDevice_t device, nvml_abi::nvmlClockOffset_t* offset))   \
    X(nvmlDeviceSetClockOffsets, (nvml_abi::nvmlDevice_t device, nvml_abi::nvmlClockOffset_t* offset))   \
    X(nvmlDeviceGetGraphicsRunningProcesses_v3,                                                          \
      (nvml_abi::nvmlDevice_t device, unsigned* count, nvml_abi::nvmlProcessInfo_t* processes))          \
    X(nvmlDeviceGetComputeRunningProcesses_v3,                                                           \
      (nvml_abi::nvmlDevice_t device, unsigned* count, nvml_abi::nvmlProcessInfo_t* processes))

// One function type per entry point, named after it: nvml_abi::fn::nvmlInit_v2 and so on.
namespace fn {
// The parameter list brings its own parentheses, so nvmlShutdown becomes a function type,
// nvmlReturn_t(void), not a pointer. That is why users write the star themselves, as in
// fn::nvmlShutdown*.
#define VZ_NVML_DECLARE_FUNCTION_TYPE(name, parameters) using name = nvml_abi::nvmlReturn_t parameters;
// Expands to one alias per entry in the list. A new entry point needs just a new line there; its
// type, its null-initialised pointer and its lookup follow from it.
VZ_NVML_ENTRY_POINTS(VZ_NVML_DECLARE_FUNCTION_TYPE)
#undef VZ_NVML_DECLARE_FUNCTION_TYPE
}  // namespace fn

}  // namespace nvml_abi
