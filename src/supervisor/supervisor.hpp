// The daemon's one runtime owner: the runtime whose engine is attached, the bookkeeping of
// game runtimes and worker jobs, and the last spec applied per GPU, all behind one mutex; and
// the answers its start and stop methods give.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/lifecycle.hpp"
#include "base/result.hpp"
#include "spec/runtime_spec.hpp"
#include "base/sys.hpp"
#include "worker/child.hpp"
#include "worker/worker_job_kind.hpp"

// The runtime whose engine is attached. The engine has ended once its status says so; until
// then it is running.
struct ActiveRuntime {
    RuntimeSpec spec;
    EngineHandle engine;
};

// How the supervisor starts and stops engines. The daemon uses runtime_engine_control(); tests
// hand in their own engines to drive every outcome quickly.
class EngineControl {
public:
    virtual ~EngineControl() = default;
    virtual std::variant<EngineHandle, EngineStartFailure> start(RuntimeSpec spec) = 0;
    // True when the engine did NOT stop within timeout (it stays attached to the handle).
    virtual bool stop(EngineHandle& engine, std::chrono::nanoseconds timeout) = 0;
    // Gives every fan of spec's GPU back to the driver's automatic control, with no engine
    // attached to that GPU: an engine hands back only the fans it drove itself.
    virtual Status give_fans_to_driver(const RuntimeSpec& spec) = 0;
};

// Starts engines with start_runtime_engine on the production seams, told by the deep-sleep
// record whether the GPU may sleep, stops them with stop_engine, and hands fans back with
// give_gpu_fans_to_driver.
std::shared_ptr<EngineControl> runtime_engine_control();

// One watched game process of a game runtime; it owns its descriptor.
struct WatchedGame {
    std::optional<std::uint64_t> start_time;  // only when there is no descriptor
    std::string app_id;
    UniqueFd fd;  // pidfd of the game, or a duplicate of its session link, or none
};

struct Supervisor;

// Names what the calling thread does while it holds the Supervisor lock (a request, a recovery),
// until the scope ends; the lock keeps the name of its holder, so that a shutdown that cannot
// get the lock says what did not finish. Scopes nest: the innermost names the work.
class SupervisorTask {
public:
    explicit SupervisorTask(std::string what);
    ~SupervisorTask();
    SupervisorTask(const SupervisorTask&) = delete;
    SupervisorTask& operator=(const SupervisorTask&) = delete;

private:
    std::string what_;
    const std::string* previous_;
};

