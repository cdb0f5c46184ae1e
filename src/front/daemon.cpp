#include "front/daemon.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/decimal_text.hpp"
#include "base/log.hpp"
#include "front/notify.hpp"
#include "rtd3/state.hpp"
#include "rtd3/watch.hpp"
#include "front/server.hpp"
#include "sessions/scan.hpp"
#include "supervisor/state_files.hpp"
#include "supervisor/supervisor.hpp"
#include "base/sys.hpp"
#include "base/threads.hpp"
#include "worker/control.hpp"
#include "worker/job_group.hpp"
#include "worker/leftover_job.hpp"

namespace {

constexpr int fatal_start_status = 3;
// Above every buffer one request line needs: 1 MiB of line, three times that decoded, and the
// parser's token buffers that double up to a power of two above them.
constexpr int kMappedAllocationBytes = 8 * 1024 * 1024;
constexpr int kHeapTrimBytes = 128 * 1024;

// The signals that end the daemon in order: SIGTERM and SIGINT, and SIGHUP, which comes when
// the terminal or the session the daemon was started from goes away. The daemon reads no
// configuration, so a hang-up has nothing to reload; ending in order hands the fans and clocks
// back and removes the socket, where the default action would leave them as they stood.
constexpr int kTerminationSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The termination signals this daemon handles: all of them, but SIGHUP when it was ignored at
// start (`nohup vuzazazide serve`): whoever started the daemon asked for it to outlive the
// terminal, so it stays ignored. Filled once by install_termination_signals.
sigset_t g_handled_signals;

// Signals recorded by the handlers; the self-pipe wakes the signal thread.
std::atomic<bool> g_sighup_received{false};
std::atomic<bool> g_sigint_received{false};
std::atomic<bool> g_sigterm_received{false};
int g_signal_pipe_write = -1;

extern "C" void record_termination_signal(int number) {
    int saved_errno = errno;
    if (number == SIGHUP) g_sighup_received.store(true);
    if (number == SIGINT) g_sigint_received.store(true);
    if (number == SIGTERM) g_sigterm_received.store(true);
    char byte = 1;
    (void)!::write(g_signal_pipe_write, &byte, 1);
    errno = saved_errno;
}

// Prints "<step>: <error>" on standard error and ends the process: start-up cannot go on.
[[noreturn]] void fatal_start_failure(const std::string& step, const std::string& error) {
    leave_job_groups();
    std::string line = step + ": " + error + "\n";
    lock_stderr();
    write_all(STDERR_FILENO, line.data(), line.size());
    unlock_stderr();
    std::fflush(nullptr);
    ::_exit(fatal_start_status);
}

#if defined(__SANITIZE_ADDRESS__)
#define VZ_LEAK_CHECKED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VZ_LEAK_CHECKED_BUILD 1
#endif
#endif

#ifdef VZ_LEAK_CHECKED_BUILD
// LeakSanitizer's check, run on demand: _exit skips the one it runs at exit.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
#endif

// Flushes what is buffered and ends the process without running static destructors under
// live threads. A build with LeakSanitizer first reports what nothing can reach any more
// (memory held by threads still running is reachable, and not reported).
[[noreturn]] void exit_process(int status) {
#ifdef VZ_LEAK_CHECKED_BUILD
    if (__lsan_do_recoverable_leak_check != nullptr) (void)__lsan_do_recoverable_leak_check();
#endif
    std::fflush(nullptr);
    ::_exit(status);
}

// True when the signal's disposition is to ignore it (inherited across exec, as nohup sets it).
bool signal_is_ignored(int number) {
    struct sigaction current {};
    return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

Result<int> install_termination_signals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return fail(last_os_error_text());
    g_signal_pipe_write = ends[1];
    struct sigaction action {};
    action.sa_handler = record_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigemptyset(&g_handled_signals);
    bool installed = true;
    for (int number : kTerminationSignals) {
        if (number == SIGHUP && signal_is_ignored(number)) continue;
        sigaddset(&g_handled_signals, number);
        installed = installed && ::sigaction(number, &action, nullptr) == 0;
    }
    if (!installed) {
        std::string error = last_os_error_text();
        ::close(ends[0]);
        ::close(ends[1]);
        g_signal_pipe_write = -1;
        return fail(error);
    }
    return ends[0];
}

// The calling thread's signal mask without the termination signals.
sigset_t mask_open_for_termination_signals() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int number : kTerminationSignals) sigdelset(&mask, number);
    return mask;
}

