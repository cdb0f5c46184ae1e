// The deep-sleep watcher, one tick at a time: fixture trees for sysfs and /proc, scripted
// engines in the Supervisor, an injected clock and recovery, and the log lines of each tick.
// Every scenario runs in a child process: the state file paths come from the environment and
// the deep-sleep record is process-wide.
#include "rtd3/watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "gpu_rpc/registry.hpp"
#include "supervisor/state_files.hpp"
#include "supervisor/supervisor.hpp"
#include "support/deep_sleep_support.hpp"
#include "support/in_child.hpp"
#include "support/proc_fixture.hpp"
#include "support/process.hpp"
#include "support/scripted_engines.hpp"
#include "support/worker_child_support.hpp"

namespace {

using namespace vztest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address the default fixture GPU is expected at. Specs made by the rig are bound to it, so it
// also decides whether a persisted runtime belongs to the target.
constexpr const char* kBus = "0000:01:00.0";
// Handed to the census as the watcher's own process id. It differs from the pids of the fake
// clients, 4242 and 1000 to 1299, so none of them is mistaken for the watcher.
constexpr std::uint32_t kWatchOwnPid = 77;

// One laptop with its watcher. Built inside the scenario's child process.
struct WatchRig {
    // Several callbacks capture this, and services points at registry, so a rig must stay where it
    // was built and must not be copied or moved.
    explicit WatchRig(const std::string& dir, Rtd3Device gpu = mobile_gpu(false))
        : tree(dir + "/sysfs", dir + "/gpus"),
          proc(dir + "/proc"),
          engines(std::make_shared<ScriptedEngines>()),
          registry([this] { return now; }, [](std::uint32_t index) -> Result<std::unique_ptr<GpuBackend>> {
              return std::unique_ptr<GpuBackend>(new_mock_backend(index));
          }) {
        tree.add(gpu);
        supervisor.engines = engines;
        // The wrapper looks up context_probe at each call, so a scenario can install or remove a
        // probe between ticks. Without one, the answer is an empty set of contexts, which means no
        // clients.
        watcher.census = GpuClientCensus{proc.root(), std::nullopt, [this](std::uint32_t index) {
                                             return context_probe ? context_probe(index)
                                                                  : ContextQueryResult(GpuContextPids{});
                                         },
                                         kWatchOwnPid};
        services.roots = {tree.sysfs_root(), tree.driver_root()};
        services.registry = &registry;
        services.now = [this] { return now; };
        // Counts the attempt before asking the scripted recovery, so refused attempts show up in
        // recoveries too. With nothing scripted the answer is false, which the watcher takes as
        // "did not run".
        services.recover = [this](Supervisor& s) {
            ++recoveries;
            return recover ? recover(s) : false;
        };
        services.idle_window = [this] { return idle_window; };
        // Start-up's probe: its lines are not part of any tick.
        testing::internal::CaptureStderr();
        // Also fixes the moment from which the first status is timed. Tick 61 of the first
        // scenario runs 60 s later and therefore logs "active for 60.0s". Without this probe, tick
        // 1 would log the initial status and mode lines as well.
        refresh_rtd3_status(services.roots, choose_deep_sleep_target(supervisor, services.roots), now);
        testing::internal::GetCapturedStderr();
    }

    // Adds the bus address to the spec, because deferring a persisted runtime depends on whether
    // its address is that of the target.
    static RuntimeSpec spec(const std::string& key) {
        RuntimeSpec spec = spec_from_key(key);
        spec.gpu.pci_bus_id = kBus;
        return spec;
    }

    // Attaches a running engine for key and persists its spec, as an apply does.
    void attach(const std::string& key) {
        // Takes the supervisor's mutex itself, so it must not be called with that mutex held.
        // Attached runtime and state file are changed under one lock, so they agree when it is
        // released.
        std::lock_guard lock(supervisor.mutex);
        supervisor.active = ActiveRuntime{spec(key), engines->engine_for(key)};
        write_active_runtime_state(supervisor.active->spec);
    }

    void client(std::uint32_t pid, const std::string& name = "game") {
        // The node /dev/nvidia0 is what makes the process a client of the GPU; /dev/null is an
        // unrelated open file that must not count.
        proc.add(fake_process(pid, name, {"/dev/null", "/dev/nvidia0"}));
    }
    void status(const std::string& word) { tree.set(kBus, "power/runtime_status", word + "\n"); }

    // Runs n ticks; "<tick>: <LEVEL message>" for every line they logged.
    std::string ticks(int n) {
        std::string transcript;
        for (int i = 0; i < n; ++i) {
            // Numbering runs on over several calls, so a transcript put together from them shows
            // the position of a line in the whole scenario.
            ++tick_number;
            testing::internal::CaptureStderr();
            last_pause = deep_sleep_tick(watcher, supervisor, services);
            for (const auto& line : log_messages(testing::internal::GetCapturedStderr())) {
                transcript += std::to_string(tick_number) + ": " + line + "\n";
            }
            // Time moves by the pause the watcher asked for, without sleeping. With pauses of 1 s,
            // tick n runs n - 1 seconds after the rig was built; a desktop GPU moves the clock 60
            // s per tick.
            now += last_pause;
        }
        return transcript;
    }

    // "attached=<key|none> parked=<0|1> deferred=<0|1> calls=<engine calls>".
    std::string state() {
        // The supervisor's lock ends before the deep-sleep record is read, so the helper does not
        // hold both at once. The engine calls are those since the start of the scenario, not since
        // the previous call of state().
        std::string active = "none";
        {
            std::lock_guard lock(supervisor.mutex);
            if (supervisor.active) active = spec_key(supervisor.active->spec);
        }
        DeepSleepState deep_sleep = deep_sleep_snapshot();
        std::string calls;
        for (const auto& call : engines->calls) calls += (calls.empty() ? "" : ",") + call;
        return "attached=" + active + " parked=" + std::to_string(deep_sleep.parked) +
               " deferred=" + std::to_string(deep_sleep.autostart_deferred) + " calls=" + calls;
    }

