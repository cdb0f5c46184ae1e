/*
 * Turns one parsed JSON request into the answer to write, or into none when a streamed method has
 * used the connection itself. Routing tries the early table first, then the generic check of the
 * request object, then the general table and last the GPU RPC names. Handlers read their fields
 * into checked values before they touch the Supervisor, and a failed Result ends the request with
 * its text as the error answer. Handlers that change GPU or runtime state share the one
 * Supervisor, so some ask for a refusal or take its lock here before they act.
 */
#include "front/api.hpp"

#include <algorithm>

#include "supervisor/boot_runtime.hpp"
#include "supervisor/game_runtime.hpp"
#include "gpu_rpc/methods.hpp"
#include "base/json_parse.hpp"
#include "front/server.hpp"
#include "sessions/methods.hpp"
#include "front/status.hpp"
#include "supervisor/supervisor.hpp"
#include "worker/control.hpp"
#include "worker/delete.hpp"
#include "worker/launch.hpp"

namespace {

using Json = nlohmann::json;

// Bridges the Result style of the worker and runtime code to the answer variant: the error text
// becomes an ErrorAnswer, the value is moved out and becomes the JSON alternative.
DaemonAnswer answer_from(Result<Json> result) {
    if (!result) return error_answer(result.error());
    return std::move(result).value();
}

// Text fields that read as empty when absent.
Result<std::string> optional_text_field(const Json& request, std::string_view key) {
    // A null pointer means the member is absent, which is no error. A member of another type is
    // refused, so "app_id": 5 gives "app_id must be a string".
    const Json* value = json_member(request, key);
    if (value == nullptr) return std::string();
    if (!value->is_string()) return fail(std::string(key) + " must be a string");
    return value->get<std::string>();
}

// --- methods routed before the generic request check ---

using EarlyHandler = std::optional<DaemonAnswer> (*)(std::string_view method, const Json& request, int client_fd,
                                                     Supervisor& supervisor);

// This and the next wrappers only adapt a session call to the EarlyHandler signature. They pass
// the client's socket on along with the request, or alone where the call reads no fields.
std::optional<DaemonAnswer> serve_register_session(std::string_view, const Json& request, int client_fd, Supervisor&) {
    return serve_register_launcher_session(request, client_fd);
}

std::optional<DaemonAnswer> serve_update_session(std::string_view, const Json& request, int client_fd, Supervisor&) {
    return serve_update_launcher_session(request, client_fd);
}

std::optional<DaemonAnswer> serve_observe_session(std::string_view, const Json& request, int client_fd, Supervisor&) {
    return serve_observe_launcher_session(request, client_fd);
}

std::optional<DaemonAnswer> serve_reconcile_sessions(std::string_view, const Json&, int client_fd, Supervisor&) {
    return serve_reconcile_launcher_sessions(client_fd);
}

std::optional<DaemonAnswer> serve_subscribe_sessions(std::string_view, const Json&, int client_fd, Supervisor&) {
    // Marked before anything is served, because from here on the connection carries a stream and
    // not one answer line. The empty optional then tells the caller to write no answer of its own.
    mark_connection_as_stream();
    serve_subscribe_launcher_sessions(client_fd);
    return std::nullopt;
}

// The job kind is a template argument because the table holds plain function pointers, which
// cannot carry a captured value; each kind gives a function of its own with the same signature.
template <WorkerJobKind kind>
std::optional<DaemonAnswer> serve_worker_start(std::string_view, const Json& request, int client_fd,
                                               Supervisor& supervisor) {
    mark_connection_as_stream();
    start_worker_job(kind, request, supervisor, client_fd);
    return std::nullopt;
}

std::optional<DaemonAnswer> serve_client_identity(std::string_view, const Json& request, int client_fd, Supervisor&) {
    return answer_client_identity(request, client_fd);
}

// A method routed before the generic check. Its request has not been searched for unknown fields,
// so a handler that wants such fields refused must do it itself, as answer_client_identity does.
struct EarlyMethod {
    std::string_view name;
    EarlyHandler serve;
};

// A name listed here wins over the same name in the general table, because dispatch_request looks
// here first.
constexpr EarlyMethod early_methods[] = {
    {"register_launcher_session", serve_register_session},
    {"update_launcher_session", serve_update_session},
    {"observe_launcher_session", serve_observe_session},
    {"reconcile_launcher_sessions", serve_reconcile_sessions},
    {"subscribe_launcher_sessions", serve_subscribe_sessions},
    {"start_auto_uv_scan", serve_worker_start<WorkerJobKind::AutoUvScan>},
    {"start_profile_verification", serve_worker_start<WorkerJobKind::ProfileVerification>},
    {"client_identity", serve_client_identity},
};

// --- methods that pass the generic request check ---

using GeneralHandler = DaemonAnswer (*)(std::string_view method, const Json& request, Supervisor& supervisor);

DaemonAnswer serve_status(std::string_view, const Json&, Supervisor& supervisor) {
    return build_status_report(supervisor);
}

// Stops the job of one kind. The kind is fixed by the table entry and not by the request, so a
// stop request for a scan names only the scan kind.
template <WorkerJobKind kind>
DaemonAnswer serve_worker_stop(std::string_view, const Json&, Supervisor& supervisor) {
    Result<Stopped> stopped = stop_worker_job(supervisor, kind);
    if (!stopped) return error_answer(stopped.error());
    return *stopped;
}

DaemonAnswer serve_delete_auto_uv_profiles(std::string_view, const Json& request, Supervisor& supervisor) {
    {
        // Deleting files waits its turn like every other request that changes something, so
        // nothing is deleted once the daemon shuts down. The files are removed after the turn:
        // the Supervisor is not held on file-system work in the user's home.
        RequestLock turn(supervisor);
        if (!turn) return error_answer(turn.refusal());
    }
    // The turn has ended with the block above. An absent "paths" member arrives here as a null
    // pointer, so judging it is left to the callee.
    return answer_from(delete_auto_uv_profiles(json_member(request, "paths")));
}

DaemonAnswer serve_session_list(std::string_view, const Json&, Supervisor&) { return serve_launcher_sessions(); }

DaemonAnswer serve_apply_runtime_spec(std::string_view, const Json& request, Supervisor& supervisor) {
    // The spec is read and validated before the Supervisor is used, so a malformed request is
    // answered without starting anything.
    Result<RuntimeSpec> spec = request_runtime_spec(json_member(request, "spec"));
    if (!spec) return error_answer(spec.error());
    Result<RuntimeStarted> started = apply_runtime_spec(supervisor, *spec);
    if (!started) return error_answer(started.error());
    return std::move(started).value();
}

DaemonAnswer serve_stop_runtime_profile(std::string_view, const Json&, Supervisor& supervisor) {
    Result<Stopped> stopped = stop_runtime_profile(supervisor);
    if (!stopped) return error_answer(stopped.error());
    return std::move(stopped).value();
}

DaemonAnswer serve_set_boot_runtime_spec(std::string_view, const Json& request, Supervisor& supervisor) {
    Result<RuntimeSpec> spec = request_runtime_spec(json_member(request, "spec"));
    if (!spec) return error_answer(spec.error());
    // Asked only after the spec has passed: a request with a bad spec gets the spec's error even
    // when the Supervisor would refuse its turn.
    if (auto refusal = request_turn_refusal(supervisor)) return error_answer(*refusal);
    return answer_from(set_boot_runtime_spec(supervisor, *spec));
}

DaemonAnswer serve_boot_runtime_spec(std::string_view, const Json&, Supervisor& supervisor) {
    return answer_from(boot_runtime_spec(supervisor));
}

// Shared steps of the boot methods that take a GPU uuid: read the text, ask for a refusal, call
// the handler. The handler is a template argument so that each table entry is a plain function
// pointer. An absent gpu_uuid reaches the handler as empty text.
template <Result<Json> (*handler)(Supervisor&, std::string_view)>
DaemonAnswer serve_boot_gpu_method(std::string_view, const Json& request, Supervisor& supervisor) {
    Result<std::string> uuid = request_gpu_uuid(request);
    if (!uuid) return error_answer(uuid.error());
    if (auto refusal = request_turn_refusal(supervisor)) return error_answer(*refusal);
    return answer_from(handler(supervisor, *uuid));
}

// Needs the caller's user: the watched process must be one of its own unless it is root.
DaemonAnswer serve_game_runtime_start(const Json& request, int client_fd, Supervisor& supervisor) {
    // The fields are checked in the order spec, watch_pid, app_id, and the first bad one decides
    // the error. With both a bad spec and a bad pid the client hears only of the spec.
    Result<RuntimeSpec> spec = request_runtime_spec(json_member(request, "spec"));
    if (!spec) return error_answer(spec.error());
    Result<std::uint32_t> pid = request_watch_pid(json_member(request, "watch_pid"));
    if (!pid) return error_answer(pid.error());
    Result<std::string> app_id = request_app_id(request);
    if (!app_id) return error_answer(app_id.error());
    // The uid comes from the socket's peer and not from a request field, so a client cannot name
    // another user as the caller.
    Result<PeerCredentials> caller = read_peer_credentials(client_fd);
    if (!caller) return error_answer(caller.error());
    return answer_from(start_game_runtime_profile(supervisor, *spec, *pid, *app_id, caller->uid));
}

DaemonAnswer serve_power_limit_probe(std::string_view, const Json& request, Supervisor& supervisor) {
    // Read before the lock is taken, so a request with a bad index does not wait for the
    // Supervisor.
    Result<std::uint32_t> gpu_index = request_gpu_index(request);
    if (!gpu_index) return error_answer(gpu_index.error());
    // The scan drives the power limit itself; probing it now would disturb the scan. Decided
    // and probed under the lock, so a scan that is being launched is waited for and seen.
    RequestLock lock(supervisor);
    if (!lock) return error_answer(lock.refusal());
    // The three conditions are needed together: a finished scan may still be recorded in
    // child_job, and a running job of another kind does not block the probe. The pointer-like test
    // comes first because the others read through it.
    if (supervisor.child_job && supervisor.child_job->kind == WorkerJobKind::AutoUvScan &&
        supervisor.child_job->running()) {
        // This is a successful answer and not an error, so a client can tell "not now" from a
        // failed probe. For GPU 0 the result is
        // {"gpu_index":0,"reason":"auto-uv-scan-running","supported":false}.
        return Json{{"gpu_index", *gpu_index}, {"reason", "auto-uv-scan-running"}, {"supported", false}};
    }
    return answer_from(probe_power_limit_support(*gpu_index));
}

// What a request's thread does while it holds the Supervisor, as a shutdown that waited for it
// names it.
std::string request_task_name(std::string_view method) { return "the " + std::string(method) + " request"; }

// A general method that also needs the client's socket (its peer credentials).
using CallerHandler = DaemonAnswer (*)(const Json& request, int client_fd, Supervisor& supervisor);

// One row of the general table. Dispatch calls one of the two handlers: serve_for_caller when it
// is set, else serve, so a row may leave serve null only if it sets the other.
struct GeneralMethod {
    std::string_view name;
    // Names accepted besides "method". A field that a handler reads but that is not listed here is
    // refused as unknown before the handler runs, so both must be changed together.
    std::vector<std::string_view> fields;
    GeneralHandler serve;
    CallerHandler serve_for_caller = nullptr;  // used instead of serve when set
};

const std::vector<GeneralMethod>& general_methods() {
    // Built on the first call, which C++ makes safe when several request threads arrive at once,
    // and constant afterwards. The pointers that find_general_method returns into it therefore
    // stay valid.
    static const std::vector<GeneralMethod> methods = {
        {"status", {}, serve_status},
        {"apply_runtime_spec", {"spec"}, serve_apply_runtime_spec},
        {"stop_runtime_profile", {}, serve_stop_runtime_profile},
        {"start_game_runtime_profile", {"spec", "watch_pid", "app_id"}, nullptr, serve_game_runtime_start},
        {"set_boot_runtime_spec", {"spec"}, serve_set_boot_runtime_spec},
        {"set_boot_main_gpu", {"gpu_uuid"}, serve_boot_gpu_method<set_boot_main_gpu>},
        {"clear_boot_runtime_spec", {"gpu_uuid"}, serve_boot_gpu_method<clear_boot_runtime_spec>},
        {"boot_runtime_spec", {}, serve_boot_runtime_spec},
        {"launcher_sessions", {}, serve_session_list},
        {"stop_auto_uv_scan", {}, serve_worker_stop<WorkerJobKind::AutoUvScan>},
        {"stop_profile_verification", {}, serve_worker_stop<WorkerJobKind::ProfileVerification>},
        {"delete_auto_uv_profiles", {"paths"}, serve_delete_auto_uv_profiles},
        {"probe_power_limit_support", {"gpu_index"}, serve_power_limit_probe},
    };
    return methods;
}

// Exact, case-sensitive match; null when the table lacks the name. The field check and the routing
// both use this lookup, so they agree on which methods are general ones.
const GeneralMethod* find_general_method(std::string_view name) {
    for (const auto& method : general_methods()) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

DaemonAnswer serve_gpu_rpc(const std::string& method, const Json& request, Supervisor& supervisor) {
    // Read-only methods leave before the refusal test and the lock, so here they do not wait for a
    // request that holds the Supervisor.
    if (is_read_only_gpu_rpc_method(method)) return answer_from(handle_gpu_rpc(method, request));
    if (auto refusal = request_turn_refusal(supervisor)) return error_answer(*refusal);
    // Checked and written under one hold of the lock: a runtime that starts meanwhile waits
    // for the write, and one that started first refuses it.
    RequestLock lock(supervisor);
    // The refusal is tested again after the wait: a shutdown that begins while this request queues
    // for the lock makes it give up its turn, which the test above came too early to see.
    if (!lock) return error_answer(lock.refusal());
    if (auto refusal = raw_gpu_write_refusal(supervisor, method)) return error_answer(*refusal);
    return answer_from(handle_gpu_rpc(method, request));
}

}  // namespace

// Looks in the general table first and then among the GPU RPC methods, the same order
// dispatch_request uses after its check. The early methods are not looked up, as they never pass
// through the generic check.
std::vector<std::string_view> accepted_request_fields(std::string_view method) {
    if (const GeneralMethod* general = find_general_method(method)) return general->fields;
    return gpu_rpc_method_fields(method);
}

Result<std::string> check_request_object(const Json& request) {
    if (!request.is_object()) return fail("request must be a JSON object");
    // A missing method and one that is not text are both kept as an empty name with no accepted
    // fields, so that stray fields can still be reported first. {"foo":1} fails with "unknown
    // request field: foo", while {} and {"method":5} fail with "request method is required".
    const Json* method_member = json_member(request, "method");
    bool has_method_text = method_member != nullptr && method_member->is_string();
    std::string method = has_method_text ? method_member->get<std::string>() : std::string();
    std::vector<std::string_view> accepted = has_method_text ? accepted_request_fields(method)
                                                             : std::vector<std::string_view>{};
    // The views point at keys held by the request, which outlives the building of the message, so
    // no key is copied.
    std::vector<std::string_view> stray;
    for (const auto& [key, value] : request.items()) {
        if (key == "method" || std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
        stray.emplace_back(key);
    }
    if (!stray.empty()) return fail("unknown request field: " + name_list_excerpt(std::move(stray)));
    if (method.empty()) return fail("request method is required");
    return method;
}

// The early lookup runs only for an object with a text method. Anything else falls through to
// check_request_object, which words the error, so malformed requests are not reported in two
// places.
std::optional<DaemonAnswer> dispatch_request(const Json& request, int client_fd, Supervisor& supervisor) {
    if (request.is_object()) {
        const Json* name = json_member(request, "method");
        if (name != nullptr && name->is_string()) {
            for (const auto& early : early_methods) {
                if (early.name == name->get_ref<const std::string&>()) {
                    // Lives until the handler has returned, so the work it names is covered for
                    // the whole call. It is made before the handler runs because the handler may
                    // take the Supervisor lock at once.
                    SupervisorTask task(request_task_name(early.name));
                    return early.serve(early.name, request, client_fd, supervisor);
                }
            }
        }
    }

    Result<std::string> method = check_request_object(request);
    if (!method) return error_answer(method.error());
    if (const GeneralMethod* general = find_general_method(*method)) {
        SupervisorTask task(request_task_name(general->name));
        // Must be tested before serve is called: start_game_runtime_profile has a null serve and
        // would otherwise call through a null pointer.
        if (general->serve_for_caller != nullptr) return general->serve_for_caller(request, client_fd, supervisor);
        return general->serve(general->name, request, supervisor);
    }
    if (is_gpu_rpc_method(*method)) {
        SupervisorTask task(request_task_name(*method));
        return serve_gpu_rpc(*method, request, supervisor);
    }
    // Reached only by a request that passed the generic check but whose name is in neither table
    // nor among the GPU RPC methods. An unknown method with an extra field has already failed on
    // that field.
    return error_answer("unknown daemon method: " + text_excerpt(*method));
}

Result<RuntimeSpec> request_runtime_spec(const Json* spec) {
    // The null test comes first because the object test reads through the pointer.
    if (spec == nullptr || !spec->is_object()) return fail("spec must be an object");
    Result<RuntimeSpec> read = runtime_spec_from_value(*spec);
    if (!read) return fail("invalid runtime spec: " + read.error());
    if (Status valid = validate_runtime_spec(*read); !valid) return fail(valid.error());
    return read;
}

Result<std::uint32_t> request_watch_pid(const Json* watch_pid) {
    // Stays empty both when the member is absent and when json_u32 cannot read it, so the two
    // cases share one error text.
    std::optional<std::uint32_t> pid;
    if (watch_pid != nullptr) pid = json_u32(*watch_pid);
    if (!pid) return fail("watch_pid must be an integer");
    // Neither "no process" nor init can be a game to watch.
    if (*pid < 2) return fail("watch_pid " + std::to_string(*pid) + " is not a running process");
    return *pid;
}

Result<std::string> request_gpu_uuid(const Json& request) { return optional_text_field(request, "gpu_uuid"); }

Result<std::string> request_app_id(const Json& request) { return optional_text_field(request, "app_id"); }

DaemonAnswer answer_client_identity(const Json& request, int client_fd) {
    // The early route skips the generic field check, so the rule is kept here: exactly one member,
    // and that one is "method". {"method":"client_identity","x":1} has size 2 and is refused.
    if (!request.is_object() || request.size() != 1 || !request.contains("method")) {
        return error_answer("client_identity accepts only method");
    }
    Result<PeerCredentials> peer = read_peer_credentials(client_fd);
    if (!peer) return error_answer(peer.error());
    // A peer in another pid namespace shows pid 0: there is no host pid to report.
    if (peer->pid <= 0) return error_answer("client host PID is unavailable");
    return Json{{"pid", peer->pid}, {"uid", peer->uid}};
}