// Blocks until a termination signal has been recorded; the lowest number wins when several are.
// The signals stay blocked in every thread, this one included, and are let through only
// for the duration of ppoll: a handler can then run only while this thread waits, never in
// the middle of anything else it does (a sanitizer runtime that defers a handler arriving at
// an awkward moment has lost the first signal that way).
int wait_for_termination_signal(int signal_pipe_read) {
    const sigset_t waiting_mask = mask_open_for_termination_signals();
    for (;;) {
        if (g_sighup_received.load()) return SIGHUP;
        if (g_sigint_received.load()) return SIGINT;
        if (g_sigterm_received.load()) return SIGTERM;
        pollfd wait{signal_pipe_read, POLLIN, 0};
        (void)::ppoll(&wait, 1, nullptr, &waiting_mask);
        char drain[16];
        while (::read(signal_pipe_read, drain, sizeof drain) > 0) {
        }
    }
}

// The termination signals are blocked in every thread, so their handler only ever runs inside
// the signal thread's wait and never in a thread busy with something else.
void block_termination_signals() { pthread_sigmask(SIG_BLOCK, &g_handled_signals, nullptr); }

// The whole shutdown must end well inside systemd's stop timeout (30 s in the unit), whatever
// is queued; the unit and the README give the same figure.
constexpr auto shutdown_time_limit = std::chrono::seconds(4);
// What of that time is kept for stopping the engine after the worker jobs.
constexpr auto engine_stop_share = std::chrono::milliseconds(1500);
// What is kept at the end for answering the lines clients have sent by then.
constexpr auto last_answers_share = std::chrono::milliseconds(250);

// Ends the daemon within shutdown_time_limit: every request not yet started is answered
// "daemon is shutting down", the work that holds the Supervisor at the signal is let finish, a
// running worker is stopped, then the engine (fans and clocks handed back); the socket file is
// removed, and every line clients have sent by then (also those not yet accepted) is answered
// before their connections close.
[[noreturn]] void shut_down(Supervisor& supervisor, const std::string& socket_path) {
    const auto deadline = std::chrono::steady_clock::now() + shutdown_time_limit;
    // Requests read from now on are refused, and so are those already waiting for the
    // Supervisor lock: they give up their turns at once, so none of them starts an engine while
    // the worker is being stopped, and the next turn after the present holder is the shutdown's.
    refuse_new_requests();
    supervisor.mutex.refuse_requests();
    // A running worker is asked to stop first (a job runs with the runtime stopped), leaving the
    // engine stop its own share of the time.
    const auto engine_deadline = deadline - last_answers_share;
    stop_worker_jobs_for_shutdown(supervisor, engine_deadline - engine_stop_share);
    // Keeps the Supervisor lock to the end: no engine starts again.
    if (auto unfinished = stop_active_engine_for_shutdown(supervisor, engine_deadline)) {
        log_message("ERROR", *unfinished);
    }
    // Nobody new connects; the requests read so far, and the lines already sent on open
    // connections and by the clients still waiting to be accepted, get their answers written
    // before the process ends.
    (void)::unlink(socket_path.c_str());
    (void)end_connections(deadline);
    flush_connection_logs();
    leave_job_groups();
    exit_process(0);
}

[[noreturn]] void signal_loop(int signal_pipe_read, std::string socket_path, std::shared_ptr<Supervisor> supervisor) {
    int number = wait_for_termination_signal(signal_pipe_read);
    log_message("INFO", "received signal " + std::to_string(number) + ", shutting down");
    notify_systemd("STOPPING=1");
    shut_down(*supervisor, socket_path);
}

void watchdog_thread() {
    if (!notify_socket_configured()) return;
    for (;;) {
        // sleep_for continues after an interruption with the remaining time.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        notify_systemd("WATCHDOG=1");
    }
}

// The uid whose sessions are recovered from /proc: DIZIZORED_DAEMON_ALLOWED_UID when it is
// an unsigned 32-bit decimal number (a leading "+" allowed, no blanks), else our real uid.
unsigned session_scan_uid() {
    const char* text = std::getenv("DIZIZORED_DAEMON_ALLOWED_UID");
    if (text != nullptr) {
        if (auto uid = parse_decimal_u32(text)) return *uid;
    }
    return ::getuid();
}

