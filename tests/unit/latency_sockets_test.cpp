// Latency sockets on real files in temp dirs. The code reads the environment, so cases run in
// forked children (support/in_child.hpp). Runs as root; user nobody stands in for the desktop
// user.
#include "engine/latency_sockets.hpp"

#include <gtest/gtest.h>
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

// The same id is passed as text in SUDO_UID and SUDO_GID further down, so the two must change
// together.
constexpr uid_t kNobody = 65534;

// A child environment with none of the variables the socket paths depend on, then vars.
EnvChanges socket_env(Vars vars) {
    // A name can stand in both lists, as HOME does, so the removals must not undo the values being
    // set.
    return {std::move(vars),
            {"DIZIZORED_LATENCY_SOCKET", "XDG_RUNTIME_DIR", "DIZIZORED_HOME", "SUDO_USER", "DIZIZORED_D2ADU_USER",
             "DIZIZORED_D2ADU_UID", "DIZIZORED_D2ADU_GID", "SUDO_UID", "SUDO_GID", "HOME"}};
}

std::string joined(const std::vector<fs::path>& paths) {
    std::string text;
    for (const auto& path : paths) text += (text.empty() ? "" : " ") + path.string();
    return text;
}

// Gives kind, mode and owner as one text, such as "dir 0755 0:0". lstat does not follow links, so
// a symlink is described as itself, under "other". Any failure of lstat reads as "missing".
std::string describe(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
    std::string kind = S_ISSOCK(info.st_mode) ? "socket" : S_ISDIR(info.st_mode) ? "dir" : "other";
    return kind + " " + mode + " " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
}

bool send_to(const std::string& path, const std::string& bytes) {
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and the copy stops one byte short, so the path stays terminated; a
    // longer path would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // True only if the whole datagram was accepted. With no socket at the path sendto fails, which
    // later serves as the sign that the receiver is gone.
    return ::sendto(sender.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(bytes.size());
}

// Binds in the child and reports the console lines and the bound paths.
std::string bind_report(const EnvChanges& env) {
    // The fixed umask makes the modes of created files predictable, and the child keeps it away
    // from the other tests.
    return run_in_child(env, [] {
        ::umask(022);
        std::string lines;
        auto handle = bind_latency_sockets([&](std::string_view line) { lines += std::string(line) + "\n"; });
        // The paths are put into the report before the stop, which removes the files. So a later
        // describe of a bound path should find nothing.
        std::string report = lines + (handle ? "bound: " + joined(handle->socket_paths) : "no receiver");
        stop_latency_receiver(handle);
        return report;
    });
}

TEST(LatencySocketPaths, CandidatesFollowTheEnvironment) {
    // The fallback name carries the user id. It is built in the parent, which works because the
    // forked child keeps the same id.
    std::string tmp_socket = "/tmp/dizizored-latency-" + std::to_string(::getuid()) + ".sock";
    struct Case {
        Vars vars;
        std::string candidates;
    };
    // A set override is the sole candidate, even beside XDG_RUNTIME_DIR. It is trimmed first, and
    // one of blanks counts as unset. The tilde is expanded only when HOME is known. Without an
    // override, the runtime directory comes before the home cache; if both lead to the same path,
    // as with /h/.cache, it is listed once. HOME=/root alone gives the /tmp path.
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
            // The root directory yields no home cache path, as the walks below show, so the
            // candidates here rest on the variables alone.
            if (::chdir("/") != 0) return std::string("chdir failed");
            return joined(latency_socket_candidates());
        });
        EXPECT_EQ(got, c.candidates);
    }

    // The path must begin with /home and a user name; deeper directories are dropped. /home alone
    // has no user, and in /srv/home/ann the word is not the first part.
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

    // The directory x does not exist yet, so the bind has to create it. The SUDO ids name the
    // owner that both x and the socket are expected to get.
    EnvChanges env = socket_env(
        {{"DIZIZORED_LATENCY_SOCKET", "~/x/latency.sock"}, {"HOME", home}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});
    std::string report = run_in_child(env, [&] {
        ::umask(022);
        std::string lines;
        auto handle = bind_latency_sockets([&](std::string_view line) { lines += std::string(line) + "\n"; });
        if (!handle) return lines + "no receiver";
        std::string files = describe(home + "/x") + " / " + describe(socket_path);
        bool named = false;
        // Each thread of the process has an entry here. Its comm file ends in a newline and holds
        // at most 15 characters, which is the length of the expected name.
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            named = named || vztest::read_file(task.path() / "comm") == "vuzazazide-late\n";
        }
        files += named ? " / thread named" : " / no thread";
        bool sent = send_to(socket_path, R"({"type":"timing","pid":"5","present_frametime_us":16000})");
        // The datagram is stored by the receiver thread, so its arrival is polled for, under the
        // mutex that guards the events. This must come before the stop, which clears the state
        // pointer.
        bool received = vztest::eventually([&] {
            std::lock_guard lock(handle->state->mutex);
            return handle->state->events.size() == 1;
        });
        stop_latency_receiver(handle);
        bool closed = !send_to(socket_path, "{}");
        return lines + files + " | sent " + std::to_string(sent) + " received " + std::to_string(received) +
               " | after stop: " + describe(socket_path) + " closed " + std::to_string(closed) + " joinable " +
               std::to_string(handle->thread.joinable());
    });
    // Under umask 022 a bind alone cannot give group and others write access, so 0666 shows that
    // the mode was set explicitly. That access lets a process of another user send to the socket.
    EXPECT_EQ(report, "Latency telemetry socket: " + socket_path + "\n" +
                          "dir 0755 65534:65534 / socket 0666 65534:65534 / thread named | sent 1 received 1 | after stop: missing "
                          "closed 1 joinable 0");
}

