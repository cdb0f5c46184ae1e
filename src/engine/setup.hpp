// The engine body once its GPU is open and verified: the initial apply of the runtime spec,
// the preparation of everything the policy loop needs, the hand-over to that loop, and the
// clean-up after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/apply.hpp"
#include "engine/cpu.hpp"
#include "engine/gpu.hpp"
#include "engine/lifecycle.hpp"
#include "engine/savings.hpp"
#include "engine/seams.hpp"
#include "profile/latency_rx.hpp"
#include "profile/tiers.hpp"
#include "base/result.hpp"
#include "spec/runtime_spec.hpp"

// What the initial apply put on the GPU; everything absent or empty when nothing was applied.
struct ApplyOutcome {
    std::optional<std::int64_t> power_limit_w;
    std::optional<std::int64_t> memory_offset_mhz;
    std::optional<double> target_clock_mhz;
    std::optional<double> target_voltage_mv;
    std::optional<RuntimeProfile> profile;  // the profile selected for the runtime
    std::optional<ClockCeilingGuard> ceiling;
    std::string profile_id;
    std::string profile_tier;
    std::string profile_tier_key;
    std::vector<PlanItem> top_vf_offsets;
    std::optional<std::vector<PlanItem>> applied_plan;
    // "stock" after a keep-stock reset, "auto-uv-final" after a saved profile's curve.
    std::optional<std::string> curve_identity;
};

// What the overlay publication starts from.
struct OverlaySetup {
    std::uint32_t gpu_index = 0;
    double update_interval_s = 1.0;
    bool enabled = false;
    CpuSampler sample_cpu = nullptr;
    std::uint32_t cpu_count = 1;
    bool adaptive = false;
    std::string profile_tier;
    std::string profile_tier_key;
    std::string profile_id;
};

// What the adaptive tier policy starts from.
struct AdaptiveSetup {
    std::vector<std::string> available_tiers;  // canonical order
    std::map<std::string, RuntimeProfile> profiles;
    std::string start_tier;
    bool vf_curve_available = false;
    AdaptiveThresholds thresholds;
};

// Everything handed to the policy loop.
struct PolicyLoopInputs {
    EngineGpu& gpu;
    std::uint32_t gpu_index = 0;
    bool persistence = false;  // persistence mode requested and not blocked by deep sleep
    FanConfig fan_config;
    bool fan_enabled = false;
    ApplyOutcome outcome;
    OverlaySetup overlay;
    std::optional<AdaptiveSetup> adaptive;
    std::optional<SavingsAccounting> savings;
    const std::atomic<bool>& stop;
    InitialApplyReporter& reporter;
    const LogSink& console;
    const EngineClock& clock;
    // The latency receiver's state, shared with its thread; absent without telemetry.
    std::shared_ptr<LatencyReceiverState> latency = nullptr;
    // The GPU's remembered power limit, for tier switches to profiles without a limit.
    PowerLimitMemory power_memory = {};
};

// Applies the runtime spec, prepares and runs the seams' policy loop (which must be set), and
// cleans up. The result is the loop's; a failure before the loop ran is the failure of the start.
Status run_engine(EngineGpu& gpu, const RuntimeSpec& spec, const std::atomic<bool>& stop,
                  InitialApplyReporter& reporter, const EngineSeams& seams);

// The "Configured auto-UV clock ceiling" description of a lock that succeeded.
std::string clock_ceiling_description(const ClockCeilingGuard& guard);

// The savings rate of each profile that has both power figures (finite, above 0); the key is
// the tier key, the empty text for a static profile.
std::map<std::string, SavingsRate> savings_rates(const RuntimeSpec& spec);

// The savings accounting of a runtime, or absent when none of its profiles saves anything. The
// totals continue from whichever savings file counted the longer active time.
std::optional<SavingsAccounting> start_savings_accounting(const RuntimeSpec& spec);

// The target frame rate as the adaptive notice shows it: whole numbers without decimals, else
// up to three decimals without trailing zeros.
std::string target_fps_text(double target_fps);