// An exclusive lock on lock_path, held for the life of the process (the descriptor is
// close-on-exec, so a worker never keeps it). busy is the refusal when another process holds it.
Status hold_daemon_lock(const std::string& lock_path, const std::string& busy) {
    const std::string parent = std::filesystem::path(lock_path).parent_path().string();
    if (int error_number = 0; !parent.empty() && !create_directories_0755(parent, error_number)) {
        return fail("cannot create " + parent + ": " + os_error_text(error_number));
    }
    for (;;) {
        UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!lock) return fail("cannot open the daemon lock file " + lock_path + ": " + last_os_error_text());
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return fail("cannot lock " + lock_path + ": " + last_os_error_text());
            return fail(busy + " (it holds " + lock_path + "); stop it first");
        }
        // A lock file removed and made anew in the meantime is not the one others will find.
        struct stat locked {};
        struct stat named {};
        if (::fstat(lock.get(), &locked) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            (void)lock.release();
            return {};
        }
    }
}

// One daemon per socket path: without it a second daemon on the same path would unlink the
// first one's socket and both would drive the GPU. The lock is taken before anything touches a
// GPU, and whoever holds it may replace a socket left at the path: that one is stale. The
// socket path is always a file-system path ("@name" is a file of that name, as for bind), so
// the lock file "<socket path>.lock" beside it is the one place every daemon looks.
Status lock_socket_path(const std::string& socket_path) {
    if (auto checked = check_socket_path(socket_path); !checked) return checked;
    return hold_daemon_lock(socket_path + ".lock",
                            "another vuzazazide daemon is already serving " + socket_path);
}

// One daemon per state as well: a second daemon on another socket with the same state would take
// the running daemon's worker jobs for a dead daemon's leftovers and end them, and both would
// write the runtime state. The lock sits beside the active runtime state, where the job record is.
std::string state_lock_path() { return with_file_extension(active_runtime_state_path(), "lock"); }

Status lock_state_directory() {
    const std::string state = active_runtime_state_path();
    return hold_daemon_lock(state_lock_path(),
                            "another vuzazazide daemon is already using the state in " +
                                std::filesystem::path(state).parent_path().string());
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine command;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "serve") continue;
        if (argument == "--socket") {
            if (i + 1 >= arguments.size()) {
                return {false, {}, 2, {}, "--socket requires a value\n"};
            }
            command.socket_path = arguments[++i];
            continue;
        }
        if (argument.rfind("--socket=", 0) == 0) {
            command.socket_path = argument.substr(9);
            continue;
        }
        if (argument == "--version") return {false, {}, 0, version_text() + "\n", {}};
        if (argument == "--help" || argument == "-h") {
            return {false, {}, 2, {}, "usage: dizizoredd [serve] [--socket PATH] [--version]\n"};
        }
        return {false, {}, 2, {}, "unknown argument: " + argument + "\n"};
    }
    return command;
}

std::string version_text() { return std::string("vuzazazide ") + VZ_VERSION + " (" + VZ_BUILD_ID + ")"; }

Status check_socket_path(const std::string& path) {
    if (path.empty()) return fail("daemon socket path is empty");
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return fail("daemon socket path is too long (" + std::to_string(path.size()) + " bytes, at most " +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + "): " + path);
    }
    return {};
}

Result<int> prepare_socket(const std::string& path) {
    if (auto checked = check_socket_path(path); !checked) return fail(checked.error());

    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return fail(os_error_text(error.value()));
    }

    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return fail("daemon socket path exists and is not a socket: " + path);
        if (::unlink(path.c_str()) != 0) return fail(last_os_error_text());
    } else if (errno != ENOENT) {
        return fail(last_os_error_text());
    } else if (::lstat(path.c_str(), &existing) == 0) {
        // A symbolic link to nothing: binding would fail with "Address already in use".
        std::error_code error;
        std::string target = std::filesystem::read_symlink(path, error).string();
        return fail("daemon socket path is a symbolic link to a missing file: " + path + " -> " + target);
    }

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail(last_os_error_text());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail(last_os_error_text());
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) return fail(last_os_error_text());
    if (::chmod(path.c_str(), 0666) != 0) return fail(last_os_error_text());
    return listener.release();
}

