// Worker jobs over the real socket: the fake worker runs in place of the interpreter and reads
// its script from the program file. Jobs run as the nobody user with a home it owns, or, with
// uid 0 named, as root.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <sstream>
#include <thread>

#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"
#include "worker/job_group.hpp"

namespace {

using namespace vztest;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string worker_error_line(const std::string& message) {
    return nlohmann::ordered_json{{"ok", false}, {"error", message}}.dump();
}

// A desktop home with the fake worker and its script inside. For the nobody user the home is
// given to it, so that the worker can create its private directories and files there.
class WorkerHome {
public:
    explicit WorkerHome(bool for_nobody) {
        fs::create_directory(home());
        worker_ = dir_.file("fake_worker");
        fs::copy_file(VZ_FAKE_WORKER, worker_);
        ::chmod(worker_.c_str(), 0755);
        ::chmod(dir_.path().c_str(), 0755);
        if (for_nobody && ::chown(home().c_str(), kNobody, kNobody) != 0) std::abort();
        script({"exit 0"});
    }

    // A daemon killed by a failing test leaves its worker behind: every process still running
    // this home's copy of the fake worker is ended here.
    ~WorkerHome() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            fs::path exe = fs::read_symlink(entry.path() / "exe", error);
            if (!error && exe == worker_) ::kill(std::stoi(entry.path().filename()), SIGKILL);
        }
    }
    WorkerHome(const WorkerHome&) = delete;
    WorkerHome& operator=(const WorkerHome&) = delete;

    std::string home() const { return dir_.file("home"); }
    std::string config() const { return home() + "/.config/Dizizored"; }
    std::string script_path() const { return dir_.file("worker.py"); }
    const std::string& worker() const { return worker_; }

    void script(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        write_file(script_path(), text);
        ::chmod(script_path().c_str(), 0644);
    }

    // The daemon's environment: this home, this worker and its script, short monitor timings.
    EnvChanges env(bool as_nobody) const {
        EnvChanges changes;
        changes.set = {{"DIZIZORED_HOME", home()},
                       {"DIZIZORED_DAEMON_PROGRAM_FILE", script_path()},
                       {"DIZIZORED_DAEMON_PYTHON", worker_},
                       {"VUZAZAZIDE_TEST_TIMINGS", "1"},
                       {"VUZAZAZIDE_TEST_INERT_ENGINE", ""}};
        if (as_nobody) {
            changes.set["DIZIZORED_D2ADU_UID"] = std::to_string(kNobody);
            changes.set["DIZIZORED_D2ADU_GID"] = std::to_string(kNobody);
        } else {
            // The worker runs as root (allowed uid 0); the stop markers need a desktop user.
            changes.set["SUDO_USER"] = "root";
        }
        changes.unset = {"SUDO_UID", "SUDO_GID", "DIZIZORED_D2ADU_USER", "XAUTHORITY"};
        return changes;
    }

private:
    TempDir dir_;
    std::string worker_;
};

// For jobs whose worker is expected to end on its own once asked: the stop escalates only after
// the real grace period, so a worker slowed by a busy machine still ends with its own status.
EnvChanges with_real_stop_timings(EnvChanges env) {
    env.set.erase("VUZAZAZIDE_TEST_TIMINGS");
    env.unset.push_back("VUZAZAZIDE_TEST_TIMINGS");
    return env;
}

// The lines of one connection after a start request, until the daemon closes it.
std::vector<std::string> job_lines(const Daemon& daemon, const std::string& request) {
    Client client(daemon.socket_path());
    std::vector<std::string> lines;
    if (!client.send_raw(request + "\n")) return lines;
    while (auto line = client.read_line()) lines.push_back(*line);
    return lines;
}

const std::string kScan = R"({"method":"start_auto_uv_scan","options":{}})";
const std::string kVerify = R"({"method":"start_profile_verification","options":{}})";
const std::string kApplyStock = R"({"method":"apply_runtime_spec","spec":)" + sample_spec("stock").dump() + "}";

// What the end of a job logs when it puts the stock runtime of kApplyStock back, and when it
// leaves that to the deep-sleep watcher.
const std::string kRecoveredStock = "INFO vuzazazide: recovered active-session runtime: mode=stock profile= gpu=GPU-1234\n";
const std::string kLeftToWatcher = "INFO vuzazazide: deep sleep: leaving post-child runtime start to the watcher\n";

std::string started_prefix() { return R"({"ok":true,"control":"started","pid":)"; }

// Sends a scan request on job and returns the worker's pid from its "started" line; 0 when the
// answer is anything else.
pid_t start_scan(Client& job) {
    if (!job.send_raw(kScan + "\n")) return 0;
    auto started = job.read_line();
    if (!started || started->rfind(started_prefix(), 0) != 0) return 0;
    return Json::parse(*started)["pid"].get<pid_t>();
}

std::string line_of(const std::string& text) { return nlohmann::ordered_json{{"ok", true}, {"line", text}}.dump(); }

std::string finished(int code) { return R"({"ok":true,"control":"finished","exit_code":)" + std::to_string(code) + "}"; }

Json status(const Daemon& daemon) {
    Client client(daemon.socket_path());
    auto line = client.request(R"({"method":"status"})");
    return line ? Json::parse(*line)["result"] : Json();
}

bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Gone, or a zombie that no reaper collects (a helper whose daemon died is re-parented to a
// process 1 that may never reap it). A process whose main thread has ended shows as a zombie
// too, while its other threads run on: that one has not ended.
bool process_ended(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = read_file(proc + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty()) return true;
    if (close == std::string::npos || stat.compare(close, 3, ") Z") != 0) return false;
    std::error_code error;
    std::size_t threads = 0;
    for (auto it = fs::directory_iterator(proc + "/task", error); !error && it != fs::directory_iterator(); it.increment(error)) {
        ++threads;
    }
    return threads <= 1;
}

struct FileFacts {
    std::string content;
    uid_t owner;
    mode_t mode;
};

FileFacts file_facts(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return {"<missing>", 0, 0};
    return {read_file(path), info.st_uid, info.st_mode & 07777};
}

TEST(WorkerJobs, RelaysEveryLineThenTheExitCode) {
    WorkerHome home(false);
    Daemon daemon(home.env(false));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();

    home.script({"out first", "err on stderr", R"(out bad \xff\xfe end)", "bytes 100000 y", "out",
                 R"(out-nolf last \xe2\x82\xac)", "exit 3"});
    auto lines = job_lines(daemon, kScan);
    ASSERT_EQ(lines.size(), 7u) << daemon.stderr_text();
    EXPECT_EQ(lines[0].rfind(started_prefix(), 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], line_of("first\n"));
    EXPECT_EQ(lines[2], line_of("on stderr\n"));
    EXPECT_EQ(lines[3], line_of("bad \xEF\xBF\xBD\xEF\xBF\xBD end\n"));
    EXPECT_EQ(lines[4], line_of(std::string(100000, 'y') + "\n"));
    EXPECT_EQ(lines[5], line_of("last \xE2\x82\xAC"));
    EXPECT_EQ(lines[6], finished(3));

    // Killed by a signal: minus the signal number.
    home.script({"out bye", "raise TERM"});
    lines = job_lines(daemon, kVerify);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], finished(-15));

    // A line longer than 1 MiB arrives in pieces of at most 1 MiB; none splits a character.
    const std::size_t mib = std::size_t{1} << 20;
    home.script({"bytes " + std::to_string(mib - 1) + " a", R"(out-nolf \xc3\xa9)", "bytes 10 b", "out", "exit 0"});
    lines = job_lines(daemon, kScan);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], line_of(std::string(mib - 1, 'a')));
    EXPECT_EQ(lines[2], line_of("\xC3\xA9" + std::string(10, 'b') + "\n"));
    EXPECT_EQ(lines[3], finished(0));
}

TEST(WorkerJobs, RunsAsTheDesktopUserWithACleanedEnvironment) {
    WorkerHome home(true);
    EnvChanges env = home.env(true);
    const std::vector<std::string> removed = {"FLATPAK_ID",    "FLATPAK_SANDBOX_DIR", "container",  "LD_LIBRARY_PATH",
                                              "LD_PRELOAD",    "PYTHONHOME",          "VIRTUAL_ENV", "NOTIFY_SOCKET",
                                              "LISTEN_FDS",    "LISTEN_FDNAMES",      "LISTEN_PID"};
    for (const auto& name : removed) env.set[name] = "";
    env.set["LD_LIBRARY_PATH"] = "/nonexistent-lib";
    env.set["NOTIFY_SOCKET"] = home.home() + "/no-notify.sock";
    env.set["HOME"] = "/root";
    env.set["VZ_KEPT_VARIABLE"] = "kept";
    Daemon daemon(env);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();

    home.script({"report"});
    auto lines = job_lines(daemon, R"({"method":"start_auto_uv_scan","options":{"auto_uv_power_limit_w":250,)"
                                   R"("gpu_index":0,"auto_uv_retry_after_freeze":true,"auto_uv_mode":""}})");
    ASSERT_EQ(lines.size(), 3u) << daemon.stderr_text();
    EXPECT_EQ(lines[2], finished(0));
    Json report = Json::parse(Json::parse(lines[1])["line"].get<std::string>());

    EXPECT_EQ(report["argv"], Json({home.worker(), home.script_path(), "--auto-uv-voltage-scan", "--json-events",
                                    "--auto-uv-require-final-choice", "--gpu-index", "0",
                                    "--auto-uv-retry-after-freeze", "--auto-uv-power-limit-w", "250"}));
    for (const char* id : {"uid", "euid", "gid", "egid"}) EXPECT_EQ(report[id], kNobody) << id;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ASSERT_GE(::getgrouplist("nobody", kNobody, groups.data(), &count), 0);
    groups.resize(static_cast<std::size_t>(count));
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(report["groups"], Json(groups));
    EXPECT_EQ(report["sid"], report["pid"]);  // a session of its own
    EXPECT_EQ(report["fds"], Json({0, 1, 2}));
    EXPECT_EQ(report["stdin"], "/dev/null");
    EXPECT_EQ(report["sig_blocked"], "0000000000000000");
    EXPECT_EQ(report["sig_ignored"], "0000000000000000");

    const Json& seen = report["env"];
    for (const auto& name : removed) EXPECT_FALSE(seen.contains(name)) << name;
    EXPECT_EQ(seen.value("VZ_KEPT_VARIABLE", ""), "kept");
    EXPECT_EQ(seen.value("PATH", ""), std::string(std::getenv("PATH")));
    Json expected_user = {{"HOME", "/nonexistent"},
                          {"USER", "nobody"},
                          {"LOGNAME", "nobody"},
                          {"XDG_CONFIG_HOME", "/nonexistent/.config"},
                          {"XDG_DATA_HOME", "/nonexistent/.local/share"},
                          {"XDG_CACHE_HOME", "/nonexistent/.cache"}};
    for (const auto& [name, value] : expected_user.items()) EXPECT_EQ(seen.value(name, "<unset>"), value) << name;
    EXPECT_EQ(seen.contains("XDG_RUNTIME_DIR"), fs::is_directory("/run/user/65534"));
    EXPECT_FALSE(seen.contains("XAUTHORITY"));

    // The worker made its private directories itself.
    for (const auto& dir : {home.home() + "/.config", home.config()}) {
        FileFacts facts = file_facts(dir);
        EXPECT_EQ(facts.owner, kNobody) << dir;
        EXPECT_EQ(facts.mode, 0700u) << dir;
    }
    EXPECT_NE(daemon.stderr_text().find("INFO vuzazazide: spawning Auto-UV scan child as nobody (uid 65534 gid 65534)"),
              std::string::npos);

    // Verification: option flags in table order, then the stop-request file.
    lines = job_lines(daemon, R"({"method":"start_profile_verification","options":{"auto_uv_profile":" /p a.json ",)"
                              R"("gpu_index":1,"stability_seconds":60.0}})");
    ASSERT_EQ(lines.size(), 3u) << daemon.stderr_text();
    report = Json::parse(Json::parse(lines[1])["line"].get<std::string>());
    EXPECT_EQ(report["argv"], Json({home.worker(), home.script_path(), "--stability-test", "--stability-seconds", "60",
                                    "--gpu-index", "1", "--auto-uv-profile", " /p a.json ",
                                    "--stability-stop-request-file", home.config() + "/profile-verify-stop-requested"}));
}

