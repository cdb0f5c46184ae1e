/*
 * Runs a requested spec on a GPU for as long as a game process lives, then puts the earlier
 * runtime back. A start request first settles how to watch the process, then under the
 * Supervisor's lock swaps the engine, enters the game in watched_games and wakes the watch thread
 * with a byte. That thread waits on duplicates of the games' descriptors and calls
 * restore_after_game_exit, which a start request also calls before it judges whether a game is
 * running. The specs to put back pass between the two through standing_spec and game_target_spec,
 * and game_runtime_owned says whether they still apply.
 */
#include "supervisor/game_runtime.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/bounded_file.hpp"
#include "base/log.hpp"
#include "base/proc_files.hpp"
#include "base/proc_stat.hpp"
#include "supervisor/rollback.hpp"
#include "supervisor/state_files.hpp"
#include "sessions/registry.hpp"

namespace {

using Json = nlohmann::json;

// A worker job holds the GPU until its process has exited; a failed poll counts as running.
bool worker_job_running(Supervisor& supervisor) { return supervisor.child_job && supervisor.child_job->running(); }

std::optional<std::string> worker_job_refusal(Supervisor& supervisor) {
    if (!worker_job_running(supervisor)) return std::nullopt;
    return std::string("cannot start a game runtime profile while ") + worker_job_name(supervisor.child_job->kind) +
           " is running";
}

// The answer fields that name the requested runtime.
struct GameAnswer {
    std::string gpu_uuid;
    std::string profile_id;
    std::string runtime_mode;
    std::uint32_t watching_pid;

