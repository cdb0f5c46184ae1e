// The scan of /proc that finds one user's running launcher and game sessions by the session
// identity in their environment and registers them: once at daemon start-up and for every
// reconcile_launcher_sessions request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sessions/launcher_identity.hpp"
#include "sessions/registry.hpp"

// The environment variables the scan reads of each process.
inline constexpr std::array<std::string_view, 4> session_environment_names{
    "DIZIZORED_SESSION_ID", "DIZIZORED_TELEMETRY_SESSION", "DIZIZORED_GAME_KEY", "SteamAppId"};

// The running wrapped session that process pid's environment declares (its owner left 0), or
// none when it declares none that qualifies.
std::optional<SessionRecord> declared_session(std::uint32_t pid, const ProcessEnvironment& environment);

// Registers every process of uid whose environment marks a session (DIZIZORED_SESSION_ID, or a
// DIZIZORED_TELEMETRY_SESSION naming the process itself) with a known launcher app_id, as a
// running wrapped session. Silent: a process that cannot be read is skipped, and the
// registry's own rules settle processes that already have a record. Holds no lock while it
// reads /proc.
void recover_sessions_from_proc(std::uint32_t uid);