    Rtd3Tree tree;
    ProcTree proc;
    std::shared_ptr<ScriptedEngines> engines;
    Supervisor supervisor;
    // Declared before registry, whose clock callback reads it, so it is initialised first. It
    // starts well past the clock's epoch, which keeps it distinct from a default-constructed time
    // point.
    Clock::time_point now = Clock::time_point() + 1000h;
    GpuBackendRegistry registry;
    DeepSleepWatcher watcher;
    WatcherServices services;
    // Empty means the target has no contexts. It matters for fine-grained GPUs, whose census goes
    // by NVML contexts; the coarse-grained default is judged by open device nodes instead.
    std::function<ContextQueryResult(std::uint32_t)> context_probe;
    std::function<bool(Supervisor&)> recover;
    // Read again on every tick through services. At 1 s per tick a window of 60 announces 59 s on
    // the first idle tick and parks on the sixtieth.
    std::uint32_t idle_window = 60;
    int recoveries = 0;
    int tick_number = 0;
    // The pause returned by the latest tick, kept so that a scenario can check how soon the
    // watcher wants to run again.
    std::chrono::seconds last_pause{0};
};

// Runs a scenario in a child with the state files in dir and GPUs A, B and C at indices 0 to 2
// (GPU-D is not detected).
std::string scenario(const TempDir& dir, const std::function<std::string(WatchRig&)>& body,
                     const std::function<Rtd3Device()>& gpu = [] { return mobile_gpu(false); }) {
    EnvChanges env{{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active-runtime.json")},
                    {"VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir.file("boot-runtime.json")},
                    {"VUZAZAZIDE_TEST_GPU_IDENTITIES", R"([{"uuid":"GPU-A","index":0},{"uuid":"GPU-B","index":1},{"uuid":"GPU-C","index":2}])"}},
                   {"VUZAZAZIDE_TEST_TIMINGS", "VUZAZAZIDE_TEST_CLIENT_PROC", "VUZAZAZIDE_TEST_MOCK_GPU"}};
    // The body runs in the child, where a failed expectation would not reach the parent's test
    // result. Bodies therefore return a transcript and the test compares it in the parent. The rig
    // is built here too, after the environment has been prepared.
    return run_in_child(env, [&] {
        WatchRig rig(dir.path(), gpu());
        return body(rig);
    });
}

// Sets the text of the driver's information file, the source of the device minor that ties
// /dev/nvidiaN to this GPU.
Rtd3Device with_information(Rtd3Device device, const std::string& information) {
    device.information = information;
    return device;
}

// Logged when the census result changes, not on every tick. In the scenarios below it therefore
// appears on the first idle tick and again only after a client has come and gone.
const std::string kIdleSnapshot =
    "INFO deep sleep: gpu clients (device-nodes): counted=0 (idle), graphics=0, compute=0, "
    "ignored infrastructure helpers=0, device-node holders=0";
// The graphics and compute numbers stay 0 although one client counts, because an open device node
// tells who holds the GPU but not what for.
const std::string kGameSnapshot =
    "INFO deep sleep: gpu clients (device-nodes): counted=1 (GPU in use), graphics=0, compute=0, "
    "ignored infrastructure helpers=0, device-node holders=1 [4242 game]";

TEST(DeepSleepWatcher, ParksAfterTheIdleWindowAndRestoresWhenTheGpuIsUsedAgain) {
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        rig.attach("GPU-A/static");
        // The first tick already counts as idle, which leaves 59 s, and tick 60 completes the
        // window and parks.
        std::string out = rig.ticks(60);
        // Parking stops the engine but must leave the state file in place, since it is what the
        // later restore starts from.
        out += "-- " + rig.state() + " state file " +
               (std::filesystem::exists(active_runtime_state_path()) ? "kept" : "gone") + "\n";
        // Tick 61 sees the suspend and tick 63 the wake, two ticks of 1 s apart, hence "suspended
        // for 2.0s".
        rig.status("suspended");
        out += rig.ticks(2);
        rig.status("active");
        // Covers ticks 63 to 66. The watcher reports on the third awake tick, 65, that nobody uses
        // the GPU, and tick 66 shows that it does not repeat this.
        out += rig.ticks(4);  // a wake without clients
        rig.client(4242);
        // Plays the part of a successful recovery: it attaches the runtime and reports true. It
        // locks the supervisor's mutex, so the watcher has to call it without holding that lock.
        rig.recover = [&](Supervisor& supervisor) {
            std::lock_guard lock(supervisor.mutex);
            supervisor.active = ActiveRuntime{WatchRig::spec("GPU-A/static"), rig.engines->engine_for("GPU-A/static")};
            return true;
        };
        // The client is found on tick 67 and the runtime restored within that tick. Tick 68 proves
        // that recovery is not started again, as recoveries stays at 1.
        out += rig.ticks(2);
        out += "-- " + rig.state() + " recoveries=" + std::to_string(rig.recoveries) + "\n";
        return out;
    });
    EXPECT_EQ(seen,
              "1: " + kIdleSnapshot + "\n"
              "1: INFO deep sleep: no GPU clients; parking the runtime in 59s unless one appears\n"
              "60: INFO deep sleep: no GPU clients for the idle window; parking the runtime\n"
              "60: INFO deep sleep: persisted runtime deferred until the GPU is in use\n"
              "60: INFO deep sleep: runtime parked; the GPU may suspend until its next real use\n"
              "-- attached=none parked=1 deferred=1 calls=stop GPU-A/static state file kept\n"
              "61: INFO deep sleep: runtime_status active -> suspended (active for 60.0s)\n"
              "63: INFO deep sleep: runtime_status suspended -> active (suspended for 2.0s)\n"
              "65: INFO deep sleep: GPU awake but no counted clients; keeping the runtime deferred (transient wake?)\n"
              "67: " + kGameSnapshot + "\n"
              "67: INFO deep sleep: GPU is in use; starting the deferred persisted runtime\n"
              "67: INFO deep sleep: runtime deferral cleared\n"
              "67: INFO deep sleep: parked runtime re-materialized\n"
              "-- attached=GPU-A/static parked=0 deferred=0 calls=stop GPU-A/static recoveries=1\n");
}