    // "pid" is the process running this code; the game's own pid goes into "watching_pid".
    Json started() const {
        return Json{{"gpu_uuid", gpu_uuid},         {"pid", static_cast<std::uint32_t>(::getpid())},
                    {"profile_id", profile_id},     {"runtime_mode", runtime_mode},
                    {"started", true},              {"watching_pid", watching_pid}};
    }
    // Sent as a successful result, so a client has to look at "started" to learn that its spec was
    // not applied.
    Json ignored() const {
        return Json{{"gpu_uuid", gpu_uuid},     {"ignored", true},
                    {"profile_id", profile_id}, {"reason", "first-game-runtime-active"},
                    {"runtime_mode", runtime_mode}, {"started", false},
                    {"watching_pid", watching_pid}};
    }
};

// The runtime whose fan settings a game spec with fan control off keeps, or null.
const RuntimeSpec* fan_settings_source(const Supervisor& supervisor, const RuntimeSpec& spec,
                                       const std::optional<RuntimeSpec>& previous,
                                       const std::optional<RuntimeSpec>& resolved_target) {
    // The pointer leads into an argument or a Supervisor field, so the caller has to copy the fan
    // settings before either changes.
    const std::string& gpu = spec.gpu.uuid;
    if (!previous || previous->gpu.uuid != gpu) return resolved_target ? &*resolved_target : nullptr;
    // A game that already owns the runtime with a stock spec: the runtime before the game has
    // the user's fan settings.
    if (!(supervisor.game_runtime_owned && previous->mode == RuntimeMode::Stock)) return &*previous;
    // The standing runtime may be on another GPU: with it on A and the game on B, B's fan settings
    // come from game_target_spec.
    if (supervisor.standing_spec && supervisor.standing_spec->gpu.uuid == gpu) return &*supervisor.standing_spec;
    if (supervisor.game_target_spec) return &*supervisor.game_target_spec;
    return nullptr;
}

constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in the stat line's flags

// The flags (field 9) of a stat line; none when the line does not hold them.
std::optional<std::uint64_t> stat_flags(std::string_view line) { return proc_stat_number(line, 9); }


// A game runtime lasts until its process ends, and blocks every other game meanwhile: a
// kernel thread (which never ends) is refused, and a caller other than root may only name a
// process of its own user (real and effective uid), one it can end itself.
Status check_watchable_process(std::int32_t pid, std::uint32_t caller_uid, const std::string& not_running) {
    auto stat = read_proc_stat(static_cast<std::uint32_t>(pid));
    if (!stat) return fail(not_running);
    std::optional<std::uint64_t> flags = stat_flags(*stat);
    if (!flags) return fail(not_running);
    const std::string named = "watch_pid " + std::to_string(pid);
    if ((*flags & kKernelThreadFlag) != 0) return fail(named + " is a kernel thread, not a game process");
    // Root may name a process of any user, so the uids are not even read.
    if (caller_uid == 0) return {};
    auto uids = process_uids(static_cast<std::uint32_t>(pid));
    if (!uids) return fail(not_running);
    // Both ids have to match: for caller 1000, a process with real uid 1000 and effective uid 0 is
    // refused.
    if ((*uids)[0] != caller_uid || (*uids)[1] != caller_uid) {
        return fail(named + " is not a process of the calling user");
    }
    return {};
}

// How the game is watched: the session link, else a process descriptor, else its start time.
Result<WatchedGame> watch_game(std::uint32_t watch_pid, const std::string& app_id, const GameProcessLookup& lookup,
                               std::uint32_t caller_uid) {
    const std::string not_running = "watch_pid " + std::to_string(watch_pid) + " is not a running process";
    // A number above the pid range names no process.
    if (watch_pid > static_cast<std::uint32_t>(INT32_MAX)) return fail(not_running);
    const auto pid = static_cast<std::int32_t>(watch_pid);

    // Opened before /proc is read: if the process ends and its pid is reused in between, this
    // descriptor still refers to the old process, and the check for its end below refuses the
    // request.
    UniqueFd process = lookup.open_process(pid);
    if (Status watchable = check_watchable_process(pid, caller_uid, not_running); !watchable) {
        return fail(watchable.error());
    }
    // What /proc showed belongs to the process of the descriptor only while it has not ended.
    if (process && process_has_ended(process.get())) return fail(not_running);
    auto link = lookup.session_link(pid);
    // A failed lookup refuses the request; only a successful lookup without a valid link moves on
    // to the process descriptor.
    if (!link) return fail(link.error());

    WatchedGame game;
    game.app_id = app_id;
    if (*link && (*link)->valid()) {
        game.fd = std::move(**link);
    } else if (process) {
        game.fd = std::move(process);
    } else {
        // With no descriptor to wait on, the start time is the only thing that tells this process
        // from a later one with the same pid.
        game.start_time = process_start_time(pid);
        if (!game.start_time) return fail(not_running);
    }
    return game;
}

// A start time that differs means the pid was reused: saved as 5000 and now 9000, the game is
// gone. One that can no longer be read counts as an exit too.
bool game_has_exited(std::int32_t pid, const WatchedGame& game) {
    if (game.fd) return process_has_ended(game.fd.get());
    std::optional<std::uint64_t> now = process_start_time(pid);
    return !now || now != game.start_time;
}

constexpr RollbackTexts kGameRollback{"failed to apply game runtime spec: ",
                                     "restore the failed game target GPU",
                                     "failed game target GPU restored",
                                     "failed to restore previous runtime after game apply failure: ",
                                     "failed to apply stock fallback after game runtime failure: ",
                                     false};

// The read end has to be non-blocking, or the read after the last byte would hold up the watch
// thread. Several wakes that pile up are taken in one go.
void drain_wake_bytes(int wake_rx) {
    char bytes[256];
    while (::read(wake_rx, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

GameProcessLookup system_game_process_lookup() {
    // The order has to follow the members of GameProcessLookup: session_link, open_process,
    // record_game.
    return {duplicate_wrapped_session_link, open_process_fd, write_game_runtime_record};
}

Result<nlohmann::json> start_game_runtime_profile(Supervisor& supervisor, const RuntimeSpec& spec,
                                                  std::uint32_t watch_pid, const std::string& app_id,
                                                  std::uint32_t caller_uid) {
    return start_game_runtime_profile(supervisor, spec, watch_pid, app_id, system_game_process_lookup(), caller_uid);
}

Result<nlohmann::json> start_game_runtime_profile(Supervisor& supervisor, const RuntimeSpec& requested,
                                                  std::uint32_t watch_pid, const std::string& app_id,
                                                  const GameProcessLookup& lookup, std::uint32_t caller_uid) {
    if (auto valid = validate_runtime_spec(requested); !valid) return fail(valid.error());
    // The registry's lock is taken and released inside the lookup, before the Supervisor's.
    auto watched = watch_game(watch_pid, app_id, lookup, caller_uid);
    if (!watched) return fail(watched.error());
    const auto pid = static_cast<std::int32_t>(watch_pid);
    const GameAnswer answer{requested.gpu.uuid, active_profile_id(requested),
                            std::string(runtime_mode_name(requested.mode)), watch_pid};

    RequestLock lock(supervisor);
    if (!lock) return fail(lock.refusal());
    // A game may have ended before the watch thread got its turn. Without this step its entry
    // would still be there and the new game would be ignored in favour of a dead one.
    if (auto restored = restore_after_game_exit(supervisor); !restored) return fail(restored.error());
    if (auto refusal = worker_job_refusal(supervisor)) return fail(*refusal);

    const bool games_watched = !supervisor.watched_games.empty();
    // The first game keeps the runtime. The same pid may ask again, for example to change its
    // profile.
    if (games_watched && !supervisor.watched_games.contains(pid)) return answer.ignored();
    if (games_watched) {
        // With no active runtime this stays empty, so a request that names a GPU is refused below.
        const std::string active_gpu = supervisor.active ? supervisor.active->spec.gpu.uuid : std::string();
        if (active_gpu != requested.gpu.uuid) {
            return fail("cannot change a running game's target GPU; restart the game first");
        }
    }

    // Both are filled only for the first game request. On a repeated one the active runtime is the
    // game's own and must not be saved as the standing one.
    std::optional<RuntimeSpec> standing_candidate;
    std::optional<RuntimeSpec> resolved_target;
    if (!games_watched) {
        // An engine that has already exited is no runtime to return to.
        if (supervisor.active && !supervisor.active->engine.status().exited) {
            standing_candidate = supervisor.active->spec;
        }
        std::optional<RuntimeSpec> explicit_target;
        if (standing_candidate && standing_candidate->gpu.uuid == requested.gpu.uuid) {
            explicit_target = standing_candidate;
        }
        // With the standing runtime on A and the game on B, this is the spec last applied to B, or
        // none if B has no entry.
        resolved_target = resolve_target_spec(explicit_target, supervisor, requested.gpu.uuid);
    }
    std::optional<RuntimeSpec> previous;
    if (supervisor.active) previous = supervisor.active->spec;

    RuntimeSpec spec = requested;
    // A stock spec keeps its own fan settings; any other spec with fan control off takes over
    // those found for this GPU.
    if (spec.mode != RuntimeMode::Stock && !spec.fan.enabled) {
        if (const RuntimeSpec* source = fan_settings_source(supervisor, spec, previous, resolved_target)) {
            spec.fan = source->fan;
        }
    }
    // Needed only when the game uses another GPU than the previous runtime; on the same GPU,
    // putting back previous covers it.
    std::optional<RuntimeSpec> target_restore;
    if (previous && previous->gpu.uuid != spec.gpu.uuid) {
        target_restore = resolved_target ? *resolved_target : stock_fallback_spec(spec);
    }

    if (auto stopped = stop_active_engine(supervisor, "a game runtime profile"); !stopped) {
        return fail(stopped.error());
    }

    auto started = supervisor.engines->start(spec);
    if (auto* engine = std::get_if<EngineHandle>(&started)) {
        supervisor.active = ActiveRuntime{spec, std::move(*engine)};
        // Saved only once the engine runs, so a failed start leaves nothing behind for a later
        // game exit to act on.
        if (!games_watched) {
            supervisor.standing_spec = std::move(standing_candidate);
            supervisor.game_target_spec = std::move(resolved_target);
        }
        // A repeated request replaces the entry and closes its old descriptor; the watch loop is
        // not disturbed, as it waits on duplicates.
        supervisor.watched_games.insert_or_assign(pid, std::move(*watched));
        // The watch thread may be waiting without a timeout on a list that lacks this game; the
        // byte makes it collect the descriptors again.
        const char wake = 1;
        (void)!::write(supervisor.game_watch_wake_tx.get(), &wake, 1);
        supervisor.game_runtime_owned = true;
        if (lookup.record_game) lookup.record_game(spec);
        return answer.started();
    }

    // A first game that fails to start is never entered in watched_games, while one that was
    // watched before the request stays watched.
    return fail(roll_back_failed_start(supervisor, spec, std::move(std::get<EngineStartFailure>(started)), previous,
                                       target_restore, kGameRollback)
                    .error);
}

Status restore_after_game_exit(Supervisor& supervisor) {
    if (supervisor.watched_games.empty()) return {};
    std::erase_if(supervisor.watched_games,
                  [](const auto& entry) { return game_has_exited(entry.first, entry.second); });
    if (!supervisor.watched_games.empty()) return {};

    // No game runtime is left for a later daemon to clean up.
    clear_own_game_runtime_record();
    // The fields are emptied before any step that can fail. With watched_games empty too, a later
    // call returns at once, so a failed restore is not repeated.
    const bool owned = std::exchange(supervisor.game_runtime_owned, false);
    std::optional<RuntimeSpec> standing = std::exchange(supervisor.standing_spec, std::nullopt);
    std::optional<RuntimeSpec> game_target = std::exchange(supervisor.game_target_spec, std::nullopt);
    // Recovery clears the ownership when it puts a runtime in place during a game; that runtime
    // then stays as it is.
    if (!owned || worker_job_running(supervisor)) return {};

    // Copied before the engine is stopped, since the stock fallback below is derived from it.
    std::optional<RuntimeSpec> game_spec;
    if (supervisor.active) game_spec = supervisor.active->spec;
    if (auto stopped = stop_active_engine(supervisor, "the standing runtime after game exit"); !stopped) {
        return stopped;
    }

    std::optional<RuntimeSpec> target_restore = std::move(game_target);
    if (!target_restore && game_spec) target_restore = stock_fallback_spec(*game_spec);
    const std::string standing_gpu = standing ? standing->gpu.uuid : std::string();
    // The game's GPU is set first through a temporary engine, because the standing engine is the
    // one that stays. If both are on the same GPU, starting the standing runtime is enough.
    if (target_restore && target_restore->gpu.uuid != standing_gpu) {
        auto restored =
            apply_with_temporary_engine(supervisor, *target_restore, "restore game target GPU after game exit");
        // The standing runtime is not started after a failure here.
        if (!restored) return restored;
    }
    if (!standing) return {};

    auto started = supervisor.engines->start(*standing);
    if (auto* engine = std::get_if<EngineHandle>(&started)) {
        supervisor.active = ActiveRuntime{std::move(*standing), std::move(*engine)};
        return {};
    }
    auto& failure = std::get<EngineStartFailure>(started);
    // A failed start can hand back an engine; it is attached so that it keeps an owner, and the
    // error is still returned.
    if (failure.engine) supervisor.active = ActiveRuntime{std::move(*standing), std::move(*failure.engine)};
    return fail("failed to restore standing runtime after game exit: " + failure.message);
}

std::optional<std::uint64_t> process_start_time(std::int32_t pid) {
    // The cast below would turn -1 into 4294967295.
    if (pid < 0) return std::nullopt;
    auto line = read_proc_stat(static_cast<std::uint32_t>(pid));
    if (!line) return std::nullopt;
    return proc_stat_start_ticks(*line);
}

std::optional<RuntimeSpec> resolve_target_spec(const std::optional<RuntimeSpec>& explicit_spec,
                                               const Supervisor& supervisor, std::string_view gpu_uuid) {
    if (explicit_spec) return explicit_spec;
    auto saved = supervisor.applied_specs.find(std::string(gpu_uuid));
    if (saved == supervisor.applied_specs.end()) return std::nullopt;
    return saved->second;
}

std::chrono::milliseconds game_watch_poll_interval() {
    // Only the presence of the variable counts, so an empty value also selects 20 ms.
    return std::getenv("VUZAZAZIDE_TEST_TIMINGS") != nullptr ? std::chrono::milliseconds(20)
                                                              : std::chrono::milliseconds(250);
}

void game_watch_loop(std::weak_ptr<Supervisor> supervisor, UniqueFd wake_rx) {
    game_watch_loop(std::move(supervisor), std::move(wake_rx), ::poll);
}

void game_watch_loop(std::weak_ptr<Supervisor> weak_supervisor, UniqueFd wake_rx, GameWatchWait wait) {
    const std::chrono::milliseconds interval = game_watch_poll_interval();
    bool wait_failing = false;
    for (;;) {
        // Duplicates, so that a game removed meanwhile by another thread cannot close a
        // descriptor this wait is using.
        std::vector<UniqueFd> duplicates;
        bool watch_by_timer = false;
        {
            // The strong reference and the lock end with this block, so the wait neither keeps the
            // Supervisor alive nor blocks requests.
            auto supervisor = weak_supervisor.lock();
            if (!supervisor) return;
            std::lock_guard lock(supervisor->mutex);
            for (const auto& [pid, game] : supervisor->watched_games) {
                UniqueFd duplicate;
                // The lowest number allowed is 3, which keeps the duplicate off the standard
                // streams. If duplicating fails, the game is watched by timer instead.
                if (game.fd) duplicate = UniqueFd(::fcntl(game.fd.get(), F_DUPFD_CLOEXEC, 3));
                if (duplicate) {
                    duplicates.push_back(std::move(duplicate));
                } else {
                    watch_by_timer = true;
                }
            }
        }

        std::vector<pollfd> events{{wake_rx.get(), POLLIN, 0}};
        for (const UniqueFd& duplicate : duplicates) events.push_back({duplicate.get(), POLLIN, 0});
        // One game without a duplicate is enough to put the whole wait on the timer; otherwise -1
        // waits until a descriptor reports something.
        int ready = wait(events.data(), events.size(), watch_by_timer ? static_cast<int>(interval.count()) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Not fatal: the games are still checked at every pass, so the watch goes on by
            // timer until the wait works again. Logged once per run of failures.
            if (!wait_failing) log_message("ERROR", "game-watch event wait failed");
            wait_failing = true;
            // Keeps a wait that fails at once from turning the loop into a busy one.
            std::this_thread::sleep_for(interval);
        } else {
            wait_failing = false;
            // The write end of the wake channel has been closed, so no further wake can come.
            if (events[0].revents & POLLHUP) return;
            // Bytes left unread would make every following wait return immediately.
            drain_wake_bytes(wake_rx.get());
        }

        // Which descriptor was ready does not matter: restore_after_game_exit tests each game
        // itself, so a wake, a timeout and a failed wait all lead to the same pass.
        auto supervisor = weak_supervisor.lock();
        if (!supervisor) return;
        SupervisorTask task("the standing runtime's return after a game");
        std::lock_guard lock(supervisor->mutex);
        // The daemon shuts down: its shutdown stops the game's engine, and nothing starts again.
        if (supervisor->mutex.refusing_requests()) return;
        if (auto restored = restore_after_game_exit(*supervisor); !restored) log_message("ERROR", restored.error());
    }
}
