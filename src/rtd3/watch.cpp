/*
 * Runs the periodic tick that detaches an idle runtime so the GPU can suspend, and starts it again
 * once the GPU is in real use. Each tick chooses a target, refreshes the probe, and then takes one
 * path: desktop handling, a running worker, an attached runtime or none attached. The watcher
 * object carries countdowns and log-once flags between ticks and belongs to the loop alone; the
 * parked and deferred flags live in the shared record. Where both mutexes are held, the
 * supervisor's is taken before the deep-sleep one, and that order must be kept to avoid deadlock.
 */
#include "rtd3/watch.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "base/bounded_file.hpp"
#include "base/decimal_text.hpp"
#include "gpu/nvml.hpp"
#include "gpu_rpc/registry.hpp"
#include "base/log.hpp"
#include "supervisor/state_files.hpp"
#include "supervisor/supervisor.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"

namespace {

// Windows are counted in ticks, and the countdown messages print ticks as seconds, so both depend
// on the watcher's tick length.
constexpr std::uint32_t kIdleWindowTicks = 60;
constexpr std::uint32_t kTestIdleWindowTicks = 2;
constexpr std::size_t kMaxInformationBytes = 64 * 1024;

// Text that is not UTF-8 is returned as it is, not dropped.
std::string watch_trimmed(std::string_view text) {
    return std::string(is_valid_utf8(text) ? trim_unicode_whitespace(text) : text);
}

bool is_stock(const RuntimeSpec& spec) { return spec.mode == RuntimeMode::Stock; }

// Compares ownership, not addresses, so it works after the counted engine is gone, and a new
// engine that reuses its memory is not taken for it. An empty counted engine differs from any live
// one, which is how the first attached tick starts a fresh countdown.
bool same_engine(const std::weak_ptr<EngineShared>& counted, const std::shared_ptr<EngineShared>& attached) {
    return !counted.owner_before(attached) && !attached.owner_before(counted);
}

// The runtime spec of the active runtime state file, none when absent or unreadable.
std::optional<RuntimeSpec> persisted_active_spec() {
    auto spec = read_active_runtime_state(active_runtime_state_path());
    if (!spec || !*spec) return std::nullopt;
    return std::move(**spec);
}

std::optional<BootRuntimeSet> boot_set() {
    auto set = read_boot_runtime_set(boot_runtime_set_path());
    if (!set) return std::nullopt;
    return std::move(*set);
}

// With no known target each spec belongs. A spec without a bus id is accepted only on a single-GPU
// host, where it can mean no other device.
bool belongs_to_target(const RuntimeSpec& spec, const std::optional<std::string>& target, bool single_gpu) {
    if (!target) return true;
    if (watch_trimmed(spec.gpu.pci_bus_id).empty() && single_gpu) return true;
    return same_gpu_bus_id(spec.gpu.pci_bus_id, *target);
}

// The boot spec that belongs to a known target: the first on the target's bus id, else, on a
// single-GPU host, the only spec without a bus id.
const RuntimeSpec* boot_spec_for_target(const BootRuntimeSet& set, const std::string& target, bool single_gpu) {
    for (const auto& spec : set.specs) {
        if (same_gpu_bus_id(spec.gpu.pci_bus_id, target)) return &spec;
    }
    if (!single_gpu) return nullptr;
    const RuntimeSpec* without_bus = nullptr;
    for (const auto& spec : set.specs) {
        if (!watch_trimmed(spec.gpu.pci_bus_id).empty()) continue;
        // A second spec without a bus id makes the choice ambiguous, so neither is taken.
        if (without_bus != nullptr) return nullptr;
        without_bus = &spec;
    }
    return without_bus;
}

std::optional<std::uint32_t> resolved_index(const RuntimeSpec& spec) {
    auto index = resolve_runtime_gpu_index(spec.gpu.uuid, spec.gpu.index_at_resolution);
    if (!index) return std::nullopt;
    return *index;
}

// Logs only while a countdown is running, so it can be called on every tick without repeating
// itself.
void abandon_countdown(DeepSleepWatcher& watcher, std::string_view reason) {
    if (watcher.idle_ticks > 0) log_message("INFO", "deep sleep: park countdown abandoned: " + std::string(reason));
    watcher.idle_ticks = 0;
    watcher.countdown_announced = false;
    watcher.refusal_logged = false;
}

// Compares and stores under the lock, then logs after it is released, and only when the flag
// really changed.
void update_deferral(bool deferred) {
    bool changed = false;
    {
        std::lock_guard lock(deep_sleep_mutex());
        DeepSleepState& state = deep_sleep_state();
        changed = state.autostart_deferred != deferred;
        state.autostart_deferred = deferred;
    }
    if (!changed) return;
    log_message("INFO", deferred ? "deep sleep: persisted runtime deferred until the GPU is in use"
                                 : "deep sleep: runtime deferral cleared");
}

// Ends the current series of wake observations; woke: the GPU was last seen suspending.
void end_wake_series(DeepSleepWatcher& watcher, bool woke_from_suspend) {
    watcher.active_ticks = 0;
    // Allows the next confirmed wake to run recovery again.
    watcher.deferred_start_done = false;
    watcher.woke_from_suspend = woke_from_suspend;
    watcher.transient_wake_logged = false;
    watcher.start_attempt_logged = false;
}

// Used when the target changes: the countdown, wake series and cached census all describe the
// previous GPU. Clearing desktop_start_done gives a new desktop GPU its own single start.
void reset_watcher(DeepSleepWatcher& watcher) {
    watcher.census.cached.reset();
    watcher.idle_ticks = 0;
    watcher.countdown_announced = false;
    watcher.refusal_logged = false;
    end_wake_series(watcher, false);
    watcher.desktop_start_done = false;
    watcher.counted_engine.reset();
}

// Clears `parked` when a runtime is attached; true when it was set. The caller holds the
// Supervisor mutex, so no stop can slip between the check and the clearing.
bool clear_parked_if_attached(const Supervisor& supervisor) {
    if (!supervisor.active || supervisor.active->engine.status().exited) return false;
    std::lock_guard lock(deep_sleep_mutex());
    return std::exchange(deep_sleep_state().parked, false);
}

void log_rematerialized() { log_message("INFO", "deep sleep: parked runtime re-materialized"); }

// What one attempt to park came to. After refused the same engine stays attached and is tried
// again later; superseded means that the engine counted as idle is no longer the attached one.
enum class ParkOutcome { parked, refused, superseded };

// Stops the engine that was found idle, with the Supervisor mutex held throughout so that no
// client request can start or replace an engine in between. `parked` is set before the mutex
// is released: a stop_runtime_profile that follows always finds it and clears it.
ParkOutcome park_runtime(Supervisor& supervisor, const std::weak_ptr<EngineShared>& idle_engine, bool& newly_parked) {
    std::lock_guard lock(supervisor.mutex);
    if (!supervisor.watched_games.empty() || !supervisor.active || supervisor.active->engine.status().exited) {
        return ParkOutcome::refused;
    }
    // The idle verdict was reached without holding this mutex throughout, so another engine may
    // have been attached since. Stopping that one would end a runtime whose idleness was never
    // measured.
    if (!same_engine(idle_engine, supervisor.active->engine.shared)) return ParkOutcome::superseded;
    // A true result from stop is the failure case. supervisor.active is left in place then, so the
    // engine is still treated as attached.
    if (supervisor.engines->stop(supervisor.active->engine, supervisor.engine_stop_timeout)) {
        log_message("ERROR", "deep sleep park: engine did not stop within timeout; staying attached");
        return ParkOutcome::refused;
    }
    // The state file stays: it is what recovery puts back.
    supervisor.active.reset();
    // Nested inside the supervisor mutex, in the same order as clear_parked_if_attached.
    std::lock_guard deep_sleep_lock(deep_sleep_mutex());
    newly_parked = !std::exchange(deep_sleep_state().parked, true);
    return ParkOutcome::parked;
}

void park(DeepSleepWatcher& watcher, Supervisor& supervisor, bool single_gpu) {
    bool newly_parked = false;
    ParkOutcome outcome = park_runtime(supervisor, watcher.counted_engine, newly_parked);
    if (outcome == ParkOutcome::refused) {
        // Logged once per countdown. This path leaves countdown_announced set as well, so retries
        // in later windows do not announce the countdown again.
        if (!watcher.refusal_logged) {
            watcher.refusal_logged = true;
            log_message("INFO",
                        "deep sleep: park refused (a game session owns the runtime or the engine did not stop); "
                        "retrying every idle window");
        }
        return;
    }
    watcher.idle_ticks = 0;
    watcher.countdown_announced = false;
    watcher.refusal_logged = false;
    // Another runtime was attached after the idle decision: it gets a countdown of its own.
    if (outcome == ParkOutcome::superseded) return;
    watcher.counted_engine.reset();
    // The same test that not_attached_tick makes on the next tick; doing it here sets the deferral
    // as soon as the engine is gone. It reads state files, so it runs after park_runtime has
    // released both mutexes.
    update_deferral(persisted_runtime_binding(single_gpu));
    if (newly_parked) log_message("INFO", "deep sleep: runtime parked; the GPU may suspend until its next real use");
}

// Facts gathered once per tick, so that the census, the binding check and the index lookup all
// work from the same view of the host.
struct TickContext {
    bool single_gpu = false;
    std::optional<std::string> target;
    std::optional<std::uint32_t> minor;
};

// One tick with a runtime attached: confirms that the engine is alive, takes a client census and
// advances the idle countdown. A client, a pending census or a change of engine sends the
// countdown back to zero; only an unbroken run of empty censuses leads to park.
void attached_tick(DeepSleepWatcher& watcher, Supervisor& supervisor, const WatcherServices& services,
                   const TickContext& context) {
    // An attached runtime is not deferred, and any wake series that led to it is over.
    update_deferral(false);
    end_wake_series(watcher, false);

    std::shared_ptr<EngineShared> engine;
    {
        std::lock_guard lock(supervisor.mutex);
        if (supervisor.active && !supervisor.active->engine.status().exited) engine = supervisor.active->engine.shared;
    }
    if (!engine) {
        abandon_countdown(watcher, "the runtime engine is no longer running");
        return;
    }
    if (!same_engine(watcher.counted_engine, engine)) {
        // A runtime attached since the last tick starts its own countdown.
        watcher.idle_ticks = 0;
        watcher.countdown_announced = false;
        watcher.refusal_logged = false;
        watcher.counted_engine = engine;
    }
    // The shared reference was needed only to compare engines. Dropping it now keeps the watcher
    // from prolonging the engine's life while park stops it; counted_engine is weak and does not
    // hold it.
    engine.reset();

    bool was_parked = false;
    {
        std::lock_guard lock(deep_sleep_mutex());
        // Catches a parked runtime that was attached again by something other than the watcher's
        // own recovery, which clears the flag itself.
        was_parked = std::exchange(deep_sleep_state().parked, false);
    }
    if (was_parked) log_rematerialized();

    // The callback locks the supervisor mutex, so that mutex must not be held across this call.
    ClientCensusResult census = scan_gpu_clients(watcher.census, false, std::nullopt, context.minor, context.single_gpu,
                                                 [&] { return attached_engine_gpu_index(supervisor); });
    // Pending is not evidence of an idle GPU, so the ticks counted so far are thrown away instead
    // of paused.
    if (census.kind == ClientCensusResult::Kind::pending) {
        abandon_countdown(watcher, "a safe GPU-client observation is pending");
        return;
    }
    log_gpu_client_snapshot(*census.snapshot, services.now());
    if (census.kind == ClientCensusResult::Kind::clients_present) {
        if (watcher.idle_ticks > 0) {
            log_message("INFO", "deep sleep: park countdown reset after " + std::to_string(watcher.idle_ticks) +
                                    "s: a GPU client appeared");
        }
        watcher.idle_ticks = 0;
        watcher.countdown_announced = false;
        watcher.refusal_logged = false;
        return;
    }

    // With a window of 60, the first idle tick announces 59 seconds, ticks 2 to 59 return below,
    // and tick 60 goes on towards parking.
    const std::uint32_t window = services.idle_window();
    ++watcher.idle_ticks;
    // Remembers how many process-walk rounds had begun when the countdown started; the device-node
    // check below needs a later one.
    if (watcher.idle_ticks == 1) watcher.countdown_round = watcher.census.walk.rounds_started;
    if (watcher.idle_ticks == 1 && !watcher.countdown_announced) {
        watcher.countdown_announced = true;
        log_message("INFO", "deep sleep: no GPU clients; parking the runtime in " +
                                std::to_string(window > watcher.idle_ticks ? window - watcher.idle_ticks : 0) +
                                "s unless one appears");
    }
    if (watcher.idle_ticks < window) return;
    // The walk visits a process that was already running only in its round, which on a busy host
    // can take longer than the window: a device-node verdict parks only once a round begun since
    // the countdown started has seen every process.
    if (census.snapshot->source == "device-nodes" &&
        watcher.census.walk.last_completed_round <= watcher.countdown_round) {
        return;
    }
    // Reset before the attempt, so a refused park waits a full window before the next try.
    watcher.idle_ticks = 0;
    log_message("INFO", "deep sleep: no GPU clients for the idle window; parking the runtime");
    park(watcher, supervisor, context.single_gpu);
}

// One tick with nothing attached: decides whether a persisted runtime is waiting, and starts it
// only after the GPU has stayed active for several ticks and the census finds clients. The runtime
// status comes from the probe made earlier in the same tick, so a suspended GPU is left alone
// without a census.
void not_attached_tick(DeepSleepWatcher& watcher, Supervisor& supervisor, const WatcherServices& services,
                       const TickContext& context) {
    abandon_countdown(watcher, "the runtime is no longer attached");
    watcher.counted_engine.reset();
    const bool deferred = persisted_runtime_binding(context.single_gpu);
    update_deferral(deferred);
    // No persisted runtime applies to this GPU, so there is nothing to start and no wake to
    // follow.
    if (!deferred) {
        watcher.census.cached.reset();
        end_wake_series(watcher, false);
        return;
    }

    RuntimePmStatus status;
    {
        std::lock_guard lock(deep_sleep_mutex());
        status = deep_sleep_state().runtime_status;
    }
    // Marks the coming wake as one from suspend, which enables the transient-wake message below.
    // The cached census is dropped because it predates the suspension.
    if (status == RuntimePmStatus::suspended || status == RuntimePmStatus::resuming) {
        watcher.census.cached.reset();
        end_wake_series(watcher, true);
        return;
    }
    // The remaining states, such as suspending or unknown, break the run of active ticks without
    // marking a wake from suspend.
    if (status != RuntimePmStatus::active) {
        end_wake_series(watcher, false);
        return;
    }
    // Counts consecutive active ticks and stops at the threshold. Until it is reached no census
    // runs, so a brief wake starts nothing.
    if (watcher.active_ticks < kWakeConfirmationTicks) ++watcher.active_ticks;
    if (watcher.active_ticks < kWakeConfirmationTicks || watcher.deferred_start_done) return;

    ClientCensusResult census =
        scan_gpu_clients(watcher.census, true, context.target, context.minor, context.single_gpu,
                         [&] { return persisted_runtime_gpu_index(context.target, context.single_gpu); });
    // The wake series is left as it is, so the next active tick simply scans again.
    if (census.kind == ClientCensusResult::Kind::pending) return;
    log_gpu_client_snapshot(*census.snapshot, services.now());
    if (census.kind == ClientCensusResult::Kind::no_clients) {
        // An awake GPU without clients keeps the runtime deferred; the message appears once per
        // wake series, and the census continues on later ticks.
        if (watcher.woke_from_suspend && !watcher.transient_wake_logged) {
            watcher.transient_wake_logged = true;
            log_message("INFO", "deep sleep: GPU awake but no counted clients; keeping the runtime deferred (transient wake?)");
        }
        return;
    }

    if (!watcher.start_attempt_logged) {
        watcher.start_attempt_logged = true;
        log_message("INFO", "deep sleep: GPU is in use; starting the deferred persisted runtime");
    }
    // The return value says only whether recovery ran. Whether it worked is read from
    // supervisor.active afterwards, in the same hold of the mutex that clears parked.
    const bool ran = services.recover(supervisor);
    bool attached = false;
    bool was_parked = false;
    {
        std::lock_guard lock(supervisor.mutex);
        attached = supervisor.active && !supervisor.active->engine.status().exited;
        was_parked = clear_parked_if_attached(supervisor);
    }
    if (attached) {
        watcher.deferred_start_done = true;
        watcher.start_attempt_logged = false;
        update_deferral(false);
        if (was_parked) log_rematerialized();
        return;
    }
    // A recovery that ran and attached nothing is not repeated every second: it is tried
    // again after the GPU has been seen suspending and waking once more. One that did not run
    // (a runtime or worker was busy) is tried again on the next tick with clients.
    if (ran) watcher.deferred_start_done = true;
}

}  // namespace

