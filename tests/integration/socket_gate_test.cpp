// The peer-UID gate with real clients of other uids (the tests run as root and switch uid
// in forked children).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/process.hpp"

namespace {

using namespace vztest;

constexpr uid_t nobody = 65534;
const std::string uid_refusal = R"({"ok":false,"error":"daemon client uid is not allowed"})";
const std::string root_refusal_log =
    "ERROR vuzazazide: refusing client connections: running as root with no DIZIZORED_DAEMON_ALLOWED_UID configured. "
    "Reinstall the service from the Dizizored UI (or set the allowed UID in the unit) so the peer-UID gate can "
    "enforce access.\n";

bool become(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

// The daemon binary on a socket in a directory every uid may use, run as daemon_uid with
// DIZIZORED_DAEMON_ALLOWED_UID set to allowed (unset when none).
class GateDaemon {
public:
    GateDaemon(uid_t daemon_uid, std::optional<std::string> allowed) {
        ::chmod(dir_.path().c_str(), 0777);
        EnvChanges env;
        env.unset.push_back("DIZIZORED_DAEMON_ALLOWED_UID");
        if (allowed) env.set.emplace("DIZIZORED_DAEMON_ALLOWED_UID", *allowed);
        env.set.emplace("VUZAZAZIDE_TEST_STATE_FILE", dir_.file("active-runtime.json"));
        env.set.emplace("VUZAZAZIDE_TEST_BOOT_STATE_FILE", dir_.file("boot-runtime.json"));
        env.set.emplace("VUZAZAZIDE_SAVINGS_STATE_FILE", dir_.file("energy-savings.json"));
        Rtd3Tree(dir_.file("sysfs"), dir_.file("proc-nvidia")).add(desktop_gpu());
        env.set.emplace("VUZAZAZIDE_TEST_RTD3_SYSFS", dir_.file("sysfs"));
        env.set.emplace("VUZAZAZIDE_TEST_RTD3_PROC", dir_.file("proc-nvidia"));
        std::vector<std::string> env_text = child_environment(env);
        std::string program = VZ_DAEMON_BINARY;
        std::vector<std::string> argv_text{program, "serve", "--socket", socket_path()};
        std::string err_path = dir_.file("stderr.log");
        std::vector<char*> argv;
        for (auto& text : argv_text) argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& text : env_text) envp.push_back(text.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(err, 2);
            if (daemon_uid != 0 && !become(daemon_uid)) ::_exit(126);
            // After the uid change, which clears it: the daemon dies with the test process.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            close_inherited_descriptors();
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        child_ = OwnedChild(pid);
        ready_ = eventually([&] { return log().find("listening on ") != std::string::npos; });
    }
    ~GateDaemon() { end_daemon_in_order(child_, dir_.file("stderr.log")); }
    GateDaemon(const GateDaemon&) = delete;
    GateDaemon& operator=(const GateDaemon&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }
    std::string socket_path() const { return dir_.file("daemon.sock"); }
    std::string log() const { return read_file(dir_.file("stderr.log")); }

private:
    TempDir dir_;
    OwnedChild child_;
    bool ready_ = false;
};

// Runs talk in a child that has become uid, connected to socket_path, and returns what talk
// heard (or why it could not start).
template <typename Talk>
std::string heard_as(uid_t uid, const std::string& socket_path, Talk talk) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string heard;
        if (!become(uid)) {
            heard = "setuid failed";
        } else {
            Client client(socket_path);
            heard = client.connected() ? talk(client) : "connect failed";
        }
        (void)!::write(channel[1], heard.data(), heard.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string heard;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(channel[0], chunk, sizeof chunk)) > 0) heard.append(chunk, static_cast<std::size_t>(got));
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return heard;
}

// Asks client_identity and then status as uid, and returns every line it got before the server
// closed or the second answer arrived.
std::string talk_as(uid_t uid, const std::string& socket_path) {
    return heard_as(uid, socket_path, [](Client& client) {
        std::string heard;
        client.send_raw(R"({"method":"client_identity"})" "\n");
        if (auto first = client.read_line()) heard += *first + "\n";
        client.send_raw(R"({"method":"status"})" "\n");
        if (auto second = client.read_line()) heard += second->substr(0, 29) + "\n";
        return heard;
    });
}

// Talks as uid the way socat does: writes its request first, then reads; and it writes late,
// once the daemon's answer is already there to read. Returns what it read up to the end of the
// stream, or how its write failed.
std::string write_then_read_as(uid_t uid, const std::string& socket_path) {
    return heard_as(uid, socket_path, [](Client& client) {
        if (pollfd answer{client.fd(), POLLIN, 0}; ::poll(&answer, 1, 20000) != 1) return std::string("nothing to read");
        if (!client.send_raw(R"({"method":"status"})" "\n")) {
            return std::string("write failed: ") + std::strerror(errno);
        }
        std::string heard;
        while (auto line = client.read_line()) heard += *line + "\n";
        return heard;
    });
}

// Descriptors and threads of a process.
std::size_t directory_entry_count(const std::string& directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
    return count;
}

std::string admitted_as(uid_t uid) {
    return "\"uid\":" + std::to_string(uid) + "}}\n" + R"({"ok":true,"result":{"state":)" + "\n";
}

