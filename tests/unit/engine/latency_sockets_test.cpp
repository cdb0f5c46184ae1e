// Latency sockets on real files in temp dirs. The code reads the environment, so cases run in
// forked children (support/in_child.hpp). Runs as root; user nobody stands in for the desktop
// user.
#include "engine/latency_sockets.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "support/in_child.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using vztest::EnvChanges;
using vztest::run_in_child;
using Vars = std::map<std::string, std::string>;

// The tests repeat this number as text in SUDO_UID, SUDO_GID and the expected owners, so those
// strings must change with it.
constexpr uid_t kNobody = 65534;

// A child environment with none of the variables the socket paths depend on, then vars.
EnvChanges socket_env(Vars vars) {
    // HOME and other names can be in both lists. The tests count on the value in vars winning over
    // the removal.
    return {std::move(vars),
            {"DIZIZORED_LATENCY_SOCKET", "XDG_RUNTIME_DIR", "DIZIZORED_HOME", "SUDO_USER", "DIZIZORED_D2ADU_USER",
             "DIZIZORED_D2ADU_UID", "DIZIZORED_D2ADU_GID", "SUDO_UID", "SUDO_GID", "HOME"}};
}

// One string lets a single comparison check the paths, their number and their order.
std::string paths_joined(const std::vector<fs::path>& paths) {
    std::string text;
    for (const auto& path : paths) text += (text.empty() ? "" : " ") + path.string();
    return text;
}

// lstat looks at the entry itself, so a symbolic link is reported as "other" and a dangling one is
// not "missing". The tests rely on this to tell a removed link from a link whose target is gone.
std::string describe(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
    std::string kind = S_ISSOCK(info.st_mode) ? "socket" : S_ISDIR(info.st_mode) ? "dir" : "other";
    return kind + " " + mode + " " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
}

