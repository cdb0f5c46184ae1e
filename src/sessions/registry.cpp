#include "sessions/registry.hpp"

#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "sessions/launcher_identity.hpp"
#include "base/threads.hpp"

namespace {

using Json = nlohmann::json;

constexpr std::string_view launcher_names[] = {"steam", "lutris", "heroic", "faugus"};

// An event descriptor shared by a record and its exit watch: written when the record is
// replaced, so that the watch ends without touching the table. It also tells a watch whether
// the record at its pid is still its own.
using WatchToken = std::shared_ptr<const UniqueFd>;

struct LiveSession {
    SessionRecord record;
    WatchToken watch;
};

// The two ends of one session identity's socket pair (see duplicate_wrapped_session_link).
struct SessionLink {
    UniqueFd first;
    UniqueFd second;
};

using SessionIdentity = std::pair<std::string, std::string>;  // (app_id, session_id)

std::string make_epoch() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return std::to_string(::getpid()) + "-" + std::to_string(nanoseconds < 0 ? 0 : nanoseconds);
}

struct SessionRegistry {
    std::mutex mutex;
    const std::string epoch = make_epoch();
    std::deque<Json> ended;  // oldest first
    std::uint64_t sequence = 0;
    std::map<std::uint32_t, LiveSession> sessions;
    std::map<std::uint64_t, UniqueFd> subscribers;
    std::uint64_t next_subscriber_id = 0;
    std::map<SessionIdentity, SessionLink> session_links;
};

SessionRegistry& init_session_registry() {
    // Never destroyed: detached exit watches use it until the process ends.
    static SessionRegistry* const registry = new SessionRegistry();
    return *registry;
}

// The caller holds the lock.
Json session_snapshot_json(const SessionRegistry& registry) {
    Json sessions = Json::array();
    for (const auto& [pid, live] : registry.sessions) sessions.push_back(session_record_json(live.record));
    Json snapshot = Json::object();
    Json ended = Json::array();
    for (const Json& entry : registry.ended) ended.push_back(entry);
    snapshot["ended"] = std::move(ended);
    snapshot["epoch"] = registry.epoch;
    snapshot["sequence"] = registry.sequence;
    snapshot["sessions"] = std::move(sessions);
    return snapshot;
}

