// Test support: an EngineControl whose engines start, fail or hang as a test scripts them,
// without threads, and that records every start and stop it is asked for.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "supervisor/supervisor.hpp"
#include "support/runtime_spec_samples.hpp"

namespace vztest {

// "GPU-A/static" for a spec on GPU-A in mode static.
inline std::string spec_key(const RuntimeSpec& spec) {
    return spec.gpu.uuid + "/" + std::string(runtime_mode_name(spec.mode));
}

// A valid spec from its key, e.g. "GPU-B/adaptive".
inline RuntimeSpec spec_from_key(const std::string& key) {
    auto slash = key.find('/');
    nlohmann::json document = sample_spec(key.substr(slash + 1));
    document["gpu"]["uuid"] = key.substr(0, slash);
    return runtime_spec_from_value(document).value();
}

enum class StartOutcome {
    started,
    failed,                // the engine failed and stopped
    failed_still_running,  // the engine failed and did not stop: its handle is handed back
};

class ScriptedEngines final : public EngineControl {
public:
    // Outcomes of the next starts of a spec key, in order; once used up, starts succeed.
    std::map<std::string, std::deque<StartOutcome>> starts;
    // Engines of these spec keys never stop.
    std::set<std::string> wedged;
    // "start GPU-A/static", "stop GPU-A/static", "fans GPU-A", ... in call order.
    std::vector<std::string> calls;

    std::variant<EngineHandle, EngineStartFailure> start(RuntimeSpec spec) override {
        std::string key = spec_key(spec);
        calls.push_back("start " + key);
        StartOutcome outcome = StartOutcome::started;
        if (auto script = starts.find(key); script != starts.end() && !script->second.empty()) {
            outcome = script->second.front();
            script->second.pop_front();
        }
        if (outcome == StartOutcome::started) return engine_for(key);
        if (outcome == StartOutcome::failed) return EngineStartFailure{"engine failed for " + key, std::nullopt};
        EngineHandle still_running = engine_for(key);
        still_running.timed_out = true;
        return EngineStartFailure{"engine failed for " + key + "; engine did not stop after initialization failure",
                                  std::move(still_running)};
    }

    bool stop(EngineHandle& engine, std::chrono::nanoseconds /*timeout*/) override {
        std::string key = keys_.at(engine.shared.get());
        calls.push_back("stop " + key);
        engine.shared->stop.store(true);
        if (wedged.count(key)) {
            engine.timed_out = true;
            return true;
        }
        end(engine);
        return false;
    }

    Status give_fans_to_driver(const RuntimeSpec& spec) override {
        calls.push_back("fans " + spec.gpu.uuid);
        return {};
    }

    // A running engine for key, as if started earlier.
    EngineHandle engine_for(const std::string& key) {
        EngineHandle engine;
        engine.shared = std::make_shared<EngineShared>();
        keys_[engine.shared.get()] = key;
        engines_.push_back(engine.shared);
        return engine;
    }

    // Marks an engine as ended on its own.
    static void end(EngineHandle& engine) {
        std::lock_guard lock(engine.shared->status_mutex);
        engine.shared->status.exited = true;
        engine.shared->finished.store(true);
    }

private:
    std::map<const EngineShared*, std::string> keys_;
    std::vector<std::shared_ptr<EngineShared>> engines_;  // keeps the keys' addresses unique
};

}  // namespace vztest