// A daemon that is not root: started as nobody through setpriv, from a copy of the binary in
// the home, so that nobody can run it whatever the build directory allows.
class NobodyDaemon {
public:
    NobodyDaemon(const WorkerHome& home, EnvChanges env) : home_(home) {
        const std::string binary = home.home() + "/vuzazazide";
        fs::copy_file(VZ_DAEMON_BINARY, binary);
        ::chmod(binary.c_str(), 0755);
        env.set["DIZIZORED_DAEMON_ALLOWED_UID"] = "0";
        for (const char* name : {"VUZAZAZIDE_TEST_STATE_FILE", "VUZAZAZIDE_TEST_BOOT_STATE_FILE",
                                 "VUZAZAZIDE_SAVINGS_STATE_FILE", "DIZIZORED_OVERLAY_STATE"}) {
            env.set[name] = home.home() + "/" + name;
        }
        child_ = spawn("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", binary, "serve", "--socket", socket_path()}, env,
                     log_path(), log_path() + ".err");
        ready_ = eventually([&] { return read_file(log_path() + ".err").find("listening on ") != std::string::npos; });
    }
    ~NobodyDaemon() { end_daemon_in_order(child_, log_path() + ".err"); }
    NobodyDaemon(const NobodyDaemon&) = delete;
    NobodyDaemon& operator=(const NobodyDaemon&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }
    std::string socket_path() const { return home_.home() + "/daemon.sock"; }
    std::string log_path() const { return home_.home() + "/daemon.log"; }
    std::string stderr_text() const { return read_file(log_path() + ".err"); }

private:
    const WorkerHome& home_;
    OwnedChild child_;
    bool ready_ = false;
};

TEST(WorkerJobs, ADaemonThatIsNotRootRunsTheWorkerAsItself) {
    WorkerHome home(true);
    EnvChanges env = home.env(true);  // names a desktop user, which only a root daemon switches to
    env.set["HOME"] = "/vz-daemon-home";
    env.set["LISTEN_PID"] = "1";
    env.unset.push_back("XDG_CONFIG_HOME");
    NobodyDaemon daemon(home, env);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    home.script({"report"});
    Client client(daemon.socket_path());
    ASSERT_TRUE(client.send_raw(kScan + "\n"));
    std::vector<std::string> lines;
    while (auto line = client.read_line()) lines.push_back(*line);
    ASSERT_EQ(lines.size(), 3u) << daemon.stderr_text();
    Json report = Json::parse(Json::parse(lines[1])["line"].get<std::string>());
    EXPECT_EQ(report["uid"], kNobody);
    EXPECT_EQ(report["sid"], ::getsid(daemon.pid()));  // the daemon's session
    EXPECT_EQ(report["env"].value("HOME", ""), "/vz-daemon-home");
    EXPECT_FALSE(report["env"].contains("LISTEN_PID"));
    EXPECT_FALSE(report["env"].contains("XDG_CONFIG_HOME"));
    EXPECT_FALSE(fs::exists(home.home() + "/.config"));
    EXPECT_EQ(daemon.stderr_text().find("spawning"), std::string::npos);
}

TEST(WorkerJobs, RefusesBadRequestsWithOneLineAndNoWorker) {
    struct Case {
        std::string request;
        std::string error;
    };
    const Case cases[] = {
        {R"({"method":"start_auto_uv_scan","zeta":1,"alpha":2,"options":[]})", "unknown request field: alpha, zeta"},
        {R"({"method":"start_auto_uv_scan"})", "start_auto_uv_scan options must be a JSON object"},
        {R"({"method":"start_profile_verification","options":null})",
         "start_profile_verification options must be a JSON object"},
        {R"({"method":"start_auto_uv_scan","options":{"zeta":1,"alpha":2,"gpu_index":0}})",
         "unknown Auto-UV option: alpha, zeta"},
        {R"({"method":"start_auto_uv_scan","options":{"auto_uv_retry_after_freeze":"yes"}})",
         "Auto-UV option auto_uv_retry_after_freeze must be boolean"},
        {R"({"method":"start_profile_verification","options":{"gpu_index":[0],"auto_uv_profile":{}}})",
         "profile verification option gpu_index must be scalar"},
        {R"({"method":"start_profile_verification","options":{"auto_uv_profile":"/p/a\u0000.json"}})",
         "profile verification option auto_uv_profile must not contain a NUL byte"},
    };
    WorkerHome home(false);
    home.script({"touch " + home.home() + "/ran"});
    Daemon daemon(home.env(false));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    for (const auto& c : cases) {
        EXPECT_EQ(job_lines(daemon, c.request), std::vector<std::string>{worker_error_line(c.error)}) << c.request;
    }
    EXPECT_FALSE(fs::exists(home.home() + "/ran"));
}

TEST(WorkerJobs, RefusesAnUnusableLaunchBeforeTheRuntimeIsTouched) {
    WorkerHome home(true);
    fs::create_directories(home.home() + "/elsewhere");
    const std::string scan_failed = "failed to launch Auto-UV scan: ";
    struct Case {
        std::map<std::string, std::string> set;
        std::vector<std::string> unset;
        std::string error;
    };
    const Case cases[] = {
        {{}, {"DIZIZORED_DAEMON_PROGRAM_FILE"},
         scan_failed + "the worker program is not configured: DIZIZORED_DAEMON_PROGRAM_FILE is not set"},
        {{{"DIZIZORED_DAEMON_PROGRAM_FILE", home.home()}}, {}, scan_failed + "daemon worker " + home.home() + " is not a regular file"},
        {{{"DIZIZORED_D2ADU_UID", "65534x"}, {"SUDO_USER", "root"}}, {},
         scan_failed + "invalid DIZIZORED_D2ADU_UID value: \"65534x\""},
        {{{"DIZIZORED_D2ADU_GID", "0"}}, {}, scan_failed + "invalid DIZIZORED_D2ADU_GID value: \"0\""},
        {{{"DIZIZORED_D2ADU_UID", "4000000000"}}, {}, scan_failed + "no passwd entry for uid 4000000000"},
        {{{"DIZIZORED_HOME", home.home() + "/link-home"}}, {},
         scan_failed + "unsafe desktop config directory: refusing unsafe .config directory: Not a directory (os error 20)"},
    };
    // A home whose .config is a link elsewhere.
    fs::create_directory(home.home() + "/link-home");
    ::chown((home.home() + "/link-home").c_str(), kNobody, kNobody);
    fs::create_directory_symlink(home.home() + "/elsewhere", home.home() + "/link-home/.config");
    for (const auto& c : cases) {
        EnvChanges env = home.env(true);
        env.unset.insert(env.unset.end(), c.unset.begin(), c.unset.end());
        for (const auto& [name, value] : c.set) env.set[name] = value;
        for (const auto& name : c.unset) env.set.erase(name);
        // DIZIZORED_DAEMON_ALLOWED_UID decides only without DIZIZORED_D2ADU_UID; it names root.
        Daemon daemon(env);
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        Client client(daemon.socket_path());
        ASSERT_EQ(client.request(kApplyStock).value_or("").rfind(R"({"ok":true)", 0), 0u);
        EXPECT_EQ(job_lines(daemon, kScan), std::vector<std::string>{worker_error_line(c.error)}) << c.error;
        EXPECT_EQ(status(daemon)["active_job"]["type"], "runtime_profile") << c.error;
    }
}

// The root daemon looks the program up as the desktop user would: a program path in a directory
// only root may read, named directly or through a link the user planted, answers the same
// whether the file there is missing, a regular file or a directory.
TEST(WorkerJobs, AProgramTheUserCannotReachAnswersTheSameWhateverIsThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a root daemon";
    WorkerHome home(true);
    const std::string secret = home.home() + "/root-only";
    fs::create_directory(secret);
    ::chmod(secret.c_str(), 0700);
    const std::string target = secret + "/worker.py";
    const std::string link = home.home() + "/worker-link.py";
    fs::create_symlink(target, link);
    for (const std::string& program : {target, link}) {
        EnvChanges env = home.env(true);
        env.set["DIZIZORED_DAEMON_PROGRAM_FILE"] = program;
        Daemon daemon(env);
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        const std::string expected = worker_error_line("failed to launch Auto-UV scan: daemon worker " + program +
                                                       " is not accessible: Permission denied (os error 13)");
        for (const char* there : {"missing", "regular file", "directory"}) {
            fs::remove_all(target);
            if (std::string(there) == "regular file") write_file(target, "print()\n");
            if (std::string(there) == "directory") fs::create_directory(target);
            EXPECT_EQ(job_lines(daemon, kScan), std::vector<std::string>{expected}) << program << ": " << there;
        }
    }
}

