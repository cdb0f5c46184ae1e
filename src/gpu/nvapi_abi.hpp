// Our own declarations of the parts of NVIDIA's driver interface (libnvidia-api.so.1) that the
// backend calls. The library exports one symbol, nvapi_QueryInterface; every other function is
// obtained by passing its 32-bit interface id to it. Buffers are fixed-size structures that
// start with a version word; only the fields the backend reads or writes are named, the rest
// is padding that stays zero. Every layout is checked below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvapi_abi {

// 0 is success; every other value is a failure, shown as a signed number.
using NvAPI_Status = std::int32_t;

inline constexpr NvAPI_Status kOk = 0;

// An opaque GPU handle owned by the library.
struct NvPhysicalGpuHandle_st;
using NvPhysicalGpuHandle = NvPhysicalGpuHandle_st*;

// The library's maximum number of physical GPUs: the size of the enumeration array.
inline constexpr std::size_t kMaxPhysicalGpus = 64;

inline constexpr std::size_t kStatusTextSize = 64;

inline constexpr const char* kQueryInterfaceSymbol = "nvapi_QueryInterface";

using QueryInterfaceFunction = void*(unsigned interface_id);

// Interface ids.
inline constexpr std::uint32_t kIdInitialize = 0x0150E828;
inline constexpr std::uint32_t kIdUnload = 0xD22BDD7E;
inline constexpr std::uint32_t kIdStatusText = 0x6C2D048C;
inline constexpr std::uint32_t kIdEnumPhysicalGpus = 0xE5AC921F;
inline constexpr std::uint32_t kIdGpuBusNumber = 0x1BE0B8E5;
inline constexpr std::uint32_t kIdCoreVoltageQuery = 0x465F9BCF;
inline constexpr std::uint32_t kIdVfPointsGetInfo = 0x507B4B59;
inline constexpr std::uint32_t kIdVfPointsGetStatus = 0x21537AD4;
inline constexpr std::uint32_t kIdVfPointsGetControl = 0x23F1B133;
inline constexpr std::uint32_t kIdVfPointsSetControl = 0x0733E009;

// Entries of every V/F table: points 0..254.
inline constexpr std::size_t kVfPointCount = 255;
// The point mask: eight little-endian words, bit j of word k is point 32k + j.
inline constexpr std::size_t kVfMaskWords = 8;

struct VoltageStatus {
    std::uint32_t version;
    std::uint8_t reserved0[36];
    std::uint32_t core_voltage_uv;
    std::uint8_t reserved1[32];
};
inline constexpr std::uint32_t kVoltageStatusVersion = 0x0001004C;

struct VfInfoEntry {
    std::uint32_t type;
    std::uint8_t voltage_based;
    std::uint8_t reserved[19];
};

struct VfInfo {
    std::uint32_t version;
    std::uint32_t mask[kVfMaskWords];
    std::uint8_t reserved[32];
    VfInfoEntry entries[kVfPointCount];
};
inline constexpr std::uint32_t kVfInfoVersion = 0x0001182C;

struct VfStatusEntry {
    std::uint32_t reserved0;
    std::uint32_t freq_khz;
    std::uint32_t voltage_uv;
    std::uint32_t base_freq_khz;
    std::uint32_t base_voltage_uv;
    std::uint8_t reserved1[328];
};

struct VfStatus {
    std::uint32_t version;
    std::uint32_t mask[kVfMaskWords];
    std::uint8_t reserved[68];
    VfStatusEntry entries[kVfPointCount];
};
inline constexpr std::uint32_t kVfStatusVersion = 0x00035B0C;

struct VfControlEntry {
    std::uint8_t reserved0[20];
    std::int32_t freq_offset_khz;
    std::uint8_t reserved1[12];
};

struct VfControl {
    std::uint32_t version;
    std::uint32_t mask[kVfMaskWords];
    std::uint8_t reserved[32];
    VfControlEntry entries[kVfPointCount];
};
inline constexpr std::uint32_t kVfControlVersion = 0x00012420;

static_assert(sizeof(VoltageStatus) == 0x4C);
static_assert(offsetof(VoltageStatus, core_voltage_uv) == 40);

static_assert(sizeof(VfInfoEntry) == 24);
static_assert(offsetof(VfInfoEntry, voltage_based) == 4);
static_assert(sizeof(VfInfo) == 0x182C);
static_assert(offsetof(VfInfo, mask) == 4);
static_assert(offsetof(VfInfo, entries) == 0x44);

static_assert(sizeof(VfStatusEntry) == 0x15C);
static_assert(offsetof(VfStatusEntry, freq_khz) == 4);
static_assert(offsetof(VfStatusEntry, voltage_uv) == 8);
static_assert(offsetof(VfStatusEntry, base_freq_khz) == 12);
static_assert(offsetof(VfStatusEntry, base_voltage_uv) == 16);
static_assert(sizeof(VfStatus) == 0x15B0C);
static_assert(offsetof(VfStatus, mask) == 4);
static_assert(offsetof(VfStatus, entries) == 0x68);

static_assert(sizeof(VfControlEntry) == 36);
static_assert(offsetof(VfControlEntry, freq_offset_khz) == 20);
static_assert(sizeof(VfControl) == 0x2420);
static_assert(offsetof(VfControl, mask) == 4);
static_assert(offsetof(VfControl, entries) == 0x44);

// The version word is the structure's size in its low half.
static_assert((kVoltageStatusVersion & 0xFFFF) == sizeof(VoltageStatus));
static_assert((kVfInfoVersion & 0xFFFF) == sizeof(VfInfo));
static_assert((kVfStatusVersion & 0xFFFF) == (sizeof(VfStatus) & 0xFFFF));
static_assert((kVfControlVersion & 0xFFFF) == sizeof(VfControl));

// Function types, as the interface ids above hand them out.
namespace fn {
using Initialize = NvAPI_Status();
using Unload = NvAPI_Status();
using StatusText = NvAPI_Status(NvAPI_Status status, char text[kStatusTextSize]);
using EnumPhysicalGpus = NvAPI_Status(NvPhysicalGpuHandle handles[kMaxPhysicalGpus], std::uint32_t* count);
using GpuBusNumber = NvAPI_Status(NvPhysicalGpuHandle gpu, std::uint32_t* bus);
using CoreVoltageQuery = NvAPI_Status(NvPhysicalGpuHandle gpu, VoltageStatus* status);
using VfPointsGetInfo = NvAPI_Status(NvPhysicalGpuHandle gpu, VfInfo* info);
using VfPointsGetStatus = NvAPI_Status(NvPhysicalGpuHandle gpu, VfStatus* status);
using VfPointsGetControl = NvAPI_Status(NvPhysicalGpuHandle gpu, VfControl* control);
using VfPointsSetControl = NvAPI_Status(NvPhysicalGpuHandle gpu, VfControl* control);
}  // namespace fn

}  // namespace nvapi_abi