size_t gate_occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(PeerUidGate, AdmitsByTheTrimmedAllowedUidOrRoot) {
    ASSERT_EQ(::geteuid(), 0u) << "the gate tests switch uids and need root";
    struct Peer {
        uid_t uid;
        bool admitted;
    };
    struct Case {
        const char* name;
        uid_t daemon_uid;
        std::optional<std::string> allowed;
        std::vector<Peer> clients;
        bool logs_root_refusal;
    };
    const Case cases[] = {
        {"trailing blank is trimmed", 0, "65534 ", {{nobody, true}, {0, true}, {1000, false}}, false},
        {"no-break space is trimmed", 0, "\xC2\xA0" "65534\t", {{nobody, true}}, false},
        {"leading zero never matches", 0, "065534", {{nobody, false}, {0, true}}, false},
        {"plus sign never matches", 0, "+65534", {{nobody, false}, {0, true}}, false},
        {"root daemon without the variable", 0, std::nullopt, {{0, false}, {nobody, false}, {0, false}}, true},
        {"blank value counts as unset", 0, " \t ", {{nobody, false}, {0, false}}, true},
        {"invalid UTF-8 counts as unset", 0, "\xFF" "65534", {{nobody, false}, {0, false}}, true},
        {"non-root daemon without the variable", nobody, std::nullopt, {{0, true}, {nobody, true}, {1000, true}}, false},
    };
    for (const auto& c : cases) {
        GateDaemon daemon(c.daemon_uid, c.allowed);
        ASSERT_TRUE(daemon.ready()) << c.name << "\n" << daemon.log();
        for (const auto& client : c.clients) {
            std::string heard = talk_as(client.uid, daemon.socket_path());
            if (client.admitted) {
                EXPECT_NE(heard.find(admitted_as(client.uid)), std::string::npos) << c.name << " uid " << client.uid << ": " << heard;
            } else {
                EXPECT_EQ(heard, uid_refusal + "\n") << c.name << " uid " << client.uid;
            }
        }
        std::string log = daemon.log();
        EXPECT_EQ(gate_occurrences(log, root_refusal_log), c.logs_root_refusal ? 1u : 0u) << c.name << "\n" << log;
        EXPECT_EQ(gate_occurrences(log, "ERROR"), c.logs_root_refusal ? 1u : 0u) << c.name << "\n" << log;
    }
}

// A refused client that writes its request before it reads still reads why it was refused: the
// daemon keeps the connection open, its own writing side shut, until the request has come.
TEST(PeerUidGate, ARefusedClientThatWritesFirstReadsTheRefusal) {
    ASSERT_EQ(::geteuid(), 0u) << "the gate tests switch uids and need root";
    GateDaemon daemon(0, "1000");
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    for (int attempt = 0; attempt < 20; ++attempt) {
        EXPECT_EQ(write_then_read_as(nobody, daemon.socket_path()), uid_refusal + "\n") << "attempt " << attempt;
    }
    EXPECT_EQ(gate_occurrences(daemon.log(), "ERROR"), 0u) << daemon.log();
}

// A flood of refused clients takes no thread, and the refused connections kept open for their
// clients to read are few: beyond them the oldest is closed, its refusal already sent.
TEST(PeerUidGate, AFloodOfRefusedClientsTakesNoThreadAndFewDescriptors) {
    ASSERT_EQ(::geteuid(), 0u) << "the gate tests switch uids and need root";
    // A root daemon without an allowed uid refuses every client, this root test too.
    GateDaemon daemon(0, std::nullopt);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    const std::string tasks = "/proc/" + std::to_string(daemon.pid()) + "/task";
    const std::string descriptors = "/proc/" + std::to_string(daemon.pid()) + "/fd";
    {
        // Settled: the first refusal is behind it, the start-up threads are all there.
        Client first(daemon.socket_path());
        ASSERT_EQ(first.read_line(), uid_refusal);
    }
    const std::size_t threads_before = directory_entry_count(tasks);
    const std::size_t descriptors_before = directory_entry_count(descriptors);

    // Clients that neither write nor hang up: each holds its refused connection as long as the
    // daemon lets it.
    constexpr std::size_t kClients = 300;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(daemon.socket_path()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Refused in order: the last refusal read means every client has been refused.
    ASSERT_EQ(clients.back()->read_line(), uid_refusal);
    // A one-shot start-up thread may still end meanwhile; none is added.
    EXPECT_LE(directory_entry_count(tasks), threads_before);
    // Settles as the last client is added to those kept, which closes the oldest.
    EXPECT_TRUE(eventually([&] { return directory_entry_count(descriptors) <= descriptors_before + 64; }))
        << directory_entry_count(descriptors) - descriptors_before << " refused connections kept open";
    for (std::size_t i = 0; i < kClients; ++i) {
        if (i + 1 < kClients) {
            EXPECT_EQ(clients[i]->read_line(), uid_refusal) << i;
        }
        EXPECT_TRUE(clients[i]->closed_by_server()) << i;
    }
    EXPECT_LE(directory_entry_count(tasks), threads_before);
    EXPECT_EQ(gate_occurrences(daemon.log(), root_refusal_log), 1u) << daemon.log();
}

}  // namespace
