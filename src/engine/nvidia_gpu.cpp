/*
 * Adapts the NVIDIA backend to the engine's GPU interface: open_nvidia_engine_gpu opens the
 * backend and wraps it in an object whose methods forward to it unchanged.
 */
#include "engine/nvidia_gpu.hpp"

#include "gpu/nvapi.hpp"

namespace {

class NvidiaEngineGpu final : public EngineGpu {
public:
    explicit NvidiaEngineGpu(std::unique_ptr<NvidiaBackend> backend) : backend_(std::move(backend)) {}

    // The reference points into backend_, so it must not be used after this object is gone.
    const GpuBackend& backend() const override { return *backend_; }
    std::optional<std::int32_t> clock_offset_mhz(ClockType clock_type) const override {
        return backend_->clock_offset_mhz(clock_type);
    }
    GpuResult<std::optional<std::int32_t>> set_clock_offset_mhz(ClockType clock_type,
                                                                 std::int32_t offset_mhz) const override {
        return backend_->set_clock_offset_mhz(clock_type, offset_mhz);
    }
    GpuStatus read_vf_curve() const override { return backend_->read_vf_curve(); }

private:
    std::unique_ptr<NvidiaBackend> backend_;
};

}  // namespace

GpuResult<std::unique_ptr<EngineGpu>> open_nvidia_engine_gpu(std::uint32_t gpu_index) {
    auto opened = open_nvidia_backend(gpu_index);
    // A failed open passes its error on and creates no object.
    if (!opened) return opened.error();
    return std::unique_ptr<EngineGpu>(std::make_unique<NvidiaEngineGpu>(std::move(opened.value())));
}
