// The daemon process from outside: command line, socket preparation, notifications,
// shutdown and thread names.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/notify_listener.hpp"
#include "support/process.hpp"

namespace {

using namespace vztest;

// The text keeps its final line feed, since the command line cases compare output byte for byte; a
// caller that wants to find the version inside a log line must strip it first.
std::string version_line() {
    return run_command(VZ_DAEMON_BINARY, {"--version"}).out;
}

// One run of the daemon binary. Status, standard output and standard error are each compared
// whole, so an extra line on either stream fails the case.
struct CommandLineCase {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // "VERSION" stands for the version line
    std::string err;
};

// The first argument that settles the outcome ends the parsing. "--version --bogus" prints the
// version with status 0 and never complains about the second argument, while "--bogus --version"
// exits with 2 and prints no version. A "--socket" in last place lacks its value even when an
// earlier one had it.
TEST(CommandLine, HandlesArgumentsLeftToRight) {
    const std::string usage = "usage: dizizoredd [serve] [--socket PATH] [--version]\n";
    const CommandLineCase cases[] = {
        {{"--version"}, 0, "VERSION", ""},
        {{"serve", "serve", "--version"}, 0, "VERSION", ""},
        {{"--version", "--bogus"}, 0, "VERSION", ""},
        {{"--bogus", "--version"}, 2, "", "unknown argument: --bogus\n"},
        {{"--help"}, 2, "", usage},
        {{"-h", "--version"}, 2, "", usage},
        {{"--socket"}, 2, "", "--socket requires a value\n"},
        {{"--socket", "/tmp/x", "--socket"}, 2, "", "--socket requires a value\n"},
        {{"--socket=/tmp/x", "extra"}, 2, "", "unknown argument: extra\n"},
        {{"--socket=/tmp/x", "--version"}, 0, "VERSION", ""},
        {{"--Version"}, 2, "", "unknown argument: --Version\n"},
    };
    std::string version = version_line();
    // rfind with position 0 can only match at the start, so this is a prefix test. It must come
    // before the next check: on an empty text, size() - 2 would wrap round and substr would throw.
    ASSERT_EQ(version.rfind("vuzazazide 0.8.3 (", 0), 0u) << version;
    ASSERT_EQ(version.substr(version.size() - 2), ")\n");
    for (const auto& c : cases) {
        CommandResult result = run_command(VZ_DAEMON_BINARY, c.arguments);
        std::string joined;
        for (const auto& argument : c.arguments) joined += argument + " ";
        EXPECT_EQ(result.status, c.status) << joined;
        EXPECT_EQ(result.out, c.out == "VERSION" ? version : c.out) << joined;
        EXPECT_EQ(result.err, c.err) << joined;
    }
}

// The state of a daemon started by hand in a test kept in dir, away from /run and from every
// other test's daemon (one daemon per state).
EnvChanges state_in(const TempDir& dir) {
    // The paths point into dir, so the TempDir has to outlive the daemon that is started with
    // them.
    return EnvChanges{{{"VUZAZAZIDE_TEST_STATE_FILE", dir.file("active-runtime.json")},
                       {"VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir.file("boot-runtime.json")}},
                      {}};
}

// Starts the daemon on socket_path and returns its exit status and standard error.
CommandResult run_daemon_until_ready_or_exit(const std::string& socket_path, const std::vector<std::string>& extra = {}) {
    // Declared before the daemon so that it is destroyed after it: the directory holds both the
    // state files and the log of the running process.
    TempDir logs;
    std::vector<std::string> arguments{"--socket", socket_path};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    OwnedChild daemon = spawn(VZ_DAEMON_BINARY, arguments, state_in(logs), "", logs.file("err"));
    // The result is not checked because both outcomes are wanted. The poll ends the wait early
    // when start-up is refused; the log line ends it when the daemon serves.
    eventually([&] {
        return daemon.poll().has_value() || read_file(logs.file("err")).find("listening on") != std::string::npos;
    });
    end_daemon_in_order(daemon, logs.file("err"));
    // A daemon that came up reports the status of its orderly shutdown, normally 0, and a refused
    // one its own exit status, such as 1. A status of -1 means that none was available even after
    // the attempt to end it. Standard output is not captured, so that field is always empty.
    return {daemon.poll().value_or(-1), "", read_file(logs.file("err"))};
}

TEST(SocketPreparation, CreatesMissingParentAndSetsMode0666) {
    TempDir dir;
    std::string path = dir.file("a/b/daemon.sock");
    OwnedChild daemon = spawn(VZ_DAEMON_BINARY, {"--socket", path}, state_in(dir), "", dir.file("err"));
    // The line feed is part of the searched text, so a line that is only partly written does not
    // count yet.
    ASSERT_TRUE(eventually([&] { return read_file(dir.file("err")).find("listening on " + path + "\n") != std::string::npos; }));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type and keeps the permission, set-id and sticky bits. Binding alone
    // would leave a mode cut by the umask, for example 0755 under 022, so 0666 shows that the mode
    // is set explicitly.
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    end_daemon_in_order(daemon, dir.file("err"));
    EXPECT_EQ(daemon.poll(), 0);
}

TEST(SocketPreparation, ReplacesStaleSocketAndRefusesOtherFiles) {
    TempDir dir;
    // A stale socket left by an earlier run is replaced.
    std::string stale = dir.file("stale.sock");
    {
        // Binding creates the socket file and closing the descriptor does not remove it, which
        // leaves just what a dead daemon would: a socket file with no listener.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // Status 0 needs both a successful start on the stale path and an orderly end; a refusal would
    // give 1.
    EXPECT_EQ(run_daemon_until_ready_or_exit(stale).status, 0);

    // A regular file or a directory stops start-up with status 1 and is left untouched.
    std::string regular = dir.file("regular");
    write_file(regular, "keep me");
    CommandResult refused = run_daemon_until_ready_or_exit(regular);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("ERROR vuzazazide: daemon socket path exists and is not a socket: " + regular + "\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(regular), "keep me");

    std::string directory = dir.file("directory");
    ::mkdir(directory.c_str(), 0755);
    EXPECT_EQ(run_daemon_until_ready_or_exit(directory).status, 1);
    struct stat info {};
    EXPECT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    // A symbolic link to nothing is named as such (binding there fails as "in use"), and kept.
    std::string link = dir.file("dangling.sock");
    ASSERT_EQ(::symlink(dir.file("missing").c_str(), link.c_str()), 0);
    refused = run_daemon_until_ready_or_exit(link);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("ERROR vuzazazide: daemon socket path is a symbolic link to a missing file: " + link +
                               " -> " + dir.file("missing") + "\n"),
              std::string::npos)
        << refused.err;
    // lstat looks at the link itself; stat would follow it to the missing target and fail even
    // though the link was kept.
    EXPECT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// One daemon per socket path: a second one exits before it touches the socket or a GPU, and the
// first keeps its socket and answers; once the first is gone (even killed, leaving its socket
// and lock file behind) the path is free again.
TEST(SocketPreparation, SecondDaemonOnALiveSocketIsRefusedAndStaleOneReplaced) {
    Daemon first;
    ASSERT_TRUE(first.ready()) << first.stderr_text();
    const std::string& path = first.socket_path();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // The helper gives this daemon state files of its own, so the refusal comes from the shared
    // socket path and not from shared state.
    CommandResult second = run_daemon_until_ready_or_exit(path);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("ERROR vuzazazide: another vuzazazide daemon is already serving " + path + " (it holds " +
                              path + ".lock); stop it first\n"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("listening on"), std::string::npos) << second.err;

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Removing the socket and binding again would normally give the path a new inode number, so an
    // equal number shows the file was left in place. The request below then shows that the first
    // daemon still answers on it.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
    Client client(path);
    ASSERT_TRUE(client.connected());
    auto answer = client.request(R"({"method":"status"})");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind(R"({"ok":true)", 0), 0u) << *answer;

    // Killed: the socket file and the lock file stay, but nobody holds the lock any more.
    ASSERT_TRUE(first.stop(SIGKILL).has_value());
    // These two checks establish the precondition: SIGKILL allows no clean-up, so the next start
    // really meets both leftovers.
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(std::filesystem::exists(path + ".lock"));
    CommandResult replacing = run_daemon_until_ready_or_exit(path);
    EXPECT_EQ(replacing.status, 0) << replacing.err;
    EXPECT_NE(replacing.err.find("listening on " + path + "\n"), std::string::npos) << replacing.err;
}

TEST(SocketPreparation, RefusesEmptyAndOverlongPaths) {
    CommandResult empty = run_daemon_until_ready_or_exit("");
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("ERROR vuzazazide: daemon socket path is empty\n"), std::string::npos) << empty.err;

    // 5 bytes of "/tmp/" and 120 of "x" make the 125 in the message. The limit of 107 is the 108
    // bytes of sun_path on Linux less the terminating null.
    std::string long_path = "/tmp/" + std::string(120, 'x');
    CommandResult overlong = run_daemon_until_ready_or_exit(long_path);
    EXPECT_EQ(overlong.status, 1);
    EXPECT_NE(overlong.err.find("ERROR vuzazazide: daemon socket path is too long (125 bytes, at most 107): "),
              std::string::npos)
        << overlong.err;
}

TEST(Notifications, ReadyThenStoppingOnSigtermAndSocketRemoved) {
    for (std::string kind : {"path", "abstract"}) {
        TempDir dir;
        // A leading "@" denotes the abstract namespace, where a name has no file and no directory
        // to keep it apart; the process id separates test runs that overlap.
        std::string notify_path =
            kind == "path" ? dir.file("notify") : "@vztest-notify-" + std::to_string(::getpid());
        // Bound before the daemon starts, since a notification sent to an address nobody has bound
        // is lost.
        vztest::NotifyListener listener(notify_path);
        ASSERT_TRUE(listener.bound()) << kind;
        Daemon daemon(EnvChanges{{{"NOTIFY_SOCKET", notify_path}}, {}});
        ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
        EXPECT_EQ(listener.next(), "READY=1") << kind;
        // Only one kind waits for the watchdog, so the long wait is paid once. The messages are
        // read strictly in order: in the other kind STOPPING=1 must directly follow READY=1, which
        // relies on the stop coming before the first watchdog notification.
        if (kind == "path") {
            // The watchdog's first notification comes 10 s after it starts.
            EXPECT_EQ(listener.next(30s), "WATCHDOG=1");
        }
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
        EXPECT_EQ(listener.next(), "STOPPING=1") << kind;
        EXPECT_FALSE(std::filesystem::exists(daemon.socket_path())) << kind;
        std::string log = daemon.stderr_text();
        EXPECT_NE(log.find("INFO vuzazazide: received signal 15, shutting down\n"), std::string::npos) << log;
    }
}

TEST(Notifications, SigintShutsDownWithoutNotifySocket) {
    // The second list names variables to take out of the environment, so a NOTIFY_SOCKET that the
    // test run itself inherited does not reach the daemon.
    Daemon daemon(EnvChanges{{}, {"NOTIFY_SOCKET"}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    EXPECT_EQ(daemon.stop(SIGINT), 0);
    EXPECT_NE(daemon.stderr_text().find("received signal 2, shutting down"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));
}

// Reads the name of each thread from its comm file, without the line feed the kernel adds. A
// multiset keeps threads that share a name. The result is empty when the process has no task
// directory.
std::multiset<std::string> thread_names(pid_t pid) {
    std::multiset<std::string> names;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task_dir.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string comm = read_file(task_dir + "/" + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.insert(comm);
    }
    ::closedir(dir);
    return names;
}

TEST(Threads, CarryTheirNamesCutTo15Bytes) {
    TempDir dir;
    std::string notify_path = dir.file("notify");
    vztest::NotifyListener listener(notify_path);
    Daemon daemon(EnvChanges{{{"NOTIFY_SOCKET", notify_path}}, {}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    ASSERT_TRUE(client.connected());
    // The kernel keeps 15 bytes of a thread name plus a null. "dizizored-game-" and
    // "dizizored-signa" are cut at exactly 15, while "dizizored-rtd3" has 14 and stays whole.
    // Other threads may exist; only the absence of one of these fails the test.
    std::multiset<std::string> expected_present{"dizizored-rtd3", "dizizored-game-", "dizizored-signa",
                                                "dizizored-watch"};
    ASSERT_TRUE(eventually([&] {
        auto names = thread_names(daemon.pid());
        for (const auto& name : expected_present) {
            if (!names.count(name)) return false;
        }
        return true;
    })) << [&] {
        // Lists the names afresh, and only on failure, because the streamed message is not
        // evaluated when the assertion holds.
        std::string all;
        for (const auto& name : thread_names(daemon.pid())) all += name + ",";
        return all;
    }();
}

TEST(Startup, RemovesTemporaryFilesACrashLeftInTheStateDirectories) {
    TempDir state;
    // Only the first name is to go: ".tmp" followed by six characters. ".tmpQ1w2E" has just five
    // after the prefix, and "keep.tmpQ1w2E3" has the pattern but not at its start.
    for (const char* name : {".tmpQ1w2E3", "boot-runtime.json", ".tmpQ1w2E", "keep.tmpQ1w2E3"}) {
        write_file(state.file(name), "x");
    }
    Daemon daemon(EnvChanges{{{"VUZAZAZIDE_TEST_BOOT_STATE_FILE", state.file("boot-runtime.json")}}, {}});
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(state.file(".tmpQ1w2E3")));
    for (const char* name : {"boot-runtime.json", ".tmpQ1w2E", "keep.tmpQ1w2E3"}) {
        EXPECT_TRUE(std::filesystem::exists(state.file(name))) << name;
    }
    EXPECT_NE(daemon.stderr_text().find(" INFO vuzazazide: removed leftover temporary file " + state.file(".tmpQ1w2E3") +
                                        "\n"),
              std::string::npos)
        << daemon.stderr_text();
}

TEST(Startup, InheritsNoDescriptorOfTheTest) {
    TempDir dir;
    std::string marker = dir.file("test-descriptor");
    write_file(marker, "");
    // The daemon is started while this descriptor is open, so plain inheritance across exec would
    // carry it over. The marker's path is unique to this test and identifies it among the links in
    // the daemon's fd directory.
    int leaked = ::open(marker.c_str(), O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    Daemon daemon;
    ::close(leaked);
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    std::string fd_dir = "/proc/" + std::to_string(daemon.pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
        std::error_code ignored;
        // A descriptor the daemon closes during the walk makes read_symlink return an empty path,
        // which differs from the marker and so does not fail the test.
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), ignored).string(), marker) << entry.path();
    }
}

TEST(Startup, LogsStartingAndListeningLines) {
    Daemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    std::string log = daemon.stderr_text();
    std::string version = version_line();
    // Drops the line feed so that " starting" can follow the version on the same log line.
    version.pop_back();
    EXPECT_NE(log.find(" INFO vuzazazide: " + version + " starting\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO vuzazazide: listening on " + daemon.socket_path() + "\n"), std::string::npos) << log;
    EXPECT_LT(log.find(" starting\n"), log.find("listening on"));
}

}  // namespace