// The caller holds the lock. The wake ends are non-blocking: a byte that does not fit is
// dropped, as the subscriber has a wake-up pending anyway.
void notify_session_subscribers(SessionRegistry& registry) {
    ++registry.sequence;
    for (auto subscriber = registry.subscribers.begin(); subscriber != registry.subscribers.end();) {
        const char wake = 0x61;
        ssize_t sent = ::send(subscriber->second.get(), &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        bool gone = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        subscriber = gone ? registry.subscribers.erase(subscriber) : std::next(subscriber);
    }
}

Json registration_result(const SessionRecord& record) {
    Json result = Json::object();
    result["pid"] = record.pid;
    result["session_id"] = record.session_id;
    return result;
}

// The caller holds the lock. Closes the identity's link once no live record carries it.
void drop_link_if_orphaned(SessionRegistry& registry, const SessionRecord& gone) {
    for (const auto& [pid, live] : registry.sessions) {
        if (live.record.app_id == gone.app_id && live.record.session_id == gone.session_id) return;
    }
    registry.session_links.erase(SessionIdentity{gone.app_id, gone.session_id});
}

void cancel_exit_watch(const WatchToken& watch) {
    const std::uint64_t one = 1;
    (void)!::write(watch->get(), &one, sizeof one);
}

// The caller holds the lock. A copy of the record at pid while it is still the watch's own.
std::optional<SessionRecord> own_record(SessionRegistry& registry, std::uint32_t pid, const WatchToken& watch) {
    auto live = registry.sessions.find(pid);
    if (live == registry.sessions.end() || live->second.watch != watch) return std::nullopt;
    return live->second.record;
}

// Registers as a session of its own every other process of the same user whose environment
// carries the ended session's identity. Outcomes are ignored: a refusal only means fewer
// successors.
void register_successors(const SessionRecord& ended) {
    static constexpr std::string_view identity_names[] = {"DIZIZORED_SESSION_ID", "DIZIZORED_GAME_KEY"};
    walk_proc_processes(
        ended.pid, identity_names, [&](uid_t owner) { return owner == ended.owner_uid; },
        [&](ProcProcess process) {
            auto session_id = process.environment.find("DIZIZORED_SESSION_ID");
            auto game_key = process.environment.find("DIZIZORED_GAME_KEY");
            if (session_id == process.environment.end() || session_id->second != ended.session_id) return;
            if (game_key == process.environment.end() || game_key->second != ended.app_id) return;
            SessionRecord successor = ended;
            successor.pid = process.pid;
            successor.wrapped = true;
            (void)register_session(std::move(successor), std::move(process.pidfd));
        });
}

// Body of one "dz-session-exit" thread: waits for the process to end (or for its record to be
// replaced), moves a wrapped session on to its successors, then records the end.
void session_exit_watch(UniqueFd pidfd, std::uint32_t pid, WatchToken watch) {
    if (!wait_for_session_exit(pidfd.get(), watch->get(), ::poll, std::chrono::seconds(1))) return;

    SessionRegistry& registry = init_session_registry();
    std::optional<SessionRecord> record;
    {
        std::lock_guard lock(registry.mutex);
        record = own_record(registry, pid, watch);
    }
    if (!record) return;
    if (record->wrapped && record->phase != "failed") register_successors(*record);

    std::lock_guard lock(registry.mutex);
    std::optional<SessionRecord> ending = own_record(registry, pid, watch);
    if (!ending) return;
    registry.sessions.erase(pid);
    drop_link_if_orphaned(registry, *ending);
    if (ending->phase != "failed") ending->phase = "exited";
    Json entry = Json::object();
    entry["sequence"] = registry.sequence + 1;
    entry["session"] = session_record_json(*ending);
    registry.ended.push_back(std::move(entry));
    while (registry.ended.size() > max_ended_sessions) registry.ended.pop_front();
    notify_session_subscribers(registry);
}

}  // namespace