TEST(DeepSleepWatcher, AClientResetsTheCountdownAndAShortWindowParksOnTheSecondTick) {
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        rig.attach("GPU-A/adaptive");
        // Five idle ticks are on the count when the client is seen on tick 6, hence "reset after
        // 5s".
        std::string out = rig.ticks(5);
        rig.client(4242);
        out += rig.ticks(2);
        rig.proc.remove(4242);
        out += rig.ticks(1);
        // The count stands at 1 after tick 8. Since the window is read afresh, tick 9 raises the
        // count to 2, meets the shorter window and parks, although tick 8 had announced 59 s.
        rig.idle_window = 2;
        out += rig.ticks(1);
        return out + "-- " + rig.state() + "\n";
    });
    EXPECT_EQ(seen,
              "1: " + kIdleSnapshot + "\n"
              "1: INFO deep sleep: no GPU clients; parking the runtime in 59s unless one appears\n"
              "6: " + kGameSnapshot + "\n"
              "6: INFO deep sleep: park countdown reset after 5s: a GPU client appeared\n"
              "8: " + kIdleSnapshot + "\n"
              "8: INFO deep sleep: no GPU clients; parking the runtime in 59s unless one appears\n"
              "9: INFO deep sleep: no GPU clients for the idle window; parking the runtime\n"
              "9: INFO deep sleep: persisted runtime deferred until the GPU is in use\n"
              "9: INFO deep sleep: runtime parked; the GPU may suspend until its next real use\n"
              "-- attached=none parked=1 deferred=1 calls=stop GPU-A/adaptive\n");
}

TEST(DeepSleepWatcher, ARefusedParkIsLoggedOncePerSeriesAndRetriedEveryWindow) {
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        rig.idle_window = 2;
        rig.attach("GPU-A/static");
        // A watched game makes the park be refused before the engine is touched, so the tries on
        // ticks 2 and 4 add no stop call to the transcript. The refusal is explained on tick 2 and
        // not again on tick 4.
        rig.supervisor.watched_games[4242] = WatchedGame{};
        std::string out = rig.ticks(4);
        rig.supervisor.watched_games.clear();
        // Now the refusal comes from the engine, which gets a stop call on tick 6 but does not
        // end. The error line appears, while the explanatory note stays out because the series of
        // refusals has not been broken.
        rig.engines->wedged.insert("GPU-A/static");
        out += rig.ticks(2);
        // Seeing a client ends the series. The next idle phase announces its countdown again on
        // tick 8, and the refusal on tick 9 gets its note again.
        rig.client(4242);
        out += rig.ticks(1);
        rig.proc.remove(4242);
        out += rig.ticks(2);
        // With the engine able to stop, tick 11 parks after another window of 2. That is the third
        // stop call, after those of ticks 6 and 9.
        rig.engines->wedged.clear();
        out += rig.ticks(2);
        return out + "-- " + rig.state() + "\n";
    });
    const std::string window = "INFO deep sleep: no GPU clients for the idle window; parking the runtime\n";
    const std::string refused =
        "INFO deep sleep: park refused (a game session owns the runtime or the engine did not stop); retrying every "
        "idle window\n";
    const std::string wedged = "ERROR deep sleep park: engine did not stop within timeout; staying attached\n";
    EXPECT_EQ(seen,
              "1: " + kIdleSnapshot + "\n"
              "1: INFO deep sleep: no GPU clients; parking the runtime in 1s unless one appears\n"
              "2: " + window + "2: " + refused + "4: " + window +
              "6: " + window + "6: " + wedged +
              // The refused park ended the countdown: the client resets nothing but the refusal note.
              "7: " + kGameSnapshot + "\n"
              "8: " + kIdleSnapshot + "\n"
              "8: INFO deep sleep: no GPU clients; parking the runtime in 1s unless one appears\n"
              "9: " + window + "9: " + wedged + "9: " + refused +
              "11: " + window +
              "11: INFO deep sleep: persisted runtime deferred until the GPU is in use\n"
              "11: INFO deep sleep: runtime parked; the GPU may suspend until its next real use\n"
              "-- attached=none parked=1 deferred=1 calls=stop GPU-A/static,stop GPU-A/static,stop GPU-A/static\n");
}

