// The daemon's one runtime owner, shared by every thread that serves or restores runtimes.
//
// Interim: this holds the fields start-up and shutdown need. The runtime fields (active
// runtime, standing spec, watched games, worker child, ...) arrive with the supervisor core.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "result.hpp"
#include "sys.hpp"

struct Supervisor {
    std::mutex mutex;
    std::chrono::nanoseconds engine_stop_timeout{std::chrono::seconds(10)};
    // The two ends of the game-watch wake socket pair; main takes the receiving end out.
    UniqueFd game_watch_wake_rx;
    UniqueFd game_watch_wake_tx;
};

// Builds the Supervisor main starts with: nothing active and the non-blocking wake pair.
// The failure text names the step and the system error.
Result<std::shared_ptr<Supervisor>> make_supervisor();

// Body of "dizizored-game-watch". Interim until game runtimes exist: it only drains wake
// bytes, as there are no watched games to restore.
void game_watch_loop(std::weak_ptr<Supervisor> supervisor, UniqueFd wake_rx);

// Puts the persisted runtime back. Interim: runtime recovery is not built yet, so nothing
// is recovered (and nothing claims to be).
void recover_persisted_runtime(Supervisor& supervisor);

// Takes the active runtime out and stops its engine within engine_stop_timeout; the caller
// holds supervisor.mutex. True when the engine did not stop in time. Interim: no engine can
// be attached yet, so there is nothing to stop.
bool stop_active_engine_for_shutdown(Supervisor& supervisor);

// Re-registers launcher and game sessions of uid found in /proc. Interim: the session
// registry is not built yet, so nothing is registered.
void recover_sessions_from_proc(unsigned uid);
