/*
 * Starts, replaces and stops the GPU engine that carries the current runtime spec, one operation
 * at a time. Requests queue on a mutex that serves its waiters in order of arrival, and each
 * unlock first publishes a snapshot, so status readers need not wait behind a slow GPU operation.
 * Applying a spec validates it, waits for the turn, stops the attached engine, starts the new one
 * and then updates the state files, or rolls back if the start failed. Outside shutdown, an engine
 * that does not stop in time stays attached, so that no second engine is started beside it.
 * Shutdown turns requests away first, then takes the mutex for good and stops the engine.
 */
#include "supervisor/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "engine/engine.hpp"
#include "base/log.hpp"
#include "supervisor/rollback.hpp"
#include "rtd3/state.hpp"
#include "supervisor/state_files.hpp"

// Set once a stop request has got its turn, even if the stop then finds nothing running or times
// out; a request refused its turn leaves it alone.
std::atomic<bool> boot_runtime_superseded{false};

namespace {

// The client of the request the calling thread serves; -1 outside a request.
thread_local int t_request_client_fd = -1;
// What the calling thread does, named by its innermost SupervisorTask; null when none.
thread_local const std::string* t_task = nullptr;
// Stands in for the holder's name when a thread takes the mutex outside any SupervisorTask, and
// while nobody has taken it yet.
constexpr std::string_view kUnnamedTask = "work of an unnamed thread";

// Reads the current flags first because F_SETFL replaces the whole set: writing O_NONBLOCK alone
// would drop the others.
bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class RuntimeEngineControl final : public EngineControl {
public:
    // Each start gets fresh production seams with two entries replaced: the deep-sleep question is
    // answered by the live RTD3 state, and power limits go through the ledger kept on disk, which
    // outlives this process.
    std::variant<EngineHandle, EngineStartFailure> start(RuntimeSpec spec) override {
        EngineSeams seams = production_engine_seams();
        seams.gpu_may_deep_sleep = rtd3_handling_active_now;
        seams.power_limit_ledger = state_file_power_limit_ledger();
        return start_runtime_engine(std::move(spec), std::move(seams));
    }
    // The result reads backwards: true means the engine was still running when the timeout ran
    // out, false means it stopped. Callers keep or attach the handle on true.
    bool stop(EngineHandle& engine, std::chrono::nanoseconds timeout) override { return stop_engine(engine, timeout); }
    Status give_fans_to_driver(const RuntimeSpec& spec) override {
        return give_gpu_fans_to_driver(spec, production_engine_seams());
    }
};

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The refusal while a worker job holds the GPU, or nullopt.
std::optional<std::string> running_worker_refusal(Supervisor& supervisor) {
    // Reads child_job, so the caller must hold the Supervisor mutex. A job that has ended but is
    // still stored does not refuse.
    if (!supervisor.child_job || !supervisor.child_job->running()) return std::nullopt;
    return std::string("cannot apply a runtime spec while ") + worker_job_name(supervisor.child_job->kind) +
           " is running";
}

constexpr RollbackTexts kApplyRollback{"failed to apply runtime spec: ",
                                      "restore the failed target GPU",
                                      "failed target GPU restored",
                                      "failed to restore previous runtime after apply failure: ",
                                      "failed to apply stock fallback after runtime apply failure: ",
                                      true};

}  // namespace

// Saves the enclosing task's name before putting its own in place, so tasks nest. Construct and
// destroy it on the same thread, innermost first, because t_task points into this object.
SupervisorTask::SupervisorTask(std::string what) : what_(std::move(what)), previous_(t_task) { t_task = &what_; }

SupervisorTask::~SupervisorTask() { t_task = previous_; }

// Call with state_mutex_ held. The name is copied into a fixed buffer, cut to fit, because the
// task's own string may be gone by the time another thread asks, and copying into the buffer
// allocates nothing.
void SupervisorMutex::note_holder() {
    const std::string_view task = t_task != nullptr ? std::string_view(*t_task) : kUnnamedTask;
    const std::size_t length = std::min(task.size(), sizeof holder_task_ - 1);
    std::copy_n(task.data(), length, holder_task_);
    holder_task_[length] = '\0';
}

// The name is not cleared on unlock, so while the mutex is free this still tells who held it last.
std::string SupervisorMutex::holder_task() {
    std::lock_guard lock(state_mutex_);
    return holder_task_[0] != '\0' ? std::string(holder_task_) : std::string(kUnnamedTask);
}

