// The scan of /proc that finds one user's running launcher and game sessions by the session
// identity in their environment and registers them: once at daemon start-up and for every
// reconcile_launcher_sessions request.
#pragma once

#include <cstdint>

// Registers every process of uid whose environment marks a session (DIZIZORED_SESSION_ID, or a
// DIZIZORED_TELEMETRY_SESSION naming the process itself) with a known launcher app_id, as a
// running wrapped session. Silent: a process that cannot be read is skipped, and the
// registry's own rules settle processes that already have a record. Holds no lock while it
// reads /proc.
void recover_sessions_from_proc(std::uint32_t uid);