// Any non-empty value of the variable, whatever it says, shortens the window from 60 ticks to 2.
std::uint32_t idle_window_ticks() {
    return nonempty_env("VUZAZAZIDE_TEST_TIMINGS") != nullptr ? kTestIdleWindowTicks : kIdleWindowTicks;
}

// Binds the tick to the real clock, registry, recovery and idle window; deep_sleep_tick reaches
// these through the struct and has no need to name them.
WatcherServices watcher_services(Rtd3Roots roots) {
    WatcherServices services;
    services.roots = std::move(roots);
    services.registry = &gpu_backend_registry();
    services.now = [] { return std::chrono::steady_clock::now(); };
    services.recover = recover_persisted_runtime;
    services.idle_window = idle_window_ticks;
    return services;
}

// The probe must run first, since each later decision reads the record it updates. Returns the
// pause before the next tick: kDesktopTick when runtime-D3 handling is off, kWatcherTick
// otherwise.
std::chrono::seconds deep_sleep_tick(DeepSleepWatcher& watcher, Supervisor& supervisor,
                                     const WatcherServices& services) {
    const std::optional<std::string> before = deep_sleep_target_bus_id();
    refresh_rtd3_status(services.roots, choose_deep_sleep_target(supervisor, services.roots), services.now());
    // Compares the target around the refresh, so a GPU that appears, disappears or is replaced
    // discards the watcher's progress before any of it is used.
    if (deep_sleep_target_bus_id() != before) reset_watcher(watcher);

    // A GPU that is not expected to suspend gives no reason to park or defer, so any countdown and
    // deferral end here.
    if (!rtd3_handling_active_now()) {
        watcher.census.cached.reset();
        abandon_countdown(watcher, "the GPU is handled as a desktop GPU");
        update_deferral(false);
        if (!watcher.desktop_start_done) {
            bool desktop_never_suspended = false;
            {
                std::lock_guard lock(deep_sleep_mutex());
                const DeepSleepState& state = deep_sleep_state();
                desktop_never_suspended = state.mode.tag == DeepSleepMode::Tag::desktop && !state.suspended_observed;
            }
            if (desktop_never_suspended) {
                // Set before recovery runs, so a recovery that fails or throws is not repeated on
                // every desktop tick.
                watcher.desktop_start_done = true;
                (void)services.recover(supervisor);
            }
        }
        return kDesktopTick;
    }

    std::size_t released = 0;
    {
        // The registry is held only for the release itself; the hold ends before the log line is
        // written.
        GpuBackendRegistry::Held held = services.registry->hold();
        released = services.registry->release_idle_backends(held, services.now());
    }
    if (released > 0) {
        log_message("INFO", "deep sleep: released " + std::to_string(released) +
                                " idle GPU backend(s) so the GPU can suspend");
    }

    TickContext context;
    context.single_gpu = list_nvidia_display_devices(services.roots).size() == 1;
    context.target = deep_sleep_target_bus_id();
    context.minor = read_device_minor(services.roots, context.target);

    bool worker_running = false;
    {
        std::lock_guard lock(supervisor.mutex);
        worker_running = supervisor.child_job && supervisor.child_job->running();
    }
    // A running worker uses the GPU itself, so a census now would say nothing about idleness.
    // Countdown and wake series both start over once it has finished.
    if (worker_running) {
        watcher.census.cached.reset();
        update_deferral(false);
        end_wake_series(watcher, false);
        abandon_countdown(watcher, "a scan/verification child took the GPU");
        return kWatcherTick;
    }

    bool attached = false;
    {
        std::lock_guard lock(supervisor.mutex);
        // Tests only that an active entry exists. An entry whose engine has exited still goes to
        // attached_tick, which abandons the countdown.
        attached = supervisor.active.has_value();
    }
    if (attached) {
        attached_tick(watcher, supervisor, services, context);
    } else {
        not_attached_tick(watcher, supervisor, services, context);
    }
    return kWatcherTick;
}