TEST(DeepSleepWatcher, AFailingRestoreKeepsTheRuntimeParkedAndIsAnnouncedOncePerWake) {
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        rig.idle_window = 2;
        rig.attach("GPU-A/static");
        (void)rig.ticks(2);
        rig.client(4242);
        std::string out = "-- " + rig.state() + "\n";
        // Recovery that did not run (a runtime or worker was busy): tried on every tick.
        out += rig.ticks(6);
        out += "-- recoveries=" + std::to_string(rig.recoveries) + " " + rig.state() + "\n";
        // Recovery that ran and attached nothing: not repeated until the GPU wakes again.
        rig.recover = [](Supervisor&) { return true; };
        // Tick 9 makes the fifth attempt. It reports that it ran but leaves nothing attached, so
        // ticks 10 and 11 add none, even though the client is still there.
        out += rig.ticks(3);
        out += "-- recoveries=" + std::to_string(rig.recoveries) + " " + rig.state() + "\n";
        rig.status("suspended");
        out += rig.ticks(1);
        rig.status("active");
        // The suspend on tick 12 and the wake on tick 13 allow a new attempt. It comes on tick 15,
        // again the third awake tick, and is announced anew.
        out += rig.ticks(3);
        return out + "-- recoveries=" + std::to_string(rig.recoveries) + " " + rig.state() + "\n";
    });
    EXPECT_EQ(seen,
              "-- attached=none parked=1 deferred=1 calls=stop GPU-A/static\n"
              "5: " + kGameSnapshot + "\n"
              "5: INFO deep sleep: GPU is in use; starting the deferred persisted runtime\n"
              "-- recoveries=4 attached=none parked=1 deferred=1 calls=stop GPU-A/static\n"
              "-- recoveries=5 attached=none parked=1 deferred=1 calls=stop GPU-A/static\n"
              "12: INFO deep sleep: runtime_status active -> suspended (active for 11.0s)\n"
              "13: INFO deep sleep: runtime_status suspended -> active (suspended for 1.0s)\n"
              "15: INFO deep sleep: GPU is in use; starting the deferred persisted runtime\n"
              "-- recoveries=6 attached=none parked=1 deferred=1 calls=stop GPU-A/static\n");
}

TEST(DeepSleepWatcher, AStockRuntimeIsParkedButNeverDeferred) {
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        rig.idle_window = 2;
        rig.attach("GPU-A/stock");
        std::string out = rig.ticks(2);
        rig.client(4242);
        // Runs to tick 6, past tick 5 where a deferred runtime would have been started. As a stock
        // runtime leaves nothing deferred, the client causes neither a recovery nor a census line.
        out += rig.ticks(4);
        return out + "-- recoveries=" + std::to_string(rig.recoveries) + " " + rig.state() + "\n";
    });
    EXPECT_EQ(seen,
              "1: " + kIdleSnapshot + "\n"
              "1: INFO deep sleep: no GPU clients; parking the runtime in 1s unless one appears\n"
              "2: INFO deep sleep: no GPU clients for the idle window; parking the runtime\n"
              "2: INFO deep sleep: runtime parked; the GPU may suspend until its next real use\n"
              "-- recoveries=0 attached=none parked=1 deferred=0 calls=stop GPU-A/stock\n");
}

TEST(DeepSleepWatcher, AParkOnTheDeviceNodesWaitsForARoundBegunSinceTheCountdown) {
    // So many processes that one round of the walk takes dozens of ticks at this budget, far
    // longer than the window. The last of them, running since before the countdown, opens the
    // GPU once the countdown has begun: only the round can find it.
    constexpr std::uint32_t kProcesses = 300;
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        for (std::uint32_t i = 0; i < kProcesses; ++i) {
            rig.proc.add(fake_process(1000 + i, "app", std::vector<std::string>(10, "/dev/null")));
        }
        // A small budget per tick spreads one round of the walk over far more ticks than the
        // window of 3. Counting idle ticks alone would park long before the late client could be
        // found.
        rig.watcher.census.walk_budget = 200;
        rig.idle_window = 3;
        rig.attach("GPU-A/static");
        std::string out;
        // Waits for a first full round, since the countdown cannot complete on a partial look at
        // the processes. The limit of 1000 ticks turns a round that does not finish into a failed
        // comparison instead of an endless loop.
        for (int tick = 0; tick < 1000 && !rig.watcher.census.walk.round_completed; ++tick) out += rig.ticks(1);
        const std::uint32_t late = 1000 + kProcesses - 1;
        // The same pid comes back as a holder of the GPU. At 1299 it is the highest of the pids
        // 1000 to 1299.
        rig.proc.remove(late);
        rig.client(late, "late");
        for (int tick = 0; tick < 1000 && out.find("a GPU client appeared") == std::string::npos; ++tick) {
            out += rig.ticks(1);
        }
        out += "-- " + rig.state() + "\n";
        rig.proc.remove(late);
        // After the client is gone, the park again has to wait for a round begun since the new
        // countdown, so the loop looks for the result instead of assuming a number of ticks.
        for (int tick = 0; tick < 1000 && out.find("runtime parked") == std::string::npos; ++tick) out += rig.ticks(1);
        out += "-- " + rig.state() + "\n";
        // Without tick numbers, and the countdown's length as N.
        std::string lines;
        // Each piece of the transcript ends in a newline, and the loop depends on it: without a
        // final one, end would be npos and at would wrap to 0, starting over.
        for (std::size_t at = 0; at < out.size();) {
            std::size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            // Drops the "<tick>: " prefix, because the tick on which the walk finds something
            // depends on its pace and not on the rule under test. Lines starting with "--" come
            // from the scenario and have no prefix.
            if (std::size_t colon = line.find(": "); !line.starts_with("--") && colon != std::string::npos) {
                line = line.substr(colon + 2);
            }
            // "reset after " has 12 characters, so the digits begin at after + 12 and end at the
            // next "s". For example, "reset after 37s: a GPU client" becomes "reset after Ns: a
            // GPU client".
            if (std::size_t after = line.find("reset after "); after != std::string::npos) {
                line = line.substr(0, after + 12) + "N" + line.substr(line.find('s', after + 12));
            }
            lines += line + "\n";
            at = end + 1;
        }
        return lines;
    });
    const std::string countdown = "INFO deep sleep: no GPU clients; parking the runtime in 2s unless one appears\n";
    EXPECT_EQ(seen, kIdleSnapshot + "\n" + countdown +
                        "INFO deep sleep: gpu clients (device-nodes): counted=1 (GPU in use), graphics=0, compute=0, "
                        "ignored infrastructure helpers=0, device-node holders=1 [1299 late]\n"
                        "INFO deep sleep: park countdown reset after Ns: a GPU client appeared\n"
                        "-- attached=GPU-A/static parked=0 deferred=0 calls=\n" +
                        kIdleSnapshot + "\n" + countdown +
                        "INFO deep sleep: no GPU clients for the idle window; parking the runtime\n"
                        "INFO deep sleep: persisted runtime deferred until the GPU is in use\n"
                        "INFO deep sleep: runtime parked; the GPU may suspend until its next real use\n"
                        "-- attached=none parked=1 deferred=1 calls=stop GPU-A/static\n");
}

