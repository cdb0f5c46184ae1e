// Worker job control beside the Supervisor, in process: the launch around the runtime engine,
// the end of a job, the runtime put back after it, stop requests, and a detached job whose
// monitor runs on the calling thread. Cases run in forked children with their own environment
// and standard error in a file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "rtd3/state.hpp"
#include "supervisor/state_files.hpp"
#include "supervisor/supervisor.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/scripted_engines.hpp"
#include "support/worker_child_support.hpp"
#include "worker/control.hpp"
#include "worker/launch.hpp"

namespace {

using vztest::EnvChanges;
using vztest::ScriptedEngines;
using vztest::spec_from_key;
using vztest::TempDir;
namespace fs = std::filesystem;

// The tests search the log for this line to learn that a restart was left to the watcher, so it
// has to match the logged text exactly.
const std::string kLeftToWatcher = "INFO vuzazazide: deep sleep: leaving post-child runtime start to the watcher";

// Sends standard error to a file for the rest of the process, so it belongs in a forked child.
// dup2 does not carry the close-on-exec flag over to the copy, so a worker started later still
// inherits the redirected standard error.
void log_into(const std::string& path) {
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
}

// Returns a worker whose process has already ended and been waited for, but whose end nobody has
// handled with on_worker_child_exit. The tests use it for the gap between the two.
std::shared_ptr<WorkerChild> exited_worker(std::uint64_t serial, WorkerJobKind kind) {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and the buffered output copied from the test process, which
    // would otherwise run or be written a second time.
    if (pid == 0) ::_exit(0);
    auto child = vztest::adopted_worker(std::vector<std::string>{}, pid, serial, kind);
    (void)child->process->wait();
    return child;
}

TEST(WorkerControl, RestartAfterAJobFollowsTheDeepSleepMode) {
    struct Case {
        DeepSleepMode mode;
        bool suspended_observed;
        bool left_to_watcher;
    };
    // Only a desktop mode without an observed suspend restarts the engine directly. The fourth row
    // has the same mode as the last, but a suspend was observed, and that alone hands the restart
    // to the watcher.
    const Case cases[] = {
        {DeepSleepMode::not_probed(), false, true},
        {DeepSleepMode::mobile(true), false, true},
        {DeepSleepMode::unknown(kUnknownDeviceNotVisibleYet), false, true},
        {DeepSleepMode::desktop(kDesktopDriverRtd3Disabled), true, true},
        {DeepSleepMode::desktop(kDesktopDriverRtd3Disabled), false, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The persisted runtime lives in the temp dir, so a restart never reads the system's.
        EnvChanges env{{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")},
                        {"VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir.file("boot.json")},
                        {"VUZAZAZIDE_TEST_INERT_ENGINE", ""}},
                       {"VUZAZAZIDE_TEST_GPU_IDENTITIES"}};
        std::string seen = vztest::run_in_child(env, [&] {
            log_into(dir.file("stderr"));
            {
                // The mode is set under its lock, and the lock is released before the restart has
                // to read it.
                std::lock_guard lock(deep_sleep_mutex());
                deep_sleep_state().mode = c.mode;
                deep_sleep_state().suspended_observed = c.suspended_observed;
            }
            // supervisor.active stays empty in this test, so the spec to restart can only come
            // from this state file. That is why a direct restart is expected to call "start
            // GPU-A/static".
            write_active_runtime_state(spec_from_key("GPU-A/static"));
            Supervisor supervisor;
            auto engines = std::make_shared<ScriptedEngines>();
            supervisor.engines = engines;
            restart_runtime_after_child(supervisor);
            std::string calls;
            for (const auto& call : engines->calls) calls += call + ";";
            // The engine calls come before the newline and the log after it. Without a start the
            // text begins with the newline, so the starts_with check below cannot be met by
            // something in the log.
            return calls + "\n" + vztest::read_file(dir.file("stderr"));
        });
        const std::string mode = deep_sleep_mode_text(c.mode) + " " + std::to_string(c.suspended_observed);
        // This check and the next demand opposite results, so each row must either leave the
        // restart to the watcher or start the engine, not both and not neither.
        EXPECT_EQ(seen.find(kLeftToWatcher) != std::string::npos, c.left_to_watcher) << mode << "\n" << seen;
        EXPECT_EQ(seen.starts_with("start GPU-A/static;\n"), !c.left_to_watcher) << mode << "\n" << seen;
    }
}

TEST(WorkerControl, ALateEndOfAReplacedJobLeavesTheNewOneRegistered) {
    TempDir dir;
    std::string seen = vztest::run_in_child({}, [&] {
        log_into(dir.file("stderr"));
        Supervisor supervisor;
        auto first = exited_worker(1, WorkerJobKind::AutoUvScan);
        auto second = exited_worker(2, WorkerJobKind::AutoUvScan);
        supervisor.child_job = second;
        // The first job ends while the second is registered. Clearing child_job here would lose
        // the job that replaced it, and restarting the runtime would bring the engine back beside
        // that job.
        on_worker_child_exit(supervisor, *first);
        std::string text = supervisor.child_job == second ? "kept" : "lost";
        // Nothing at all may be logged for the late end; any output counts as a restart.
        text += vztest::read_file(dir.file("stderr")).empty() ? " quiet" : " restarted";
        // The registered job's own end clears the registration and goes on to the restart, which
        // ends up with the watcher because no deep sleep mode was set.
        on_worker_child_exit(supervisor, *second);
        text += supervisor.child_job ? " kept" : " cleared";
        text += vztest::read_file(dir.file("stderr")).find(kLeftToWatcher) != std::string::npos ? " restarted" : " quiet";
        return text;
    });
    EXPECT_EQ(seen, "kept quiet cleared restarted");
}

TEST(WorkerControl, StopAsksOnlyARunningWorkerOfItsKind) {
    TempDir dir;
    // The stop request file read at the end of the test goes into this directory.
    fs::create_directories(dir.file("home/.config/Dizizored"));
    EnvChanges env{{{"DIZIZORED_HOME", dir.file("home")}, {"SUDO_USER", "root"}},
                   {"SUDO_UID", "SUDO_GID", "DIZIZORED_D2ADU_UID", "DIZIZORED_D2ADU_GID", "DIZIZORED_D2ADU_USER"}};
    std::string seen = vztest::run_in_child(env, [&] {
        Supervisor supervisor;
        auto text = [](const Stopped& stopped) {
            return std::string(stopped.stopped ? "stopped" : stopped.state.value_or("?")) + " ";
        };
        std::string result = text(stop_worker_job(supervisor, WorkerJobKind::AutoUvScan).value());
        // A job that is registered but has already exited must answer idle, just like no job at
        // all.
        supervisor.child_job = exited_worker(1, WorkerJobKind::AutoUvScan);
        result += text(stop_worker_job(supervisor, WorkerJobKind::AutoUvScan).value());

        pid_t pid = ::fork();
        if (pid == 0) {
            // The child does nothing but wait for signals, so it can end only through one. Its
            // wait result of -2 is the negated number of SIGINT.
            for (;;) ::pause();
        }
        supervisor.child_job = vztest::adopted_worker(std::vector<std::string>{}, pid, 2,
                                                      WorkerJobKind::ProfileVerification);
        // The running job is a verification, so a stop for a scan must answer idle. The next call
        // still finds the worker running and reports its pid.
        result += text(stop_worker_job(supervisor, WorkerJobKind::AutoUvScan).value());
        Stopped stopped = stop_worker_job(supervisor, WorkerJobKind::ProfileVerification).value();
        result += text(stopped) + (stopped.pid == std::optional<std::uint32_t>(pid) ? "pid " : "other pid ");
        result += std::to_string(supervisor.child_job->process->wait().value_or(0)) + " ";
        // A stopped verification leaves one line in its file. The scan's file, checked in the last
        // test, has a second line with the reason.
        result += vztest::read_file(dir.file("home/.config/Dizizored/profile-verify-stop-requested"));
        return result;
    });
    EXPECT_EQ(seen, "idle idle idle stopped pid -2 stop requested by Dizizored daemon client\n");
}

// The environment of an in-process launch: the fake worker in a root-owned home.
struct LaunchHome {
    TempDir dir;
    // Only the home itself is created. A test that expects a stop request file makes the .config
    // directories on its own.
    LaunchHome() { fs::create_directories(dir.file("home")); }
    // The first list is set and the second removed, so desktop user settings from the surrounding
    // session do not leak into the launch. A test passes another python to make the launch fail.
    EnvChanges env(const std::string& python = VZ_FAKE_WORKER) const {
        return {{{"DIZIZORED_HOME", dir.file("home")},
                 {"SUDO_USER", "root"},
                 {"DIZIZORED_DAEMON_ALLOWED_UID", "0"},
                 {"DIZIZORED_DAEMON_PROGRAM_FILE", dir.file("script")},
                 {"DIZIZORED_DAEMON_PYTHON", python},
                 {"VUZAZAZIDE_TEST_TIMINGS", "1"},
                 {"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active.json")}},
                {"SUDO_UID", "SUDO_GID", "DIZIZORED_D2ADU_UID", "DIZIZORED_D2ADU_GID", "DIZIZORED_D2ADU_USER"}};
    }
};

// Launches a scan on a fresh Supervisor whose engine runs, with the client's end closed first
// when asked; returns the client's lines, the engine calls, the registration and the log.
std::string launch_in_child(const LaunchHome& home, const EnvChanges& env, bool client_gone) {
    return vztest::run_in_child(env, [&] {
        log_into(home.dir.file("stderr"));
        auto engines = std::make_shared<ScriptedEngines>();
        Supervisor supervisor;
        supervisor.engines = engines;
        supervisor.active = ActiveRuntime{spec_from_key("GPU-A/static"), engines->engine_for("GPU-A/static")};
        // A worker that has exited but whose end was not handled yet does not block a launch.
        supervisor.child_job = exited_worker(1, WorkerJobKind::AutoUvScan);
        // Matches the serial of the old job, so a launch that starts must take 2, while a refused
        // one must leave 1.
        supervisor.child_job_serial = 1;
        int sockets[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
        // With the client's end closed, writing to the other end fails, which is how the launch
        // finds out that the client is gone.
        if (client_gone) ::close(sockets[1]);
        spawn_worker_child(supervisor, WorkerJobKind::AutoUvScan, {"--x"}, sockets[0]);
        ::close(sockets[0]);
        std::string text;
        char chunk[4096];
        // The client's lines are read after the launch has returned, so they have to fit into the
        // socket buffer. The read ends once the daemon's end, closed above, has no open copy left.
        // Without a client there is nothing to read, as this end is already closed.
        for (ssize_t n; !client_gone && (n = ::read(sockets[1], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
        // The engine calls are appended after the client's lines, so their place in the text says
        // nothing about when they happened.
        for (const auto& call : engines->calls) text += call + "\n";
        text += supervisor.active ? "runtime attached\n" : "no runtime\n";
        text += supervisor.child_job ? "job registered\n" : "no job\n";
        // The prefix tells a refused launch from one that started, which selects the expected
        // serial. Correct serials add nothing to the text, so no expected string mentions them.
        if (supervisor.child_job_serial != (text.rfind(R"({"ok":false)", 0) == 0 ? 1u : 2u)) text += "wrong serial\n";
        std::string log = vztest::read_file(home.dir.file("stderr"));
        text += log.find(kLeftToWatcher) != std::string::npos ? "left to watcher\n" : "";
        return text;
    });
}

TEST(WorkerControl, TheLaunchStopsTheEngineAndEndsTheJob) {
    LaunchHome home;
    vztest::write_file(home.dir.file("script"), "out hi\nexit 4\n");
    std::string seen = launch_in_child(home, home.env(), false);
    std::string started = R"({"ok":true,"control":"started","pid":)";
    // The first line holds a pid that changes with each run, so only its beginning is compared and
    // the line is then cut off.
    ASSERT_EQ(seen.rfind(started, 0), 0u) << seen;
    seen.erase(0, seen.find('\n') + 1);
    // The script's "out hi" arrives as a line with its newline kept, and "exit 4" as the exit code
    // of the finished message. By then the job is unregistered and the runtime has been handed to
    // the watcher.
    EXPECT_EQ(seen, "{\"ok\":true,\"line\":\"hi\\n\"}\n{\"ok\":true,\"control\":\"finished\",\"exit_code\":4}\n"
                    "stop GPU-A/static\nno runtime\nno job\nleft to watcher\n");

    // Failing after the engine stopped: the runtime is put back (here: left to the watcher)
    // before the refusal is written.
    seen = launch_in_child(home, home.env(home.dir.file("missing-python")), false);
    EXPECT_EQ(seen, "{\"ok\":false,\"error\":\"failed to launch Auto-UV scan: cannot execute daemon worker " +
                        home.dir.file("script") +
                        " as the desktop user: No such file or directory (os error 2)\"}\n"
                        "stop GPU-A/static\nno runtime\njob registered\nleft to watcher\n");  // the old, ended one

    // A worker that cannot be run through PATH either.
    EnvChanges no_path = home.env("vz-no-such-interpreter");
    // The interpreter name has no slash, so it is looked up through PATH. The entries are a
    // directory without it, an empty one, which stands for the current directory, and one that
    // does not exist.
    no_path.set["PATH"] = home.dir.path() + "::/nonexistent";
    seen = launch_in_child(home, no_path, false);
    EXPECT_NE(seen.find("No such file or directory (os error 2)"), std::string::npos) << seen;
}

TEST(WorkerControl, AJobWhoseClientIsGoneIsStillReapedAndEnded) {
    LaunchHome home;
    fs::create_directories(home.dir.file("home/.config/Dizizored"));
    // The worker ignores SIGINT and keeps writing, so the daemon has something to send to the
    // closed client and may need the stronger signal to end the worker.
    vztest::write_file(home.dir.file("script"), "ignore INT\nrepeat 20 tick\n");
    // No shared owner of this Supervisor: the monitor's work runs on the calling thread, which
    // returns once the worker is reaped (by SIGINT, or by SIGTERM once it ignores SIGINT).
    std::string seen = launch_in_child(home, home.env(), true);
    // No client lines appear, yet the end of the job was handled in full: the registration is
    // cleared and the restart is left to the watcher.
    EXPECT_EQ(seen, "stop GPU-A/static\nno runtime\nno job\nleft to watcher\n");
    EXPECT_EQ(vztest::read_file(home.dir.file("home/.config/Dizizored/auto-uv-stop-requested")),
              "stop requested by Dizizored daemon client\nreason=abort-final-choice\n");
}

}  // namespace
