// Launcher sessions: how long after a wrapped session's process exits a subscriber is woken
// with its end recorded (the exit watch searches /proc for successors first), with idle
// processes present; and the time of one /proc session scan against the number of processes.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <memory>
#include <vector>

#include "sessions/launcher_identity.hpp"
#include "sessions/scan.hpp"
#include "sessions/registry.hpp"

namespace {

// Forked children that only wait; killed and reaped by their pids when the set shrinks or ends.
class IdleProcesses {
public:
    ~IdleProcesses() { resize(0); }
    // Grows or shrinks the set to exactly count, so going from 1000 to 0 kills and reaps all of
    // them, while repeated runs with the same count fork nothing.
    void resize(std::size_t count) {
        while (pids_.size() < count) {
            pid_t pid = ::fork();
            if (pid == 0) {
                // The child must never leave this loop, or it would go on running the benchmark's
                // own code as a second copy.
                for (;;) ::pause();
            }
            pids_.push_back(pid);
        }
        while (pids_.size() > count) {
            ::kill(pids_.back(), SIGKILL);
            ::waitpid(pids_.back(), nullptr, 0);
            pids_.pop_back();
        }
    }

private:
    std::vector<pid_t> pids_;
};

// One set is shared by both benchmarks and outlives each run; its destructor ends the children
// left at process exit.
IdleProcesses& idle_processes() {
    static IdleProcesses processes;
    return processes;
}

// Counts the /proc entries whose names parse as a pid, so the figure covers the whole machine and
// not only the idle children.
std::size_t proc_process_count() {
    std::size_t count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc"), ::closedir);
    while (const dirent* entry = ::readdir(listing.get())) count += proc_entry_pid(entry->d_name).has_value();
    return count;
}

// Looks only at the newest ended entry, which is enough because the benchmark ends one session at
// a time.
bool ended_recorded(std::uint32_t pid) {
    const nlohmann::json snapshot = launcher_sessions_snapshot();
    const nlohmann::json& ended = snapshot["ended"];
    return !ended.empty() && ended.back()["session"]["pid"] == pid;
}

void BM_WrappedSessionExitToEnded(benchmark::State& run) {
    idle_processes().resize(static_cast<std::size_t>(run.range(0)));
    int wake[2];
    // Non-blocking ends let the drain loops below stop with an error once the socket is empty,
    // instead of waiting for more bytes.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wake) != 0) {
        run.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd wake_rx(wake[0]);
    std::optional<SessionSubscription> subscription = add_session_subscriber(UniqueFd(wake[1]));
    std::uint64_t round = 0;
    for (auto _ : run) {
        // Each round has a fresh child as its session's process. It is reaped only after its end
        // was seen, so its pid cannot be reused while the loop still compares against it.
        pid_t game = ::fork();
        if (game == 0) {
            for (;;) ::pause();
        }
        // The round number keeps the names distinct within a run: bench-0, bench-1 and so on.
        SessionRecord record{static_cast<std::uint32_t>(game), "steam:1", "bench-" + std::to_string(round++),
                             "running", "unconfirmed", true, static_cast<std::uint32_t>(::getuid())};
        Result<UniqueFd> pidfd = open_pidfd(game);
        if (!pidfd || !register_session(record, std::move(*pidfd))) {
            run.SkipWithError("registration failed");
            break;
        }
        char drained[256];
        // Empties wake-ups left from registration or the previous round, so that they do not cut
        // short the first poll after the kill.
        while (::read(wake_rx.get(), drained, sizeof drained) > 0) {
        }

        auto killed = std::chrono::steady_clock::now();
        ::kill(game, SIGKILL);
        // The snapshot decides, not the wake-up: a byte sent for some other change just leads to
        // another check. The 1000 ms limit makes the loop look again even if no byte comes.
        while (!ended_recorded(record.pid)) {
            pollfd woken{wake_rx.get(), POLLIN, 0};
            ::poll(&woken, 1, 1000);
            while (::read(wake_rx.get(), drained, sizeof drained) > 0) {
            }
        }
        auto seen = std::chrono::steady_clock::now();
        // Only the span from just before the kill to the recorded end is reported; forking,
        // registration and reaping stay out of it.
        run.SetIterationTime(std::chrono::duration<double>(seen - killed).count());
        ::waitpid(game, nullptr, 0);
    }
    if (subscription) remove_session_subscriber(subscription->id);
    run.counters["processes"] = static_cast<double>(proc_process_count());
}
BENCHMARK(BM_WrappedSessionExitToEnded)->Arg(0)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The set is resized before the timed loop, so the cost of forking does not enter the scan time.
void BM_StartUpScan(benchmark::State& run) {
    idle_processes().resize(static_cast<std::size_t>(run.range(0)));
    const auto uid = static_cast<std::uint32_t>(::getuid());
    for (auto _ : run) recover_sessions_from_proc(uid);
    run.counters["processes"] = static_cast<double>(proc_process_count());
}
// The argument is the number of added idle processes; the processes counter gives the total that
// the scan faced, which also includes everything else on the machine.
BENCHMARK(BM_StartUpScan)->Arg(0)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
