#include "worker/launch.hpp"

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "front/answer.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "desktop/paths.hpp"
#include "supervisor/hang_ups.hpp"
#include "supervisor/supervisor.hpp"
#include "worker/argvspec.hpp"
#include "worker/control.hpp"
#include "worker/job_lifetime.hpp"
#include "worker/job_processes.hpp"
#include "worker/leftover_job.hpp"
#include "worker/relay.hpp"

extern char** environ;

namespace {

// ---- The forked child ----

// What the child uses, all prepared before the fork: after it only async-signal-safe calls.
struct ChildSetup {
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* const* exec_paths = nullptr;  // where the interpreter is tried, in order
    std::size_t exec_path_count = 0;
    const char* program_file = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int report_fd = -1;  // close-on-exec: receives the failed step and its error number
    int join_group_fd = -1;  // the job's cgroup.procs, when the job has a control group
    int fd_limit = 0;    // for the close loop when close_range is unavailable
    const WorkerIdentity* identity = nullptr;
    const gid_t* groups = nullptr;
    std::size_t group_count = 0;
    const char* const* private_dirs = nullptr;
    std::size_t private_dir_count = 0;
    pid_t daemon_pid = 0;
};

// The steps of the child that report their failure, each with its own message.
enum class ChildStep : int { join_group, execute };

struct ChildReport {
    ChildStep step;
    int error_number;
};

[[noreturn]] void child_failed(const ChildSetup& setup, int error_number, ChildStep step = ChildStep::execute) {
    const ChildReport report{step, error_number};
    const char* bytes = reinterpret_cast<const char*>(&report);
    std::size_t done = 0;
    while (done < sizeof report) {
        ssize_t written = ::write(setup.report_fd, bytes + done, sizeof report - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    ::_exit(127);
}

// The daemon blocks SIGINT and SIGTERM and ignores SIGPIPE; neither may reach the worker.
void reset_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) (void)::sigaction(number, &default_action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    (void)::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

bool close_descriptors_from(unsigned first, unsigned last) {
    if (first > last) return true;
    return ::syscall(SYS_close_range, first, last, 0) == 0;
}

// Closes every descriptor from 3 up but the error report.
int close_inherited_descriptors(const ChildSetup& setup) {
    const unsigned report = static_cast<unsigned>(setup.report_fd);
    if (close_descriptors_from(3, report - 1) && close_descriptors_from(report + 1, ~0U)) return 0;
    if (errno != ENOSYS && errno != EINVAL) return errno;
    for (int fd = 3; fd < setup.fd_limit; ++fd) {
        if (fd != setup.report_fd) (void)::close(fd);
    }
    return 0;
}

int become_desktop_user(const ChildSetup& setup) {
    const WorkerIdentity& identity = *setup.identity;
    if (::setsid() < 0) return errno;
    if (::setgroups(setup.group_count, setup.groups) != 0) return errno;
    if (::setgid(static_cast<gid_t>(identity.gid)) != 0) return errno;
    if (::setuid(static_cast<uid_t>(identity.uid)) != 0) return errno;
    for (std::size_t i = 0; i < setup.private_dir_count; ++i) {
        if (::mkdir(setup.private_dirs[i], 0700) != 0 && errno != EEXIST) return errno;
        // Each must be a real directory, reached without a final symbolic link.
        int dir = ::open(setup.private_dirs[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return errno;
        ::close(dir);
    }
    return 0;
}

// Tries each place of the interpreter as execvp does: a missing file or a refused one moves
// on; the refusal is reported when nothing could be run.
int execute_worker(const ChildSetup& setup) {
    bool refused = false;
    int error_number = ENOENT;
    for (std::size_t i = 0; i < setup.exec_path_count; ++i) {
        ::execve(setup.exec_paths[i], setup.argv, setup.envp);
        error_number = errno;
        if (error_number == EACCES) {
            refused = true;
            continue;
        }
        if (error_number != ENOENT && error_number != ENOTDIR && error_number != ESTALE && error_number != ENODEV &&
            error_number != ETIMEDOUT) {
            return error_number;
        }
    }
    return refused ? EACCES : error_number;
}

[[noreturn]] void run_worker_child(const ChildSetup& setup) {
    // Into the job's group before anything else, as root: the group's files stay root's, so
    // nothing the job runs can leave it again.
    if (setup.join_group_fd >= 0 && !write_all(setup.join_group_fd, "0", 1)) {
        child_failed(setup, errno, ChildStep::join_group);
    }
    reset_signals();
    if (::dup2(setup.stdin_fd, STDIN_FILENO) < 0 || ::dup2(setup.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(setup.stderr_fd, STDERR_FILENO) < 0) {
        child_failed(setup, errno);
    }
    if (int error_number = close_inherited_descriptors(setup)) child_failed(setup, error_number);
    if (setup.identity != nullptr) {
        if (int error_number = become_desktop_user(setup)) child_failed(setup, error_number);
    } else if (::setpgid(0, 0) != 0) {
        // In the daemon's session, but in a process group of its own: stopping the job signals
        // that group, never the daemon's.
        child_failed(setup, errno);
    }
    // The worker dies with the daemon: a daemon killed outright leaves no worker running
    // unseen beside the next one. Set after the credentials changed, which clears it; the
    // thread that forked lives as long as the daemon.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(setup, errno);
    if (::getppid() != setup.daemon_pid) ::_exit(127);
    // The program must be readable by the user the worker now runs as. O_NONBLOCK: a FIFO put
    // in its place must not hang the launch, which the daemon waits for.
    int program = ::open(setup.program_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (program < 0) child_failed(setup, errno);
    ::close(program);
    child_failed(setup, execute_worker(setup));
}

// ---- The parent's preparation ----

// A close-on-exec duplicate at 3 or above, so that the child's dup2 onto 0 to 2 never
// overwrites a descriptor it still needs.
Result<UniqueFd> high_duplicate(int fd) {
    UniqueFd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!duplicate) return fail(last_os_error_text());
    return duplicate;
}

Result<std::pair<UniqueFd, UniqueFd>> high_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error_text());
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    auto read_high = high_duplicate(read_end.get());
    if (!read_high) return fail(read_high.error());
    auto write_high = high_duplicate(write_end.get());
    if (!write_high) return fail(write_high.error());
    return std::make_pair(std::move(*read_high), std::move(*write_high));
}

std::vector<std::string> interpreter_places(const std::string& interpreter) {
    if (interpreter.find('/') != std::string::npos) return {interpreter};
    const char* path = std::getenv("PATH");
    std::string_view search = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> places;
    for (;;) {
        std::size_t colon = search.find(':');
        std::string_view dir = search.substr(0, colon);
        places.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + interpreter);
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return places;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Reads what a failed child reports; none when exec closed the pipe.
std::optional<ChildReport> read_child_report(int report_fd) {
    ChildReport report{ChildStep::execute, 0};
    char* bytes = reinterpret_cast<char*>(&report);
    std::size_t done = 0;
    while (done < sizeof report) {
        ssize_t got = ::read(report_fd, bytes + done, sizeof report - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (done == 0) return std::nullopt;
    if (done != sizeof report) return ChildReport{ChildStep::execute, EIO};
    return report;
}

// Workers are forked on one thread that lives as long as the daemon: a parent-death signal
// fires when the thread that forked ends, not the process, and a connection thread ends with
// its client while the job goes on. So without that thread no worker is forked at all.
class SpawnerThread {
public:
    // Forks on the spawner thread, started on first use (and again after a failed start). The
    // pid; or the error text: the thread's failure to start, or the fork's error number.
    struct Forked {
        pid_t pid = -1;
        int fork_error = 0;
    };
    Result<Forked> fork_worker(const std::function<void()>& run_child) {
        std::lock_guard call(call_mutex_);
        if (!running_) {
            Status started = spawn_detached_thread("dizizored-spawn", [this] { serve(); });
            if (!started) return fail("cannot start the worker spawner thread: " + started.error());
            running_ = true;
        }
        std::unique_lock lock(mutex_);
        request_ = &run_child;
        changed_.notify_all();
        changed_.wait(lock, [this] { return request_ == nullptr; });
        return result_;
    }

private:
    // Every signal stays blocked from the fork until the child has reset its dispositions, so
    // no handler of the daemon ever runs in the child.
    static Forked fork_blocking_signals(const std::function<void()>& run_child) {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pid_t pid = fork_held_worker(run_child);
        int fork_error = errno;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return {pid, fork_error};
    }

    [[noreturn]] void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return request_ != nullptr; });
            result_ = fork_blocking_signals(*request_);
            request_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex call_mutex_;
    bool running_ = false;  // under call_mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* request_ = nullptr;
    Forked result_;
};

SpawnerThread& spawner_thread() {
    static SpawnerThread* spawner = new SpawnerThread;  // never destroyed: its thread runs to the end
    return *spawner;
}

// ---- spawn_worker_child ----

std::string exclusion_message(WorkerJobKind running, WorkerJobKind requested) {
    if (running == requested) {
        return running == WorkerJobKind::AutoUvScan ? "Auto-UV scan is already running"
                                                    : "profile verification is already running";
    }
    return requested == WorkerJobKind::ProfileVerification
               ? "cannot start profile verification while Auto-UV scan is running"
               : "cannot start an Auto-UV scan while profile verification is running";
}

// What the locked part of a launch ends with.
struct LockedLaunch {
    std::shared_ptr<WorkerChild> child;
    UniqueFd output;
    std::string refusal;
    bool restart_runtime = false;  // the engine was stopped before the launch failed
};

LockedLaunch register_worker(Supervisor& supervisor, WorkerJobKind kind, std::vector<std::string> argv,
                             const WorkerLaunch& launch) {
    const WorkerJobTexts& texts = worker_job_texts(kind);
    // Like the other requests that change the runtime, not taken while the daemon shuts down; and,
    // as the job's lines stream to its client, not for a client that hung up while waiting.
    RequestLock lock(supervisor, ClientNeed::stream);
    LockedLaunch outcome;
    if (!lock) {
        outcome.refusal = lock.refusal();
        return outcome;
    }
    if (worker_jobs_closed()) {
        outcome.refusal = shutting_down_text;
        return outcome;
    }
    if (supervisor.child_job && supervisor.child_job->running()) {
        outcome.refusal = exclusion_message(supervisor.child_job->kind, kind);
        return outcome;
    }
    if (auto removed = remove_stop_marker(config_dir() / texts.marker_file); !removed) {
        outcome.refusal = std::string("failed to clear stale ") + texts.stale_name + " stop request: " + removed.error();
        return outcome;
    }
    if (auto stopped = stop_active_engine(supervisor, texts.purpose); !stopped) {
        outcome.refusal = stopped.error();
        return outcome;
    }
    outcome.restart_runtime = true;
    const std::string prefix = std::string("failed to launch ") + texts.job_name + ": ";
    if (launch.program_file.find('\0') != std::string::npos) {
        outcome.refusal = prefix + "worker path contains a NUL byte";
        return outcome;
    }
    auto started = start_worker_process(launch);
    if (!started) {
        outcome.refusal = prefix + started.error();
        return outcome;
    }
    ++supervisor.child_job_serial;
    outcome.child = std::make_shared<WorkerChild>(std::move(argv), std::move(started->process),
                                                  supervisor.child_job_serial, kind, std::move(started->job));
    outcome.output = std::move(started->output);
    outcome.restart_runtime = false;
    supervisor.child_job = outcome.child;
    record_worker_job(outcome.child->job);
    return outcome;
}

// VUZAZAZIDE_TEST_FAIL_LAUNCH (any non-empty value) makes a launch fail where reading the
// worker's identity can fail, once the worker has written its first output (or 10 s have
// passed), so that tests see that failure with the job's helpers running.
bool injected_identity_failure(int output_fd) {
    if (nonempty_env("VUZAZAZIDE_TEST_FAIL_LAUNCH") == nullptr) return false;
    pollfd ready{output_fd, POLLIN, 0};
    while (::poll(&ready, 1, 10'000) < 0 && errno == EINTR) {
    }
    return true;
}

// Kills every process of a group whose launch failed and waits a kill wait for it to empty; a
// group that empties later is removed then, and stays recorded until it is. The launch removes
// an emptied group.
void end_group_of_failed_launch(const JobGroup& group, pid_t worker_pid, uid_t uid, const std::string& mark) {
    group.kill_members();
    if (group.wait_until_empty(std::chrono::steady_clock::now() + worker_stop_timings().kill_wait)) return;
    log_message("WARN", "the processes of a failed launch still run in " + group.directory() +
                            "; it is removed once they have ended");
    // Recorded until then, so that a daemon that stops first leaves it to the next one.
    const JobIdentity job{worker_pid, uid, 0, mark, group};
    record_worker_job(job);
    remove_group_once_empty(job);
}

Result<WorkerProcess> start_worker_in(const WorkerLaunch& launch, const std::optional<JobGroup>& group, int join_group_fd) {
    auto output = high_pipe();
    if (!output) return fail(output.error());
    auto output_for_stderr = high_duplicate(output->second.get());
    if (!output_for_stderr) return fail(output_for_stderr.error());
    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return fail(last_os_error_text());
    auto stdin_fd = high_duplicate(null_input.get());
    if (!stdin_fd) return fail(stdin_fd.error());
    auto report = high_pipe();
    if (!report) return fail(report.error());

    std::vector<std::string> argv_texts{launch.interpreter, launch.program_file};
    argv_texts.insert(argv_texts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> env_texts = launch.environment;
    std::vector<std::string> places = interpreter_places(launch.interpreter);
    std::vector<char*> argv = c_strings(argv_texts);
    std::vector<char*> envp = c_strings(env_texts);
    std::vector<const char*> place_pointers;
    for (const auto& place : places) place_pointers.push_back(place.c_str());
    std::vector<gid_t> groups;
    std::vector<const char*> private_dirs;
    if (launch.identity != nullptr) {
        groups.assign(launch.identity->groups.begin(), launch.identity->groups.end());
        for (const auto& dir : launch.identity->private_dirs) private_dirs.push_back(dir.c_str());
    }

    ChildSetup setup;
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.exec_paths = place_pointers.data();
    setup.exec_path_count = place_pointers.size();
    setup.program_file = launch.program_file.c_str();
    setup.stdin_fd = stdin_fd->get();
    setup.stdout_fd = output->second.get();
    setup.stderr_fd = output_for_stderr->get();
    setup.report_fd = report->second.get();
    setup.fd_limit = descriptor_limit();
    setup.identity = launch.identity;
    setup.groups = groups.data();
    setup.group_count = groups.size();
    setup.private_dirs = private_dirs.data();
    setup.private_dir_count = private_dirs.size();
    setup.daemon_pid = ::getpid();
    setup.join_group_fd = join_group_fd;

    const std::string exec_failure =
        "cannot execute daemon worker " + launch.program_file + " as the desktop user: ";
    // Without a control group, whatever the job's processes leave behind when they end is
    // re-parented to the daemon, which reaps it once it has ended; which of those processes are
    // the job's is told by its mark. A group keeps them without that.
    if (!group) adopt_orphaned_descendants();
    const std::function<void()> run_child = [&setup] { run_worker_child(setup); };
    auto forked = spawner_thread().fork_worker(run_child);
    if (!forked) return fail(forked.error());
    const pid_t pid = forked->pid;
    if (pid < 0) return fail(exec_failure + os_error_text(forked->fork_error));

    // The pidfd is taken before anything else could reap the child: from now on it is the
    // child's only reaper.
    UniqueFd pidfd = open_process_fd(pid);
    if (!pidfd) {
        std::string error = last_os_error_text();
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        release_worker_pid(pid);
        return fail(error);
    }
    // The child leads its own process group (a new session with an identity, a new group
    // without) once it has reached exec, which the report below waits for.
    auto process = std::make_shared<ChildProcess>(pid, std::move(pidfd), true);
    output->second.reset();
    output_for_stderr->reset();
    report->second.reset();
    if (auto failed = read_child_report(report->first.get())) {
        (void)process->wait();
        if (failed->step == ChildStep::join_group) {
            return fail("cannot put the worker into its control group " + group->directory() + ": " +
                        os_error_text(failed->error_number));
        }
        return fail(exec_failure + os_error_text(failed->error_number));
    }
    // The start time is the fork's, so reading it after exec is as good; the child cannot be
    // reaped meanwhile.
    const uid_t job_uid = launch.identity != nullptr ? static_cast<uid_t>(launch.identity->uid) : ::getuid();
    auto job = injected_identity_failure(output->first.get()) ? fail("cannot read the worker's start time: injected failure")
                                                              : job_identity_of(pid, job_uid, launch.job_mark, group);
    if (!job) {
        (void)process->signal_group(SIGKILL);
        // The worker may have started helpers by now, in sessions of their own: the whole group
        // goes, so that it can be removed.
        if (group) end_group_of_failed_launch(*group, pid, job_uid, launch.job_mark);
        (void)process->wait();
        (void)process->release();
        return fail(job.error());
    }
    return WorkerProcess{std::move(process), std::move(output->first), std::move(*job)};
}

}  // namespace

Result<WorkerProcess> start_worker_process(const WorkerLaunch& launch) {
    std::optional<JobGroup> group;
    UniqueFd join_group;
    if (job_tracking() == JobTracking::control_groups) {
        auto made = JobGroup::create(launch.job_mark);
        if (!made) return fail(made.error());
        group = std::move(*made);
        auto procs = group->open_procs_for_joining();
        if (!procs) {
            (void)group->remove();
            return fail(procs.error());
        }
        join_group = std::move(*procs);
    }
    auto started = start_worker_in(launch, group, join_group.get());
    // A group whose launch failed goes again once empty.
    if (!started && group) (void)group->remove();
    return started;
}

void spawn_worker_child(Supervisor& supervisor, WorkerJobKind kind, std::vector<std::string> argv, int client_fd) {
    const WorkerJobTexts& texts = worker_job_texts(kind);
    const std::string prefix = std::string("failed to launch ") + texts.job_name + ": ";
    auto refuse = [&](const std::string& message) { (void)write_error_line(client_fd, message); };

    WorkerLaunch launch;
    auto identity = resolve_worker_identity();
    if (!identity) return refuse(prefix + identity.error());
    if (*identity) {
        const WorkerIdentity& user = **identity;
        log_message("INFO", std::string("spawning ") + texts.job_name + " child as " + user.user_name + " (uid " +
                                std::to_string(user.uid) + " gid " + std::to_string(user.gid) + ")");
        auto config = open_config_dir_safely(user.desktop_home, user.uid);
        if (!config) return refuse(prefix + "unsafe desktop config directory: " + config.error());
        launch.identity = &user;
    }
    auto program = find_worker_program(launch.identity);
    if (!program) return refuse(prefix + program.error());
    launch.program_file = std::move(program->program_file);
    launch.interpreter = std::move(program->interpreter);
    launch.arguments = argv;
    auto job_mark = new_job_mark();
    if (!job_mark) return refuse(prefix + job_mark.error());
    launch.job_mark = std::move(*job_mark);
    launch.environment = worker_environment(environ, *identity, launch.job_mark);

    LockedLaunch launched = register_worker(supervisor, kind, std::move(argv), launch);
    if (!launched.child) {
        // The engine was stopped for nothing: the persisted runtime comes back first.
        if (launched.restart_runtime) restart_runtime_after_child(supervisor);
        // The connection is this method's own, so the refusal is logged here, through the same
        // limiter as the server's other requests whose client went before their turn.
        if (launched.refusal == client_gone_text) {
            log_request_not_carried_out(kind == WorkerJobKind::AutoUvScan ? "start_auto_uv_scan"
                                                                          : "start_profile_verification");
        }
        return refuse(launched.refusal);
    }
    set_worker_stream_send_timeout(client_fd);
    if (!send_started_line(client_fd, launched.child->pid)) {
        detach_worker_child(supervisor, launched.child, std::move(launched.output));
        return;
    }
    relay_worker_output(supervisor, launched.child, std::move(launched.output), client_fd);
}

void start_worker_job(WorkerJobKind kind, const nlohmann::json& request, Supervisor& supervisor, int client_fd) {
    auto arguments = worker_command_arguments(kind, request);
    if (!arguments) {
        (void)write_error_line(client_fd, arguments.error());
        return;
    }
    spawn_worker_child(supervisor, kind, std::move(*arguments), client_fd);
}
