// The daemon's socket methods: which methods exist, which request fields each accepts, the
// generic check of a request object, the order in which a request is routed, the shared field
// readers, and the answers the front end gives itself (client_identity, the Auto-UV case of
// probe_power_limit_support, status).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "front/answer.hpp"
#include "base/result.hpp"
#include "spec/runtime_spec.hpp"

struct Supervisor;

// Routes and serves one parsed request. The answer to write, or none when the method took
// the connection over (streamed methods), after which the connection ends.
std::optional<DaemonAnswer> dispatch_request(const nlohmann::json& request, int client_fd, Supervisor& supervisor);

// The request fields a method accepts besides "method"; empty for names not in the table.
std::vector<std::string_view> accepted_request_fields(std::string_view method);

// The generic check of a request: a JSON object, no member besides "method" and the
// method's accepted fields (reported sorted, joined with ", "), and a non-empty method name.
// The result is the method name.
Result<std::string> check_request_object(const nlohmann::json& request);

// The `spec` member of a request: it must be a JSON object ("spec must be an object", also
// when absent), read as a RuntimeSpec ("invalid runtime spec: " + the reader's text) and
// validated (the validation text unchanged).
Result<RuntimeSpec> request_runtime_spec(const nlohmann::json* spec);

// The `watch_pid` member: an integer in 2..4294967295.
Result<std::uint32_t> request_watch_pid(const nlohmann::json* watch_pid);

// `gpu_uuid` / `app_id`: absent reads as the empty text, a string unchanged.
Result<std::string> request_gpu_uuid(const nlohmann::json& request);
Result<std::string> request_app_id(const nlohmann::json& request);

// {"pid":..,"uid":..} of the socket peer; the request must hold nothing but "method".
DaemonAnswer answer_client_identity(const nlohmann::json& request, int client_fd);