TEST(DeepSleepWatcher, InterruptionsAbandonTheCountdownWithTheirReason) {
    struct Case {
        const char* name;
        // Changes one thing after three idle ticks. The child process is passed along for the row
        // that needs a live pid.
        std::function<void(WatchRig&, const OwnedChild&)> interrupt;
        std::string line;  // the tick's last line
    };
    const Case cases[] = {
        {"worker job",
         [](WatchRig& rig, const OwnedChild& worker) {
             // Adopts a process that really exists, so the job has a live pid while the tick looks
             // at it.
             rig.supervisor.child_job =
                 adopted_worker(std::vector<std::string>{"worker"}, worker.pid(), 1, WorkerJobKind::AutoUvScan);
         },
         "INFO deep sleep: park countdown abandoned: a scan/verification child took the GPU"},
        {"engine ended by itself", [](WatchRig& rig, const OwnedChild&) { ScriptedEngines::end(rig.supervisor.active->engine); },
         "INFO deep sleep: park countdown abandoned: the runtime engine is no longer running"},
        {"runtime detached", [](WatchRig& rig, const OwnedChild&) { rig.supervisor.active.reset(); },
         "INFO deep sleep: park countdown abandoned: the runtime is no longer attached"},
        {"several GPUs and no minor",
         [](WatchRig& rig, const OwnedChild&) {
             // Neither line yields a minor: the first has no value and the second is negative.
             // With a second GPU present, an open device node can then not be assigned to the
             // target, so an idle census would prove nothing.
             rig.tree.set_driver(kBus, "information", "Model: x\nDevice Minor: \nDevice Minor: -1\n");
             rig.tree.add(mobile_gpu(false, "0000:02:00.0", 1));
         },
         "INFO deep sleep: park countdown abandoned: a safe GPU-client observation is pending"},
        {"runtime PM switched off", [](WatchRig& rig, const OwnedChild&) { rig.tree.set(kBus, "power/control", "on\n"); },
         "INFO deep sleep: park countdown abandoned: the GPU is handled as a desktop GPU"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string seen = scenario(dir, [&](WatchRig& rig) {
            OwnedChild worker = idle_child();  // stands in for a worker job's process
            rig.attach("GPU-A/static");
            (void)rig.ticks(3);
            c.interrupt(rig, worker);
            std::string out = rig.ticks(1);
            return out + "idle=" + std::to_string(rig.watcher.idle_ticks);
        });
        // Searches for the line instead of comparing the whole tick, because some interruptions
        // log more. Switching runtime PM off, for instance, also changes the mode.
        EXPECT_NE(seen.find("4: " + c.line + "\n"), std::string::npos) << c.name << "\n" << seen;
        EXPECT_TRUE(seen.ends_with("idle=0")) << c.name;
    }
}

TEST(DeepSleepWatcher, ADesktopGpuIsRecoveredOnceAndCheckedEveryMinute) {
    TempDir dir;
    std::string seen = scenario(
        dir,
        [](WatchRig& rig) {
            {
                // The block gives the hold back before the first tick; what remains is an unused
                // backend whose idle time begins here.
                auto held = rig.registry.hold();
                (void)rig.registry.backend_for_gpu(held, 0);
            }
            rig.attach("GPU-A/static");
            // Three ticks pass without a log line and 180 s go by. Recovery runs once, and the
            // backend stays although it has been idle for minutes, because a desktop GPU is not
            // expected to suspend.
            std::string out = rig.ticks(3);
            out += "-- pause=" + std::to_string(rig.last_pause.count()) + "s recoveries=" +
                   std::to_string(rig.recoveries) + " backends=" + std::to_string(rig.registry.size()) + "\n";
            // The observed suspend switches the watcher to mobile handling within this same tick:
            // the backend idle for 180 s is released, the countdown begins, and the pause drops
            // from 60 s to 1 s.
            rig.status("suspended");
            out += rig.ticks(1);
            out += "-- pause=" + std::to_string(rig.last_pause.count()) + "s backends=" +
                   std::to_string(rig.registry.size()) + "\n";
            return out;
        },
        [] { return desktop_gpu(); });
    EXPECT_EQ(seen,
              "-- pause=60s recoveries=1 backends=1\n"
              "4: INFO deep sleep: runtime_status active -> suspended (active for 180.0s)\n"
              "4: INFO deep sleep mode: GPU observed suspended; selecting Mobile handling\n"
              "4: INFO deep sleep: released 1 idle GPU backend(s) so the GPU can suspend\n"
              "4: " + kIdleSnapshot + "\n"
              "4: INFO deep sleep: no GPU clients; parking the runtime in 59s unless one appears\n"
              "-- pause=1s backends=0\n");

    // A runtime put back at start-up is not recovered again.
    TempDir other;
    seen = scenario(
        other,
        [](WatchRig& rig) {
            // Marks the start-up recovery of a desktop GPU as done already, so two further ticks
            // must not ask for it.
            rig.watcher.desktop_start_done = true;
            (void)rig.ticks(2);
            return "recoveries=" + std::to_string(rig.recoveries);
        },
        [] { return desktop_gpu(); });
    EXPECT_EQ(seen, "recoveries=0");
}

TEST(DeepSleepWatcher, BackendsIdleFor30WholeSecondsAreReleased) {
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        {
            auto held = rig.registry.hold();
            (void)rig.registry.backend_for_gpu(held, 0);
            (void)rig.registry.backend_for_gpu(held, 1);
        }
        // Renews backend 1 at 20 s while backend 0 was last used at 0 s, so the two reach the
        // limit at different times.
        rig.now += 20s;
        {
            auto held = rig.registry.hold();
            (void)rig.registry.backend_for_gpu(held, 1);
        }
        rig.now += 9s;
        std::string out = rig.ticks(1);  // 29 s after the first use: both kept
        out += "-- backends=" + std::to_string(rig.registry.size()) + "\n";
        // Tick 2 runs at 30 s and releases backend 0 at exactly 30 s idle. Tick 22 runs at 50 s
        // and releases backend 1, which was last used at 20 s.
        out += rig.ticks(21);  // the second backend was last used 20 s later
        out += "-- backends=" + std::to_string(rig.registry.size()) + "\n";
        return out;
    });
    EXPECT_EQ(seen,
              "-- backends=2\n"
              "2: INFO deep sleep: released 1 idle GPU backend(s) so the GPU can suspend\n"
              "22: INFO deep sleep: released 1 idle GPU backend(s) so the GPU can suspend\n"
              "-- backends=0\n");
}