TEST(WorkerJobs, OneJobAtATimeStoppedByItsOwnStopMethod) {
    WorkerHome home(true);
    Daemon daemon(with_real_stop_timings(home.env(true)));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    struct Kind {
        std::string start;
        std::string stop;
        std::string other_stop;
        std::string type;
        std::string marker;
        std::string marker_content;
        std::string same_refusal;
        std::string other_start;
        std::string other_refusal;
    };
    const Kind kinds[] = {
        {kScan, "stop_auto_uv_scan", "stop_profile_verification", "auto_uv_scan", "auto-uv-stop-requested",
         "stop requested by Dizizored daemon client\nreason=offer-final-choice\n", "Auto-UV scan is already running",
         kVerify, "cannot start profile verification while Auto-UV scan is running"},
        {kVerify, "stop_profile_verification", "stop_auto_uv_scan", "profile_verification",
         "profile-verify-stop-requested", "stop requested by Dizizored daemon client\n",
         "profile verification is already running", kScan,
         "cannot start an Auto-UV scan while profile verification is running"},
    };
    for (const auto& kind : kinds) {
        home.script({"trap INT -", "out ready", "wait-signal", "exit 0"});
        Client job(daemon.socket_path());
        ASSERT_TRUE(job.send_raw(kind.start + "\n"));
        auto started = job.read_line();
        ASSERT_TRUE(started && started->rfind(started_prefix(), 0) == 0) << daemon.stderr_text();
        pid_t pid = Json::parse(*started)["pid"].get<pid_t>();
        ASSERT_EQ(job.read_line(), line_of("ready\n"));

        Json shown = status(daemon);
        EXPECT_EQ(shown["state"], kind.type + "_running");
        EXPECT_EQ(shown["active_job"]["type"], kind.type);
        EXPECT_EQ(shown["active_job"]["pid"], pid);
        EXPECT_EQ(shown["active_job"]["argv"][0], kind.type == "auto_uv_scan" ? "--auto-uv-voltage-scan" : "--stability-test");

        // Refused while it runs, without touching the marker.
        write_file(home.config() + "/" + kind.marker, "planted\n");
        EXPECT_EQ(job_lines(daemon, kind.start), std::vector<std::string>{worker_error_line(kind.same_refusal)});
        EXPECT_EQ(job_lines(daemon, kind.other_start), std::vector<std::string>{worker_error_line(kind.other_refusal)});
        EXPECT_EQ(read_file(home.config() + "/" + kind.marker), "planted\n");

        Client control(daemon.socket_path());
        // The scan drives the power limit: a probe does not touch it meanwhile.
        if (kind.type == "auto_uv_scan") {
            EXPECT_EQ(control.request(R"({"method":"probe_power_limit_support","gpu_index":0})"),
                      R"({"ok":true,"result":{"gpu_index":0,"reason":"auto-uv-scan-running","supported":false}})");
        }
        EXPECT_EQ(control.request(R"({"method":")" + kind.other_stop + R"("})"),
                  R"({"ok":true,"result":{"stopped":false,"state":"idle"}})");
        EXPECT_EQ(control.request(R"({"method":")" + kind.stop + R"("})"),
                  R"({"ok":true,"result":{"stopped":true,"pid":)" + std::to_string(pid) + "}}");
        FileFacts marker = file_facts(home.config() + "/" + kind.marker);
        EXPECT_EQ(marker.content, kind.marker_content);
        EXPECT_EQ(marker.owner, kNobody);
        EXPECT_EQ(marker.mode, 0600u);
        EXPECT_EQ(job.read_line(), line_of("INT\n"));
        EXPECT_EQ(job.read_line(), finished(0));
        EXPECT_TRUE(job.closed_by_server());
        EXPECT_TRUE(eventually([&] { return status(daemon)["active_job"].is_null(); }));
        EXPECT_EQ(control.request(R"({"method":")" + kind.stop + R"("})"),
                  R"({"ok":true,"result":{"stopped":false,"state":"idle"}})");
    }
    // A stale marker is removed before the next launch.
    write_file(home.config() + "/auto-uv-stop-requested", "stale\n");
    home.script({"exit 0"});
    EXPECT_EQ(job_lines(daemon, kScan).size(), 2u);
    EXPECT_FALSE(fs::exists(home.config() + "/auto-uv-stop-requested"));
}

TEST(WorkerJobs, AClientThatGoesAwayLeavesTheWorkerToTheMonitor) {
    WorkerHome home(true);
    Daemon daemon(home.env(true));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    ASSERT_EQ(client.request(kApplyStock).value_or("").rfind(R"({"ok":true)", 0), 0u);
    const std::string signals = home.home() + "/signals";
    home.script({"trap INT " + signals, "trap TERM " + signals, "repeat 20 tick"});
    pid_t pid = 0;
    {
        Client job(daemon.socket_path());
        ASSERT_TRUE(job.send_raw(kScan + "\n"));
        auto started = job.read_line();
        ASSERT_TRUE(started && started->rfind(started_prefix(), 0) == 0) << daemon.stderr_text();
        pid = Json::parse(*started)["pid"].get<pid_t>();
        ASSERT_EQ(job.read_line(), line_of("tick\n"));
        EXPECT_EQ(status(daemon)["active_job"]["pid"], pid);
    }
    // Abort marker and SIGINT at once; SIGTERM after the grace period; SIGKILL after the kill wait.
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }, std::chrono::seconds(30)));
    EXPECT_EQ(read_file(signals), "INT\nTERM\n");
    FileFacts marker = file_facts(home.config() + "/auto-uv-stop-requested");
    EXPECT_EQ(marker.content, "stop requested by Dizizored daemon client\nreason=abort-final-choice\n");
    EXPECT_EQ(marker.owner, kNobody);
    // The monitor that reaped the worker puts the runtime back (a desktop GPU never seen suspended).
    EXPECT_TRUE(eventually([&] { return status(daemon)["active_job"]["type"] == "runtime_profile"; }))
        << daemon.stderr_text();
    EXPECT_EQ(status(daemon)["state"], "runtime_profile_running");
    EXPECT_NE(daemon.stderr_text().find(kRecoveredStock), std::string::npos) << daemon.stderr_text();
    EXPECT_EQ(daemon.stderr_text().find(kLeftToWatcher), std::string::npos) << daemon.stderr_text();
}

// Jobs that nobody may strand: however the job ends, the worker and every helper of its
// process group end, the stop marker and signals are the expected ones, a client that is still
// there gets "finished", and the runtime comes back.
TEST(WorkerJobs, NoJobIsLeftRunningWhateverTheClientOrTheDaemonDoes) {
    // stops_job: the client stays and another client asks for the stop.
    enum class Peer { leaves, stays, never_reads, stops_job, stops_daemon, kills_daemon };
    const std::string abort_marker = "stop requested by Dizizored daemon client\nreason=abort-final-choice\n";
    const std::string offer_marker = "stop requested by Dizizored daemon client\nreason=offer-final-choice\n";
    const std::string flood = "repeat 1 " + std::string(4000, 'x');
    struct Row {
        const char* name;
        std::vector<std::string> script;  // "SIG" and "HELPER" stand for the two signal files
        Peer client;
        std::string worker_signals;
        std::string helper_signals;  // "-": the worker starts no helper
        std::string marker;          // "<missing>": none written
        std::optional<int> finished;
    };
    const Row rows[] = {
        {"silent worker whose client leaves",
         {"trap INT SIG", "trap TERM SIG", "out ready", "wait-signal", "exit 0"}, Peer::leaves, "INT\n", "-",
         abort_marker, std::nullopt},
        {"worker exits while a helper holds its output open",
         {"grandchild HELPER", "out ready", "exit 5"}, Peer::stays, "", "TERM\n", "<missing>", 5},
        {"worker and helper ignore SIGINT and SIGTERM",
         {"trap INT SIG", "trap TERM SIG", "grandchild HELPER", "out ready", "repeat 20 tick"}, Peer::leaves,
         "INT\nTERM\n", "INT\nTERM\n", abort_marker, std::nullopt},
        {"client that never reads", {"trap INT SIG", "trap TERM SIG", "out ready", flood}, Peer::never_reads,
         "INT\nTERM\n", "-", abort_marker, std::nullopt},
        {"daemon stopped with the worker running",
         {"trap INT SIG", "grandchild HELPER", "out ready", "wait-signal", "out bye", "exit 0"},
         Peer::stops_daemon, "INT\n", "INT\nTERM\n", abort_marker, 0},
        {"worker that closed its output, whose client leaves",
         {"trap INT SIG", "out ready", "close-output", "wait-signal", "exit 0"}, Peer::leaves, "INT\n", "-",
         abort_marker, std::nullopt},
        // A stop only asks: the worker takes three grace periods and then ends on its own, its
        // client still there; nothing but SIGINT reaches it meanwhile.
        {"worker that closed its output and takes longer than the grace period, asked to stop",
         {"trap INT SIG", "trap TERM SIG", "out ready", "close-output", "wait-signal", "sleep 3000", "exit 7"},
         Peer::stops_job, "INT\n", "-", offer_marker, 7},
        {"helper in a session of its own, worker exits",
         {"grandchild-setsid HELPER", "out ready", "exit 0"}, Peer::stays, "", "TERM\n", "<missing>", 0},
        {"helper in a session of its own, client leaves",
         {"trap INT SIG", "grandchild-setsid HELPER", "out ready", "wait-signal", "exit 0"}, Peer::leaves, "INT\n",
         "TERM\n", abort_marker, std::nullopt},
        {"worker that stops itself, asked to stop", {"out ready", "raise STOP"}, Peer::stops_job, "", "-",
         offer_marker, -SIGINT},
        {"daemon killed outright with the worker and a helper running",
         {"trap INT SIG", "grandchild HELPER", "out ready", "wait-signal", "exit 0"}, Peer::kills_daemon, "", "",
         "<missing>", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WorkerHome home(true);
        TempDir state;
        EnvChanges env = home.env(true);
        // Kept apart from the daemon, so that a restarted daemon finds the same runtime.
        env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
        env.set["VUZAZAZIDE_TEST_BOOT_STATE_FILE"] = state.file("boot-runtime.json");
        auto daemon = std::make_unique<Daemon>(env);
        ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
        ASSERT_EQ(Client(daemon->socket_path()).request(kApplyStock).value_or("").rfind(R"({"ok":true)", 0), 0u);

        const std::string signals = home.home() + "/signals";
        const std::string helper = home.home() + "/helper";
        std::vector<std::string> script;
        for (std::string line : row.script) {
            if (line.ends_with(" SIG")) line = line.substr(0, line.size() - 3) + signals;
            if (line.ends_with(" HELPER")) line = line.substr(0, line.size() - 6) + helper;
            script.push_back(line);
        }
        home.script(script);

        auto job = std::make_unique<vztest::Client>(daemon->socket_path());
        const pid_t pid = start_scan(*job);
        ASSERT_NE(pid, 0) << daemon->stderr_text();
        if (row.client != Peer::never_reads) {
            ASSERT_EQ(job->read_line(), line_of("ready\n"));
        }
        pid_t helper_pid = 0;
        if (row.helper_signals != "-") {
            ASSERT_TRUE(eventually([&] { return !read_file(helper + ".pid").empty(); }));
            helper_pid = std::stoi(read_file(helper + ".pid"));
        }

        std::vector<std::string> lines;
        // Bounded, and only the last lines kept: a job that never ends must not hang the test.
        auto read_to_end = [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                auto line = job->read_line(std::chrono::seconds(30));
                if (!line) return;
                lines.push_back(*line);
                if (lines.size() > 16) lines.erase(lines.begin());
            }
            lines.push_back("<still streaming>");
        };
        switch (row.client) {
            case Peer::leaves:
                job.reset();
                break;
            case Peer::stays:
                read_to_end();
                break;
            case Peer::never_reads:
                // Past the send timeout the job is detached; only then is the connection closed.
                EXPECT_TRUE(eventually([&] { return process_gone(pid); }, std::chrono::seconds(30)));
                read_to_end();
                break;
            case Peer::stops_job:
                EXPECT_EQ(Client(daemon->socket_path()).request(R"({"method":"stop_auto_uv_scan"})"),
                          R"({"ok":true,"result":{"stopped":true,"pid":)" + std::to_string(pid) + "}}");
                read_to_end();
                break;
            case Peer::stops_daemon:
                EXPECT_EQ(daemon->stop(SIGTERM), std::optional<int>(0)) << daemon->stderr_text();
                read_to_end();
                break;
            case Peer::kills_daemon:
                EXPECT_EQ(daemon->stop(SIGKILL), std::optional<int>(128 + SIGKILL));
                read_to_end();
                // The worker dies with the daemon; what it left running is ended by the next one
                // before it serves.
                EXPECT_TRUE(eventually([&] { return process_gone(pid); }, std::chrono::seconds(30)));
                daemon = std::make_unique<Daemon>(env);
                ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
                EXPECT_TRUE(eventually([&] { return process_ended(helper_pid); })) << daemon->stderr_text();
                EXPECT_NE(daemon->stderr_text().find("ended 1 process(es) left by the worker job (pid " +
                                                     std::to_string(pid) + ") of a previous daemon"),
                          std::string::npos)
                    << daemon->stderr_text();
                break;
        }
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }, std::chrono::seconds(30)));
        if (helper_pid != 0) {
            EXPECT_TRUE(eventually([&] { return process_ended(helper_pid); }, std::chrono::seconds(30)));
            EXPECT_EQ(read_file(helper), row.helper_signals);
        }
        EXPECT_EQ(read_file(signals), row.worker_signals);
        EXPECT_EQ(file_facts(home.config() + "/auto-uv-stop-requested").content, row.marker);
        if (row.finished) {
            const std::string last = lines.empty() ? "<none>" : lines.back();
            // A shutdown fits SIGTERM into its own few seconds: on a busy machine a worker may
            // not have ended on SIGINT by then, and ends on SIGTERM instead.
            const bool ended_on_term = row.client == Peer::stops_daemon && last == finished(-SIGTERM);
            if (!ended_on_term) {
                EXPECT_EQ(last, finished(*row.finished));
            }
        } else {
            for (const auto& line : lines) EXPECT_EQ(line.find(R"("control":"finished")"), std::string::npos);
        }

        if (row.client == Peer::stops_daemon) daemon = std::make_unique<Daemon>(env);  // the restarted daemon
        ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
        EXPECT_TRUE(eventually([&] { return status(*daemon)["active_job"]["type"] == "runtime_profile"; },
                               std::chrono::seconds(30)))
            << daemon->stderr_text();
        EXPECT_EQ(vztest::Client(daemon->socket_path()).request(R"({"method":"stop_auto_uv_scan"})"),
                  R"({"ok":true,"result":{"stopped":false,"state":"idle"}})");
        // The next job runs alone.
        home.script({"exit 0"});
        EXPECT_EQ(job_lines(*daemon, kScan).back(), finished(0)) << daemon->stderr_text();
    }
}