bool wait_for_session_exit(int pidfd, int cancel_fd, SessionExitWait wait, std::chrono::milliseconds retry_pause) {
    for (;;) {
        pollfd waits[2] = {{pidfd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        int ready = wait(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && waits[1].revents != 0) return false;
        if (ready > 0 && (waits[0].revents & (POLLIN | POLLHUP)) != 0) return true;
        // The wait failed: the process counts as ended only once it has (a wrapped game's
        // runtime ends with it), that is once a signal 0 no longer reaches it.
        if (::pidfd_send_signal(pidfd, 0, nullptr, 0) != 0 && errno != EPERM) return true;
        std::this_thread::sleep_for(retry_pause);
    }
}

bool is_valid_launcher_app_id(std::string_view app_id) {
    std::size_t colon = app_id.find(':');
    if (colon == std::string_view::npos || colon + 1 == app_id.size()) return false;
    for (std::string_view name : launcher_names) {
        if (app_id.substr(0, colon) == name) return true;
    }
    return false;
}

Json session_record_json(const SessionRecord& record) {
    Json json = Json::object();
    json["app_id"] = record.app_id;
    json["phase"] = record.phase;
    json["pid"] = record.pid;
    json["profile"] = record.profile;
    json["session_id"] = record.session_id;
    json["wrapped"] = record.wrapped;
    return json;
}

Result<Json> register_session(SessionRecord record, UniqueFd pidfd) {
    if (process_has_ended(pidfd.get())) return fail("session process already exited");

    UniqueFd cancel_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel_event) return fail(last_os_error_text());
    auto watch = std::make_shared<const UniqueFd>(std::move(cancel_event));

    SessionRegistry& registry = init_session_registry();
    std::lock_guard lock(registry.mutex);
    auto existing = registry.sessions.find(record.pid);
    if (existing != registry.sessions.end()) {
        const SessionRecord& held = existing->second.record;
        if (held.session_id == record.session_id && held.app_id == record.app_id) return registration_result(held);
        if (held.wrapped) return fail("process already owns a different session");
    }
    if (registry.sessions.size() >= max_live_sessions) return fail("session limit reached");

    std::optional<LiveSession> replaced;
    if (existing != registry.sessions.end()) {
        replaced = std::move(existing->second);
        registry.sessions.erase(existing);
    }
    const std::uint32_t pid = record.pid;
    Json result = registration_result(record);
    registry.sessions.emplace(pid, LiveSession{std::move(record), watch});
    // std::function needs a copyable body; the descriptor is shared with it and closed with it.
    auto watched = std::make_shared<UniqueFd>(std::move(pidfd));
    Status started = spawn_detached_thread(
        "dz-session-exit", [watched, pid, watch] { session_exit_watch(std::move(*watched), pid, watch); });
    if (!started) {
        registry.sessions.erase(pid);
        if (replaced) registry.sessions.emplace(pid, std::move(*replaced));
        return fail(started.error());
    }
    if (replaced) {
        cancel_exit_watch(replaced->watch);
        drop_link_if_orphaned(registry, replaced->record);
    }
    notify_session_subscribers(registry);
    return result;
}

Json launcher_sessions_snapshot() {
    SessionRegistry& registry = init_session_registry();
    std::lock_guard lock(registry.mutex);
    return session_snapshot_json(registry);
}

Status update_session_state(std::uint32_t pid, std::string_view session_id, std::string_view phase,
                            std::string_view profile) {
    SessionRegistry& registry = init_session_registry();
    std::lock_guard lock(registry.mutex);
    auto live = registry.sessions.find(pid);
    if (live == registry.sessions.end() || live->second.record.session_id != session_id) {
        return fail("session is not owned by this process");
    }
    SessionRecord& stored = live->second.record;
    std::string_view new_profile = stored.profile == "applied" ? std::string_view("applied") : profile;
    if (stored.phase == "failed") return {};
    if (stored.phase == "running" && phase == "starting") return {};
    if (stored.phase == phase && stored.profile == new_profile) return {};
    stored.phase = std::string(phase);
    stored.profile = std::string(new_profile);
    notify_session_subscribers(registry);
    return {};
}

bool session_has_app_id(std::uint32_t pid, std::string_view app_id) {
    SessionRegistry& registry = init_session_registry();
    std::lock_guard lock(registry.mutex);
    auto live = registry.sessions.find(pid);
    return live != registry.sessions.end() && live->second.record.app_id == app_id;
}

std::optional<SessionSubscription> add_session_subscriber(UniqueFd wake_tx) {
    SessionRegistry& registry = init_session_registry();
    std::lock_guard lock(registry.mutex);
    if (registry.subscribers.size() >= max_session_subscribers) return std::nullopt;
    const std::uint64_t id = ++registry.next_subscriber_id;
    registry.subscribers.emplace(id, std::move(wake_tx));
    return SessionSubscription{id, session_snapshot_json(registry)};
}

void remove_session_subscriber(std::uint64_t id) {
    SessionRegistry& registry = init_session_registry();
    std::lock_guard lock(registry.mutex);
    registry.subscribers.erase(id);
}

Result<std::optional<UniqueFd>> duplicate_wrapped_session_link(std::int32_t pid) {
    if (pid <= 0) return std::optional<UniqueFd>();
    SessionRegistry& registry = init_session_registry();
    std::lock_guard lock(registry.mutex);
    auto live = registry.sessions.find(static_cast<std::uint32_t>(pid));
    if (live == registry.sessions.end() || !live->second.record.wrapped) return std::optional<UniqueFd>();
    SessionIdentity identity{live->second.record.app_id, live->second.record.session_id};
    auto link = registry.session_links.find(identity);
    if (link == registry.session_links.end()) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(last_os_error_text());
        link = registry.session_links.emplace(identity, SessionLink{UniqueFd(ends[0]), UniqueFd(ends[1])}).first;
    }
    UniqueFd duplicate(::fcntl(link->second.first.get(), F_DUPFD_CLOEXEC, 3));
    if (!duplicate) return fail(last_os_error_text());
    return std::optional<UniqueFd>(std::move(duplicate));
}
