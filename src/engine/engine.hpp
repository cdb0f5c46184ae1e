// The runtime engine: a thread "vuzazazide-engine" that opens its own GPU, checks that it is
// the runtime spec's GPU, puts the runtime spec on it and holds it there until stopped.
//
// Engines are started only through start_runtime_engine and stopped only through stop_engine
// (engine/lifecycle.hpp).
#pragma once

#include <variant>

#include "engine/lifecycle.hpp"
#include "engine/seams.hpp"
#include "spec/runtime_spec.hpp"

// Starts an engine for the runtime spec and waits for its initial apply (at most 30 s, plus at most
// 10 s to stop an engine whose start failed). Logs nothing itself. Without seams: the daemon's
// production seams (production_engine_seams, with no answer on deep sleep).
std::variant<EngineHandle, EngineStartFailure> start_runtime_engine(RuntimeSpec spec);
std::variant<EngineHandle, EngineStartFailure> start_runtime_engine(RuntimeSpec spec, EngineSeams seams);

// The engine thread's body: the inert mode, or open, identity check and run_engine, with its
// failures reported and logged. Returns whether the engine failed.
bool run_engine_thread(const RuntimeSpec& spec, EngineThreadContext& context, const EngineSeams& seams);

// Gives every fan of the runtime spec's GPU back to the driver's automatic control on the GPU the
// seams open, after checking that it is that GPU; nothing under an inert engine. Without an
// engine: for a GPU whose fans an engine that ended without its clean-up may have left on a
// manual speed. Logs nothing itself.
Status give_gpu_fans_to_driver(const RuntimeSpec& spec, const EngineSeams& seams);