// The job's control group as a directory, from what /proc shows of one of its processes.
std::string cgroup_directory_of(pid_t pid) {
    auto mount = cgroup2_mount_point(read_file("/proc/self/mountinfo"));
    auto path = unified_cgroup_path(read_file("/proc/" + std::to_string(pid) + "/cgroup"));
    if (!mount || !path) return "<none>";
    return *path == "/" ? *mount : *mount + *path;
}

// A desktop-user process outside every job, started by the test: in the test's session, or in
// one of its own.
OwnedChild bystander(bool own_session) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_session) ::setsid();
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        close_inherited_descriptors();
        ::execl("/bin/sleep", "sleep", "3600", nullptr);
        ::_exit(127);
    }
    return OwnedChild(pid);
}

std::string process_name(pid_t pid) {
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::string cgroup_mount() { return cgroup2_mount_point(read_file("/proc/self/mountinfo")).value_or("<none>"); }

// Where a daemon started by hand from the test's own group keeps its groups: the directory
// named after its state lock.
std::string default_base_of(const std::string& state_lock) {
    return cgroup_directory_of(::getpid()) + "/" + own_group_directory_name(state_lock);
}

// The names of the directories in a control group.
std::vector<std::string> subgroups_of(const std::string& group) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(group, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        if (it->is_directory(error)) names.push_back(it->path().filename().string());
    }
    return names;
}

std::size_t job_groups_in(const std::string& base) {
    const auto names = subgroups_of(base);
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) { return name.starts_with("job-"); }));
}

// A control group the test makes (by default below the test's own group, under a name no
// parallel run shares) and removes at its end with everything below it, killing what still
// runs there first.
class TestGroup {
public:
    TestGroup() : TestGroup(cgroup_directory_of(::getpid()) + "/vztest-" + std::to_string(::getpid()) + "-" + random_hex()) {}
    explicit TestGroup(std::string path) : path_(std::move(path)) { fs::create_directories(path_); }
    ~TestGroup() { remove(path_); }
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // A launcher (see Daemon) that starts the daemon in this group, or in its subgroup name.
    std::vector<std::string> launcher(const std::string& name = "") const {
        const std::string group = name.empty() ? path_ : file(name);
        return {"/bin/sh", "-c", "echo 0 > " + group + "/cgroup.procs && exec \"$@\"", "sh"};
    }

private:
    static std::string random_hex() {
        std::random_device random;
        std::ostringstream text;
        text << std::hex << random() << random();
        return text.str();
    }
    static void remove(const std::string& group) {
        for (const std::string& name : subgroups_of(group)) remove(group + "/" + name);
        write_file(group + "/cgroup.kill", "1");
        (void)eventually([&] { return ::rmdir(group.c_str()) == 0 || errno == ENOENT; }, std::chrono::seconds(10));
    }

    std::string path_;
};

// A root process that sleeps in the control group directory.
OwnedChild sleeper_in(const std::string& group) {
    OwnedChild child = spawn("/bin/sh", {"-c", "echo 0 > \"$0/cgroup.procs\" && exec /bin/sleep 3600", group}, {});
    (void)eventually([&] { return process_name(child.pid()) == "sleep"; });
    return child;
}

// Helpers that leave everything a process shows of its job (its process group, its session, the
// job's mark in its environment) still end with the job, at every kind of end; the job's group
// is gone afterwards, and desktop-user processes outside the job, started meanwhile, run on.
// Without control groups, the helpers in a session of their own that keep the mark end alike:
// one with a huge environment, and one whose main thread has ended (its /proc/<pid>/environ
// shows nothing, its other thread's shows the mark).
TEST(WorkerJobs, EveryHelperEndsWithItsJobHoweverItHides) {
    enum class End { worker_exits, client_leaves, stopped, daemon_stopped, daemon_killed };
    const std::pair<End, const char*> ends[] = {{End::worker_exits, "worker exits"},
                                                {End::client_leaves, "client leaves"},
                                                {End::stopped, "stopped"},
                                                {End::daemon_stopped, "daemon stopped"},
                                                {End::daemon_killed, "daemon killed, then the next daemon"}};
    const std::pair<bool, const char*> shapes[] = {{true, "cleared-env"}, {true, "own-env"},   {true, "retitled"},
                                                   {true, "huge-env"},    {true, "lone-thread"}, {false, "huge-env"},
                                                   {false, "lone-thread"}};
    for (const auto& [groups, shape] : shapes) {
        for (const auto& [end, end_name] : ends) {
            SCOPED_TRACE(std::string(groups ? "" : "without control groups, ") + shape + ", " + end_name);
            WorkerHome home(true);
            TempDir state;
            EnvChanges env = home.env(true);
            env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
            env.set["VUZAZAZIDE_TEST_BOOT_STATE_FILE"] = state.file("boot-runtime.json");
            if (!groups) env.set["VUZAZAZIDE_WORKER_CGROUP"] = "off";
            auto daemon = std::make_unique<Daemon>(env);
            ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
            const std::string helper = home.home() + "/helper";
            const std::string escape = std::string("escape ") + shape + " " + helper;
            if (end == End::worker_exits) {
                home.script({escape, "out ready", "exit 0"});
            } else {
                home.script({"trap INT " + home.home() + "/signals", escape, "out ready", "wait-signal", "exit 0"});
            }
            auto job = std::make_unique<Client>(daemon->socket_path());
            const pid_t pid = start_scan(*job);
            ASSERT_NE(pid, 0) << daemon->stderr_text();
            const std::string group = cgroup_directory_of(pid);
            ASSERT_EQ(job->read_line(), line_of("ready\n"));
            ASSERT_TRUE(eventually([&] { return !read_file(helper + ".pid").empty(); }));
            const pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
            if (groups) {
                EXPECT_EQ(cgroup_directory_of(helper_pid), group);
            } else {
                EXPECT_EQ(group, cgroup_directory_of(daemon->pid()));
            }
            OwnedChild beside = bystander(false);
            OwnedChild beside_in_session = bystander(true);

            std::optional<std::string> last_line;
            auto read_to_end = [&] {
                while (auto line = job->read_line(std::chrono::seconds(30))) last_line = *line;
            };
            switch (end) {
                case End::worker_exits:
                    read_to_end();
                    EXPECT_EQ(last_line, finished(0));
                    break;
                case End::client_leaves:
                    job.reset();
                    break;
                case End::stopped:
                    EXPECT_EQ(Client(daemon->socket_path()).request(R"({"method":"stop_auto_uv_scan"})"),
                              R"({"ok":true,"result":{"stopped":true,"pid":)" + std::to_string(pid) + "}}");
                    read_to_end();
                    EXPECT_EQ(last_line, finished(0));
                    break;
                case End::daemon_stopped:
                    EXPECT_EQ(daemon->stop(SIGTERM), std::optional<int>(0)) << daemon->stderr_text();
                    read_to_end();
                    EXPECT_EQ(last_line, finished(0));
                    break;
                case End::daemon_killed:
                    EXPECT_EQ(daemon->stop(SIGKILL), std::optional<int>(128 + SIGKILL));
                    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, std::chrono::seconds(30)));
                    // The helper outlives the killed daemon; the next one ends it before it serves.
                    EXPECT_FALSE(process_ended(helper_pid));
                    daemon = std::make_unique<Daemon>(env);
                    ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
                    EXPECT_NE(daemon->stderr_text().find("ended 1 process(es) left by the worker job (pid " +
                                                         std::to_string(pid) + ") of a previous daemon"),
                              std::string::npos)
                        << daemon->stderr_text();
                    break;
            }
            EXPECT_TRUE(eventually([&] { return process_ended(helper_pid); }, std::chrono::seconds(30)))
                << daemon->stderr_text();
            if (groups) {
                EXPECT_TRUE(eventually([&] { return !fs::exists(group); }, std::chrono::seconds(30))) << group;
            }
            EXPECT_EQ(beside.poll(), std::nullopt);
            EXPECT_EQ(beside_in_session.poll(), std::nullopt);
            EXPECT_EQ(daemon->stderr_text().find(" ERROR "), std::string::npos) << daemon->stderr_text();
        }
    }
}

// VUZAZAZIDE_WORKER_CGROUP names a base for the jobs only: the daemon stays in the group it was
// started in. A base written with a trailing slash or a ".." step is that directory, and each
// job's helper gets its SIGTERM from the end of the job, in a shutdown too; a base outside the
// cgroup2 mount is refused with the reason.
TEST(WorkerJobs, ANamedBaseHoldsTheJobsOnlyHoweverItIsWritten) {
    TestGroup top;
    fs::create_directory(top.file("own"));
    const std::string jobs = top.file("jobs");
    for (const std::string& named : {jobs + "/", jobs + "/sub/.."}) {
        for (const bool shutdown : {false, true}) {
            SCOPED_TRACE(named + (shutdown ? ", daemon stopped" : ", worker exits"));
            WorkerHome home(true);
            EnvChanges env = home.env(true);
            env.set["VUZAZAZIDE_WORKER_CGROUP"] = named;
            Daemon daemon(env, {}, top.launcher("own"));
            ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
            EXPECT_NE(daemon.stderr_text().find("INFO vuzazazide: worker jobs run in control groups of their own below " +
                                                jobs + "\n"),
                      std::string::npos)
                << daemon.stderr_text();
            EXPECT_EQ(cgroup_directory_of(daemon.pid()), top.file("own"));
            const std::string helper = home.home() + "/helper";
            if (shutdown) {
                home.script({"trap INT -", "grandchild-setsid " + helper, "out ready", "wait-signal", "exit 0"});
            } else {
                home.script({"grandchild-setsid " + helper, "out ready", "exit 0"});
            }
            Client job(daemon.socket_path());
            const pid_t pid = start_scan(job);
            ASSERT_NE(pid, 0) << daemon.stderr_text();
            const std::string group = cgroup_directory_of(pid);
            EXPECT_EQ(fs::path(group).parent_path(), jobs);
            ASSERT_EQ(job.read_line(), line_of("ready\n"));
            const pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
            EXPECT_EQ(cgroup_directory_of(helper_pid), group);
            if (shutdown) {
                EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0)) << daemon.stderr_text();
            }
            std::optional<std::string> last_line;
            while (auto line = job.read_line(std::chrono::seconds(30))) last_line = *line;
            EXPECT_EQ(last_line, finished(0));
            EXPECT_TRUE(eventually([&] { return process_ended(helper_pid); }, std::chrono::seconds(30)));
            EXPECT_EQ(read_file(helper), "TERM\n");
            EXPECT_TRUE(eventually([&] { return !fs::exists(group); }, std::chrono::seconds(30))) << group;
            if (!shutdown) {
                EXPECT_EQ(cgroup_directory_of(daemon.pid()), top.file("own"));
            }
            EXPECT_EQ(subgroups_of(top.file("own")), std::vector<std::string>{});
        }
    }

    WorkerHome home(true);
    EnvChanges env = home.env(true);
    const std::string outside = cgroup_mount() + "/../jobs";
    env.set["VUZAZAZIDE_WORKER_CGROUP"] = outside;
    Daemon daemon(env, {}, top.launcher("own"));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    EXPECT_NE(daemon.stderr_text().find("WARN vuzazazide: worker jobs are not put in control groups "
                                        "(VUZAZAZIDE_WORKER_CGROUP=" + outside +
                                        " is not a directory of the cgroup2 mount " + cgroup_mount() + ")"),
              std::string::npos)
        << daemon.stderr_text();
    EXPECT_EQ(cgroup_directory_of(daemon.pid()), top.file("own"));
}