TEST(DeepSleepWatcher, ANewTargetResetsTheCountdownSilentlyAndClearsThePark) {
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        rig.attach("GPU-A/static");
        (void)rig.ticks(3);
        rig.tree.remove(kBus);
        // The GPU turns up on another bus while the count stands at 3. The count restarts, so tick
        // 4 leaves it at 1 rather than 4, and neither a reset nor an abandon line is logged.
        rig.tree.add(mobile_gpu(false, "0000:02:00.0", 0));
        std::string out = rig.ticks(1);
        out += "-- idle=" + std::to_string(rig.watcher.idle_ticks) + "\n";
        // One idle tick is already counted for the new target, so the second one, tick 5, parks.
        rig.idle_window = 2;
        (void)rig.ticks(2);
        out += "-- " + rig.state() + "\n";
        // The parked GPU goes away altogether: the park and the deferral go with it.
        rig.tree.remove("0000:02:00.0");
        // With no GPU visible and nothing attached, the target falls back to the address of the
        // persisted runtime, 0000:01:00.0. That counts as a new target and clears the park. The
        // persisted runtime now belongs to the target again, so a fresh deferral is set and the
        // state ends with deferred=1.
        out += rig.ticks(1);
        return out + "-- " + rig.state() + "\n";
    });
    EXPECT_EQ(seen,
              "4: INFO deep sleep: rebinding GPU target 0000:01:00.0 -> 0000:02:00.0\n"
              "4: INFO deep sleep: runtime_status active (initial)\n"
              "4: INFO deep sleep mode: mobile (coarse-grained RTD3) (gpu=0000:02:00.0)\n"
              "4: " + kIdleSnapshot + "\n"
              "4: INFO deep sleep: no GPU clients; parking the runtime in 59s unless one appears\n"
              "-- idle=1\n"
              // The persisted runtime is bound to the old bus: nothing is deferred for the new one.
              "-- attached=none parked=1 deferred=0 calls=stop GPU-A/static\n"
              "7: INFO deep sleep: rebinding GPU target 0000:02:00.0 -> 0000:01:00.0\n"
              "7: INFO deep sleep: runtime_status unknown (initial)\n"
              "7: INFO deep sleep mode: unknown: PCI device not visible yet (gpu=0000:01:00.0)\n"
              "7: INFO deep sleep: persisted runtime deferred until the GPU is in use\n"
              "-- attached=none parked=0 deferred=1 calls=stop GPU-A/static\n");
}

TEST(DeepSleepWatcher, ARuntimeAppliedDuringTheDecisionIsNeverStopped) {
    TempDir dir;
    std::string seen = scenario(
        dir,
        [](WatchRig& rig) {
            rig.idle_window = 2;
            rig.attach("GPU-A/static");
            std::string out = rig.ticks(1);
            // A client applies another runtime while the second tick takes its census.
            rig.context_probe = [&](std::uint32_t) {
                // attach() locks the supervisor's mutex, so this works because the tick takes its
                // census without holding it. The tick still logs that the window is over, but the
                // runtime it had judged idle is no longer the attached one, and no engine is
                // stopped.
                rig.attach("GPU-A/adaptive");
                rig.context_probe = nullptr;
                return ContextQueryResult(GpuContextPids{});
            };
            out += rig.ticks(1);
            out += "-- " + rig.state() + "\n";
            // The new runtime gets a full countdown of its own: tick 3 starts at 1 and tick 4
            // parks it. The only stop call is for GPU-A/adaptive.
            out += rig.ticks(2);
            return out + "-- " + rig.state() + "\n";
        },
        [] { return mobile_gpu(true); });
    // The fixture is fine-grained here, so the census goes by NVML contexts. That is also what
    // makes the watcher call context_probe.
    const std::string idle_contexts =
        "INFO deep sleep: gpu clients (nvml-contexts): counted=0 (idle), graphics=0, compute=0, "
        "ignored infrastructure helpers=0, device-node holders=0";
    EXPECT_EQ(seen,
              "1: " + idle_contexts + "\n"
              "1: INFO deep sleep: no GPU clients; parking the runtime in 1s unless one appears\n"
              "2: INFO deep sleep: no GPU clients for the idle window; parking the runtime\n"
              "-- attached=GPU-A/adaptive parked=0 deferred=0 calls=\n"
              "3: INFO deep sleep: no GPU clients; parking the runtime in 1s unless one appears\n"
              "4: INFO deep sleep: no GPU clients for the idle window; parking the runtime\n"
              "4: INFO deep sleep: persisted runtime deferred until the GPU is in use\n"
              "4: INFO deep sleep: runtime parked; the GPU may suspend until its next real use\n"
              "-- attached=none parked=1 deferred=1 calls=stop GPU-A/adaptive\n");
}