TEST(LatencySockets, ReplacesWhatAnEarlierRunLeft) {
    vztest::TempDir dir;
    std::string path = dir.file("latency.sock");
    EnvChanges env = socket_env({{"DIZIZORED_LATENCY_SOCKET", path}});

    // First leftover: a plain file at the socket path, which must give way to the new socket.
    vztest::write_file(path, "stale");
    EXPECT_EQ(bind_report(env), "Latency telemetry socket: " + path + "\nbound: " + path);

    {
        // Second leftover: closing a bound Unix socket does not remove its file, so after this
        // block a dead socket remains and would make a plain bind fail with address in use.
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
    // The first candidate binds, the second cannot: 100 letters plus the 30 of
    // /.cache/dizizored/latency.sock exceed the 108 bytes of a Linux socket address. As a
    // directory name 100 letters are still allowed, so the failure comes from the address.
    std::string long_home = dir.file(std::string(100, 'h'));
    std::string report = bind_report(socket_env({{"XDG_RUNTIME_DIR", runtime}, {"HOME", long_home}}));
    EXPECT_TRUE(report.starts_with("Latency telemetry unavailable: ")) << report;
    // Even the socket that did bind for a moment must not be announced.
    EXPECT_EQ(report.find("Latency telemetry socket: "), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\nno receiver")) << report;
    // The undo removes the socket file but leaves the directory created for it.
    EXPECT_EQ(describe(runtime + "/dizizored"), "dir 0755 0:0");
    EXPECT_EQ(describe(runtime + "/dizizored/latency.sock"), "missing");

    // A directory that cannot be made fails the same way.
    vztest::write_file(dir.file("file"), "");
    // The parent here is a plain file, so no directory can be made at that place.
    report = bind_report(socket_env({{"DIZIZORED_LATENCY_SOCKET", dir.file("file/latency.sock")}}));
    EXPECT_TRUE(report.starts_with("Latency telemetry unavailable: ")) << report;
}

TEST(LatencySockets, StopGivesUpWaitingButRemovesTheFiles) {
    vztest::TempDir dir;
    // The handle is put together by hand, without a bind. Plain files can play the sockets because
    // the stop removes them by path.
    std::optional<LatencyReceiverHandle> handle = LatencyReceiverHandle{};
    handle->socket_paths = {dir.file("a.sock"), dir.file("b.sock")};
    for (const auto& path : handle->socket_paths) vztest::write_file(path, "");
    handle->state = std::make_shared<LatencyReceiverState>();
    handle->stop = std::make_shared<std::atomic<bool>>(false);
    handle->finished = std::make_shared<std::atomic<bool>>(false);
    // A receiver that is slow to notice the stop flag.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own shared pointers, because it goes on running after the stop has let
    // go of it and must not reach into the handle.
    handle->thread = std::thread([release, finished = handle->finished] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        *finished = true;
    });
    // A copy of the pointer keeps the flag readable whatever the stop does to the handle.
    auto stop = handle->stop;

    // The thread cannot end before release is set below, so this call returns only if its wait is
    // bounded. The thread being no longer joinable afterwards therefore means it was detached, not
    // joined.
    stop_latency_receiver(handle);
    *release = true;
    EXPECT_TRUE(*stop);
    EXPECT_TRUE(handle->stopped);
    EXPECT_FALSE(handle->thread.joinable());
    EXPECT_FALSE(handle->state);
    EXPECT_EQ(describe(dir.file("a.sock")), "missing");
    EXPECT_EQ(describe(dir.file("b.sock")), "missing");

    stop_latency_receiver(handle);  // a second stop does nothing
    std::optional<LatencyReceiverHandle> none;
    // An empty handle, as left by a failed bind, is accepted too.
    stop_latency_receiver(none);
}

TEST(LatencySockets, ModeChangesOnlyOurOwnSocket) {
    vztest::TempDir dir;
    std::string socket_path = dir.file("s.sock");
    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::string target = dir.file("secret");
    vztest::write_file(target, "");
    ::chmod(target.c_str(), 0600);
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.sock").c_str()), 0);
    // A plain chmod follows links and would open up the target, so the link is refused. The target
    // itself is refused as well, because it is not a socket. Its mode must still be 0600
    // afterwards.
    EXPECT_FALSE(set_socket_file_mode(dir.file("link.sock"), 0666));
    EXPECT_FALSE(set_socket_file_mode(target, 0666));
    EXPECT_EQ(describe(target), "other 0600 0:0");

    // A second hard link makes the same socket reachable under another name, and the change is
    // refused. Once that name is unlinked, the same call on the same path succeeds.
    ASSERT_EQ(::link(socket_path.c_str(), dir.file("second-name.sock").c_str()), 0);
    EXPECT_FALSE(set_socket_file_mode(socket_path, 0666));
    ::unlink(dir.file("second-name.sock").c_str());
    EXPECT_TRUE(set_socket_file_mode(socket_path, 0666));
    EXPECT_EQ(describe(socket_path), "socket 0666 0:0");
}

}  // namespace