// Daemons started by hand in one group each keep their groups in a directory of their own,
// named after their state lock, and leave nothing below that group when they stop. Under a
// delegated unit the daemon sits in the leaf "daemon" of the unit's group, its jobs beside it.
TEST(WorkerJobs, DaemonsStartedByHandKeepTheirGroupsInDirectoriesOfTheirOwn) {
    TestGroup top;
    std::vector<std::unique_ptr<WorkerHome>> homes;
    std::vector<std::unique_ptr<Daemon>> daemons;
    std::set<std::string> bases;
    for (int index = 0; index < 2; ++index) {
        homes.push_back(std::make_unique<WorkerHome>(true));
        daemons.push_back(std::make_unique<Daemon>(homes.back()->env(true), std::vector<std::string>{}, top.launcher()));
        Daemon& daemon = *daemons.back();
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        const std::string base = top.file(own_group_directory_name(daemon.dir().file("active-runtime.lock")));
        bases.insert(base);
        EXPECT_EQ(cgroup_directory_of(daemon.pid()), base + "/daemon");
        const std::string helper = homes.back()->home() + "/helper";
        homes.back()->script({"grandchild-setsid " + helper, "out ready", "exit 0"});
        Client job(daemon.socket_path());
        const pid_t pid = start_scan(job);
        ASSERT_NE(pid, 0) << daemon.stderr_text();
        EXPECT_EQ(fs::path(cgroup_directory_of(pid)).parent_path(), base);
        std::optional<std::string> last_line;
        while (auto line = job.read_line(std::chrono::seconds(30))) last_line = *line;
        EXPECT_EQ(last_line, finished(0));
    }
    EXPECT_EQ(bases.size(), 2u);
    for (auto& daemon : daemons) EXPECT_EQ(daemon->stop(SIGTERM), std::optional<int>(0)) << daemon->stderr_text();
    EXPECT_EQ(subgroups_of(top.path()), std::vector<std::string>{});

    fs::create_directory(top.file("unit"));
    ASSERT_EQ(::setxattr(top.file("unit").c_str(), "trusted.delegate", "1", 1, 0), 0) << std::strerror(errno);
    WorkerHome home(true);
    Daemon daemon(home.env(true), {}, top.launcher("unit"));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    EXPECT_EQ(cgroup_directory_of(daemon.pid()), top.file("unit/daemon"));
    home.script({"trap INT -", "out ready", "wait-signal", "exit 0"});
    Client job(daemon.socket_path());
    const pid_t pid = start_scan(job);
    ASSERT_NE(pid, 0) << daemon.stderr_text();
    ASSERT_EQ(job.read_line(), line_of("ready\n"));
    EXPECT_EQ(fs::path(cgroup_directory_of(pid)).parent_path(), top.file("unit"));

    // Started from a group another user owns (whose owner could move a job's processes out
    // through it), the daemon makes no groups there and stays where it was started.
    fs::create_directory(top.file("users"));
    ASSERT_EQ(::chown(top.file("users").c_str(), 65534, 65534), 0) << std::strerror(errno);
    WorkerHome user_home(true);
    Daemon in_users(user_home.env(true), {}, top.launcher("users"));
    ASSERT_TRUE(in_users.ready()) << in_users.stderr_text();
    EXPECT_EQ(cgroup_directory_of(in_users.pid()), top.file("users"));
    EXPECT_NE(in_users.stderr_text().find("WARN vuzazazide: worker jobs are not put in control groups (" +
                                          top.file("users") + " is not owned by root"),
              std::string::npos)
        << in_users.stderr_text();
    EXPECT_EQ(subgroups_of(top.file("users")), std::vector<std::string>{});
}

// A record of a previous daemon is acted on only for "<base>/job-<mark>" of this daemon's base,
// owned by root: a job group elsewhere on the mount, with a root process in it, stays untouched,
// with control groups and without. At start-up the groups in the daemon's own directory that no
// record names (a daemon killed before it recorded its job) end too, unless not root's.
TEST(WorkerJobs, AtStartUpOnlyJobGroupsOfTheDaemonsOwnBaseAreEnded) {
    const std::string mark = "0123456789abcdef0123456789abcdef";
    const std::string other_mark = "fedcba9876543210fedcba9876543210";
    const std::string recorded_mark = "00112233445566778899aabbccddeeff";
    TestGroup far;
    const std::string far_group = far.file("job-" + mark);
    fs::create_directory(far_group);
    OwnedChild far_process = sleeper_in(far_group);
    ASSERT_EQ(cgroup_directory_of(far_process.pid()), far_group);
    for (const char* tracking : {"", "off"}) {
        SCOPED_TRACE(*tracking ? "without control groups" : "with control groups");
        TempDir state;
        EnvChanges env;
        env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
        env.set["VUZAZAZIDE_WORKER_CGROUP"] = tracking;
        // The daemon's own directory, with a group no record names, one that is not root's and
        // one the record names beside the forged entry (which is dropped alone).
        const std::string base = default_base_of(state.file("active-runtime.lock"));
        TestGroup own(base);
        fs::create_directory(base + "/job-" + mark);
        fs::create_directory(base + "/job-" + other_mark);
        fs::create_directory(base + "/job-" + recorded_mark);
        ASSERT_EQ(::chown((base + "/job-" + other_mark).c_str(), kNobody, kNobody), 0);
        OwnedChild unrecorded = sleeper_in(base + "/job-" + mark);
        OwnedChild foreign = sleeper_in(base + "/job-" + other_mark);
        OwnedChild recorded = sleeper_in(base + "/job-" + recorded_mark);
        const std::string record = state.file("active-runtime.worker-job.json");
        write_file(record, R"({"jobs":[{"pid":)" + std::to_string(far_process.pid()) + R"(,"uid":0,"start_time":0,"mark":")" +
                               mark + R"(","cgroup":")" + far_group + R"("},{"pid":)" + std::to_string(recorded.pid()) +
                               R"(,"uid":0,"start_time":0,"mark":")" + recorded_mark + R"(","cgroup":")" + base + "/job-" +
                               recorded_mark + R"("}]})");

        Daemon daemon(env);
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        const std::string log = daemon.stderr_text();
        EXPECT_NE(log.find("WARN vuzazazide: ignoring the worker job record " + record + ": job 0: cgroup " + far_group +
                           " is not " + base + "/job-" + mark + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("INFO vuzazazide: ended 1 process(es) left by an unrecorded worker job of a previous daemon\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("INFO vuzazazide: ended 1 process(es) left by the worker job (pid " +
                           std::to_string(recorded.pid()) + ") of a previous daemon\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(recorded.wait(), std::optional<int>(128 + SIGKILL));
        EXPECT_FALSE(fs::exists(base + "/job-" + recorded_mark));
        EXPECT_EQ(unrecorded.wait(), std::optional<int>(128 + SIGKILL));
        EXPECT_FALSE(fs::exists(base + "/job-" + mark));
        EXPECT_EQ(far_process.poll(), std::nullopt);
        EXPECT_TRUE(fs::exists(far_group));
        EXPECT_EQ(foreign.poll(), std::nullopt);
        EXPECT_FALSE(fs::exists(record));
        EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0)) << daemon.stderr_text();
    }
}

// A launch that fails once the worker has started a helper in a session of its own ends that
// helper and removes the job's group before it answers the refusal.
TEST(WorkerJobs, ALaunchThatFailsAfterTheForkLeavesNothingBehind) {
    WorkerHome home(true);
    EnvChanges env = home.env(true);
    env.set["VUZAZAZIDE_TEST_FAIL_LAUNCH"] = "1";
    Daemon daemon(env);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    const std::string helper = home.home() + "/helper";
    home.script({"grandchild-setsid " + helper, "out ready", "sleep 60000"});
    EXPECT_EQ(job_lines(daemon, kScan),
              std::vector<std::string>{worker_error_line(
                  "failed to launch Auto-UV scan: cannot read the worker's start time: injected failure")});
    const pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
    EXPECT_TRUE(eventually([&] { return process_ended(helper_pid); }));
    EXPECT_EQ(job_groups_in(fs::path(cgroup_directory_of(daemon.pid())).parent_path()), 0u);
    EXPECT_FALSE(fs::exists(daemon.dir().file("active-runtime.worker-job.json")));
    EXPECT_EQ(status(daemon)["active_job"], Json());
}

// A previous job's group that cannot be removed (the next daemon sees the cgroup2 mount
// read-only, in a mount namespace of its own) is emptied through pidfds and stays recorded; the
// start-up WARN names the read-only mount. A daemon that can remove the group then does.
TEST(WorkerJobs, AGroupOnAReadOnlyMountStaysRecordedUntilItCanBeRemoved) {
    WorkerHome home(true);
    TempDir state;
    EnvChanges env = home.env(true);
    env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
    const std::string record = state.file("active-runtime.worker-job.json");
    // Removes what a failing test leaves of the daemons' own directory.
    TestGroup leftovers(default_base_of(state.file("active-runtime.lock")));
    auto daemon = std::make_unique<Daemon>(env);
    ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
    const std::string helper = home.home() + "/helper";
    home.script({"trap INT -", "grandchild-setsid " + helper, "out ready", "wait-signal", "exit 0"});
    Client job(daemon->socket_path());
    const pid_t pid = start_scan(job);
    ASSERT_NE(pid, 0) << daemon->stderr_text();
    const std::string group = cgroup_directory_of(pid);
    ASSERT_EQ(job.read_line(), line_of("ready\n"));
    const pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
    EXPECT_EQ(daemon->stop(SIGKILL), std::optional<int>(128 + SIGKILL));
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
    ASSERT_FALSE(process_ended(helper_pid));

    daemon.reset();
    const std::string mount = cgroup_mount();
    daemon = std::make_unique<Daemon>(env, std::vector<std::string>{},
                                      std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private",
                                                               "/bin/sh", "-c",
                                                               "mount -o remount,bind,ro " + mount + " && exec \"$@\"", "sh"});
    ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
    const std::string log = daemon->stderr_text();
    EXPECT_NE(log.find("WARN vuzazazide: worker jobs are not put in control groups (the cgroup2 mount " + mount +
                       " is read-only)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO vuzazazide: ended 1 process(es) left by the worker job (pid " + std::to_string(pid) +
                       ") of a previous daemon\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN vuzazazide: cannot remove " + group +
                       ": Read-only file system (os error 30); it stays recorded for the next daemon\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(process_ended(helper_pid));
    EXPECT_TRUE(fs::exists(group));
    EXPECT_NE(read_file(record).find(R"("cgroup":")" + group + "\""), std::string::npos) << read_file(record);
    EXPECT_EQ(daemon->stop(SIGTERM), std::optional<int>(0)) << daemon->stderr_text();

    daemon = std::make_unique<Daemon>(env);
    ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
    EXPECT_FALSE(fs::exists(group));
    EXPECT_FALSE(fs::exists(record));
}

