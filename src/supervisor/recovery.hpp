// Putting the persisted runtime back after a restart of the daemon, a reboot, a worker job or a
// deep-sleep park: the applied history, then the active runtime state, else the boot runtime
// set replayed GPU by GPU. The entry point, recover_persisted_runtime, is declared with the
// Supervisor; these are the pieces it is made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "spec/runtime_spec.hpp"

// What became of one boot GPU's runtime in a boot replay.
enum class RecoveryOutcome : std::uint8_t {
    active = 0,                 // its spec runs on the engine that stays attached
    applied = 1,                // a temporary engine applied it and stopped in time
    apply_failed = 2,           // its engine failed and no stock fallback ran
    engine_stop_timeout = 3,    // a temporary engine applied it (or its stock) but did not stop
    gpu_not_detected = 4,       // the GPU did not resolve by uuid
    stock_fallback = 5,         // it failed; a temporary engine applied its stock fallback
    stock_fallback_active = 6,  // the active boot GPU's spec failed; its stock fallback runs
    stock_fallback_failed = 7,  // the stock fallback failed as well
    stock_skipped = 8,          // deep sleep governs and the runtime spec is stock: no engine touched it
};

// "active", "applied", "apply-failed", ... as the outcome is written.
std::string_view recovery_outcome_text(RecoveryOutcome outcome);

// One outcome record: "gpu_uuid" and "outcome", "gpu_index" when the GPU resolved, "error" when
// an error text is given and not empty (keys in sorted order, as every free-form object).
nlohmann::json recovery_outcome_json(std::string_view gpu_uuid, std::optional<std::uint32_t> gpu_index,
                                     RecoveryOutcome outcome, std::optional<std::string_view> error);

// The runtime spec with its GPU's current index, found again by uuid; logs INFO when the GPU moved
// since the index was saved. The error text of the lookup when the GPU is not there.
Result<RuntimeSpec> resolve_spec_gpu(RuntimeSpec spec);
