// The registry of launcher and game sessions, as far as game runtimes use it.
//
// Interim: the registry is not built yet, so no process has a session record.
#pragma once

#include <cstdint>
#include <optional>

#include "result.hpp"
#include "sys.hpp"

// For a game runtime watching pid: when the registry holds a session record for pid that is
// marked wrapped, the session link of its (app_id, session_id) pair (a connected unix stream
// socket pair, created when missing) and a close-on-exec duplicate, numbered 3 or above, of
// its first end. The registry closes both ends of the link once the last process of that
// session has ended, so the duplicate then reports a hang-up. None when pid has no record or
// its record is not wrapped; the operating system's error text when the pair cannot be made
// or the end cannot be duplicated. Takes the registry's lock itself; never call it with the
// Supervisor's mutex held.
Result<std::optional<UniqueFd>> duplicate_wrapped_session_link(std::int32_t pid);