// The Supervisor's one mutex, used like std::mutex. Every unlock first publishes what the
// status answer shows (Supervisor::published_view), so that answer never waits for the lock
// while a runtime is applied or stopped. Waiters get the lock in the order they asked for it, so
// that under many clients no request waits for more than the ones ahead of it. Socket requests
// take it through RequestLock, which gives up once the daemon shuts down, also while waiting.
class SupervisorMutex {
public:
    explicit SupervisorMutex(Supervisor& owner) : owner_(owner) {}
    SupervisorMutex(const SupervisorMutex&) = delete;
    SupervisorMutex& operator=(const SupervisorMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    // Waits for the lock unless requests are refused; false then.
    bool lock_for_request();
    // Waits for the lock until deadline; false when it did not come free by then.
    bool lock_until(std::chrono::steady_clock::time_point deadline);
    // From now on lock_for_request fails, for the requests already waiting as well.
    void refuse_requests();
    bool refusing_requests();
    // The SupervisorTask of the thread that took the lock last, "work of an unnamed thread"
    // when it named none.
    std::string holder_task();

private:
    // Hands the lock to the next ticket still waiting; state_mutex_ held.
    void pass_on();
    // Notes the calling thread as the holder; state_mutex_ held.
    void note_holder();

    Supervisor& owner_;
    std::mutex state_mutex_;
    std::condition_variable freed_;
    // Ticket order: the lock belongs to ticket serving_; it is free when no ticket was given out
    // beyond it. Tickets of waiters that gave up are skipped.
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> abandoned_;
    bool refusing_ = false;
    // The holder's task, cut to fit: copied without allocating while state_mutex_ is held.
    char holder_task_[96] = {};
};

// What the status answer and the boot runtime report show of the Supervisor: its fields as they
// stood when the lock was last released, all from that one moment.
struct SupervisorView {
    struct Runtime {
        std::string profile_id;
        std::string runtime_mode;
        std::string gpu_uuid;
        bool silent_fan_curve = false;
        EngineStatus status;          // at publication
        bool stop_requested = false;  // a stop had been asked for at publication
        std::shared_ptr<EngineShared> engine;
    };
    struct Game {
        std::int32_t pid = 0;
        std::string app_id;
    };
    std::optional<Runtime> active;
    std::shared_ptr<WorkerChild> child_job;
    std::vector<Game> watched_games;  // ascending pid
    bool game_runtime_owned = false;
    std::optional<std::string> standing_profile_id;
    std::optional<std::string> standing_runtime_mode;
    // What the boot runtime method reports of the last recovery.
    std::vector<nlohmann::json> recovery_outcomes;
};

// The engine status to show for a published runtime. An engine that ended on its own since the
// publication shows that; one that ended because the lock holder is stopping it right now shows
// as published, until the holder publishes what it did.
EngineStatus shown_engine_status(const SupervisorView::Runtime& runtime);

// Shared by reference counting; worker jobs that outlive their client keep it alive through
// shared_from_this.
struct Supervisor : std::enable_shared_from_this<Supervisor> {
    SupervisorMutex mutex{*this};
    std::optional<ActiveRuntime> active;
    std::optional<RuntimeSpec> standing_spec;
    std::optional<RuntimeSpec> game_target_spec;
    std::map<std::int32_t, WatchedGame> watched_games;
    bool game_runtime_owned = false;
    std::vector<nlohmann::json> recovery_outcomes;
    std::chrono::nanoseconds engine_stop_timeout{std::chrono::seconds(10)};
    std::shared_ptr<WorkerChild> child_job;
    std::uint64_t child_job_serial = 0;
    std::map<std::string, RuntimeSpec> applied_specs;  // keyed by GPU uuid, byte order
    // The two ends of the game-watch wake socket pair; main takes the receiving end out.
    UniqueFd game_watch_wake_tx;
    UniqueFd game_watch_wake_rx;
    std::shared_ptr<EngineControl> engines = runtime_engine_control();

    // The view published at the last unlock; never null.
    std::shared_ptr<const SupervisorView> published_view() const;

private:
    friend class SupervisorMutex;
    void publish_view();
    mutable std::mutex view_mutex_;
    std::shared_ptr<const SupervisorView> view_ = std::make_shared<SupervisorView>();
};

// Marks the calling thread as serving a request of the client on client_fd, for the requests'
// turn checks below, until the scope ends.
class RequestClientScope {
public:
    explicit RequestClientScope(int client_fd);
    ~RequestClientScope();
    RequestClientScope(const RequestClientScope&) = delete;
    RequestClientScope& operator=(const RequestClientScope&) = delete;

private:
    int previous_;
};

// True when the client of the request this thread serves has hung up (closed its end, not merely
// shut down its writing side): nobody is left to read an answer.
bool request_client_has_gone();

inline constexpr std::string_view shutting_down_text = "daemon is shutting down";
inline constexpr std::string_view client_gone_text = "client has gone; request not carried out";

// Whether a request that changes the GPU or the runtime may be carried out now: the refusal
// while the daemon shuts down, none otherwise. A request whose client has gone is still carried
// out: clients that send a line and close (launch wrappers, exit hooks) rely on that.
std::optional<std::string> request_turn_refusal(Supervisor& supervisor);

// Whether a request needs its client there when its turn comes: only the methods whose result
// streams on the connection do.
enum class ClientNeed { none, stream };

// The Supervisor lock held for a socket request that changes the GPU or the runtime. Not taken
// once the daemon shuts down; for a streaming request, also given back at once when its client
// has gone by the time its turn comes. The refusal then says which.
class RequestLock {
public:
    explicit RequestLock(Supervisor& supervisor, ClientNeed need = ClientNeed::none);
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

