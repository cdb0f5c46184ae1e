#include "sessions/methods.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/sys.hpp"
#include "sessions/launcher_identity.hpp"
#include "sessions/scan.hpp"
#include "sessions/registry.hpp"

// Linux 6.5; older headers lack the name.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

using Json = nlohmann::json;

constexpr std::string_view allowed_phases[] = {"starting", "running", "failed"};
constexpr std::string_view allowed_profiles[] = {"applied", "unconfirmed", "not-applied"};
constexpr timeval subscriber_send_timeout{.tv_sec = 3, .tv_usec = 0};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::string_view (&words)[N]) {
    for (std::string_view allowed : words) {
        if (word == allowed) return true;
    }
    return false;
}

// The socket peer, read afresh for each request. The failure names the error symbolically,
// as in "ENOTCONN: Transport endpoint is not connected".
Result<PeerCredentials> caller_credentials(int client_fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(client_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        int error = errno;
        const char* name = ::strerrorname_np(error);
        return fail(std::string(name ? name : "EUNKNOWN") + ": " + std::strerror(error));
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

// The caller's own process id for the methods that act on it.
Result<std::uint32_t> caller_pid(const PeerCredentials& caller) {
    if (caller.pid < 0) return fail("invalid peer PID");
    return static_cast<std::uint32_t>(caller.pid);
}

bool proc_entry_owned_by(std::uint32_t pid, uid_t uid);

// Why the caller's process could not be pinned to a pidfd. Either it is gone (it ended, or its
// pid now names a process of another user), so it owns nothing, or the daemon could not look
// (out of descriptors or memory, ...), which says nothing about the caller.
struct CallerPidfdFailure {
    bool caller_gone = false;
    std::string message;   // the failure as register_launcher_session answers it
    std::string os_error;  // for a failed look: the system error text
};

CallerPidfdFailure caller_gone(std::string message) { return {true, std::move(message), {}}; }

CallerPidfdFailure lookup_failed(int error_number) {
    std::string os_error = os_error_text(error_number);
    return {false, "cannot watch session: " + os_error, os_error};
}

// A pidfd of the process that connected, so that the pid of the credentials (taken at connect
// time) is never mistaken for a process that took that pid over after the caller died: the
// socket's own SO_PEERPIDFD where the kernel has it. Without it, a pidfd opened for the pid,
// kept only when that process belongs to the connecting user. A caller that has died gives a
// pidfd that has already ended.
std::variant<UniqueFd, CallerPidfdFailure> caller_pidfd(int client_fd, std::uint32_t pid, uid_t uid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(client_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) return UniqueFd(pidfd);
    // A peer that has been reaped: ESRCH, or EINVAL from older kernels.
    if (errno == ESRCH || errno == EINVAL) return caller_gone("session process already exited");
    if (errno != ENOPROTOOPT) return lookup_failed(errno);
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return caller_gone("cannot watch session: " + os_error_text(ESRCH));
    }
    UniqueFd opened = open_process_fd(static_cast<pid_t>(pid));
    if (!opened) {
        int error = errno;
        if (error == ESRCH) return caller_gone("cannot watch session: " + os_error_text(error));
        return lookup_failed(error);
    }
    // Checked through the pidfd: when it has not ended after the look at /proc, that look was
    // at the very process it names.
    if (!proc_entry_owned_by(pid, uid) && !process_has_ended(opened.get())) {
        return caller_gone("caller process " + std::to_string(pid) + " no longer belongs to the connecting user");
    }
    return opened;
}

DaemonAnswer session_answer_from(Result<Json> result) {
    if (!result) return error_answer(result.error());
    return std::move(result).value();
}

Json single_flag(std::string_view key) {
    Json answer = Json::object();
    answer[std::string(key)] = true;
    return answer;
}

bool proc_entry_owned_by(std::uint32_t pid, uid_t uid) {
    struct stat info {};
    std::string path = "/proc/" + std::to_string(pid);
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == uid;
}

void set_send_timeout(int client_fd) {
    (void)::setsockopt(client_fd, SOL_SOCKET, SO_SNDTIMEO, &subscriber_send_timeout, sizeof subscriber_send_timeout);
}

// Reads the pending wake bytes; false at the end of file (the sending end was closed).
bool drain(int fd) {
    char bytes[256];
    for (;;) {
        ssize_t got = ::read(fd, bytes, sizeof bytes);
        if (got == 0) return false;
        if (got < 0) return true;
    }
}

// Waits for a wake-up or any event on the client. False when the subscription ends.
bool wait_for_change(int wake_rx, int client_fd) {
    for (;;) {
        pollfd waits[2] = {{wake_rx, POLLIN, 0}, {client_fd, POLLIN, 0}};
        int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A subscribed connection takes no further requests: data, hang-up or error end it.
        // A wake end that hangs up (the registry dropped this subscriber after a failed wake
        // write) would report readable for ever: that ends the subscription too.
        return ready > 0 && waits[1].revents == 0 && (waits[0].revents & (POLLHUP | POLLERR)) == 0;
    }
}

}  // namespace