// A Unix datagram can be sent only while a socket is bound at the path, so the result also tells
// whether a receiver's socket is still open. Success means the message was queued, not that the
// receiver has read it.
bool send_to(const std::string& path, const std::string& bytes) {
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return ::sendto(sender.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(bytes.size());
}

// Binds in the child and reports the console lines and the bound paths.
std::string bind_report(const EnvChanges& env) {
    return run_in_child(env, [] {
        ::umask(022);
        std::string lines;
        auto handle = bind_latency_sockets([&](std::string_view line) { lines += std::string(line) + "\n"; });
        // The paths are read before the stop. The stop also runs when nothing was bound, which it
        // must accept.
        std::string report = lines + (handle ? "bound: " + paths_joined(handle->socket_paths) : "no receiver");
        stop_latency_receiver(handle);
        return report;
    });
}

TEST(LatencySocketPaths, CandidatesFollowTheEnvironment) {
    std::string tmp_socket = "/tmp/dizizored-latency-" + std::to_string(::getuid()) + ".sock";
    struct Case {
        Vars vars;
        std::string candidates;
    };
    // A setting that is not blank is trimmed and is the only candidate; its "~" stays as written
    // when HOME is unset. A blank one counts as unset, leaving the runtime directory and then the
    // home cache. When both give /h/.cache/dizizored/latency.sock, it is listed once. With HOME at
    // /root, or with nothing set, the per-user path in /tmp remains.
    const Case cases[] = {
        {{{"DIZIZORED_LATENCY_SOCKET", "~/x/latency.sock"}, {"HOME", "/home/ann"}}, "/home/ann/x/latency.sock"},
        {{{"DIZIZORED_LATENCY_SOCKET", "~/x/latency.sock"}}, "~/x/latency.sock"},
        {{{"DIZIZORED_LATENCY_SOCKET", " /srv/l.sock\t"}, {"XDG_RUNTIME_DIR", "/run/x"}}, "/srv/l.sock"},
        {{{"DIZIZORED_LATENCY_SOCKET", "   "}, {"XDG_RUNTIME_DIR", "/run/x"}, {"HOME", "/h"}},
         "/run/x/dizizored/latency.sock /h/.cache/dizizored/latency.sock"},
        {{{"HOME", "/root"}}, tmp_socket},
        {{}, tmp_socket},
        {{{"XDG_RUNTIME_DIR", "/h/.cache"}, {"HOME", "/h"}}, "/h/.cache/dizizored/latency.sock"},
    };
    for (const auto& c : cases) {
        std::string got = run_in_child(socket_env(c.vars), [] {
            // A working directory below /home can itself lead to a socket path, as the walks
            // further down show. Starting from / keeps the place the tests are run from out of the
            // result.
            if (::chdir("/") != 0) return std::string("chdir failed");
            return paths_joined(latency_socket_candidates());
        });
        EXPECT_EQ(got, c.candidates);
    }

    // Only a path that starts with /home and a name yields a socket path, and anything deeper is
    // dropped: /home/ann/games/x gives the same result as /home/ann.
    const std::pair<const char*, std::optional<fs::path>> walks[] = {
        {"/home/ann/games/x", "/home/ann/.cache/dizizored/latency.sock"},
        {"/home/ann", "/home/ann/.cache/dizizored/latency.sock"},
        {"/home", std::nullopt},
        {"/srv/home/ann", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& [working_dir, expected] : walks) EXPECT_EQ(home_cache_socket_path(working_dir), expected) << working_dir;
}

TEST(LatencySockets, BindsReceivesAndRemoves) {
    vztest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string home = dir.file("home");
    ::mkdir(home.c_str(), 0755);
    ::chown(home.c_str(), kNobody, kNobody);
    std::string socket_path = home + "/x/latency.sock";

    // HOME resolves the "~" while the SUDO ids name the owner, so root must create both the
    // directory and the socket and hand them to 65534.
    EnvChanges env = socket_env(
        {{"DIZIZORED_LATENCY_SOCKET", "~/x/latency.sock"}, {"HOME", home}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});
    // The handle and its thread live and end in the child. Only the returned text reaches the
    // parent, which is why all findings are gathered into one string.
    std::string report = run_in_child(env, [&] {
        ::umask(022);
        std::string lines;
        auto handle = bind_latency_sockets([&](std::string_view line) { lines += std::string(line) + "\n"; });
        if (!handle) return lines + "no receiver";
        std::string files = describe(home + "/x") + " / " + describe(socket_path);
        // The thread names itself once it runs.
        bool named = vztest::eventually([] {
            // Linux keeps at most 15 characters of a thread name, and "vuzazazide-late" is exactly
            // 15. Reading comm adds the newline.
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                if (vztest::read_file(task.path() / "comm") == "vuzazazide-late\n") return true;
            }
            return false;
        });
        files += named ? " / thread named" : " / no thread";
        bool sent = send_to(socket_path, R"({"type":"timing","pid":"5","present_frametime_us":16000})");
        bool received = vztest::eventually([&] {
            // The receiver thread fills events, so the size is read under the mutex. The lock is
            // released between polls, which lets the receiver add the event.
            std::lock_guard lock(handle->state->mutex);
            return handle->state->events.size() == 1;
        });
        stop_latency_receiver(handle);
        bool closed = !send_to(socket_path, "{}");
        return lines + files + " | sent " + std::to_string(sent) + " received " + std::to_string(received) +
               " | after stop: " + describe(socket_path) + " closed " + std::to_string(closed) + " joinable " +
               std::to_string(handle->thread.joinable());
    });
    // With umask 022 a plain bind would leave the socket at 0755, so 0666 shows that the mode was
    // set explicitly. The flags print as 1 or 0.
    EXPECT_EQ(report, "Latency telemetry socket: " + socket_path + "\n" +
                          "dir 0755 65534:65534 / socket 0666 65534:65534 / thread named | sent 1 received 1 | after stop: missing "
                          "closed 1 joinable 0");
}

TEST(LatencySockets, ReplacesWhatAnEarlierRunLeft) {
    vztest::TempDir dir;
    std::string path = dir.file("latency.sock");
    EnvChanges env = socket_env({{"DIZIZORED_LATENCY_SOCKET", path}});

    // First leftover: an ordinary file at the socket path.
    vztest::write_file(path, "stale");
    EXPECT_EQ(bind_report(env), "Latency telemetry socket: " + path + "\nbound: " + path);

    {
        // Second leftover: closing a bound Unix socket does not remove its file, and a plain bind
        // to that path would fail with "address in use". The scope closes the descriptor before
        // the next bind.
        UniqueFd dead(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    EXPECT_EQ(describe(path).substr(0, 6), "socket");
    EXPECT_EQ(bind_report(env), "Latency telemetry socket: " + path + "\nbound: " + path);
    EXPECT_EQ(describe(path), "missing");
}

TEST(LatencySockets, AFailingCandidateUndoesTheEarlierOnes) {
    vztest::TempDir dir;
    std::string runtime = dir.file("run");
    // A Unix socket address holds 108 bytes on Linux. The 100 letters plus
    // "/.cache/dizizored/latency.sock", another 30, exceed that, so the second candidate fails
    // after the one in the runtime directory.
    std::string long_home = dir.file(std::string(100, 'h'));
    std::string report = bind_report(socket_env({{"XDG_RUNTIME_DIR", runtime}, {"HOME", long_home}}));
    EXPECT_TRUE(report.starts_with("Latency telemetry unavailable: ")) << report;
    // No success line may be printed for the first candidate, because the failure of the second
    // takes it back.
    EXPECT_EQ(report.find("Latency telemetry socket: "), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\nno receiver")) << report;
    // Undoing removes the socket but leaves the directory made for it.
    EXPECT_EQ(describe(runtime + "/dizizored"), "dir 0755 0:0");
    EXPECT_EQ(describe(runtime + "/dizizored/latency.sock"), "missing");

    // A directory that cannot be made fails the same way.
    vztest::write_file(dir.file("file"), "");
    report = bind_report(socket_env({{"DIZIZORED_LATENCY_SOCKET", dir.file("file/latency.sock")}}));
    EXPECT_TRUE(report.starts_with("Latency telemetry unavailable: ")) << report;
}

TEST(LatencySockets, StopGivesUpWaitingButRemovesTheFiles) {
    vztest::TempDir dir;
    // The handle is assembled by hand so that its thread can be one that ignores the stop request,
    // which the real receiver would not do on demand.
    std::optional<LatencyReceiverHandle> handle = LatencyReceiverHandle{};
    std::vector<UniqueFd> sockets;
    for (const char* name : {"a.sock", "b.sock"}) {
        auto bound = bind_latency_socket(dir.file(name));
        ASSERT_TRUE(bound) << bound.error();
        handle->socket_paths.push_back(dir.file(name));
        handle->socket_files.push_back(std::move(bound->file));
        sockets.push_back(std::move(bound->socket));
    }
    handle->state = std::make_shared<LatencyReceiverState>();
    handle->stop = std::make_shared<LatencyReceiverStop>();
    handle->finished = std::make_shared<LatencyReceiverFinished>();
    // A receiver that is slow to notice the stop.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own shared pointers because it outlives the wait and is detached. It
    // must not reach back into the handle.
    handle->thread = std::thread([release, finished = handle->finished] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        finished->mark();
    });
    // Copies are kept so that both flags can be checked after the stop, which clears other parts
    // of the handle such as state.
    auto stop = handle->stop;
    auto finished = handle->finished;

    // This has to return while release is still false; joining the thread here would hang the
    // test.
    stop_latency_receiver(handle);
    *release = true;
    // The detached thread is gone before the next test forks.
    EXPECT_TRUE(vztest::eventually([&] { return finished->is_marked(); }));
    EXPECT_TRUE(stop->requested());
    EXPECT_TRUE(handle->stopped);
    EXPECT_FALSE(handle->thread.joinable());
    EXPECT_FALSE(handle->state);
    EXPECT_EQ(describe(dir.file("a.sock")), "missing");
    EXPECT_EQ(describe(dir.file("b.sock")), "missing");

    stop_latency_receiver(handle);  // a second stop does nothing
    // An empty optional is accepted too, so callers need not check whether the bind succeeded.
    std::optional<LatencyReceiverHandle> none;
    stop_latency_receiver(none);
}

TEST(LatencySockets, DroppedOrReplacedHandlesStopTheirReceivers) {
    vztest::TempDir dir;
    std::string first = dir.file("first.sock"), second = dir.file("second.sock");
    std::string report = run_in_child(socket_env({}), [&] {
        // The path is passed through the environment, which is changed only in the forked child.
        auto bind_at = [](const std::string& path) {
            ::setenv("DIZIZORED_LATENCY_SOCKET", path.c_str(), 1);
            return bind_latency_sockets([](std::string_view) {});
        };
        // An engine that unwinds drops its handle without stopping it.
        { auto dropped = bind_at(first); }
        std::string text = "dropped: " + describe(first);
        auto handle = bind_at(first);
        // The right side is evaluated first, so both receivers run for a moment. The assignment
        // must then stop the old one and remove its file without touching the new one.
        handle = bind_at(second);
        text += " | replaced: " + describe(first) + ", kept: " + describe(second).substr(0, 6);
        stop_latency_receiver(handle);
        return text;
    });
    EXPECT_EQ(report, "dropped: missing | replaced: missing, kept: socket");
}

TEST(LatencySockets, ModeChangesOnlyOurOwnSocket) {
    vztest::TempDir dir;
    std::string socket_path = dir.file("s.sock");
    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Files are named relative to this open directory, so the mode change does not depend on
    // looking up the directory's path again.
    UniqueFd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    std::string target = dir.file("secret");
    vztest::write_file(target, "");
    ::chmod(target.c_str(), 0600);
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.sock").c_str()), 0);
    // Both the link and the plain file it points to are refused, and the target keeps 0600.
    EXPECT_FALSE(set_socket_file_mode(held.get(), "link.sock", 0666));
    EXPECT_FALSE(set_socket_file_mode(held.get(), "secret", 0666));
    EXPECT_EQ(describe(target), "other 0600 0:0");

    // A hard link raises the socket's link count to 2, which is refused. Once the second name is
    // gone the same call succeeds.
    ASSERT_EQ(::link(socket_path.c_str(), dir.file("second-name.sock").c_str()), 0);
    EXPECT_FALSE(set_socket_file_mode(held.get(), "s.sock", 0666));
    ::unlink(dir.file("second-name.sock").c_str());
    EXPECT_TRUE(set_socket_file_mode(held.get(), "s.sock", 0666));
    EXPECT_EQ(describe(socket_path), "socket 0666 0:0");
}

// A desktop home of user nobody, inside a directory only root may write to, and a directory
// of root's that a link planted in the home points to.
struct PlantedLinkTree {
    // Members are built in the order declared, so dir must stay ahead of the two paths derived
    // from it.
    vztest::TempDir dir;
    std::string home = dir.file("home");
    std::string victim = dir.file("victim");
    PlantedLinkTree() {
        ::mkdir(home.c_str(), 0755);
        ::mkdir(victim.c_str(), 0755);
        ::chown(home.c_str(), kNobody, kNobody);
        vztest::write_file(victim + "/keep", "root's");
    }
    EnvChanges env(const std::string& socket_setting) const {
        return socket_env({{"DIZIZORED_LATENCY_SOCKET", socket_setting}, {"HOME", home}, {"SUDO_UID", "65534"},
                           {"SUDO_GID", "65534"}});
    }
    // Lists all entries, so anything created in the directory shows up beside "keep". The
    // untouched state reads "keep | keep: root's".
    std::string victim_entries() const {
        std::string names;
        for (const auto& entry : fs::directory_iterator(victim)) names += entry.path().filename().string() + " ";
        return names + "| keep: " + vztest::read_file(victim + "/keep");
    }
};

TEST(LatencySockets, LinksPlantedByTheDesktopUserLeadNowhere) {
    // Error 40 is ELOOP on Linux. Matching the whole text shows that the bind stopped at the link
    // and not for some other reason.
    const std::string loop_error = "Latency telemetry unavailable: Too many levels of symbolic links (os error 40)";
    {
        // A directory link in the home: nothing is created, bound or handed over through it.
        PlantedLinkTree tree;
        ASSERT_EQ(::symlink(tree.victim.c_str(), (tree.home + "/.cache").c_str()), 0);
        EXPECT_EQ(bind_report(tree.env("~/.cache/dizizored/latency.sock")), loop_error + "\nno receiver");
        EXPECT_EQ(tree.victim_entries(), "keep | keep: root's");
    }
    {
        // A link, or a dangling one, where the socket goes is replaced; its target stays.
        PlantedLinkTree tree;
        std::string path = tree.home + "/latency.sock";
        // The first target exists and the second does not. Creating a file through the dangling
        // link would add "missing" to the victim's entries.
        for (const std::string& target : {tree.victim + "/keep", tree.victim + "/missing"}) {
            ::unlink(path.c_str());
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
            EXPECT_EQ(bind_report(tree.env("~/latency.sock")),
                      "Latency telemetry socket: " + path + "\nbound: " + path);
            EXPECT_EQ(describe(path), "missing") << target;
            EXPECT_EQ(tree.victim_entries(), "keep | keep: root's") << target;
        }
    }
    {
        // The directory swapped for a link while the engine runs: the stop removes the socket
        // it bound, where it is now, and nothing the link leads to.
        PlantedLinkTree tree;
        std::string report = run_in_child(tree.env("~/x/latency.sock"), [&] {
            auto handle = bind_latency_sockets([](std::string_view) {});
            if (!handle) return std::string("no receiver");
            std::string moved = tree.home + "/moved";
            // After the swap the original socket path leads into the victim directory, while the
            // socket itself sits under moved.
            if (::rename((tree.home + "/x").c_str(), moved.c_str()) != 0 ||
                ::symlink(tree.victim.c_str(), (tree.home + "/x").c_str()) != 0) {
                return std::string("swap failed");
            }
            UniqueFd other(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // A socket of the same name is bound in the victim directory. A stop that removed by
            // path would delete this one and leave its own behind.
            std::strncpy(address.sun_path, (tree.victim + "/latency.sock").c_str(), sizeof address.sun_path - 1);
            if (::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::string("bind failed");
            std::string before = describe(moved + "/latency.sock").substr(0, 6);
            stop_latency_receiver(handle);
            return before + " -> " + describe(moved + "/latency.sock") + ", victim's: " +
                   describe(tree.victim + "/latency.sock").substr(0, 6);
        });
        EXPECT_EQ(report, "socket -> missing, victim's: socket");
    }
    {
        // A link only root could have made is followed.
        vztest::TempDir dir;
        ::mkdir(dir.file("real").c_str(), 0755);
        // The relative target resolves inside the temp dir, so run/sub is really real/sub, where
        // the new directory is expected.
        ASSERT_EQ(::symlink("real", dir.file("run").c_str()), 0);
        std::string path = dir.file("run/sub/latency.sock");
        EXPECT_EQ(bind_report(socket_env({{"DIZIZORED_LATENCY_SOCKET", path}})),
                  "Latency telemetry socket: " + path + "\nbound: " + path);
        EXPECT_EQ(describe(dir.file("real/sub")).substr(0, 3), "dir");
    }
}

}  // namespace