// A second daemon on another socket with the same state refuses to start: it would take the
// running daemon's job for a dead daemon's leftover and end it.
TEST(WorkerJobs, ASecondDaemonOnTheSameStateRefusesToStart) {
    WorkerHome home(true);
    TempDir state;
    EnvChanges env = home.env(true);
    env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
    Daemon daemon(env);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    home.script({"trap INT -", "grandchild-setsid " + home.home() + "/helper", "out ready", "wait-signal", "exit 0"});
    Client job(daemon.socket_path());
    const pid_t pid = start_scan(job);
    ASSERT_NE(pid, 0) << daemon.stderr_text();
    ASSERT_EQ(job.read_line(), line_of("ready\n"));
    const pid_t helper = std::stoi(read_file(home.home() + "/helper.pid"));

    Daemon second(env);
    EXPECT_FALSE(second.ready());
    EXPECT_EQ(second.stop(), std::optional<int>(1));
    EXPECT_NE(second.stderr_text().find("ERROR vuzazazide: another vuzazazide daemon is already using the state in " +
                                        state.path() + " (it holds " + state.file("active-runtime.lock") +
                                        "); stop it first\n"),
              std::string::npos)
        << second.stderr_text();
    EXPECT_FALSE(process_gone(pid));
    EXPECT_FALSE(process_ended(helper));
    EXPECT_TRUE(fs::exists(state.file("active-runtime.worker-job.json")));
}

// With control groups turned off, jobs fall back to their mark, process group and session, as
// one WARN line says: a helper in a session of its own ends with its job, however large the
// environment that carries its mark.
TEST(WorkerJobs, WithoutControlGroupsAJobEndsWhatCarriesItsMark) {
    for (const char* helper_line : {"grandchild-setsid", "escape huge-env"}) {
        SCOPED_TRACE(helper_line);
        WorkerHome home(true);
        EnvChanges env = home.env(true);
        env.set["VUZAZAZIDE_WORKER_CGROUP"] = "off";
        Daemon daemon(env);
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        EXPECT_NE(daemon.stderr_text().find("WARN vuzazazide: worker jobs are not put in control groups "
                                            "(VUZAZAZIDE_WORKER_CGROUP=off)"),
                  std::string::npos)
            << daemon.stderr_text();
        const std::string helper = home.home() + "/helper";
        home.script({std::string(helper_line) + " " + helper, "out ready", "exit 0"});
        Client job(daemon.socket_path());
        const pid_t pid = start_scan(job);
        ASSERT_NE(pid, 0) << daemon.stderr_text();
        EXPECT_EQ(cgroup_directory_of(pid), cgroup_directory_of(daemon.pid()));
        ASSERT_TRUE(eventually([&] { return !read_file(helper + ".pid").empty(); }));
        const pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
        std::optional<std::string> last_line;
        while (auto line = job.read_line(std::chrono::seconds(30))) last_line = *line;
        EXPECT_EQ(last_line, finished(0));
        EXPECT_TRUE(process_ended(helper_pid));
    }
}

// A helper that SIGKILL cannot end in time (frozen by the cgroup v1 freezer, which holds even a
// fatal signal until it thaws) is named in an ERROR line after a fresh look, the client still
// gets "finished", and the job stays recorded with its group; once it has ended, the daemon
// removes the group and the job's entry.
TEST(WorkerJobs, WhatCannotBeEndedIsNamedAndRemovedOnceItHasEnded) {
    const std::string freezers = "/sys/fs/cgroup/freezer";
    if (!fs::exists(freezers + "/freezer.state") && !fs::exists(freezers + "/tasks")) {
        GTEST_SKIP() << "no cgroup v1 freezer on this machine";
    }
    TempDir freezer_name;
    const std::string freezer = freezers + "/" + fs::path(freezer_name.path()).filename().string();
    ASSERT_TRUE(fs::create_directory(freezer));
    struct Thaw {
        std::string freezer;
        ~Thaw() {
            write_file(freezer + "/freezer.state", "THAWED");
            (void)eventually([&] { return ::rmdir(freezer.c_str()) == 0; });
        }
    } thaw{freezer};

    WorkerHome home(true);
    TempDir state;
    EnvChanges env = home.env(true);
    env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
    auto daemon = std::make_unique<Daemon>(env);
    ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
    const std::string helper = home.home() + "/helper";
    home.script({"trap INT -", "escape cleared-env " + helper, "out ready", "wait-signal", "exit 0"});
    Client job(daemon->socket_path());
    const pid_t pid = start_scan(job);
    ASSERT_NE(pid, 0) << daemon->stderr_text();
    const std::string group = cgroup_directory_of(pid);
    ASSERT_EQ(job.read_line(), line_of("ready\n"));
    ASSERT_TRUE(eventually([&] { return !read_file(helper + ".pid").empty(); }));
    const pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
    write_file(freezer + "/tasks", std::to_string(helper_pid));
    write_file(freezer + "/freezer.state", "FROZEN");
    ASSERT_TRUE(eventually([&] { return read_file(freezer + "/freezer.state") == "FROZEN\n"; }));

    EXPECT_EQ(Client(daemon->socket_path()).request(R"({"method":"stop_auto_uv_scan"})"),
              R"({"ok":true,"result":{"stopped":true,"pid":)" + std::to_string(pid) + "}}");
    std::vector<std::string> lines;
    while (auto line = job.read_line(std::chrono::seconds(30))) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{line_of("INT\n"), finished(0)}));
    EXPECT_NE(daemon->stderr_text().find("ERROR vuzazazide: the Auto-UV scan worker job (pid " + std::to_string(pid) +
                                         ") left processes that could not be ended: " + std::to_string(helper_pid) + "\n"),
              std::string::npos)
        << daemon->stderr_text();
    const std::string record = state.file("active-runtime.worker-job.json");
    EXPECT_NE(read_file(record).find(R"("cgroup":")" + group + "\""), std::string::npos) << read_file(record);
    EXPECT_TRUE(fs::exists(group));

    // Once thawed, the pending SIGKILL ends it, and the emptied group goes with its entry.
    write_file(freezer + "/freezer.state", "THAWED");
    EXPECT_TRUE(eventually([&] { return process_ended(helper_pid); }, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return !fs::exists(group) && !fs::exists(record); }, std::chrono::seconds(30)))
        << daemon->stderr_text();
    EXPECT_NE(daemon->stderr_text().find("INFO vuzazazide: the last process(es) of the worker job (pid " +
                                         std::to_string(pid) + ") have ended; its control group " + group + " is removed\n"),
              std::string::npos)
        << daemon->stderr_text();
}

// A shutdown that comes while the end of a job waits out its kill wait for a helper deaf to
// SIGTERM brings that end's steps forward: the helper is killed, the client gets "finished" and
// the daemon exits with 0, naming nothing. On the real stop timings, whose kill wait alone is
// longer than the shutdown.
TEST(WorkerJobs, AShutdownDuringAJobsEndBringsTheEndForward) {
    WorkerHome home(true);
    Daemon daemon(with_real_stop_timings(home.env(true)));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    const std::string helper = home.home() + "/helper";
    home.script({"escape cleared-env " + helper, "out ready", "exit 0"});
    Client job(daemon.socket_path());
    const pid_t pid = start_scan(job);
    ASSERT_NE(pid, 0) << daemon.stderr_text();
    ASSERT_EQ(job.read_line(), line_of("ready\n"));
    const pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
    // The worker has exited and is held unreaped while the end waits for the helper.
    ASSERT_TRUE(eventually([&] { return process_ended(pid); }));
    ASSERT_FALSE(process_ended(helper_pid));

    EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0)) << daemon.stderr_text();
    std::vector<std::string> lines;
    while (auto line = job.read_line(std::chrono::seconds(30))) lines.push_back(*line);
    EXPECT_EQ(lines, std::vector<std::string>{finished(0)});
    EXPECT_TRUE(process_ended(helper_pid));
    EXPECT_EQ(daemon.stderr_text().find(" ERROR "), std::string::npos) << daemon.stderr_text();
}

// A stop asked while the client stays escalates nothing; when that client hangs up much later,
// SIGTERM follows one grace period after the hang-up (not at once, as if timed from the stop)
// and SIGKILL a kill wait after that. Only "not before" is checked: a busy machine makes each
// step later, never earlier.
TEST(WorkerJobs, TheEscalationIsTimedFromTheClientsGoingNotFromTheStop) {
    WorkerHome home(true);
    Daemon daemon(home.env(true));  // grace period 1 s, kill wait 0.5 s
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    const std::string signals = home.home() + "/signals";
    home.script({"trap INT " + signals, "trap TERM " + signals, "out ready", "sleep 60000"});
    auto job = std::make_unique<Client>(daemon.socket_path());
    const pid_t pid = start_scan(*job);
    ASSERT_NE(pid, 0) << daemon.stderr_text();
    ASSERT_EQ(job->read_line(), line_of("ready\n"));

    EXPECT_EQ(Client(daemon.socket_path()).request(R"({"method":"stop_auto_uv_scan"})"),
              R"({"ok":true,"result":{"stopped":true,"pid":)" + std::to_string(pid) + "}}");
    ASSERT_TRUE(eventually([&] { return read_file(signals) == "INT\n"; })) << read_file(signals);
    // Three grace periods with the client there: nothing but the stop's SIGINT.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(read_file(signals), "INT\n");
    EXPECT_FALSE(process_gone(pid));

    const auto hang_up = std::chrono::steady_clock::now();
    job.reset();
    // The hang-up's own SIGINT, then SIGTERM, then SIGKILL.
    ASSERT_TRUE(eventually([&] { return read_file(signals) == "INT\nINT\nTERM\n"; }, std::chrono::seconds(30)))
        << read_file(signals);
    const auto term_seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }, std::chrono::seconds(30)));
    const auto gone_seen = std::chrono::steady_clock::now();
    EXPECT_GE(term_seen - hang_up, std::chrono::milliseconds(1000));
    EXPECT_GE(gone_seen - hang_up, std::chrono::milliseconds(1500));
    EXPECT_EQ(read_file(signals), "INT\nINT\nTERM\n");
}