DaemonAnswer serve_register_launcher_session(const Json& request, int client_fd) {
    Result<PeerCredentials> caller = caller_credentials(client_fd);
    if (!caller) return error_answer(caller.error());
    Result<std::uint32_t> pid = caller_pid(*caller);
    if (!pid) return error_answer(pid.error());
    Result<std::string> session_id = request_bounded_text(request, "session_id");
    if (!session_id) return error_answer(session_id.error());
    Result<std::string> app_id = request_bounded_text(request, "app_id");
    if (!app_id) return error_answer(app_id.error());
    if (!is_valid_launcher_app_id(*app_id)) return error_answer("invalid launcher app_id");

    auto pidfd = caller_pidfd(client_fd, *pid, caller->uid);
    if (auto* failure = std::get_if<CallerPidfdFailure>(&pidfd)) return error_answer(failure->message);
    SessionRecord record{*pid, *app_id, *session_id, "starting", "unconfirmed", true, caller->uid};
    return session_answer_from(register_session(std::move(record), std::get<UniqueFd>(std::move(pidfd))));
}

DaemonAnswer serve_update_launcher_session(const Json& request, int client_fd) {
    Result<PeerCredentials> caller = caller_credentials(client_fd);
    if (!caller) return error_answer(caller.error());
    Result<std::uint32_t> pid = caller_pid(*caller);
    if (!pid) return error_answer(pid.error());
    Result<std::string> session_id = request_bounded_text(request, "session_id");
    if (!session_id) return error_answer(session_id.error());
    Result<std::string> phase = request_bounded_text(request, "phase");
    if (!phase) return error_answer(phase.error());
    Result<std::string> profile = request_bounded_text(request, "profile");
    if (!profile) return error_answer(profile.error());
    if (!is_one_of(*phase, allowed_phases) || !is_one_of(*profile, allowed_profiles)) {
        return error_answer("invalid session state");
    }
    // The pid stands for the caller only while the process that connected still runs: a caller
    // that has ended, or whose pid another process took, owns no session. A look that failed
    // says nothing about the caller and is answered as the failure it is.
    auto pidfd = caller_pidfd(client_fd, *pid, caller->uid);
    if (auto* failure = std::get_if<CallerPidfdFailure>(&pidfd); failure && !failure->caller_gone) {
        return error_answer("cannot identify the caller process: " + failure->os_error);
    }
    if (std::holds_alternative<CallerPidfdFailure>(pidfd) || process_has_ended(std::get<UniqueFd>(pidfd).get())) {
        return error_answer("session is not owned by this process");
    }
    if (Status updated = update_session_state(*pid, *session_id, *phase, *profile); !updated) {
        return error_answer(updated.error());
    }
    return single_flag("updated");
}

DaemonAnswer serve_observe_launcher_session(const Json& request, int client_fd) {
    Result<PeerCredentials> caller = caller_credentials(client_fd);
    if (!caller) return error_answer(caller.error());
    const Json* pid_member = json_member(request, "pid");
    std::optional<std::uint32_t> requested_pid;
    if (pid_member != nullptr) requested_pid = json_u32(*pid_member);
    if (!requested_pid || *requested_pid < 2) return error_answer("invalid pid");
    const std::uint32_t pid = *requested_pid;
    Result<std::string> app_id = request_bounded_text(request, "app_id");
    if (!app_id) return error_answer(app_id.error());

    // The descriptor first, so what /proc shows afterwards is of this very process.
    Result<UniqueFd> pidfd = open_pidfd(pid);
    if (!pidfd) return error_answer(pidfd.error());
    if (!proc_entry_owned_by(pid, caller->uid)) return error_answer("launcher process is not owned by this user");
    Result<std::string> start_time = launcher_identity_matches(pid, *app_id, request);
    if (!start_time) return error_answer(start_time.error());

    if (session_has_app_id(pid, *app_id)) return single_flag("observed");
    std::string session_id = "observed-" + std::to_string(pid) + "-" + *start_time;
    SessionRecord record{pid, *app_id, std::move(session_id), "running", "unconfirmed", false, caller->uid};
    return session_answer_from(register_session(std::move(record), std::move(*pidfd)));
}

DaemonAnswer serve_reconcile_launcher_sessions(int client_fd) {
    Result<PeerCredentials> caller = caller_credentials(client_fd);
    if (!caller) return error_answer(caller.error());
    recover_sessions_from_proc(caller->uid);
    return launcher_sessions_snapshot();
}

DaemonAnswer serve_launcher_sessions() { return launcher_sessions_snapshot(); }

void serve_subscribe_launcher_sessions(int client_fd) {
    set_send_timeout(client_fd);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return;
    UniqueFd wake_rx(pair[0]);
    UniqueFd wake_tx(pair[1]);

    std::optional<SessionSubscription> subscription = add_session_subscriber(std::move(wake_tx));
    if (!subscription) {
        // Written after the registry's lock is released: a slow client never holds up the table.
        (void)write_answer(client_fd, error_answer("session subscriber limit reached"));
        return;
    }
    set_send_timeout(client_fd);

    Json snapshot = std::move(subscription->first_snapshot);
    while (write_answer(client_fd, snapshot) && wait_for_change(wake_rx.get(), client_fd) && drain(wake_rx.get())) {
        snapshot = launcher_sessions_snapshot();
    }
    remove_session_subscriber(subscription->id);
}
