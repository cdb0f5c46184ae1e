// The daemon as the installed service starts it: the command line and environment come from the
// systemd unit and the environment file that vuzazazide-desktop-user writes for the desktop
// user. With a runtime on the simulated GPU, the latency sockets and the overlay state file
// land in that user's runtime and cache directories, where the user's games look for them.
// Runs as root; an ordinary uid that no account has stands in for the desktop user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/notify_listener.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/runtime_spec_samples.hpp"
#include "support/session_peer.hpp"

namespace {

using namespace vztest;
namespace fs = std::filesystem;

const uid_t kDesktopUid = private_test_uid();
const gid_t kDesktopGid = kDesktopUid;
const std::string kDesktopRuntimeDir = "/run/user/" + std::to_string(kDesktopUid);
const std::string kPackagingDir = std::string(VZ_TEST_BUILD_DIR) + "/packaging";
// What systemd gives every system service besides the unit's own variables.
constexpr const char* kServicePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The [Service] settings of a unit file that this test needs, as written there.
struct ServiceSection {
    std::vector<std::string> exec_start;
    std::map<std::string, std::string> environment;  // Environment= lines
    std::vector<std::string> environment_files;      // EnvironmentFile= lines
    std::string watchdog_sec;
};

ServiceSection read_service_section(const std::string& unit_path) {
    ServiceSection service;
    std::ifstream in(unit_path);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        if (section != "[Service]") continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "ExecStart") service.exec_start = words(value);
        if (key == "EnvironmentFile") service.environment_files.push_back(value);
        if (key == "WatchdogSec") service.watchdog_sec = value;
        if (key == "Environment") {
            for (const auto& assignment : words(value)) {
                auto at = assignment.find('=');
                service.environment[assignment.substr(0, at)] = assignment.substr(at + 1);
            }
        }
    }
    return service;
}

// KEY=VALUE lines of an environment file; a value in double quotes loses its quotes. Lines the
// helper never writes (escapes, single quotes, continuations) fail the test.
std::map<std::string, std::string> read_environment_file(const std::string& path) {
    std::map<std::string, std::string> variables;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto equals = line.find('=');
        EXPECT_NE(equals, std::string::npos) << line;
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        EXPECT_EQ(value.find_first_of("\"'\\"), std::string::npos) << line;
        variables[line.substr(0, equals)] = value;
    }
    return variables;
}

// The daemon started from the unit's ExecStart with exactly the given environment; killed at
// the end unless it was stopped.
class ServiceProcess {
public:
    ServiceProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                   const TempDir& dir)
        : dir_(dir) {
        EnvChanges exact{environment, {}};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            exact.unset.push_back(text.substr(0, text.find('=')));
        }
        std::string program = argv.front();
        argv.erase(argv.begin());
        child_ = spawn(program, argv, exact, dir_.file("stdout.log"), dir_.file("stderr.log"));
    }
    ~ServiceProcess() { end_daemon_in_order(child_, dir_.file("stderr.log")); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    std::optional<int> stop() {
        child_.signal(SIGTERM);
        return child_.wait(30s);
    }
    std::string log() const { return read_file(dir_.file("stderr.log")) + read_file(dir_.file("stdout.log")); }

private:
    const TempDir& dir_;
    OwnedChild child_;
};

std::optional<struct stat> service_status_of(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

bool is_socket_of(const std::string& path, uid_t owner) {
    auto info = service_status_of(path);
    return info && S_ISSOCK(info->st_mode) && info->st_uid == owner;
}

bool is_directory_of(const std::string& path, uid_t owner) {
    auto info = service_status_of(path);
    return info && S_ISDIR(info->st_mode) && info->st_uid == owner;
}

// One request line sent from a client running as uid (and gid); its answer line.
std::string request_as(uid_t uid, gid_t gid, const std::string& socket_path, const std::string& line) {
    return run_in_child(
        {}, [&] { return Client(socket_path).request(line).value_or("<no answer>"); }, ChildUser{uid, gid});
}

// What a game of the desktop user sends its telemetry to: the runtime-directory socket, then
// the cache-directory one, from the user's own XDG_RUNTIME_DIR and HOME.
std::string send_as_game(const std::string& xdg_runtime_dir, const std::string& home) {
    return run_in_child(
        {},
        [&] {
            std::string report;
            for (const std::string& path :
                 {xdg_runtime_dir + "/dizizored/latency.sock", home + "/.cache/dizizored/latency.sock"}) {
                int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                const std::string datagram = R"({"v":1,"type":"status","event":"layer-loaded"})";
                bool sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                     reinterpret_cast<sockaddr*>(&address), sizeof address) >= 0;
                ::close(fd);
                report += path + (sent ? " sent\n" : " refused: " + std::string(std::strerror(errno)) + "\n");
            }
            std::ifstream overlay(home + "/.cache/dizizored/overlay-state.txt");
            std::string first_line;
            std::getline(overlay, first_line);
            report += "overlay: " + first_line + "\n";
            return report;
        },
        ChildUser{kDesktopUid, kDesktopGid});
}

