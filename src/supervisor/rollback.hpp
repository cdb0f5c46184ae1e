// What a failed start of a new runtime falls back to, shared by apply_runtime_spec and the start
// of a game runtime: the failed GPU put back with a short-lived engine, then the previous
// runtime restarted, else the new spec's stock fallback. The two differ only in their texts and
// in whether a failed restart of the previous runtime still falls back to stock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/lifecycle.hpp"
#include "spec/runtime_spec.hpp"

struct Supervisor;

struct RollbackTexts {
    std::string_view failure;          // the answer's start, before the engine's error
    std::string_view target_restore;   // what the short-lived engine on the failed GPU does
    std::string_view target_restored;  // the answer's extra when it did
    std::string_view previous_failed;  // logged at ERROR before the previous runtime's error
    std::string_view stock_failed;     // logged at ERROR before the stock fallback's error
    bool stock_after_failed_previous;
};

// What the ladder ended with.
struct Rollback {
    std::string error;  // the answer
    // False when a failed engine, or the restore engine, may still be running: it is attached
    // and nothing else was started.
    bool settled = true;
    std::optional<RuntimeSpec> restored;  // the runtime now attached: previous or the stock fallback
    bool still_stopping = false;          // a fallback engine that failed and did not stop is attached
};

// Called with the mutex held and nothing attached, after the engine for spec failed to start.
// target_restore: the runtime spec to put back on its GPU when previous ran on another one.
Rollback roll_back_failed_start(Supervisor& supervisor, const RuntimeSpec& spec, EngineStartFailure failure,
                                const std::optional<RuntimeSpec>& previous,
                                const std::optional<RuntimeSpec>& target_restore, const RollbackTexts& texts);
