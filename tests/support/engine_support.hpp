// Small views of engine state that only tests ask for.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "engine/lifecycle.hpp"
#include "engine/overlay_state.hpp"

namespace vztest {

// True until the engine thread has finished its body.
inline bool engine_running(const EngineHandle& handle) { return !handle.status().exited; }

// OverlayFileWriter::replace with a writer of its own (nothing kept for a next write).
inline Status replace_overlay_state_file(const std::filesystem::path& path, const std::string& content) {
    return OverlayFileWriter().replace(path, content);
}

}  // namespace vztest
