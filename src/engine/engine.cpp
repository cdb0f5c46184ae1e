/*
 * Runs one engine from opening its GPU to releasing it. The thread body opens the GPU by index,
 * compares its uuid with the runtime spec's, then hands it to run_engine and stays there until
 * that returns. Failures go to the log, and also to the starter as long as the reporter is unused.
 * The runtime spec and the seams move into the thread's closure, which keeps them alive for the
 * whole run. The fan hand-back opens the GPU on its own and needs no engine thread.
 */
#include "engine/engine.hpp"

#include "engine/setup.hpp"
#include "base/json_parse.hpp"
#include "base/log.hpp"

namespace {

using namespace std::chrono_literals;

// Reports a failure before the initial apply to the starter, then logs it.
bool report_and_log_failure(InitialApplyReporter& reporter, const std::string& text) {
    reporter.report_failure(text);
    log_message("ERROR", text);
    // This becomes the thread body's failed flag, so true stands for failure here.
    return true;
}

// Applies nothing, touches no GPU library and prints nothing; only waits to be stopped.
bool run_inert_engine(EngineThreadContext& context, const EngineClock& clock) {
    // Reported before the wait, because the starter blocks on this answer until its timeout.
    context.reporter.report_success();
    while (!context.stop.load()) clock.wait_unless_stopped(context.stop, 50ms);
    return false;
}

}  // namespace

bool run_engine_thread(const RuntimeSpec& spec, EngineThreadContext& context, const EngineSeams& seams) {
    // The seam is optional, and calling an empty std::function would throw, hence the test first.
    if (seams.inert && seams.inert()) return run_inert_engine(context, seams.clock);

    auto opened = seams.open_gpu(spec.gpu.index_at_resolution);
    if (!opened) {
        return report_and_log_failure(context.reporter,
                                      "runtime profile engine init failed: " + opened.error().message);
    }
    std::unique_ptr<EngineGpu> gpu = std::move(opened.value());

    // A copy, since the mismatch text below still needs it after the GPU is released.
    const std::string observed = gpu->backend().identity().uuid;
    if (observed != spec.gpu.uuid) {
        gpu.reset();
        // The uuid a client sent is quoted as an excerpt: the text goes to the answer and the log.
        return report_and_log_failure(context.reporter, "runtime profile GPU mismatch: expected=" +
                                                            text_excerpt(spec.gpu.uuid) +
                                                            " index=" + std::to_string(spec.gpu.index_at_resolution) +
                                                            " observed=" + observed);
    }

    bool failed = false;
    Status result = run_engine(*gpu, spec, context.stop, context.reporter, seams);
    if (!result) {
        // Once the starter has had its answer, a later failure goes to the log alone.
        if (!context.reporter.used()) context.reporter.report_failure(result.error());
        log_message("ERROR", "runtime profile engine error: " + result.error());
        failed = true;
    }
    // The GPU is released only after the whole body, the policy loop's clean-up included.
    gpu.reset();
    return failed;
}

Status give_gpu_fans_to_driver(const RuntimeSpec& spec, const EngineSeams& seams) {
    if (seams.inert && seams.inert()) return {};
    auto opened = seams.open_gpu(spec.gpu.index_at_resolution);
    if (!opened) return fail(opened.error().message);
    const GpuBackend& backend = (*opened)->backend();
    const std::string observed = backend.identity().uuid;
    if (observed != spec.gpu.uuid) {
        return fail("GPU mismatch: expected=" + spec.gpu.uuid + " index=" +
                    std::to_string(spec.gpu.index_at_resolution) + " observed=" + observed);
    }
    GpuResult<std::uint32_t> fans = backend.fan_count();
    // Without a count there is no telling how many fans to reset, so nothing is written.
    if (!fans) return fail(fans.error().message);
    if (GpuStatus given = backend.set_all_fans_default(*fans); !given) return fail(given.error().message);
    return {};
}

std::variant<EngineHandle, EngineStartFailure> start_runtime_engine(RuntimeSpec spec) {
    return start_runtime_engine(std::move(spec), production_engine_seams());
}

std::variant<EngineHandle, EngineStartFailure> start_runtime_engine(RuntimeSpec spec, EngineSeams seams) {
    // Copied before the seams move into the closure: the evaluation order of call arguments is
    // unspecified, so reading them inside the call could hit a moved-from object.
    const EngineTimings timings = seams.timings;
    return start_engine_thread(
        [spec = std::move(spec), seams = std::move(seams)](EngineThreadContext& context) {
            return run_engine_thread(spec, context, seams);
        },
        timings);
}
