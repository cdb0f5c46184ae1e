/*
 * Words GPU failures as GpuError values and checks or converts raw driver numbers before the rest
 * of the program uses them. The functions keep no state; the three NVML ones draw on one constant
 * table or the named codes. Values outside the accepted set become an absent optional or a text
 * that carries the number.
 */
#include "gpu/backend.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

struct NvmlCodeText {
    std::int64_t code;
    const char* text;
};

// Our own wording of the NVML return codes the driver documents.
constexpr NvmlCodeText kNvmlDescriptions[] = {
    {0, "success"},
    {1, "NVML was not initialized"},
    {2, "an invalid argument was passed"},
    {3, "the operation is not supported on this device"},
    {4, "insufficient permissions for the operation"},
    {5, "NVML was already initialized"},
    {6, "the object was not found"},
    {7, "the buffer is too small"},
    {8, "the device's external power cables are not attached"},
    {9, "the NVIDIA driver is not loaded"},
    {10, "the operation timed out"},
    {11, "the interrupt request line is not available"},
    {12, "the NVML library was not found"},
    {13, "the function is not available in this driver"},
    {14, "the infoROM is corrupted"},
    {15, "the GPU has fallen off the bus"},
    {16, "the GPU needs a reset"},
    {17, "an operating system call failed"},
    {18, "the driver and library versions do not match"},
    {19, "the GPU is in use"},
    {20, "insufficient memory"},
    {21, "no data is available"},
    {22, "the requested vGPU operation is not available with ECC enabled"},
    {23, "insufficient resources for the operation"},
    {24, "the operation frequency is not supported"},
    {25, "the structure version does not match"},
    {26, "the operation was deprecated"},
    {27, "the device is not ready"},
    {28, "the GPU is not found"},
    {29, "the state is invalid"},
    {999, "an unknown error occurred"},
};

}  // namespace

// Searches by code instead of indexing, because the codes jump from 29 to 999. A code without an
// entry, such as 30, still yields a text that names it.
std::string nvml_error_description(std::int64_t nvml_code) {
    for (const auto& entry : kNvmlDescriptions) {
        if (entry.code == nvml_code) return entry.text;
    }
    return "unrecognised NVML error code " + std::to_string(nvml_code);
}

GpuError gpu_error_from_nvml(std::string_view call, std::int64_t nvml_code, bool with_description) {
    const std::string name(call);
    // Tested before with_description is looked at, so a lacking function gets the same wording
    // either way. Its code is 0, so callers cannot recognise this case by comparing the code with
    // 13.
    if (nvml_code == kNvmlErrorFunctionNotFound) {
        return GpuError{name + " is not available on this system", 0};
    }
    std::string message = name + " failed with NVML error " + std::to_string(nvml_code);
    if (with_description) message += ": " + nvml_error_description(nvml_code);
    return GpuError{std::move(message), nvml_code};
}

GpuError gpu_error_from_device_count(std::int64_t nvml_code) {
    return GpuError{"NVML device count query failed: " + nvml_error_description(nvml_code), nvml_code};
}

GpuError gpu_error_from_nvapi(std::string_view call, std::int32_t status, std::string_view status_text) {
    std::string message(call);
    message += " failed with status " + std::to_string(status) + ": ";
    message += status_text;
    return GpuError{std::move(message), status};
}

std::string pci_device_id_text(std::uint32_t device_id) {
    if (device_id == 0) return {};
    // Room for "0x", eight digits and the NUL: 0x10DE becomes "0x000010DE".
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(device_id));
    return text;
}

// For example 250500 mW is 250.5 and gives 250, while 251500 mW is 251.5 and gives 252.
std::int64_t watts_from_milliwatts(std::uint32_t milliwatts) {
    // rint in the default rounding mode rounds halves to even, as the driver's tools do.
    return static_cast<std::int64_t>(std::rint(static_cast<double>(milliwatts) / 1000.0));
}

std::optional<GpuArchitecture> gpu_architecture_from_code(std::uint32_t code) {
    const auto unknown = static_cast<std::uint32_t>(GpuArchitecture::Unknown);
    // The range is checked before the cast, so 0, 1 or 11 never become an enum value without a
    // name. An enumerator added after Blackwell needs the upper bound raised too.
    if ((code >= 2 && code <= 10) || code == unknown) return static_cast<GpuArchitecture>(code);
    return std::nullopt;
}

std::optional<std::uint32_t> plausible_core_voltage_uv(std::uint64_t voltage_uv) {
    // Both bounds are inclusive. The test runs on the full 64 bits, so a huge reading cannot be
    // cut down to a plausible 32-bit value.
    if (voltage_uv < kCoreVoltageMinUv || voltage_uv > kCoreVoltageMaxUv) return std::nullopt;
    return static_cast<std::uint32_t>(voltage_uv);
}
