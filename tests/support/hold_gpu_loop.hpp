// Test support: a policy loop that holds the GPU as the initial apply left it. It reports the
// apply as successful, then waits for the stop flag in 100 ms slices of the engine's clock and
// does nothing else, so engine tests see the start and stop of an engine without policy work.
#pragma once

#include <chrono>

#include "engine/setup.hpp"

namespace vztest {

inline Status hold_gpu_policy_loop(PolicyLoopInputs& inputs) {
    inputs.reporter.report_success();
    while (!inputs.stop.load()) inputs.clock.sleep(std::chrono::milliseconds(100));
    return {};
}

}  // namespace vztest