TEST(InstalledService, DesktopUserEnvironmentPutsSocketsAndOverlayWhereTheUsersGamesLook) {
    ASSERT_EQ(::geteuid(), 0u) << "the service runs as root";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    // Moved into the temp dir: the user's home and runtime directory (ann's home, as a password
    // entry of the test's own names it for the helper, and /run/user/<uid> wherever the
    // environment names it), and the daemon's socket.
    const std::string home = dir.file("home");
    const std::string xdg_runtime_dir = dir.file("run-user");
    for (const auto& [path, mode] : {std::pair{home, 0755}, std::pair{xdg_runtime_dir, 0700}}) {
        ASSERT_EQ(::mkdir(path.c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(::chown(path.c_str(), kDesktopUid, kDesktopGid), 0);
    }
    write_file(dir.file("passwd"), "ann:x:" + std::to_string(kDesktopUid) + ":" + std::to_string(kDesktopGid) + "::" +
                                       home + ":/bin/sh\n");

    // The install step: the helper writes the environment file for the desktop user.
    const std::string environment_file = dir.file("desktop-user.env");
    auto helper = run_command(kPackagingDir + "/vuzazazide-desktop-user", {"--output", environment_file, "ann"},
                              {{{"VUZAZAZIDE_TEST_PASSWD", dir.file("passwd")}}, {}});
    ASSERT_EQ(helper.status, 0) << helper.err;

    ServiceSection service = read_service_section(kPackagingDir + "/vuzazazide.service");
    ASSERT_EQ(service.environment_files.size(), 1u);
    EXPECT_EQ(service.environment_files[0], "-/etc/vuzazazide/desktop-user.env") << "the file the helper writes";
    ASSERT_EQ(service.watchdog_sec, "30s");

    // The service's environment: the manager's PATH and notification variables, the unit's
    // Environment= lines, then the environment file.
    vztest::NotifyListener manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    std::map<std::string, std::string> environment{
        {"PATH", kServicePath}, {"NOTIFY_SOCKET", dir.file("notify")}, {"WATCHDOG_USEC", "30000000"}};
    for (const auto& [name, value] : service.environment) environment[name] = value;
    for (const auto& [name, value] : read_environment_file(environment_file)) environment[name] = value;

    for (auto& [name, value] : environment) {
        if (value == kDesktopRuntimeDir) value = xdg_runtime_dir;
    }
    const std::string daemon_socket = dir.file("vuzazazide.sock");
    std::vector<std::string> argv = service.exec_start;
    ASSERT_EQ(argv.size(), 4u);
    ASSERT_EQ(fs::path(argv[0]).filename(), "vuzazazide");
    ASSERT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"serve", "--socket", "/run/vuzazazide.sock"}));
    argv[0] = VZ_DAEMON_BINARY;
    argv[3] = daemon_socket;
    // Added: root's own state files and the deep-sleep roots inside the temp dir, and the
    // simulated GPU.
    environment["VUZAZAZIDE_TEST_STATE_FILE"] = dir.file("active-runtime.json");
    environment["VUZAZAZIDE_TEST_BOOT_STATE_FILE"] = dir.file("boot-runtime.json");
    environment["VUZAZAZIDE_SAVINGS_STATE_FILE"] = dir.file("energy-savings.json");
    environment["VUZAZAZIDE_TEST_RTD3_SYSFS"] = dir.file("sysfs");
    environment["VUZAZAZIDE_TEST_RTD3_PROC"] = dir.file("proc-nvidia");
    environment["LD_LIBRARY_PATH"] = std::string(VZ_TEST_BUILD_DIR) + "/fakes/gpu";
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment[name] = value;
    }

    ServiceProcess daemon(argv, environment, dir);
    ASSERT_EQ(manager.next(), "READY=1") << daemon.log();

    // The desktop user is admitted and applies a runtime with the overlay on; anyone else is
    // refused.
    nlohmann::json spec = sample_spec("stock");
    spec["gpu"]["uuid"] = kSimulatedGpu;
    spec["fan"]["enabled"] = false;
    spec["policy"]["enable_persistence_mode"] = false;
    spec["overlay"] = {{"enabled", true}, {"update_interval_s", 1}};
    std::string apply = R"({"method":"apply_runtime_spec","spec":)" + spec.dump() + "}";
    EXPECT_EQ(request_as(kDesktopUid, kDesktopGid, daemon_socket, apply).rfind(R"({"ok":true,"result":{"started":true,)", 0),
              0u)
        << daemon.log();
    // The refusal comes before any request is read.
    EXPECT_EQ(run_in_child(
                  {}, [&] { return Client(daemon_socket).read_line().value_or("<no answer>"); },
                  ChildUser{kDesktopUid - 1, kDesktopGid}),
              R"({"ok":false,"error":"daemon client uid is not allowed"})");

    const std::string runtime_socket = xdg_runtime_dir + "/dizizored/latency.sock";
    const std::string cache_dir = home + "/.cache/dizizored";
    const std::string overlay_file = cache_dir + "/overlay-state.txt";
    ASSERT_TRUE(eventually([&] { return fs::exists(overlay_file); }, 30s)) << daemon.log();
    auto overlay = service_status_of(overlay_file);
    ASSERT_TRUE(overlay.has_value());
    EXPECT_TRUE(S_ISREG(overlay->st_mode));
    EXPECT_EQ(overlay->st_uid, kDesktopUid);
    EXPECT_TRUE(is_directory_of(home + "/.cache", kDesktopUid));
    EXPECT_TRUE(is_directory_of(cache_dir, kDesktopUid));
    EXPECT_TRUE(is_socket_of(cache_dir + "/latency.sock", kDesktopUid));
    // Outside the test the runtime directory is /run/user/<uid>, whose "dizizored" directory and
    // socket the daemon also gives to the user; here it only has to be there.
    EXPECT_TRUE(fs::is_socket(runtime_socket));
    EXPECT_EQ(send_as_game(xdg_runtime_dir, home), runtime_socket + " sent\n" + cache_dir + "/latency.sock sent\n" +
                                                       "overlay: version=1\n");

    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_FALSE(fs::exists(runtime_socket));
    EXPECT_FALSE(fs::exists(cache_dir + "/latency.sock"));
    EXPECT_FALSE(fs::exists(overlay_file)) << "no game shows the figures of the ended runtime";
}

