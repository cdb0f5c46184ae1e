// The launcher-session registry as tests look into it: the live record at a pid, read from the
// registry's own snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sessions/registry.hpp"

namespace vztest {

// A copy of the live record at pid, if any. The snapshot carries no owner, so owner_uid is 0.
inline std::optional<SessionRecord> session_record_at(std::uint32_t pid) {
    const nlohmann::json snapshot = launcher_sessions_snapshot();
    for (const nlohmann::json& entry : snapshot.at("sessions")) {
        if (entry.at("pid").get<std::uint32_t>() != pid) continue;
        SessionRecord record;
        record.pid = pid;
        record.app_id = entry.at("app_id").get<std::string>();
        record.session_id = entry.at("session_id").get<std::string>();
        record.phase = entry.at("phase").get<std::string>();
        record.profile = entry.at("profile").get<std::string>();
        record.wrapped = entry.at("wrapped").get<bool>();
        return record;
    }
    return std::nullopt;
}

}  // namespace vztest