// Runs without end. The watcher is created once and outlives each tick, which is what lets
// countdowns and wake series span many of them.
void deep_sleep_watch_loop(std::shared_ptr<Supervisor> supervisor, const Rtd3Roots& roots, bool runtime_put_back) {
    DeepSleepWatcher watcher;
    watcher.census = census_from_environment();
    watcher.desktop_start_done = runtime_put_back;
    const WatcherServices services = watcher_services(roots);
    for (;;) {
        std::chrono::seconds pause = kWatcherTick;
        try {
            pause = deep_sleep_tick(watcher, *supervisor, services);
        } catch (...) {
            log_message("ERROR", "deep sleep: watcher tick panicked; keeping the watcher alive");
            pause = kWatcherTick;
        }
        // sleep_for resumes after a signal with the time that is left.
        std::this_thread::sleep_for(pause);
    }
}

void deep_sleep_thread(std::shared_ptr<Supervisor> supervisor, Rtd3Roots roots, bool runtime_put_back) {
    deep_sleep_watch_loop(std::move(supervisor), roots, runtime_put_back);
}

// Ranks the known bus ids: the attached runtime's first, then the persisted active spec's, then
// those of the boot set. The first that is a visible NVIDIA display device wins.
std::optional<std::string> choose_deep_sleep_target(Supervisor& supervisor, const Rtd3Roots& roots) {
    std::optional<std::string> attached_bus;
    {
        // Held only to copy the bus id; the state files are read after it is released.
        std::lock_guard lock(supervisor.mutex);
        if (supervisor.active) {
            std::string bus = watch_trimmed(supervisor.active->spec.gpu.pci_bus_id);
            if (!bus.empty()) attached_bus = std::move(bus);
        }
    }

    std::vector<std::string> candidates;
    if (auto spec = persisted_active_spec()) push_unique(candidates, spec->gpu.pci_bus_id);
    if (auto set = boot_set()) {
        const RuntimeSpec* active = nullptr;
        for (const auto& spec : set->specs) {
            if (spec.gpu.uuid == set->active_gpu_uuid) active = &spec;
        }
        // Non-stock specs first, the active GPU's before the others (newest first); then stock.
        for (bool stock : {false, true}) {
            if (active != nullptr && is_stock(*active) == stock) push_unique(candidates, active->gpu.pci_bus_id);
            for (auto spec = set->specs.rbegin(); spec != set->specs.rend(); ++spec) {
                if (&*spec != active && is_stock(*spec) == stock) push_unique(candidates, spec->gpu.pci_bus_id);
            }
        }
    }
    if (attached_bus) {
        // Removed before being put in front, so an attached id that was already a candidate moves
        // up and is not listed twice.
        std::erase(candidates, *attached_bus);
        candidates.insert(candidates.begin(), *attached_bus);
    }

    std::vector<std::string> normalized;
    for (const auto& candidate : candidates) {
        // Ids that do not parse, including empty ones, drop out here.
        if (auto bus = normalize_pci_bus_id(candidate)) normalized.push_back(std::move(*bus));
    }
    for (const auto& bus : normalized) {
        if (is_nvidia_display_device(roots.sysfs_root, bus)) return bus;
    }
    if (normalized.empty()) return std::nullopt;
    // None is visible, so the best-ranked id is returned anyway; the probe can then keep it as the
    // target until the device appears.
    return normalized.front();
}