// Takes the next ticket and sleeps until that number is served, so a thread cannot overtake one
// that came earlier. It is not recursive: a holder that locks again waits for a ticket only its
// own unlock can reach.
void SupervisorMutex::lock() {
    std::unique_lock lock(state_mutex_);
    const std::uint64_t ticket = next_ticket_++;
    freed_.wait(lock, [&] { return serving_ == ticket; });
    note_holder();
}

bool SupervisorMutex::try_lock() {
    std::lock_guard lock(state_mutex_);
    // The numbers are equal only when nobody holds the mutex and nobody waits. With ticket 4 being
    // served and next_ticket_ at 5 it is held; after the unlock both are 5 and the try succeeds.
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    note_holder();
    return true;
}

// Call with state_mutex_ held. Skips the tickets of waiters that gave up, since nobody would ever
// unlock for them and the queue would stall. With 5 served, 6 and 7 abandoned and 8 waiting,
// serving_ goes to 6, 7 and stops at 8.
void SupervisorMutex::pass_on() {
    ++serving_;
    while (abandoned_.erase(serving_) > 0) ++serving_;
}

void SupervisorMutex::unlock() {
    try {
        // Must come before the turn is passed on: the view is built from fields this mutex guards,
        // and the next holder could already be changing them.
        owner_.publish_view();
    } catch (...) {
        // Out of memory: the previous view stays; the lock must be given back all the same.
    }
    {
        std::lock_guard lock(state_mutex_);
        pass_on();
    }
    // All waiters share one condition variable and only the one whose ticket is served may go on;
    // waking a single thread could pick the wrong one and leave everyone asleep.
    freed_.notify_all();
}

bool SupervisorMutex::lock_for_request() {
    std::unique_lock lock(state_mutex_);
    const std::uint64_t ticket = next_ticket_++;
    freed_.wait(lock, [&] { return serving_ == ticket || refusing_; });
    // Refusal wins even if the turn has come, so once refuse_requests() has run no request gets
    // the mutex, whichever event woke it.
    if (!refusing_) {
        note_holder();
        return true;
    }
    if (serving_ == ticket) {
        // Its turn came as requests began to be refused: the next waiter goes on.
        pass_on();
        lock.unlock();
        freed_.notify_all();
    } else {
        // The ticket lies further back in the queue. Leaving it here lets pass_on() step over it
        // later.
        abandoned_.insert(ticket);
    }
    return false;
}

// Returns false when the deadline passes first. A turn that arrives just at the deadline still
// counts, because wait_until checks the condition once more before giving up.
bool SupervisorMutex::lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_mutex_);
    const std::uint64_t ticket = next_ticket_++;
    if (freed_.wait_until(lock, deadline, [&] { return serving_ == ticket; })) {
        note_holder();
        return true;
    }
    abandoned_.insert(ticket);
    return false;
}

// One way: nothing here resets the flag. Only lock_for_request() heeds it; lock(), try_lock() and
// lock_until() still work, which shutdown relies on to take the mutex itself.
void SupervisorMutex::refuse_requests() {
    {
        std::lock_guard lock(state_mutex_);
        refusing_ = true;
    }
    freed_.notify_all();
}

bool SupervisorMutex::refusing_requests() {
    std::lock_guard lock(state_mutex_);
    return refusing_;
}

// Needs only view_mutex_, held for a pointer copy, so it returns promptly even while the
// Supervisor mutex is held. The caller's view stays valid after a newer one replaces it.
std::shared_ptr<const SupervisorView> Supervisor::published_view() const {
    std::lock_guard lock(view_mutex_);
    return view_;
}