// Helpers that form a chain of processes in sessions of their own and ignore INT, TERM and HUP
// end one at a time: killing one re-parents the next to the daemon. A shutdown gives that the
// time it has: nothing is left running, the client gets "finished", the daemon exits with 0 and
// logs no ERROR. On the real stop timings, whose kill wait alone is longer than the shutdown.
TEST(WorkerJobs, AShutdownEndsAWholeChainOfHelpersThatIgnoreSignals) {
    for (int length : {6, 10}) {
        SCOPED_TRACE(length);
        WorkerHome home(true);
        Daemon daemon(with_real_stop_timings(home.env(true)));
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        const std::string chain = home.home() + "/chain";
        home.script({"trap INT -", "chain " + std::to_string(length) + " " + chain, "out ready", "wait-signal", "exit 0"});
        Client job(daemon.socket_path());
        ASSERT_TRUE(job.send_raw(kScan + "\n"));
        auto started = job.read_line();
        ASSERT_TRUE(started && started->rfind(started_prefix(), 0) == 0) << daemon.stderr_text();
        ASSERT_EQ(job.read_line(), line_of("ready\n"));
        std::vector<pid_t> helpers;
        std::istringstream pids(read_file(chain));
        for (pid_t helper; pids >> helper;) helpers.push_back(helper);
        ASSERT_EQ(helpers.size(), static_cast<std::size_t>(length));

        EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0)) << daemon.stderr_text();
        std::vector<std::string> lines;
        while (auto line = job.read_line()) lines.push_back(*line);
        // The worker ends on SIGINT, or, on a machine too busy for it to do so within the
        // shutdown's share, on SIGTERM.
        const std::vector<std::string> on_int{line_of("INT\n"), finished(0)};
        const std::vector<std::string> on_term{line_of("INT\n"), finished(-SIGTERM)};
        EXPECT_TRUE(lines == on_int || lines == on_term) << testing::PrintToString(lines);
        for (pid_t helper : helpers) EXPECT_TRUE(process_ended(helper)) << helper;
        EXPECT_EQ(daemon.stderr_text().find(" ERROR "), std::string::npos) << daemon.stderr_text();
    }
}

// A chain that grows faster than the daemon can end it, one level per round: the shutdown still
// ends in time, with status 0, and names the job's processes it could not end in an ERROR line.
TEST(WorkerJobs, AShutdownEndsAChainThatGrowsWhileItIsEnded) {
    WorkerHome home(true);
    Daemon daemon(home.env(true));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    const std::string chain = home.home() + "/chain";
    home.script({"trap INT -", "growing-chain " + chain, "out ready", "wait-signal", "exit 0"});
    Client job(daemon.socket_path());
    ASSERT_TRUE(job.send_raw(kScan + "\n"));
    auto started = job.read_line();
    ASSERT_TRUE(started && started->rfind(started_prefix(), 0) == 0) << daemon.stderr_text();
    ASSERT_EQ(job.read_line(), line_of("ready\n"));

    EXPECT_EQ(daemon.stop(SIGTERM), std::optional<int>(0)) << daemon.stderr_text();
    // Every helper carries the job's mark, so each round ends all of the chain found so far.
    write_file(chain + ".stop", "");
    std::istringstream chain_pids(read_file(chain));
    std::size_t helpers = 0;
    for (pid_t helper; chain_pids >> helper; ++helpers) {
        const bool gone = eventually([&] { return process_gone(helper); }, std::chrono::seconds(10));
        EXPECT_TRUE(gone) << helper << "\n" << daemon.stderr_text();
        if (!gone) (void)::kill(helper, SIGKILL);
    }
    EXPECT_GE(helpers, 1u);
    EXPECT_EQ(daemon.stderr_text().find(" ERROR "), std::string::npos) << daemon.stderr_text();
}

std::size_t entries_in(const std::string& directory) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(directory, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Jobs whose client leaves while a helper in a session of its own holds the worker's output:
// each job's drain and monitor threads, its descriptors and its helper end with it.
TEST(WorkerJobs, JobsWhoseHelpersLeaveTheirGroupLeaveNoThreadOrDescriptorBehind) {
    WorkerHome home(true);
    Daemon daemon(home.env(true));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    const std::string task_dir = "/proc/" + std::to_string(daemon.pid()) + "/task";
    const std::string fd_dir = "/proc/" + std::to_string(daemon.pid()) + "/fd";
    const std::string helper = home.home() + "/helper";
    home.script({"trap INT -", "grandchild-setsid " + helper, "out ready", "wait-signal", "exit 0"});
    std::optional<std::pair<std::size_t, std::size_t>> before;
    for (int job_number = 0; job_number < 11; ++job_number) {
        SCOPED_TRACE(job_number);
        {
            Client job(daemon.socket_path());
            ASSERT_TRUE(job.send_raw(kScan + "\n"));
            auto started = job.read_line();
            ASSERT_TRUE(started && started->rfind(started_prefix(), 0) == 0) << daemon.stderr_text();
            ASSERT_EQ(job.read_line(), line_of("ready\n"));
        }
        pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
        EXPECT_TRUE(eventually([&] { return process_gone(helper_pid); }, std::chrono::seconds(30)));
        EXPECT_TRUE(eventually([&] { return status(daemon)["active_job"].is_null(); }, std::chrono::seconds(30)));
        // Counted after the first job, once the launcher's own thread exists.
        auto counts = [&] { return std::make_pair(entries_in(task_dir), entries_in(fd_dir)); };
        if (!before) {
            before = counts();
            continue;
        }
        if (job_number == 10) {
            // No more than after the first job (a connection thread still ending then may have
            // counted too); ten leaked jobs would show as ten threads or descriptors more.
            EXPECT_TRUE(eventually([&] { return counts().first <= before->first && counts().second <= before->second; },
                                   std::chrono::seconds(30)))
                << "threads " << counts().first << " (were " << before->first << "), descriptors " << counts().second
                << " (were " << before->second << ")";
        }
    }
}

// The children of pid, of every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::istringstream list(read_file(it->path().string() + "/children"));
        for (pid_t child = 0; list >> child;) children.push_back(child);
    }
    return children;
}

// The descendants of a launcher that started a pid namespace: the pid each has inside that
// namespace, and the pid it has here.
std::map<pid_t, pid_t> namespace_pids(pid_t launcher) {
    std::map<pid_t, pid_t> outside_of;
    std::vector<pid_t> to_visit = children_of(launcher);
    while (!to_visit.empty()) {
        const pid_t pid = to_visit.back();
        to_visit.pop_back();
        std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) != 0) continue;
            std::istringstream ids(line.substr(6));
            pid_t inside = 0;
            for (pid_t id = 0; ids >> id;) inside = id;
            outside_of[inside] = pid;
        }
        for (pid_t child : children_of(pid)) to_visit.push_back(child);
    }
    return outside_of;
}

// The worker pids a daemon's job record lists; empty when there is none.
std::vector<pid_t> recorded_worker_pids(const std::string& record) {
    std::vector<pid_t> pids;
    Json json = Json::parse(read_file(record), nullptr, false);
    if (!json.is_object() || !json["jobs"].is_array()) return pids;
    for (const auto& job : json["jobs"]) pids.push_back(job["pid"].get<pid_t>());
    return pids;
}

// A record of jobs of a previous daemon names numbers that may belong to anybody by now: the
// next daemon kills only what carries a recorded job's mark, and signals nothing at all for a
// record out of shape. In a pid namespace of its own every number is known: its first process
// (1) leads the session of the daemon it starts (200), and 100 leads a session of two sleeps.
TEST(WorkerJobs, AtStartUpARecordedNumberAloneEndsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const std::string mark = "0123456789abcdef0123456789abcdef";
    auto naming = [&](const std::string& pid) {
        return R"({"jobs":[{"pid":)" + pid + R"(,"uid":0,"start_time":0,"mark":")" + mark + R"("}]})";
    };
    auto in_group = [&](const std::string& directory) {
        return R"({"jobs":[{"pid":100,"uid":0,"start_time":0,"mark":")" + mark + R"(","cgroup":")" + directory + R"("}]})";
    };
    TempDir plain;
    fs::create_directory(plain.file("job-" + mark));
    struct Row {
        const char* name;
        std::string record;
        std::string warning;  // what the WARN line says is wrong; empty: a valid record
        bool daemon_carries_mark = false;
    };
    // Every row's daemon keeps its state in the same directory, so that its base is known.
    TempDir state;
    const std::string base = default_base_of(state.file("active-runtime.lock"));
    const Row rows[] = {
        {"a session that took the recorded pid over", naming("100"), ""},
        {"the daemon and its starter carry the recorded mark", naming("200"), "job 0: mark is the daemon's own", true},
        {"a group that is no job's", in_group(base + "/daemon"),
         "job 0: cgroup " + base + "/daemon is not " + base + "/job-" + mark},
        {"a directory outside the cgroup2 mount", in_group(plain.file("job-" + mark)),
         "job 0: cgroup " + plain.file("job-" + mark) + " is not " + base + "/job-" + mark},
        {"a group that is gone", in_group(base + "/job-" + mark), ""},
        {"the daemon's own pid", naming("200"), ""},
        {"the starter's pid and session", naming("1"), ""},
        {"a pid beyond 32 bits, which wraps to 1", naming("4294967297"), "job 0: pid is not a number from 1 to 4194304"},
        {"a uid beyond the last", R"({"jobs":[{"pid":100,"uid":4294967295,"start_time":0,"mark":")" + mark + R"("}]})",
         "job 0: uid is not a number from 0 to 4294967294"},
        {"a mark that is none", R"({"jobs":[{"pid":100,"uid":0,"start_time":0,"mark":"ABC"}]})",
         "job 0: mark is not 32 lower-case hexadecimal digits"},
        {"the previous daemon's shape", R"({"pid":100,"start_time":0})", "no \"jobs\" list"},
        {"not JSON", "pid 100\n", "not JSON"},
    };
    const std::string starter =
        "echo 99 > /proc/sys/kernel/ns_last_pid\n"
        "setsid sh -c 'sleep 3601 & exec sleep 3600' </dev/null >/dev/null 2>&1 &\n"
        "while [ ! -e /proc/101 ]; do :; done\n"
        "echo 199 > /proc/sys/kernel/ns_last_pid\n"
        "\"$@\" &\n"
        "wait $!\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EnvChanges env;
        env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
        if (row.daemon_carries_mark) env.set["DIZIZORED_WORKER_JOB"] = mark;
        const std::string record = state.file("active-runtime.worker-job.json");
        write_file(record, row.record);
        Daemon daemon(env, {},
                      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/usr/bin/setsid", "/bin/sh",
                       "-c", starter, "sh"});
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        EXPECT_EQ(status(daemon)["state"], "idle");
        std::map<pid_t, pid_t> pids = namespace_pids(daemon.pid());
        ASSERT_EQ(process_name(pids[200]), "vuzazazide");
        for (pid_t inside : {1, 100, 101, 200}) {
            EXPECT_TRUE(pids.count(inside) != 0 && !process_ended(pids[inside])) << "pid " << inside;
        }
        const std::string log = daemon.stderr_text();
        EXPECT_EQ(log.find("left by the worker job"), std::string::npos) << log;
        if (row.warning.empty()) {
            EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("WARN vuzazazide: ignoring the worker job record " + record + ": " + row.warning + "\n"),
                      std::string::npos)
                << log;
        }
        EXPECT_FALSE(fs::exists(record));
        // The namespace's first process takes no SIGTERM from outside: the daemon gets it
        // itself, the starter's wait then returns and the namespace ends with it.
        ASSERT_EQ(::kill(pids[200], SIGTERM), 0);
    }
}