// Locks the supervisor mutex itself, so callers must not hold it. The index is the one stored with
// the spec, not resolved again.
std::optional<std::uint32_t> attached_engine_gpu_index(Supervisor& supervisor) {
    std::lock_guard lock(supervisor.mutex);
    if (!supervisor.active) return std::nullopt;
    return supervisor.active->spec.gpu.index_at_resolution;
}

// Looks in the same order as persisted_runtime_binding: the active state file first, then the boot
// set. The two should change together, or the census could examine a different GPU from the one
// whose runtime is deferred.
std::optional<std::uint32_t> persisted_runtime_gpu_index(const std::optional<std::string>& target, bool single_gpu) {
    if (auto spec = persisted_active_spec(); spec && belongs_to_target(*spec, target, single_gpu)) {
        return resolved_index(*spec);
    }
    // Once the boot set has been superseded, only the active state file counts.
    if (boot_runtime_superseded.load()) return std::nullopt;
    auto set = boot_set();
    if (!set) return std::nullopt;
    if (target) {
        const RuntimeSpec* spec = boot_spec_for_target(*set, *target, single_gpu);
        return spec != nullptr ? resolved_index(*spec) : std::nullopt;
    }
    // Without a target, the active GPU's spec is tried first, then all specs from the newest back,
    // until one resolves to an index.
    for (const auto& spec : set->specs) {
        if (spec.gpu.uuid != set->active_gpu_uuid) continue;
        if (auto index = resolved_index(spec)) return index;
    }
    for (auto spec = set->specs.rbegin(); spec != set->specs.rend(); ++spec) {
        if (auto index = resolved_index(*spec)) return index;
    }
    return std::nullopt;
}