TEST(DeepSleepWatcher, TwoGpusWithoutAMinorInCoarseModeNeverPark) {
    TempDir dir;
    std::string seen = scenario(dir, [](WatchRig& rig) {
        rig.idle_window = 2;
        // Neither GPU has a Device Minor line, so a holder of a device node cannot be assigned to
        // one of them. Five ticks with a window of 2 stay silent: no countdown begins, so there is
        // none to abandon either.
        rig.tree.set_driver(kBus, "information", "Model: x\n");
        rig.tree.add(with_information(mobile_gpu(false, "0000:02:00.0", 1), "Model: y\n"));
        rig.attach("GPU-A/static");
        std::string out = rig.ticks(5);
        return out + "-- " + rig.state() + "\n";
    });
    EXPECT_EQ(seen, "-- attached=GPU-A/static parked=0 deferred=0 calls=\n");
}

// Stores the address exactly as given, including blanks, short forms and garbage, so that
// normalising is left to the code under test.
RuntimeSpec spec_on_bus(const std::string& key, const std::string& bus) {
    RuntimeSpec spec = spec_from_key(key);
    spec.gpu.pci_bus_id = bus;
    return spec;
}

TEST(DeepSleepTarget, PrefersTheAttachedGpuThenThePersistedThenTheBootRuntimes) {
    // The optional fields are the sources of a target in their order of preference; an empty one
    // means that source does not exist in the row. The expected text "none" stands for no target.
    struct Case {
        const char* name;
        std::optional<std::string> attached_bus;
        std::optional<std::string> state_bus;
        std::optional<BootRuntimeSet> boot;
        std::string expected;
    };
    // The specs run from oldest to newest. Only 0000:02:00.0 and 0000:03:00.0 exist in the tree,
    // so 0000:04:00.0 is tried first as the newest non-stock spec and passed over. GPU-C's
    // 0000:03:00.0 then wins, although the stock GPU-B is the active one.
    const BootRuntimeSet stock_active{1, "GPU-B", "", {spec_on_bus("GPU-C/static", "0000:03:00.0"),
                                                       spec_on_bus("GPU-B/stock", "0000:02:00.0"),
                                                       spec_on_bus("GPU-D/adaptive", "0000:04:00.0")}};
    BootRuntimeSet static_active = stock_active;
    static_active.active_gpu_uuid = "GPU-C";
    const Case cases[] = {
        {"nothing to go by", std::nullopt, std::nullopt, std::nullopt, "none"},
        {"the persisted runtime's GPU", std::nullopt, " 0000:03:00.0 ", std::nullopt, "0000:03:00.0"},
        {"attached GPU first", "0000:02:00.0", "0000:03:00.0", std::nullopt, "0000:02:00.0"},
        {"attached GPU that is no NVIDIA display device", "01:00.0", "0000:03:00.0", std::nullopt, "0000:03:00.0"},
        {"no candidate is a device: the first", std::nullopt, "0000:05:00.0", std::nullopt, "0000:05:00.0"},
        // Non-stock before stock, newest first: 04 (no device), 03, then the stock active 02.
        {"boot set with a stock active GPU", std::nullopt, std::nullopt, stock_active, "0000:03:00.0"},
        {"boot set with a non-stock active GPU", std::nullopt, "garbage", static_active, "0000:03:00.0"},
        {"candidates that are no bus ids are dropped", std::nullopt, "garbage", std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string seen = scenario(dir, [&](WatchRig& rig) {
            // Takes away the rig's default GPU, so 0000:01:00.0 becomes an address without a
            // device. The row that attaches "01:00.0" depends on this to fall through to the
            // persisted runtime.
            rig.tree.remove(kBus);
            rig.tree.add(mobile_gpu(false, "0000:02:00.0", 0));
            rig.tree.add(mobile_gpu(false, "0000:03:00.0", 1));
            if (c.attached_bus) {
                // Set directly instead of through attach(), which would also write a state file
                // and so add a second candidate to the row.
                rig.supervisor.active = ActiveRuntime{spec_on_bus("GPU-A/static", *c.attached_bus),
                                                      rig.engines->engine_for("GPU-A/static")};
            }
            if (c.state_bus) write_active_runtime_state(spec_on_bus("GPU-A/static", *c.state_bus));
            if (c.boot && !write_boot_runtime_set(boot_runtime_set_path(), *c.boot)) return std::string("no boot set");
            return choose_deep_sleep_target(rig.supervisor, rig.services.roots).value_or("none");
        });
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(DeepSleepTarget, PersistedRuntimeBindingAndIndexFollowTheTarget) {
    // The expected text joins two answers: 1 or 0 for whether a persisted runtime is bound to the
    // target, then the index of its GPU, or "-" if there is none.
    struct Case {
        const char* name;
        std::optional<RuntimeSpec> state;
        std::optional<BootRuntimeSet> boot;
        bool superseded;
        std::optional<std::string> target;
        bool single_gpu;
        std::string expected;  // "binding index"
    };
    auto boot = [](std::string active, std::vector<RuntimeSpec> specs) {
        return BootRuntimeSet{1, std::move(active), "", std::move(specs)};
    };
    const std::string bus = kBus;
    // The indices come from the scenario's detected GPUs: A is 0, B is 1 and C is 2, while GPU-D
    // resolves to nothing. A stock runtime gives "0 0", as its GPU is known but nothing needs
    // restoring. GPU-D/static gives "1 -", bound but without an index. Without a target, the
    // active boot GPU supplies the index if it resolves, otherwise the newest one that does.
    const Case cases[] = {
        {"persisted non-stock runtime on the target", spec_on_bus("GPU-A/static", bus), std::nullopt, false, bus,
         true, "1 0"},
        {"persisted stock runtime", spec_on_bus("GPU-A/stock", bus), std::nullopt, false, bus, true, "0 0"},
        {"persisted runtime of another GPU", spec_on_bus("GPU-A/static", "0000:02:00.0"), std::nullopt, false, bus,
         true, "0 -"},
        {"no bus id on a single GPU host", spec_on_bus("GPU-A/static", " "), std::nullopt, false, bus, true, "1 0"},
        {"no bus id with several GPUs", spec_on_bus("GPU-A/static", ""), std::nullopt, false, bus, false, "0 -"},
        {"unresolvable persisted runtime: the boot set is not asked", spec_on_bus("GPU-D/static", bus),
         boot("GPU-B", {spec_on_bus("GPU-B/static", bus)}), false, bus, true, "1 -"},
        {"boot runtime on the target", std::nullopt, boot("GPU-B", {spec_on_bus("GPU-B/static", "01:00.0")}), false,
         bus, false, "1 1"},
        {"the only boot runtime without a bus id", std::nullopt, boot("GPU-B", {spec_on_bus("GPU-B/static", "")}),
         false, bus, true, "1 1"},
        {"two boot runtimes without a bus id", std::nullopt,
         boot("GPU-B", {spec_on_bus("GPU-B/static", ""), spec_on_bus("GPU-C/static", "")}), false, bus, true, "0 -"},
        {"boot set superseded", std::nullopt, boot("GPU-B", {spec_on_bus("GPU-B/static", bus)}), true, bus, true,
         "0 -"},
        {"no target: the active boot GPU", std::nullopt,
         boot("GPU-C", {spec_on_bus("GPU-C/stock", "0000:03:00.0"), spec_on_bus("GPU-B/static", "0000:02:00.0")}),
         false, std::nullopt, false, "1 2"},
        {"no target: newest resolvable boot GPU", std::nullopt,
         boot("GPU-D", {spec_on_bus("GPU-B/stock", "0000:02:00.0"), spec_on_bus("GPU-D/static", "0000:04:00.0")}),
         false, std::nullopt, false, "1 1"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string seen = scenario(dir, [&](WatchRig&) {
            if (c.state) write_active_runtime_state(*c.state);
            if (c.boot && !write_boot_runtime_set(boot_runtime_set_path(), *c.boot)) return std::string("no boot set");
            // A process-wide flag, set in the child, so the next row starts without it.
            if (c.superseded) boot_runtime_superseded.store(true);
            {
                std::lock_guard lock(deep_sleep_mutex());
                // persisted_runtime_binding() takes no target and reads it from the record, while
                // persisted_runtime_gpu_index() gets it as an argument. Both must see the same
                // value for the pair of answers to make sense.
                deep_sleep_state().target_bus_id = c.target;
            }
            auto index = persisted_runtime_gpu_index(c.target, c.single_gpu);
            return std::to_string(persisted_runtime_binding(c.single_gpu)) + " " +
                   (index ? std::to_string(*index) : "-");
        });
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(DeepSleepTarget, DeviceMinorFromTheDriverInformationFile) {
    struct Case {
        std::optional<std::string> information;
        std::optional<std::uint32_t> minor;
    };
    // The first line with a usable number counts, so an empty value and "x" are passed over until
    // 5. The value 4294967296 is 2^32, one more than 32 bits hold, and gives no minor instead of
    // wrapping to 0.
    const Case cases[] = {
        {"Model: x\nDevice Minor: \t 3\nGPU Excluded: No\n", 3},
        {"Device Minor: +4", 4},
        {"Device Minor:\nDevice Minor: x\nDevice Minor: 5\n", 5},
        {"Device Minor: 4294967296\n", std::nullopt},
        {"Device Minor: -1\n", std::nullopt},
        {"device minor: 1\n", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Rtd3Tree tree(dir.file("sysfs"), dir.file("gpus"));
        tree.add(with_information(mobile_gpu(true), c.information.value_or("")));
        // The fixture writes an information file even for the row without one, so it is deleted
        // again to test a missing file rather than an empty one.
        if (!c.information) std::filesystem::remove(dir.file("gpus") + "/" + kBus + "/information");
        // The trailing slash on the driver root checks that a root written this way still leads to
        // the file.
        EXPECT_EQ(read_device_minor({tree.sysfs_root(), tree.driver_root() + "/"}, kBus), c.minor)
            << c.information.value_or("(no file)");
    }
    TempDir dir;
    // Without a bus id there is no device directory to look in, so the answer is empty whatever
    // the roots are.
    EXPECT_EQ(read_device_minor({dir.path(), dir.path()}, std::nullopt), std::nullopt);
}

}  // namespace