// Runs from unlock() with the Supervisor mutex still held. The view is built in full first and
// view_mutex_ taken only for the swap, so readers see either the old view or the complete new one.
void Supervisor::publish_view() {
    auto view = std::make_shared<SupervisorView>();
    if (active) {
        view->active = SupervisorView::Runtime();
        SupervisorView::Runtime& runtime = *view->active;
        runtime.profile_id = active_profile_id(active->spec);
        runtime.runtime_mode = std::string(runtime_mode_name(active->spec.mode));
        runtime.gpu_uuid = active->spec.gpu.uuid;
        runtime.silent_fan_curve = active->spec.fan.enabled;
        runtime.engine = active->engine.shared;
        // Remembered so that shown_engine_status() can tell a stop that began after this
        // publication from one already asked for.
        runtime.stop_requested = runtime.engine && runtime.engine->stop.load();
        runtime.status = active->engine.status();
    }
    // Shares the job object instead of copying its state, so a reader asking it whether it runs
    // gets the present answer, not the one at publication.
    view->child_job = child_job;
    for (const auto& [pid, game] : watched_games) view->watched_games.push_back({pid, game.app_id});
    view->game_runtime_owned = game_runtime_owned;
    if (standing_spec) {
        view->standing_profile_id = active_profile_id(*standing_spec);
        view->standing_runtime_mode = std::string(runtime_mode_name(standing_spec->mode));
    }
    view->recovery_outcomes = recovery_outcomes;
    std::lock_guard lock(view_mutex_);
    view_ = std::move(view);
}

// Shows the published status unless the engine has since exited by itself, which no unlock may
// have published yet. For example, an engine that fails while nobody takes the mutex is still
// shown as exited, while one being stopped for a replacement keeps its published status until the
// next unlock.
EngineStatus shown_engine_status(const SupervisorView::Runtime& runtime) {
    if (runtime.status.exited || !runtime.engine) return runtime.status;
    EngineStatus now;
    {
        std::lock_guard lock(runtime.engine->status_mutex);
        now = runtime.engine->status;
    }
    if (!now.exited) return runtime.status;
    // Stopped since the publication: the lock holder is stopping it and has not yet published
    // what it did (the runtime gone, or another one in its place).
    if (!runtime.stop_requested && runtime.engine->stop.load()) return runtime.status;
    return now;
}

RequestClientScope::RequestClientScope(int client_fd) : previous_(t_request_client_fd) {
    t_request_client_fd = client_fd;
}

RequestClientScope::~RequestClientScope() { t_request_client_fd = previous_; }

// False outside a request, where no client is set.
bool request_client_has_gone() {
    if (t_request_client_fd < 0) return false;
    // A hang-up shows once both directions are shut: the client closed its end. A client that
    // only shut down its writing side still waits for the answer.
    pollfd client{t_request_client_fd, 0, 0};
    // Asks for no events and waits zero time: poll reports hang-ups and invalid descriptors
    // unasked, so pending input neither counts nor gets read. A failed poll counts as still
    // connected.
    return ::poll(&client, 1, 0) > 0 && (client.revents & (POLLHUP | POLLNVAL)) != 0;
}

// Only looks at the flag and takes no turn, so shutdown may still begin right after it returns
// nullopt.
std::optional<std::string> request_turn_refusal(Supervisor& supervisor) {
    if (supervisor.mutex.refusing_requests()) return std::string(shutting_down_text);
    return std::nullopt;
}

RequestLock::RequestLock(Supervisor& supervisor, ClientNeed need) : supervisor_(supervisor) {
    if (!supervisor_.mutex.lock_for_request()) {
        refusal_ = shutting_down_text;
        return;
    }
    // Checked after the wait, because a client may leave while its request is queued. The mutex is
    // given back here since the destructor unlocks only when held_ is set.
    if (need == ClientNeed::stream && request_client_has_gone()) {
        supervisor_.mutex.unlock();
        refusal_ = client_gone_text;
        return;
    }
    held_ = true;
}

RequestLock::~RequestLock() {
    if (held_) supervisor_.mutex.unlock();
}

std::shared_ptr<EngineControl> runtime_engine_control() {
    static const auto control = std::make_shared<RuntimeEngineControl>();
    return control;
}

Result<std::shared_ptr<Supervisor>> make_supervisor() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return fail("game watch wake socket: " + last_os_error_text());
    }
    // Both ends are owned from here on, so the error returns below close them.
    UniqueFd rx(ends[0]);
    UniqueFd tx(ends[1]);
    if (!set_nonblocking(rx.get())) return fail("nonblocking game watch receiver: " + last_os_error_text());
    if (!set_nonblocking(tx.get())) return fail("nonblocking game watch wakeup: " + last_os_error_text());
    auto supervisor = std::make_shared<Supervisor>();
    supervisor->game_watch_wake_rx = std::move(rx);
    supervisor->game_watch_wake_tx = std::move(tx);
    return supervisor;
}

