// Game runtimes: a runtime spec put on a GPU for as long as one game process lives, the
// standing runtime put back once every watched game has exited, and the "dizizored-game-watch"
// thread that notices the exit (declared with the Supervisor as game_watch_loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "spec/runtime_spec.hpp"
#include "supervisor/supervisor.hpp"
#include "base/sys.hpp"

// How a game process is found to watch, and where a started game runtime is recorded. The
// daemon uses the session registry, pidfd_open and the game runtime record; tests hand in their
// own lookups.
struct GameProcessLookup {
    // For a pid in a wrapped session: a duplicate of the session link's first end.
    std::function<Result<std::optional<UniqueFd>>(std::int32_t pid)> session_link;
    // A process descriptor of pid (close-on-exec), or none when it cannot be opened.
    std::function<UniqueFd(std::int32_t pid)> open_process;
    // Records the game's spec once its runtime has started, so that a daemon started after
    // this one died during the game puts the GPU back (none: nothing is recorded).
    std::function<void(const RuntimeSpec& game)> record_game = {};
};

// duplicate_wrapped_session_link, pidfd_open and write_game_runtime_record.
GameProcessLookup system_game_process_lookup();

// The socket method start_game_runtime_profile: runs spec as the runtime of the game watch_pid
// and answers the object of the start, of a request ignored while another game holds the
// runtime, or an error text. caller_uid is the user of the client: a kernel thread is never
// watched ("watch_pid N is a kernel thread, not a game process"), and a caller other than root
// only names processes of its own user ("watch_pid N is not a process of the calling user").
// Takes the session registry's lock (through the lookup) and then the Supervisor's mutex,
// never both at once.
Result<nlohmann::json> start_game_runtime_profile(Supervisor& supervisor, const RuntimeSpec& spec,
                                                  std::uint32_t watch_pid, const std::string& app_id,
                                                  std::uint32_t caller_uid);
Result<nlohmann::json> start_game_runtime_profile(Supervisor& supervisor, const RuntimeSpec& spec,
                                                  std::uint32_t watch_pid, const std::string& app_id,
                                                  const GameProcessLookup& lookup, std::uint32_t caller_uid = 0);

// Removes the watched games that have exited; once none remains and a game owned the runtime,
// puts back the game's GPU and the standing runtime. Called with the Supervisor's mutex held.
Status restore_after_game_exit(Supervisor& supervisor);

// Start time of the process (field 22 of /proc/<pid>/stat, in clock ticks since boot); none for
// a negative pid or when the file cannot be read or parsed. Fields are counted after the last
// ")" so that a process name with blanks or parentheses does not shift them.
std::optional<std::uint64_t> process_start_time(std::int32_t pid);

// The runtime spec to put back on the GPU uuid after a game: explicit when given, else a copy of the
// spec last applied there, else none.
std::optional<RuntimeSpec> resolve_target_spec(const std::optional<RuntimeSpec>& explicit_spec,
                                               const Supervisor& supervisor, std::string_view gpu_uuid);

// How long the game watch waits when some game can only be watched by its start time:
// 250 ms, or 20 ms when VUZAZAZIDE_TEST_TIMINGS is set.
std::chrono::milliseconds game_watch_poll_interval();

// game_watch_loop with the event wait handed in (::poll in the daemon), so that tests can make
// it fail.
using GameWatchWait = int (*)(pollfd* fds, nfds_t count, int timeout_ms);
void game_watch_loop(std::weak_ptr<Supervisor> supervisor, UniqueFd wake_rx, GameWatchWait wait);
