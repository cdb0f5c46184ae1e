// NVIDIA's management library, loaded at run time, and the NVML calls that are used outside a
// whole backend: the GPU client census, the resolution of a GPU uuid to its present index.
#pragma once

#include <cstdint>
#include <string_view>

#include "gpu/backend.hpp"
#include "gpu/nvml_abi.hpp"

inline constexpr const char* kNvmlLibraryName = "libnvidia-ml.so.1";

// Every entry point, resolved by name when the library is loaded; null when the library lacks it.
struct NvmlFunctions {
#define VZ_NVML_FUNCTION_POINTER(name, parameters) nvml_abi::fn::name* name = nullptr;
    VZ_NVML_ENTRY_POINTS(VZ_NVML_FUNCTION_POINTER)
#undef VZ_NVML_FUNCTION_POINTER
};

// Calls an entry point, answering FUNCTION_NOT_FOUND for one the library lacks.
template <class Function, class... Arguments>
nvml_abi::nvmlReturn_t call_nvml(Function* function, Arguments... arguments) {
    if (function == nullptr) return static_cast<nvml_abi::nvmlReturn_t>(kNvmlErrorFunctionNotFound);
    return function(arguments...);
}

// libnvidia-ml.so.1, loaded and initialised. Destroying it shuts NVML down and unloads the
// library; both happen only for a library whose nvmlInit_v2 succeeded.
class NvmlLibrary {
public:
    // Loads the library, resolves the entry points and calls nvmlInit_v2. Any failure is the
    // error of "nvmlInit_v2" (999 when the library cannot be loaded), and nothing stays loaded.
    static GpuResult<NvmlLibrary> open();

    NvmlLibrary(NvmlLibrary&& other) noexcept;
    NvmlLibrary& operator=(NvmlLibrary&& other) noexcept;
    NvmlLibrary(const NvmlLibrary&) = delete;
    NvmlLibrary& operator=(const NvmlLibrary&) = delete;
    ~NvmlLibrary();

    const NvmlFunctions& functions() const { return functions_; }

    // The device handle for an index; the error of "nvmlDeviceGetHandleByIndex_v2".
    GpuResult<nvml_abi::nvmlDevice_t> device_handle(std::uint32_t index) const;

    // nvmlShutdown, then unloads the library; the error of "nvmlShutdown" (the library is
    // unloaded all the same). Afterwards the object holds nothing.
    GpuStatus shutdown();

private:
    NvmlLibrary(void* handle, const NvmlFunctions& functions) : handle_(handle), functions_(functions) {}

    void* handle_ = nullptr;
    NvmlFunctions functions_;
};

// The pids holding a graphics context, then those holding a compute context, each list
// ascending without repeats; the error of the query that failed (a failing graphics query
// stops before the compute list is asked for).
GpuResult<GpuContextPids> running_process_pids(const NvmlLibrary& nvml, nvml_abi::nvmlDevice_t device);

// The present index of the GPU with this uuid. The test switches VUZAZAZIDE_TEST_GPU_IDENTITIES
// (a JSON list of {"uuid", "index"}) and VUZAZAZIDE_TEST_INERT_ENGINE (answer saved_index)
// replace the driver; otherwise NVML is initialised for this call alone.
GpuResult<std::uint32_t> resolve_runtime_gpu_index(std::string_view uuid, std::uint32_t saved_index);