// True when a non-stock runtime is on record for the target. An active state file that belongs to
// the target settles the answer alone: a stock spec there gives false even if the boot set has a
// non-stock one.
bool persisted_runtime_binding(bool single_gpu) {
    const std::optional<std::string> target = deep_sleep_target_bus_id();
    if (auto spec = persisted_active_spec(); spec && belongs_to_target(*spec, target, single_gpu)) {
        return !is_stock(*spec);
    }
    if (boot_runtime_superseded.load()) return false;
    auto set = boot_set();
    if (!set) return false;
    if (!target) {
        // With no target to match, one non-stock spec is enough.
        return std::any_of(set->specs.begin(), set->specs.end(), [](const RuntimeSpec& spec) { return !is_stock(spec); });
    }
    const RuntimeSpec* spec = boot_spec_for_target(*set, *target, single_gpu);
    return spec != nullptr && !is_stock(*spec);
}

std::optional<std::uint32_t> read_device_minor(const Rtd3Roots& roots, const std::optional<std::string>& target) {
    if (!target) return std::nullopt;
    auto information = read_bounded_file(join_path(join_path(roots.nvidia_proc_root, *target), "information"),
                                         BoundedRead{kMaxInformationBytes});
    if (!information || !is_valid_utf8(*information)) return std::nullopt;
    constexpr std::string_view kMinorLine = "Device Minor:";
    std::string_view rest(*information);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.starts_with(kMinorLine)) continue;
        // A matching line whose number does not parse is passed over and the search goes on.
        // "Device Minor: 0" yields 0, which is a valid minor and differs from none.
        if (auto minor = parse_decimal_u32(trim_unicode_whitespace(line.substr(kMinorLine.size())))) return minor;
    }
    return std::nullopt;
}
