// The engine's GPU on the NVIDIA backend.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/gpu.hpp"

// Opens the NVIDIA backend for a GPU index as the engine's GPU.
GpuResult<std::unique_ptr<EngineGpu>> open_nvidia_engine_gpu(std::uint32_t gpu_index);