// Accounts that cannot be the desktop user are refused with the reason, and nothing is written
// (an earlier file stays as it was): root, unknown users, system accounts (below UID_MIN),
// accounts without a usable home, and ids the daemon cannot take (primary group 0, the overflow
// uid, the all-ones ids). The
// real nobody (home /nonexistent) and daemon (uid 1) are refused as they are; the other
// accounts stand in through a password file of the test's own.
TEST(InstalledService, DesktopUserHelperRefusesWhoCannotBeTheDesktopUser) {
    TempDir dir;
    const std::string helper = kPackagingDir + "/vuzazazide-desktop-user";
    const std::string output = dir.file("desktop-user.env");
    fs::create_directories(dir.file("home/ann"));
    write_file(dir.file("home/file"), "");
    const std::string passwd = dir.file("passwd");
    write_file(passwd, "ann:x:1000:1000::" + dir.file("home/ann") + ":/bin/sh\n"
                       "gone:x:1001:1001::" + dir.file("home/gone") + ":/bin/sh\n"
                       "filed:x:1002:1002::" + dir.file("home/file") + ":/bin/sh\n"
                       "rooted:x:1003:1003::/:/bin/sh\n"
                       "early:x:600:600::" + dir.file("home/ann") + ":/bin/sh\n"
                       "wheeled:x:1004:0::" + dir.file("home/ann") + ":/bin/sh\n"
                       "overflow:x:65534:1005::" + dir.file("home/ann") + ":/bin/sh\n"
                       "allones:x:4294967295:1006::" + dir.file("home/ann") + ":/bin/sh\n"
                       "groupless:x:1007:4294967295::" + dir.file("home/ann") + ":/bin/sh\n");
    const EnvChanges stand_ins{{{"VUZAZAZIDE_TEST_PASSWD", passwd}}, {}};
    const std::string low_uid_min = dir.file("login.defs");
    write_file(low_uid_min, "# ordinary accounts from 500\nUID_MIN\t\t 400\nUID_MIN 500\n");
    struct Case {
        std::vector<std::string> arguments;
        EnvChanges env;
        int status;
        std::string error;
    };
    const std::string prefix = "vuzazazide-desktop-user: ";
    const Case cases[] = {
        {{"--output", output, "root"}, {}, 1, prefix + "root has uid 0: the desktop user must be an ordinary user\n"},
        {{"--output", output, "0"}, {}, 1, prefix + "root has uid 0: the desktop user must be an ordinary user\n"},
        {{"--output", output, "no-such-user-vztest"}, {}, 1, prefix + "no such user: no-such-user-vztest\n"},
        {{"--output", output}, {{}, {"SUDO_USER"}}, 1,
         prefix + "name the desktop user (for example: sudo vuzazazide-desktop-user \"$USER\")\n"},
        {{"--output", output, "nobody", "daemon"}, {}, 2, "usage: vuzazazide-desktop-user [--output FILE] [USER]\n"},
        {{"--output", output, "nobody"}, {}, 1,
         prefix + "nobody has no home (its home directory is /nonexistent): the desktop user needs a home of its own\n"},
        {{"--output", output, "daemon"}, {}, 1,
         prefix + "daemon is a system account (uid 1 is below UID_MIN 1000): the desktop user must be an ordinary user\n"},
        {{"--output", output, "gone"}, stand_ins, 1,
         prefix + "the home directory of gone does not exist: " + dir.file("home/gone") + "\n"},
        {{"--output", output, "filed"}, stand_ins, 1,
         prefix + "the home directory of filed is not a directory: " + dir.file("home/file") + "\n"},
        {{"--output", output, "rooted"}, stand_ins, 1,
         prefix + "the home directory of rooted is /: no place for its cache and configuration\n"},
        {{"--output", output, "early"}, {{{"VUZAZAZIDE_TEST_PASSWD", passwd}, {"VUZAZAZIDE_TEST_LOGIN_DEFS", dir.file("none")}}, {}}, 1,
         prefix + "early is a system account (uid 600 is below UID_MIN 1000): the desktop user must be an ordinary user\n"},
        {{"--output", output, "wheeled"}, stand_ins, 1,
         prefix + "wheeled has primary group 0 (root's group): the daemon refuses group 0 for the desktop user; "
                  "give wheeled a primary group of its own\n"},
        {{"--output", output, "overflow"}, stand_ins, 1,
         prefix + "overflow has uid 65534, the kernel's overflow uid, which every client from a user namespace "
                  "without a mapping for it shows as: the desktop user must be an ordinary user\n"},
        {{"--output", output, "4294967295"}, stand_ins, 1,
         prefix + "allones has uid 4294967295, which system calls take for \"no uid\": the desktop user must be an "
                  "ordinary user\n"},
        {{"--output", output, "groupless"}, stand_ins, 1,
         prefix + "groupless has primary group 4294967295, which system calls take for \"no group\": give groupless "
                  "a primary group of its own\n"},
    };
    // Each refusal, first with no file there, then over the file of an earlier run.
    const std::string earlier = "DIZIZORED_DAEMON_ALLOWED_UID=1000\n";
    for (bool file_there : {false, true}) {
        if (file_there) write_file(output, earlier);
        for (const auto& c : cases) {
            auto result = run_command(helper, c.arguments, c.env);
            EXPECT_EQ(result.status, c.status) << c.error;
            EXPECT_EQ(result.err, c.error);
            if (file_there) {
                EXPECT_EQ(read_file(output), earlier) << c.error;
            } else {
                EXPECT_FALSE(fs::exists(output)) << c.error;
            }
        }
    }
    ASSERT_TRUE(fs::remove(output));
    // UID_MIN as login.defs sets it last.
    auto early = run_command(helper, {"--output", output, "early"},
                             {{{"VUZAZAZIDE_TEST_PASSWD", passwd}, {"VUZAZAZIDE_TEST_LOGIN_DEFS", low_uid_min}}, {}});
    EXPECT_EQ(early.status, 0) << early.err;
    ASSERT_TRUE(fs::remove(output));

    // Without a user argument the user who ran sudo is taken; a uid names the same user.
    auto by_sudo = run_command(helper, {"--output", output}, {{{"SUDO_USER", "ann"}, {"VUZAZAZIDE_TEST_PASSWD", passwd}}, {}});
    ASSERT_EQ(by_sudo.status, 0) << by_sudo.err;
    std::string written = read_file(output);
    ASSERT_EQ(run_command(helper, {"--output", output, "1000"}, stand_ins).status, 0);
    EXPECT_EQ(read_file(output), written);
    EXPECT_NE(written.find("\nDIZIZORED_DAEMON_ALLOWED_UID=1000\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\nHOME=\"" + dir.file("home/ann") + "\"\n"), std::string::npos) << written;
    EXPECT_EQ(fs::status(output).permissions(), fs::perms(0644));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"desktop-user.env", "home", "login.defs", "passwd"}))
        << "no temporary file left beside it";
}

}  // namespace
