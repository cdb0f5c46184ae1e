/*
 * Finds one user's processes that declare a session in their environment and turns them into
 * records for the registry. declared_session decides from the pid and the environment alone and
 * touches no shared state. recover_sessions_from_proc supplies each process, adds the owner that
 * declared_session leaves open, and moves the record and the process's pidfd into
 * register_session.
 */
#include "sessions/scan.hpp"

#include <optional>
#include <string>

#include "sessions/launcher_identity.hpp"
#include "desktop/paths.hpp"
#include "sessions/registry.hpp"
#include "base/utf8_text.hpp"

namespace {

constexpr std::size_t max_identity_bytes = 256;

const std::string* session_environment_value(const ProcessEnvironment& environment, std::string_view name) {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
}

bool is_ascii_digit_text(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// 1 to 256 bytes without control characters, as a client's bounded text field.
bool is_bounded_identity_text(std::string_view text) { return is_bounded_text(text, max_identity_bytes); }

}  // namespace

std::optional<SessionRecord> declared_session(std::uint32_t pid, const ProcessEnvironment& environment) {
    const std::string* session_id = session_environment_value(environment, "DIZIZORED_SESSION_ID");
    const std::string* telemetry = session_environment_value(environment, "DIZIZORED_TELEMETRY_SESSION");
    // Child processes inherit the variable, so it counts only where it spells the reading
    // process's own pid.
    bool names_itself = telemetry != nullptr && parse_uid_text(*telemetry) == pid;
    if (session_id == nullptr && !names_itself) return std::nullopt;

    std::string app_id;
    // The game key wins over SteamAppId, and one that fails the check below is not replaced by the
    // Steam id. A SteamAppId of 570 gives steam:570.
    if (const std::string* game_key = session_environment_value(environment, "DIZIZORED_GAME_KEY")) {
        app_id = *game_key;
    } else if (const std::string* steam = session_environment_value(environment, "SteamAppId");
               steam != nullptr && is_ascii_digit_text(*steam)) {
        app_id = "steam:" + *steam;
    } else {
        return std::nullopt;
    }
    if (!is_valid_launcher_app_id(app_id) || app_id.size() > max_identity_bytes) return std::nullopt;

    SessionRecord record;
    record.pid = pid;
    record.app_id = std::move(app_id);
    // Pid 4242 without a session id becomes recovered-4242, which another scan of the same process
    // produces again.
    record.session_id = session_id != nullptr ? *session_id : "recovered-" + std::to_string(pid);
    if (!is_bounded_identity_text(record.session_id)) return std::nullopt;
    record.phase = "running";
    record.profile = "unconfirmed";
    record.wrapped = true;
    return record;
}

void recover_sessions_from_proc(std::uint32_t uid) {
    walk_proc_processes(
        std::nullopt, session_environment_names, [uid](uid_t owner) { return owner == uid; },
        [uid](ProcProcess process) {
            std::optional<SessionRecord> record = declared_session(process.pid, process.environment);
            if (!record) return;
            record->owner_uid = uid;
            (void)register_session(std::move(*record), std::move(process.pidfd));
        });
}
