#include "engine/nvidia_gpu.hpp"

// Interim until the NVIDIA backend is merged: no GPU can be opened.
GpuResult<std::unique_ptr<EngineGpu>> open_nvidia_engine_gpu(std::uint32_t) {
    return GpuError{"NVIDIA backend is not available in this build", 0};
}