// After a daemon was killed outright, the next one ends the job's helper that started a session
// of its own before it serves; a process of the same user without the job's mark stays.
TEST(WorkerJobs, TheNextDaemonEndsWhatTheJobOfAKilledDaemonLeftAndNothingElse) {
    WorkerHome home(true);
    TempDir state;
    EnvChanges env = home.env(true);
    env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
    const std::string record = state.file("active-runtime.worker-job.json");
    auto daemon = std::make_unique<Daemon>(env);
    ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
    const std::string helper = home.home() + "/helper";
    home.script({"trap INT -", "grandchild-setsid " + helper, "out ready", "wait-signal", "exit 0"});
    Client job(daemon->socket_path());
    const pid_t pid = start_scan(job);
    ASSERT_NE(pid, 0) << daemon->stderr_text();
    ASSERT_EQ(job.read_line(), line_of("ready\n"));
    const pid_t helper_pid = std::stoi(read_file(helper + ".pid"));
    EXPECT_EQ(recorded_worker_pids(record), std::vector<pid_t>{pid});
    OwnedChild unmarked = spawn("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/setsid",
                                                     "/bin/sleep", "3600"},
                                {});
    ASSERT_TRUE(eventually([&] { return process_name(unmarked.pid()) == "sleep"; }));

    EXPECT_EQ(daemon->stop(SIGKILL), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, std::chrono::seconds(30)));
    ASSERT_FALSE(process_ended(helper_pid));
    daemon = std::make_unique<Daemon>(env);
    ASSERT_TRUE(daemon->ready()) << daemon->stderr_text();
    EXPECT_TRUE(eventually([&] { return process_ended(helper_pid); }));
    EXPECT_NE(daemon->stderr_text().find("INFO vuzazazide: ended 1 process(es) left by the worker job (pid " +
                                         std::to_string(pid) + ") of a previous daemon\n"),
              std::string::npos)
        << daemon->stderr_text();
    EXPECT_FALSE(process_ended(unmarked.pid()));
    EXPECT_FALSE(fs::exists(record));
}

// A daemon started by a wrapper inherits the wrapper's children (here the logger its output
// goes through); the end of a job ends the job's own re-parented helper and leaves them running.
TEST(WorkerJobs, AChildTheDaemonInheritedOutlivesItsJobs) {
    WorkerHome home(true);
    Daemon daemon(home.env(true), {}, {"/bin/bash", "-c", "exec > >(exec cat >&2) 2>&1; exec \"$@\"", "bash"});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    pid_t logger = 0;
    for (pid_t child : children_of(daemon.pid())) {
        if (process_name(child) == "cat") logger = child;
    }
    ASSERT_NE(logger, 0);
    const std::string helper = home.home() + "/helper";
    home.script({"grandchild-orphan " + helper, "out ready", "exit 0"});
    EXPECT_EQ(job_lines(daemon, kScan).back(), finished(0)) << daemon.stderr_text();
    EXPECT_TRUE(eventually([&] { return process_ended(std::stoi(read_file(helper + ".pid"))); }));
    EXPECT_EQ(read_file(helper), "TERM\n");
    EXPECT_FALSE(process_ended(logger));

    // The log still flows: the next job's line arrives through the logger.
    home.script({"exit 0"});
    EXPECT_EQ(job_lines(daemon, kScan).back(), finished(0));
    const std::string spawning = "INFO vuzazazide: spawning Auto-UV scan child as nobody";
    auto spawned = [&] {
        const std::string log = daemon.stderr_text();
        std::size_t count = 0;
        for (auto at = log.find(spawning); at != std::string::npos; at = log.find(spawning, at + 1)) ++count;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return spawned() == 2; })) << daemon.stderr_text();
    EXPECT_FALSE(process_ended(logger));
}

// A job whose worker has exited may still be ending its helpers when the next job starts: that
// end reaches its own helper only, never the next job's (re-parented to the daemon too), and
// each job's record entry goes with its own job.
TEST(WorkerJobs, TheEndOfAJobNeverReachesTheNextJob) {
    WorkerHome home(true);
    TempDir state;
    // The real kill wait: the first job's helper, deaf to SIGTERM, holds its end for 5 s, in
    // which the second job starts.
    EnvChanges env = with_real_stop_timings(home.env(true));
    env.set["VUZAZAZIDE_TEST_STATE_FILE"] = state.file("active-runtime.json");
    const std::string record = state.file("active-runtime.worker-job.json");
    Daemon daemon(env);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    auto start = [&](Client& client) {
        EXPECT_TRUE(client.send_raw(kScan + "\n"));
        auto started = client.read_line();
        EXPECT_TRUE(started && started->rfind(started_prefix(), 0) == 0) << daemon.stderr_text();
        EXPECT_EQ(client.read_line(), line_of("ready\n"));
        return started ? Json::parse(*started)["pid"].get<pid_t>() : 0;
    };
    const std::string first_helper = home.home() + "/first-helper";
    const std::string second_helper = home.home() + "/second-helper";
    home.script({"grandchild-setsid " + first_helper, "out ready", "exit 0"});
    Client first(daemon.socket_path());
    const pid_t first_pid = start(first);
    ASSERT_TRUE(eventually([&] { return process_ended(first_pid); }));
    const pid_t first_helper_pid = std::stoi(read_file(first_helper + ".pid"));

    home.script({"trap INT -", "grandchild-orphan " + second_helper, "out ready", "wait-signal", "exit 0"});
    Client second(daemon.socket_path());
    const pid_t second_pid = start(second);
    ASSERT_NE(second_pid, 0);
    const pid_t second_helper_pid = std::stoi(read_file(second_helper + ".pid"));
    EXPECT_FALSE(process_ended(first_helper_pid)) << "the first job ended before the second started";
    EXPECT_EQ(recorded_worker_pids(record), (std::vector<pid_t>{first_pid, second_pid}));

    EXPECT_EQ(first.read_line(std::chrono::seconds(30)), finished(0));
    EXPECT_TRUE(eventually([&] { return process_ended(first_helper_pid); }));
    EXPECT_EQ(read_file(first_helper), "TERM\n");
    EXPECT_FALSE(process_ended(second_helper_pid));
    EXPECT_FALSE(process_ended(second_pid));
    EXPECT_EQ(read_file(second_helper), "");
    EXPECT_TRUE(eventually([&] { return recorded_worker_pids(record) == std::vector<pid_t>{second_pid}; }));
    EXPECT_EQ(status(daemon)["active_job"]["pid"], second_pid);

    EXPECT_EQ(Client(daemon.socket_path()).request(R"({"method":"stop_auto_uv_scan"})"),
              R"({"ok":true,"result":{"stopped":true,"pid":)" + std::to_string(second_pid) + "}}");
    EXPECT_EQ(second.read_line(), line_of("INT\n"));
    EXPECT_EQ(second.read_line(std::chrono::seconds(30)), finished(0));
    EXPECT_TRUE(process_ended(second_helper_pid));
    EXPECT_EQ(read_file(second_helper), "TERM\n");
    EXPECT_FALSE(fs::exists(record));
}

TEST(WorkerJobs, TheRuntimeEngineStopsForTheJob) {
    WorkerHome home(false);
    EnvChanges env = with_real_stop_timings(home.env(false));
    Daemon daemon(env);
    env.set["DIZIZORED_DAEMON_PYTHON"] = home.home() + "/no-such-python";
    Daemon broken(env);
    ASSERT_TRUE(daemon.ready() && broken.ready()) << daemon.stderr_text() << broken.stderr_text();

    Client client(daemon.socket_path());
    ASSERT_EQ(client.request(kApplyStock).value_or("").rfind(R"({"ok":true)", 0), 0u);
    home.script({"trap INT -", "out ready", "wait-signal", "exit 0"});
    Client job(daemon.socket_path());
    ASSERT_TRUE(job.send_raw(kScan + "\n"));
    auto started = job.read_line();
    ASSERT_TRUE(started && started->rfind(started_prefix(), 0) == 0) << daemon.stderr_text();
    const std::string pid = std::to_string(Json::parse(*started)["pid"].get<pid_t>());
    ASSERT_EQ(job.read_line(), line_of("ready\n"));
    EXPECT_EQ(status(daemon)["active_job"]["type"], "auto_uv_scan");
    EXPECT_EQ(client.request(kApplyStock), worker_error_line("cannot apply a runtime spec while Auto-UV scan is running"));
    EXPECT_EQ(daemon.stderr_text().find(kRecoveredStock), std::string::npos);
    EXPECT_EQ(client.request(R"({"method":"stop_auto_uv_scan"})"), R"({"ok":true,"result":{"stopped":true,"pid":)" + pid + "}}");
    EXPECT_EQ(job.read_line(), line_of("INT\n"));
    EXPECT_EQ(job.read_line(), finished(0));
    // The persisted runtime is started again from the active runtime state.
    EXPECT_TRUE(eventually([&] { return status(daemon)["active_job"]["type"] == "runtime_profile"; }))
        << daemon.stderr_text();
    EXPECT_EQ(status(daemon)["state"], "runtime_profile_running");
    EXPECT_NE(daemon.stderr_text().find(kRecoveredStock), std::string::npos) << daemon.stderr_text();
    EXPECT_EQ(daemon.stderr_text().find(kLeftToWatcher), std::string::npos);

    // A launch that fails after the engine was stopped puts the runtime back before it answers.
    Client other(broken.socket_path());
    ASSERT_EQ(other.request(kApplyStock).value_or("").rfind(R"({"ok":true)", 0), 0u);
    EXPECT_EQ(job_lines(broken, kScan),
              std::vector<std::string>{worker_error_line("failed to launch Auto-UV scan: cannot execute daemon worker " +
                                                  home.script_path() +
                                                  " as the desktop user: No such file or directory (os error 2)")});
    EXPECT_NE(broken.stderr_text().find(kRecoveredStock), std::string::npos) << broken.stderr_text();
    EXPECT_EQ(status(broken)["active_job"]["type"], "runtime_profile");
    EXPECT_EQ(status(broken)["state"], "runtime_profile_running");
}

// On a GPU that may suspend the end of a job restarts nothing: the deep-sleep watcher starts the
// persisted runtime once the GPU is really used again.
TEST(WorkerJobs, OnALaptopGpuTheRuntimeAfterAJobIsLeftToTheWatcher) {
    WorkerHome home(false);
    TempDir fixture;
    Rtd3Tree tree(fixture.file("sysfs"), fixture.file("gpus"));
    tree.add(mobile_gpu(true));
    EnvChanges env = home.env(false);
    env.set["VUZAZAZIDE_TEST_RTD3_SYSFS"] = tree.sysfs_root();
    env.set["VUZAZAZIDE_TEST_RTD3_PROC"] = tree.driver_root();
    Daemon daemon(env);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    EXPECT_EQ(job_lines(daemon, kScan).back(), finished(0));
    EXPECT_TRUE(eventually([&] { return daemon.stderr_text().find(kLeftToWatcher) != std::string::npos; }))
        << daemon.stderr_text();
    EXPECT_EQ(daemon.stderr_text().find("recovered "), std::string::npos) << daemon.stderr_text();
    EXPECT_EQ(status(daemon)["state"], "idle");
}

TEST(WorkerJobs, DeletesProfilesOverTheSocket) {
    WorkerHome home(false);
    const std::string profiles = home.home() + "/.config/Dizizored/auto-uv-profiles";
    fs::create_directories(profiles);
    write_file(profiles + "/a.json", "{}");
    Daemon daemon(home.env(false));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    EXPECT_EQ(client.request(R"({"method":"delete_auto_uv_profiles","paths":[")" + profiles + R"(/a.json"]})"),
              R"({"ok":true,"result":{"deleted":[")" + profiles + R"(/a.json"]}})");
    EXPECT_FALSE(fs::exists(profiles + "/a.json"));
    EXPECT_EQ(client.request(R"({"method":"delete_auto_uv_profiles"})"),
              worker_error_line("profile paths must be a JSON string list"));
}

}  // namespace