// Call with the Supervisor mutex held. Success means nothing is attached any more; on a timeout
// the engine stays in active, so a later call can try to stop it again.
Status stop_active_engine(Supervisor& supervisor, std::string_view what) {
    if (!supervisor.active) return {};
    if (supervisor.active->engine.status().exited) {
        supervisor.active.reset();
        return {};
    }
    if (!supervisor.engines->stop(supervisor.active->engine, supervisor.engine_stop_timeout)) {
        supervisor.active.reset();
        return {};
    }
    std::string refusal = "runtime profile engine did not stop (wedged GPU call?); refusing to start ";
    refusal += what;
    log_message("ERROR", refusal);
    return fail(refusal);
}

// Applies spec by starting an engine and stopping it at once; only a clean stop records it in
// applied_specs. Call with the Supervisor mutex held and no engine attached, because a failure
// that leaves an engine possibly running overwrites active with it. State files are left to the
// caller.
Status apply_with_temporary_engine(Supervisor& supervisor, const RuntimeSpec& spec, std::string_view what) {
    auto started = supervisor.engines->start(spec);
    if (auto* engine = std::get_if<EngineHandle>(&started)) {
        if (!supervisor.engines->stop(*engine, supervisor.engine_stop_timeout)) {
            supervisor.applied_specs.insert_or_assign(spec.gpu.uuid, spec);
            return {};
        }
        supervisor.active = ActiveRuntime{spec, std::move(*engine)};
        return fail(std::string(what) + " engine did not stop within timeout");
    }
    auto& failure = std::get<EngineStartFailure>(started);
    if (failure.engine) supervisor.active = ActiveRuntime{spec, std::move(*failure.engine)};
    return fail("failed to " + std::string(what) + ": " + failure.message);
}

Result<RuntimeStarted> apply_runtime_spec(Supervisor& supervisor, const RuntimeSpec& spec) {
    if (auto valid = validate_runtime_spec(spec); !valid) return fail(valid.error());
    // Built up front but returned only once the engine has started.
    RuntimeStarted answer{true, own_pid(), active_profile_id(spec), std::string(runtime_mode_name(spec.mode)),
                          spec.gpu.uuid};

    RequestLock lock(supervisor);
    if (!lock) return fail(lock.refusal());
    if (auto refusal = running_worker_refusal(supervisor)) return fail(*refusal);

    // Taken before anything changes, since the failure path needs to know who owned the runtime
    // when the request came.
    bool game_owns_runtime = !supervisor.watched_games.empty() && supervisor.game_runtime_owned;
    std::optional<RuntimeSpec> previous;
    if (supervisor.active) previous = supervisor.active->spec;
    std::optional<RuntimeSpec> target_restore;
    // Only a switch between GPUs needs this. If GPU A was active and the start on B fails, A's
    // spec is in previous, and B has its own state to get back: the spec last applied to it, or
    // stock if there is none.
    if (previous && previous->gpu.uuid != spec.gpu.uuid) {
        auto saved = supervisor.applied_specs.find(spec.gpu.uuid);
        target_restore = saved != supervisor.applied_specs.end() ? saved->second : stock_fallback_spec(spec);
    }

    // Must succeed before the start below, or two engines could control GPUs at once. On refusal
    // the state files stay as they were.
    if (auto stopped = stop_active_engine(supervisor, "a new runtime spec"); !stopped) return fail(stopped.error());

    auto started = supervisor.engines->start(spec);
    if (auto* engine = std::get_if<EngineHandle>(&started)) {
        supervisor.active = ActiveRuntime{spec, std::move(*engine)};
        // A spec applied while games are watched becomes the standing one and takes the runtime
        // away from the game.
        if (!supervisor.watched_games.empty()) {
            supervisor.standing_spec = spec;
            supervisor.game_runtime_owned = false;
        }
        supervisor.applied_specs.insert_or_assign(spec.gpu.uuid, spec);
        write_active_runtime_state(spec);
        write_applied_runtime_history(supervisor.applied_specs);
        return answer;
    }

    Rollback rollback = roll_back_failed_start(supervisor, spec, std::move(std::get<EngineStartFailure>(started)),
                                               previous, target_restore, kApplyRollback);
    // A failed engine that may still run is attached and nothing was restarted: no file changes.
    if (!rollback.settled) return fail(rollback.error);
    // While a game owned the runtime, the active state file is left alone. Otherwise it follows
    // the outcome: the restored spec is written, or the file goes when nothing was restored,
    // unless an engine is still stopping.
    if (!game_owns_runtime) {
        if (rollback.restored) {
            write_active_runtime_state(*rollback.restored);
        } else if (!rollback.still_stopping) {
            clear_active_runtime_state();
        }
    }
    write_applied_runtime_history(supervisor.applied_specs);
    return fail(rollback.error);
}