    explicit operator bool() const { return held_; }
    const std::string& refusal() const { return refusal_; }

private:
    Supervisor& supervisor_;
    bool held_ = false;
    std::string refusal_;
};

// Set by stop_runtime_profile and by runtime recovery, never cleared: from then on the
// deep-sleep watcher no longer consults the boot runtime set.
extern std::atomic<bool> boot_runtime_superseded;

// Builds the Supervisor main starts with: nothing active and the non-blocking wake pair.
// The failure text names the step and the system error.
Result<std::shared_ptr<Supervisor>> make_supervisor();

// Stops and discards the active runtime so that something else may start; the caller holds
// the mutex. A stop that times out leaves the engine attached and refuses, naming `what`.
Status stop_active_engine(Supervisor& supervisor, std::string_view what);

// Applies spec with an engine that is stopped again once its initial apply succeeded, and
// records it in applied_specs. Only called with no runtime attached and the mutex held; an
// engine that does not stop is attached as the active runtime. Logs nothing.
Status apply_with_temporary_engine(Supervisor& supervisor, const RuntimeSpec& spec, std::string_view what);

// The answer of a runtime start (apply_runtime_spec): always all five keys, in this order.
struct RuntimeStarted {
    bool started = false;
    std::uint32_t pid = 0;
    std::string profile_id;
    std::string runtime_mode;
    std::string gpu_uuid;
};

// The answer of a stop (of the runtime or of a worker job): `stopped`, then `state` and `pid` when present.
struct Stopped {
    bool stopped = false;
    std::optional<std::string> state;
    std::optional<std::uint32_t> pid;
};

// The socket method apply_runtime_spec: stops the attached engine and starts one for spec,
// falling back to the previous runtime or stock when that fails. Takes the mutex itself.
Result<RuntimeStarted> apply_runtime_spec(Supervisor& supervisor, const RuntimeSpec& spec);

// The socket method stop_runtime_profile. Takes the mutex itself.
Result<Stopped> stop_runtime_profile(Supervisor& supervisor);

// The kind of the registered worker while its process runs; none otherwise. Takes the mutex.
std::optional<WorkerJobKind> active_worker_job(Supervisor& supervisor);
// Why the raw GPU write `method` may not run now: an attached runtime engine that has not exited.
// None when it may. The caller holds the mutex (a RequestLock) from this check to the write's
// end, so that no runtime starts between the two.
std::optional<std::string> raw_gpu_write_refusal(const Supervisor& supervisor, std::string_view method);

// Shutdown: refuses requests from now on, takes the lock by deadline and keeps it for the rest
// of the process's life (nothing starts an engine again), takes the active runtime out and stops
// its engine within engine_stop_timeout and the deadline. The ERROR text to log when something
// did not finish: the engine's stop, or the work that still held the lock at the deadline.
std::optional<std::string> stop_active_engine_for_shutdown(Supervisor& supervisor,
                                                           std::chrono::steady_clock::time_point deadline);

// Body of "dizizored-game-watch": waits on the wake socket and the watched games and restores
// the standing runtime when the games have exited; ends once the Supervisor is gone. Holds
// only the weak reference between passes.
void game_watch_loop(std::weak_ptr<Supervisor> supervisor, UniqueFd wake_rx);

// Puts the persisted runtime back from the applied history, the active runtime state and the
// boot runtime set. False when it had nothing to start: a runtime was attached, a worker job
// ran, or there was neither a usable active runtime state nor a boot set with a spec. Never
// fails toward its caller: failures are logged and recorded. Takes the mutex itself.
bool recover_persisted_runtime(Supervisor& supervisor);
