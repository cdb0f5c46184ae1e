// The registry of launcher and game sessions: one process-wide table behind one mutex, keyed by
// process id. Every live session has its own detached exit-watch thread ("dz-session-exit");
// a wrapped session moves on to the processes that carry its identity when its process ends,
// and ended sessions are kept in a short history. Subscribers are woken with one byte per change.
//
// The registry's mutex is a leaf: no other lock is taken while it is held, and none of these
// functions may be called with the Supervisor's mutex held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sys.hpp"

// One live session.
struct SessionRecord {
    std::uint32_t pid = 0;
    std::string app_id;      // launcher name, ":" and the launcher's own id of the game
    std::string session_id;
    std::string phase;       // "starting", "running", "failed" (and "exited" once ended)
    std::string profile;     // "unconfirmed", "applied" or "not-applied"
    bool wrapped = false;    // follows its identity to successor processes
    // The user owning the process. A wrapped session moves only to processes of this user, so
    // no other local user can keep it (and a game runtime tied to it) alive.
    std::uint32_t owner_uid = 0;
};

// How an exit watch waits for its process: ::poll in the daemon; tests make it fail.
using SessionExitWait = int (*)(pollfd* fds, nfds_t count, int timeout_ms);

// The wait of an exit watch: true once the pidfd's process has ended, false once cancel_fd is
// readable (the record was replaced). A wait that fails is tried again after retry_pause while
// the process still runs: only its end counts as its end.
bool wait_for_session_exit(int pidfd, int cancel_fd, SessionExitWait wait, std::chrono::milliseconds retry_pause);

inline constexpr std::size_t max_live_sessions = 128;
inline constexpr std::size_t max_ended_sessions = 128;
inline constexpr std::size_t max_session_subscribers = 32;

// True when the text before the first ":" is "steam", "lutris", "heroic" or "faugus" and at
// least one byte follows that ":".
bool is_valid_launcher_app_id(std::string_view app_id);

// {"app_id","phase","pid","profile","session_id","wrapped"}.
nlohmann::json session_record_json(const SessionRecord& record);

// Adds record and starts its exit watch, which takes over pidfd (closed in every other
// outcome). The registration result {"pid","session_id"}, also for a repeat of the same
// session at the same pid, which changes nothing. Failures: "session process already exited",
// "process already owns a different session", "session limit reached", the thread start error.
// A failed registration leaves the table as it was; a replaced (unwrapped) record's exit
// watch is ended.
Result<nlohmann::json> register_session(SessionRecord record, UniqueFd pidfd);

// {"ended","epoch","sequence","sessions"} of the table now. Takes the lock.
nlohmann::json launcher_sessions_snapshot();

// A client's report on the session of its own process pid; phase and profile are already
// among the allowed words. "failed" is final, "running" never goes back to "starting" (the
// whole report is then ignored) and "applied" stays. Subscribers are told only of a change.
// Fails with "session is not owned by this process" when pid holds no session session_id.
Status update_session_state(std::uint32_t pid, std::string_view session_id, std::string_view phase,
                            std::string_view profile);

// True when pid holds a session of app_id.
bool session_has_app_id(std::uint32_t pid, std::string_view app_id);

// A new subscriber: its id and the snapshot taken under the same lock, so no change falls
// between the two. wake_tx (non-blocking) receives one byte per change. None when
// max_session_subscribers are registered; wake_tx is then closed.
struct SessionSubscription {
    std::uint64_t id = 0;
    nlohmann::json first_snapshot;
};
std::optional<SessionSubscription> add_session_subscriber(UniqueFd wake_tx);

// Removes the subscriber and closes its wake end, unless a failed wake write did so already.
void remove_session_subscriber(std::uint64_t id);

// For a game runtime watching pid: when the registry holds a session record for pid that is
// marked wrapped, the session link of its (app_id, session_id) pair (a connected unix stream
// socket pair, created when missing) and a close-on-exec duplicate, numbered 3 or above, of
// its first end. The registry closes both ends of the link once the last process of that
// session has ended, so the duplicate then reports a hang-up; a link outlives the move of a
// wrapped session to its successor processes. None when pid is not positive, has no record or
// its record is not wrapped; the operating system's error text when the pair cannot be made
// or the end cannot be duplicated. Takes the registry's lock itself and holds it for the whole
// lookup; never call it with the Supervisor's mutex held.
Result<std::optional<UniqueFd>> duplicate_wrapped_session_link(std::int32_t pid);