Result<Stopped> stop_runtime_profile(Supervisor& supervisor) {
    RequestLock lock(supervisor);
    if (!lock) return fail(lock.refusal());
    boot_runtime_superseded.store(true);

    // Cleared under the Supervisor mutex, which the deep-sleep watcher also holds while it parks
    // and sets the flag: a park can then never set it again after this stop cleared it.
    bool was_parked = false;
    {
        std::lock_guard deep_sleep_lock(deep_sleep_mutex());
        was_parked = std::exchange(deep_sleep_state().parked, false);
    }
    if (was_parked) log_message("INFO", "deep sleep: parked runtime re-materialized");
    // Without watched games there is no ownership to end, and standing_spec stays untouched.
    auto end_game_ownership = [&] {
        if (supervisor.watched_games.empty()) return;
        supervisor.standing_spec.reset();
        supervisor.game_runtime_owned = false;
    };
    // The state file is removed with the mutex still held, so that a runtime applied right
    // after this stop never has its fresh state file removed by it.
    if (!supervisor.active || supervisor.active->engine.status().exited) {
        end_game_ownership();
        clear_active_runtime_state();
        return Stopped{false, "idle", std::nullopt};
    }
    // On a timeout the engine stays attached and the state file and game ownership stay as they
    // are, so the stop can be asked for again.
    if (supervisor.engines->stop(supervisor.active->engine, supervisor.engine_stop_timeout)) {
        const std::string error = "runtime profile engine did not stop within timeout (wedged GPU call?)";
        log_message("ERROR", error);
        return fail(error);
    }
    supervisor.active.reset();
    end_game_ownership();
    clear_active_runtime_state();
    return Stopped{true, std::nullopt, own_pid()};
}

// Takes the Supervisor mutex itself, so a caller that already holds it would wait forever. It
// queues as ordinary work and is not turned away at shutdown.
std::optional<WorkerJobKind> active_worker_job(Supervisor& supervisor) {
    std::lock_guard lock(supervisor.mutex);
    const std::shared_ptr<WorkerChild>& child = supervisor.child_job;
    if (!child || !child->running()) return std::nullopt;
    return child->kind;
}

// Does not lock: the caller must hold the Supervisor mutex, and keep it through the write if the
// answer is to stay true. An engine that has exited no longer refuses.
std::optional<std::string> raw_gpu_write_refusal(const Supervisor& supervisor, std::string_view method) {
    if (!supervisor.active || supervisor.active->engine.status().exited) return std::nullopt;
    return std::string(method) +
           " refused: a runtime profile is active; stop it before raw GPU writes (stock runtime profiles also "
           "hold control)";
}

// Returns nullopt when no engine was attached or it stopped in time, else the text saying what was
// left undone. Requests are refused first so that queued ones give up their tickets and shutdown
// waits only for the holder and other work ahead of it.
std::optional<std::string> stop_active_engine_for_shutdown(Supervisor& supervisor,
                                                           std::chrono::steady_clock::time_point deadline) {
    supervisor.mutex.refuse_requests();
    // Kept locked until the process ends: nothing may start an engine after this stop.
    if (!supervisor.mutex.lock_until(deadline)) {
        std::string text =
            supervisor.mutex.holder_task() + " did not finish during shutdown; exiting without waiting for it";
        // What the last unlock showed: an engine attached then is still running under the holder.
        if (auto view = supervisor.published_view(); view->active && !shown_engine_status(*view->active).exited) {
            text += " and without the attached engine's fan/clock cleanup";
        }
        return text;
    }
    if (!supervisor.active) return std::nullopt;
    ActiveRuntime runtime = std::move(*supervisor.active);
    supervisor.active.reset();
    // Waiting for the mutex has used up part of the time. With 3 s left and a stop timeout of 5 s
    // the engine gets 3 s; with the deadline already 200 ms past, the clamp turns the negative
    // rest into zero.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    auto limit = std::clamp(left, std::chrono::nanoseconds::zero(), supervisor.engine_stop_timeout);
    if (!supervisor.engines->stop(runtime.engine, limit)) return std::nullopt;
    return std::string("engine thread did not stop during shutdown; exiting without its fan/clock cleanup");
}
