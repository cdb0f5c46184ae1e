// delete_auto_uv_profiles: removes Auto-UV profile files named by a client, only regular
// ".json" files directly inside the desktop user's "auto-uv-profiles" directory.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

// paths is the request's `paths` member (nullptr when missing). Answers {"deleted":[...]}
// with the canonical paths removed, or the refusal. Every path is checked before anything is
// removed; removal goes by name through a descriptor of the directory opened without
// following symbolic links.
Result<nlohmann::json> delete_auto_uv_profiles(const nlohmann::json* paths);
