// The GPU as an engine drives it: the GpuBackend operations, plus the NVIDIA backend's own
// memory-offset and V/F-curve calls that the profile steps write and read back through.
//
// The engine always runs on the NVIDIA backend; this seam lets the apply steps and the engine
// body run on any GPU that can answer these calls (the mock adapter of the tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "gpu/backend.hpp"

class EngineGpu {
public:
    virtual ~EngineGpu() = default;

    // The interface operations of the same GPU.
    virtual const GpuBackend& backend() const = 0;

    // The current offset of one clock domain; absent when it cannot be read.
    virtual std::optional<std::int32_t> clock_offset_mhz(ClockType clock_type) const = 0;

    // Writes one clock domain's offset and reads it back at once; the read-back is absent when
    // that read fails.
    virtual GpuResult<std::optional<std::int32_t>> set_clock_offset_mhz(ClockType clock_type,
                                                                         std::int32_t offset_mhz) const = 0;

    // Reads the V/F curve from the driver into the copy that vf_points() answers from.
    virtual GpuStatus read_vf_curve() const = 0;
};

// Opens the GPU an engine runs on, by GPU index.
using EngineGpuOpener = std::function<GpuResult<std::unique_ptr<EngineGpu>>(std::uint32_t gpu_index)>;