int run_daemon(const std::vector<std::string>& arguments) {
    ::signal(SIGPIPE, SIG_IGN);
    // The buffers of a long request line (the line, the parser's growing token buffers, a
    // decoded copy) come from the heap: a fresh mapping for each of them, faulted in page by
    // page and unmapped again, cost as much as the parse itself. Both thresholds are fixed, as
    // the allocator would otherwise raise the trim threshold with the first large free, so
    // that the heap's free top is still given back after every such line.
    ::mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes);
    ::mallopt(M_TRIM_THRESHOLD, kHeapTrimBytes);

    CommandLine command = parse_command_line(arguments);
    if (!command.serve) {
        write_all(STDOUT_FILENO, command.stdout_text.data(), command.stdout_text.size());
        write_all(STDERR_FILENO, command.stderr_text.data(), command.stderr_text.size());
        return command.exit_status;
    }

    log_message("INFO", version_text() + " starting");
    if (auto locked = lock_socket_path(command.socket_path); !locked) {
        log_message("ERROR", locked.error());
        return 1;
    }
    if (auto locked = lock_state_directory(); !locked) {
        log_message("ERROR", locked.error());
        return 1;
    }
    // Before any job can start, and before the leftovers of a previous daemon's jobs are looked
    // for: how those jobs' processes are told from every other. The groups of a daemon started
    // by hand are kept in a directory named after the state lock it now holds.
    (void)set_up_job_tracking(state_lock_path());

    auto signal_pipe = install_termination_signals();
    if (!signal_pipe) {
        log_message("ERROR", "failed to register termination signals: " + signal_pipe.error());
        leave_job_groups();
        return 1;
    }

    // Each client takes two descriptors: the soft limit alone would cap the connections.
    if (auto raised = raise_descriptor_limit(); !raised) {
        log_message("WARN", "could not raise the open file limit: " + raised.error());
    }
    // Threads started from here on inherit the blocked mask.
    block_termination_signals();
    remove_leftover_state_temporaries();
    // A worker job of a daemon that was killed outright may have left processes running: they
    // end before a runtime is recovered or a new job can start beside them.
    end_leftover_worker_job();

    auto made = make_supervisor();
    if (!made) {
        const std::string& error = made.error();
        auto colon = error.find(": ");
        fatal_start_failure(error.substr(0, colon), error.substr(colon + 2));
    }
    std::shared_ptr<Supervisor> supervisor = std::move(*made);

    Rtd3Roots roots = rtd3_roots_from_environment();
    auto target = choose_deep_sleep_target(*supervisor, roots);
    refresh_rtd3_status(roots, target);

    bool recover_now = false;
    {
        std::lock_guard lock(deep_sleep_mutex());
        const DeepSleepState& state = deep_sleep_state();
        recover_now = state.mode.tag == DeepSleepMode::Tag::desktop && !state.suspended_observed;
    }
    if (recover_now) recover_persisted_runtime(*supervisor);

    if (auto started = spawn_detached_thread("dizizored-rtd3",
                                             [supervisor, roots, recover_now] {
                                                 deep_sleep_thread(supervisor, roots, recover_now);
                                             });
        !started) {
        fatal_start_failure("spawn rtd3 watcher thread", started.error());
    }

    UniqueFd wake_rx;
    {
        std::lock_guard lock(supervisor->mutex);
        wake_rx = std::move(supervisor->game_watch_wake_rx);
    }
    if (wake_rx) {
        auto wake = std::make_shared<UniqueFd>(std::move(wake_rx));
        std::weak_ptr<Supervisor> weak = supervisor;
        if (auto started = spawn_detached_thread("dizizored-game-watch",
                                                 [weak, wake] { game_watch_loop(weak, std::move(*wake)); });
            !started) {
            fatal_start_failure("spawn game watch thread", started.error());
        }
    }

    int signal_pipe_read = *signal_pipe;
    if (auto started = spawn_detached_thread("dizizored-signals",
                                             [signal_pipe_read, path = command.socket_path, supervisor] {
                                                 signal_loop(signal_pipe_read, path, supervisor);
                                             });
        !started) {
        fatal_start_failure("spawn signal thread", started.error());
    }

    auto listener = prepare_socket(command.socket_path);
    if (!listener) {
        log_message("ERROR", listener.error());
        leave_job_groups();
        return 1;
    }

    if (auto prepared = prepare_accept_loop(); !prepared) {
        log_message("WARN", "the accept loop cannot be woken: " + prepared.error());
    }
    log_message("INFO", "listening on " + command.socket_path);
    notify_systemd("READY=1");

    if (auto started = spawn_detached_thread("dizizored-watchdog", watchdog_thread); !started) {
        fatal_start_failure("spawn watchdog thread", started.error());
    }

    recover_sessions_from_proc(session_scan_uid());

    serve_clients(*listener, supervisor);
}
