// The launcher-session methods over the real socket, with real processes as the registering,
// observed and successor sessions. Each daemon scans a user id of this test alone at start-up,
// so sessions of tests running beside it never enter its table.
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "support/process.hpp"
#include "support/session_peer.hpp"

namespace {

using namespace vztest;
using Json = nlohmann::json;

std::string ok_line(const Json& result) { return Json{{"ok", true}, {"result", result}}.dump(); }
// Put together by hand because dumping an object sorts its keys, which would place "error" before
// "ok", while the daemon's error lines start with "ok". The message still goes through dump so
// that it is quoted and escaped. ok_line needs no such care, as "ok" sorts before "result".
std::string session_error_line(const std::string& message) { return R"({"ok":false,"error":)" + Json(message).dump() + "}"; }

EnvChanges scanning_user(uid_t uid) { return EnvChanges{{{"DIZIZORED_DAEMON_ALLOWED_UID", std::to_string(uid)}}, {}}; }

// Lets processes of other users reach the daemon's socket inside its private temp dir.
void open_to_other_users(const Daemon& daemon) { ::chmod(daemon.dir().path().c_str(), 0711); }

std::string register_request(const std::string& session_id, const std::string& app_id) {
    return Json{{"method", "register_launcher_session"}, {"session_id", session_id}, {"app_id", app_id}}.dump();
}

// "<daemon pid>-<nanoseconds>".
bool is_epoch_of(const Json& epoch, pid_t daemon_pid) {
    // For daemon pid 412, "412-98765" passes, while "4120-5" fails on the prefix. "412-" has to be
    // refused by its length, because the digit search below also finds nothing wrong in an empty
    // rest.
    if (!epoch.is_string()) return false;
    std::string text = epoch;
    std::string prefix = std::to_string(daemon_pid) + "-";
    if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
    return text.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Gives null when there was no answer line or it was not an object, and also when the answer has
// no result, so a failed request shows up as a mismatch in the caller's checks.
Json sessions_snapshot(Client& client) {
    auto answer = client.request(R"({"method":"launcher_sessions"})");
    if (!answer) return Json();
    Json line = Json::parse(*answer, nullptr, false);
    return line.is_object() ? line["result"] : Json();
}

std::string start_time_of(pid_t pid) {
    // The second field of the stat line is the command name in parentheses, which may itself hold
    // spaces and parentheses. Reading therefore starts after the last closing one.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    // What is left starts at field 3, the process state, so the twentieth word is field 22, the
    // start time in clock ticks since boot. A pid together with its start time tells a process
    // from a later one with the same pid.
    for (int i = 0; i < 20; ++i) fields >> field;
    return field;
}

// The session of pid in a snapshot, or null.
Json session_at(const Json& snapshot, pid_t pid) {
    for (const Json& session : snapshot["sessions"]) {
        if (session["pid"] == pid) return session;
    }
    return Json();
}

// Builds all six members of a session, so that comparing with it also fails on a member too many
// or too few.
Json session_json(const std::string& app_id, const std::string& phase, pid_t pid, const std::string& profile,
                  const std::string& session_id, bool wrapped) {
    return {{"app_id", app_id},   {"phase", phase},           {"pid", pid},
            {"profile", profile}, {"session_id", session_id}, {"wrapped", wrapped}};
}

class LauncherSessions : public ::testing::Test {
protected:
    // Peers run under other user ids, which takes root. A failed assertion in SetUp keeps the test
    // body from running at all.
    void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "session tests start processes as other users"; }
    // Holds the pid of the test process, so that test processes running at the same time use
    // different session ids.
    const std::string id_ = "sessions-" + std::to_string(::getpid());
};

// Follows the snapshot's sequence number through one daemon: it grows by one with each change to
// the table and stays put for repeated or refused requests. The steps build on each other, so
// adding an accepted request in between shifts the numbers expected later.
TEST_F(LauncherSessions, RegisterUpdateAndObserve) {
    Daemon daemon(scanning_user(private_test_uid()));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    open_to_other_users(daemon);
    Client client(daemon.socket_path());
    PeerProcess wrapper({.socket = daemon.socket_path()});
    ASSERT_TRUE(wrapper.ready());

    const std::string registered = ok_line({{"pid", wrapper.pid()}, {"session_id", id_}});
    EXPECT_EQ(wrapper.request(register_request(id_, "steam:570")), registered);
    // Repeating a registration from the same process gives the same answer and changes nothing,
    // which the sequence of 1 below confirms.
    EXPECT_EQ(wrapper.request(register_request(id_, "steam:570")), registered);
    Json snapshot = sessions_snapshot(client);
    EXPECT_EQ(snapshot["sequence"], 1);
    EXPECT_EQ(snapshot["sessions"], Json::array({session_json("steam:570", "starting", wrapper.pid(), "unconfirmed", id_, true)}));
    EXPECT_EQ(snapshot["ended"], Json::array());
    EXPECT_TRUE(is_epoch_of(snapshot["epoch"], daemon.pid())) << snapshot["epoch"];

    struct Case {
        std::string request, answer;
    };
    // The rows use the wrapper's connection, which already owns a session. A malformed request
    // must be refused for its form, with the first bad member named, before ownership matters. The
    // last row is no refusal: it is a valid update with an unknown member, which is ignored, and
    // it makes the one change seen below.
    const Case refusals[] = {
        {R"({"method":"register_launcher_session","app_id":"steam:1"})", session_error_line("invalid session_id")},
        {R"({"method":"register_launcher_session","session_id":"","app_id":"steam:1"})", session_error_line("invalid session_id")},
        {register_request(std::string(257, 's'), "steam:1"), session_error_line("invalid session_id")},
        {register_request("a\x07", "steam:1"), session_error_line("invalid session_id")},
        {R"({"method":"register_launcher_session","session_id":5,"app_id":"steam:1"})", session_error_line("invalid session_id")},
        {R"({"method":"register_launcher_session","session_id":"s"})", session_error_line("invalid app_id")},
        {register_request("s", "Steam:1"), session_error_line("invalid launcher app_id")},
        {register_request("s", "steam:"), session_error_line("invalid launcher app_id")},
        {register_request(id_ + "-other", "steam:570"), session_error_line("process already owns a different session")},
        {R"({"method":"update_launcher_session","session_id":"s","profile":"applied"})", session_error_line("invalid phase")},
        {R"({"method":"update_launcher_session","session_id":"s","phase":"running","profile":3})",
         session_error_line("invalid profile")},
        {R"({"method":"update_launcher_session","session_id":"s","phase":"exited","profile":"applied"})",
         session_error_line("invalid session state")},
        {R"({"method":"update_launcher_session","session_id":"s","phase":"running","profile":"Applied"})",
         session_error_line("invalid session state")},
        {R"({"method":"update_launcher_session","session_id":"s","phase":"running","profile":"applied"})",
         session_error_line("session is not owned by this process")},
        {Json{{"method", "update_launcher_session"}, {"session_id", id_}, {"phase", "running"}, {"profile", "applied"},
              {"extra", 1}}.dump(),
         ok_line({{"updated", true}})},
    };
    for (const auto& c : refusals) EXPECT_EQ(wrapper.request(c.request), c.answer) << c.request;
    snapshot = sessions_snapshot(client);
    // Registration was change 1 and the accepted update change 2; none of the refused rows
    // counted.
    EXPECT_EQ(snapshot["sequence"], 2);
    EXPECT_EQ(session_at(snapshot, wrapper.pid()), session_json("steam:570", "running", wrapper.pid(), "applied", id_, true));

    // A process without a session cannot report on one.
    PeerProcess stranger({.socket = daemon.socket_path()});
    ASSERT_TRUE(stranger.ready());
    // The session id sent here is a real one. Knowing it is not enough, since the update has to
    // come from the process that owns the session.
    EXPECT_EQ(stranger.request(Json{{"method", "update_launcher_session"}, {"session_id", id_}, {"phase", "failed"},
                                    {"profile", "applied"}}.dump()),
              session_error_line("session is not owned by this process"));

    // Observing a game by its own arguments, then the game's wrapper registering over it.
    PeerProcess game({.argv = {"game", "-windowed", "AppId=570"}, .socket = daemon.socket_path()});
    // Has fitting arguments but another user id, so that the ownership check is the one that
    // refuses it.
    PeerProcess foreign_game({.argv = {"game", "AppId=570"}, .uid = private_test_uid()});
    ASSERT_TRUE(game.ready() && foreign_game.ready());
    // The pid is passed as JSON so that fractions, strings and out-of-range numbers can be sent
    // through the same helper.
    auto observe = [&](const Json& pid, const std::string& app_id) {
        return client.request(Json{{"method", "observe_launcher_session"}, {"pid", pid}, {"app_id", app_id}}.dump());
    };
    // An observed session gets its id from the daemon, made of the pid and the process start time,
    // so the test can work it out from /proc.
    const std::string observed_id = "observed-" + std::to_string(game.pid()) + "-" + start_time_of(game.pid());
    EXPECT_EQ(observe(game.pid(), "steam:570"), ok_line({{"pid", game.pid()}, {"session_id", observed_id}}));
    EXPECT_EQ(observe(game.pid(), "steam:570"), ok_line({{"observed", true}}));
    // The process was started with AppId=570. An id of 57 is a prefix of that and must still not
    // match.
    EXPECT_EQ(observe(game.pid(), "steam:57"), session_error_line("launcher process identity changed"));
    // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, and is refused by its
    // value. One less is accepted as a pid and fails only when the daemon tries to watch a process
    // that does not exist.
    for (const Json& bad_pid : {Json(1), Json(0), Json(-2), Json(2.5), Json("12"), Json(4294967296)}) {
        EXPECT_EQ(observe(bad_pid, "steam:570"), session_error_line("invalid pid")) << bad_pid;
    }
    EXPECT_EQ(observe(4294967295u, "steam:570"), session_error_line("cannot watch session: No such process (os error 3)"));
    EXPECT_EQ(observe(foreign_game.pid(), "steam:570"), session_error_line("launcher process is not owned by this user"));
    snapshot = sessions_snapshot(client);
    EXPECT_EQ(session_at(snapshot, game.pid()), session_json("steam:570", "running", game.pid(), "unconfirmed", observed_id, false));

    // The registration takes over the observed entry of the same pid: the session gets the
    // registered id, goes back from running to starting and now counts as wrapped.
    EXPECT_EQ(game.request(register_request(id_ + "-game", "steam:570")),
              ok_line({{"pid", game.pid()}, {"session_id", id_ + "-game"}}));
    snapshot = sessions_snapshot(client);
    EXPECT_EQ(session_at(snapshot, game.pid()), session_json("steam:570", "starting", game.pid(), "unconfirmed", id_ + "-game", true));
    // Register, update, observe and takeover make four changes.
    EXPECT_EQ(snapshot["sequence"], 4);
}

TEST_F(LauncherSessions, ASubscriberFollowsRegistrationEndAndSuccessors) {
    const uid_t user = private_test_uid();
    Daemon daemon(scanning_user(user));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client subscriber(daemon.socket_path());
    // The unknown member is ignored here as well, and the first line sent back is a full snapshot
    // of the still empty table.
    ASSERT_TRUE(subscriber.send_raw("{\"method\":\"subscribe_launcher_sessions\",\"ignored\":1}\n"));
    auto first = subscriber.read_line();
    ASSERT_TRUE(first);
    Json opened = Json::parse(*first);
    EXPECT_TRUE(is_epoch_of(opened["result"]["epoch"], daemon.pid())) << *first;
    // The epoch differs with each daemon, so it is checked on its own and then blanked to let the
    // rest be compared as text.
    opened["result"]["epoch"] = "";
    EXPECT_EQ(opened.dump(), R"({"ok":true,"result":{"ended":[],"epoch":"","sequence":0,"sessions":[]}})");
    // Parsing and dumping sorts the keys, so the line as received is checked too for the order in
    // which it starts.
    EXPECT_TRUE(first->starts_with(R"({"ok":true,"result":{"ended":[],"epoch":")")) << *first;

    // The processes share one session id and game key in their environment, which is how the
    // daemon finds successors when the wrapper ends. The process of another user has the same
    // values and must not be chosen.
    const std::map<std::string, std::string> identity{{"DIZIZORED_SESSION_ID", id_}, {"DIZIZORED_GAME_KEY", "heroic:Q"}};
    PeerProcess wrapper({.env = identity, .socket = daemon.socket_path()});
    PeerProcess child_a({.env = identity});
    PeerProcess child_b({.env = identity});
    PeerProcess other_user({.env = identity, .uid = user});
    for (PeerProcess* process : {&wrapper, &child_a, &child_b, &other_user}) ASSERT_TRUE(process->ready());

    ASSERT_EQ(wrapper.request(register_request(id_, "heroic:Q")), ok_line({{"pid", wrapper.pid()}, {"session_id", id_}}));
    auto registered = subscriber.read_line();
    ASSERT_TRUE(registered);
    Json snapshot = Json::parse(*registered)["result"];
    EXPECT_EQ(snapshot["sequence"], 1);
    // Registering lists the wrapper alone, although other processes with the same identity are
    // already running.
    EXPECT_EQ(snapshot["sessions"], Json::array({session_json("heroic:Q", "starting", wrapper.pid(), "unconfirmed", id_, true)}));

    wrapper.end();
    // Snapshots may fold several changes; read until the end of the wrapper shows.
    std::uint64_t last_sequence = 1;
    for (;;) {
        auto line = subscriber.read_line();
        ASSERT_TRUE(line) << "no snapshot with the end of the wrapper";
        snapshot = Json::parse(*line)["result"];
        // A wake byte may arrive after the snapshot already showed its change: never older.
        EXPECT_GE(snapshot["sequence"].get<std::uint64_t>(), last_sequence);
        last_sequence = snapshot["sequence"];
        if (!snapshot["ended"].empty()) break;
    }
    // Counting on from the registration at 1, two successors and the end of the wrapper make three
    // more changes. The ended entry carries the number 4 itself.
    EXPECT_EQ(snapshot["sequence"], 4);
    Json successors = Json::array({session_json("heroic:Q", "starting", child_a.pid(), "unconfirmed", id_, true),
                                   session_json("heroic:Q", "starting", child_b.pid(), "unconfirmed", id_, true)});
    // Sessions are expected in ascending pid order. Pids wrap around, so the process started
    // second may have the lower one.
    if (child_b.pid() < child_a.pid()) std::swap(successors[0], successors[1]);
    EXPECT_EQ(snapshot["sessions"], successors);
    EXPECT_EQ(snapshot["ended"],
              Json::array({{{"sequence", 4},
                            {"session", session_json("heroic:Q", "exited", wrapper.pid(), "unconfirmed", id_, true)}}}));

    // Anything the subscriber sends ends its subscription.
    ASSERT_TRUE(subscriber.send_raw("x"));
    EXPECT_TRUE(subscriber.closed_by_server());
}

TEST_F(LauncherSessions, StartUpScanAndTheLimits) {
    const uid_t user = private_test_uid();
    std::vector<std::unique_ptr<PeerProcess>> scanned;
    // Started before the daemon, so that its start-up scan finds them. 126 sessions leave room for
    // exactly two more below the limit of 128: one observed and one registered.
    for (int i = 0; i < 126; ++i) {
        scanned.push_back(std::make_unique<PeerProcess>(PeerOptions{
            .env = {{"DIZIZORED_SESSION_ID", id_ + "-" + std::to_string(i)}, {"DIZIZORED_GAME_KEY", "steam:1"}},
            .uid = user}));
        ASSERT_TRUE(scanned.back()->ready()) << i;
    }
    Daemon daemon(scanning_user(user));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    Client client(daemon.socket_path());
    Json snapshot = sessions_snapshot(client);
    ASSERT_EQ(snapshot["sessions"].size(), 126u);
    // A process found by the scan is listed as running at once, unlike a registered one, which
    // begins as starting.
    EXPECT_EQ(snapshot["sessions"][0]["phase"], "running");
    EXPECT_EQ(snapshot["sessions"][0]["wrapped"], true);

    PeerProcess observed({.argv = {"game", "AppId=1"}, .socket = daemon.socket_path()});
    PeerProcess registering({.socket = daemon.socket_path()});
    ASSERT_TRUE(observed.ready() && registering.ready());
    ASSERT_EQ(client.request(Json{{"method", "observe_launcher_session"}, {"pid", observed.pid()}, {"app_id", "steam:1"}}.dump()),
              ok_line({{"pid", observed.pid()},
                       {"session_id", "observed-" + std::to_string(observed.pid()) + "-" + start_time_of(observed.pid())}}));
    const std::string full = ok_line({{"pid", registering.pid()}, {"session_id", id_}});
    ASSERT_EQ(registering.request(register_request(id_, "steam:1")), full);
    // 128 live sessions: a repeat still answers; anything new is refused, a replacement too.
    EXPECT_EQ(registering.request(register_request(id_, "steam:1")), full);
    // This process already has an observed session, so the takeover would not raise the number of
    // sessions. It is refused at the limit all the same.
    EXPECT_EQ(observed.request(register_request(id_ + "-x", "steam:1")), session_error_line("session limit reached"));
    EXPECT_EQ(client.request(register_request(id_ + "-y", "steam:1")), session_error_line("session limit reached"));
    snapshot = sessions_snapshot(client);
    EXPECT_EQ(snapshot["sessions"].size(), 128u);
    // 126 scanned, one observed and one registered session; the repeat and the refusals add
    // nothing.
    EXPECT_EQ(snapshot["sequence"], 128);

    const std::string subscribe = "{\"method\":\"subscribe_launcher_sessions\"}\n";
    std::vector<std::unique_ptr<Client>> subscribers;
    // Reading the first snapshot of each subscriber before opening the next makes sure that the
    // daemon has accepted all 32 before the extra one asks.
    for (int i = 0; i < 32; ++i) {
        subscribers.push_back(std::make_unique<Client>(daemon.socket_path()));
        ASSERT_TRUE(subscribers.back()->send_raw(subscribe));
        auto line = subscribers.back()->read_line();
        ASSERT_TRUE(line && line->starts_with(R"({"ok":true,"result":{"ended":[])")) << i;
    }
    Client refused(daemon.socket_path());
    ASSERT_TRUE(refused.send_raw(subscribe));
    // A refused subscriber is told why before its connection is closed.
    EXPECT_EQ(refused.read_line(), session_error_line("session subscriber limit reached"));
    EXPECT_TRUE(refused.closed_by_server());

    // One subscriber leaves; its place is free again once the daemon has seen it go.
    ASSERT_TRUE(subscribers.front()->send_raw("bye\n"));
    EXPECT_TRUE(subscribers.front()->closed_by_server());
    // The client may see its connection closed before the daemon has given the place back, so the
    // attempt is repeated with a new connection each time. value_or turns a missing line into an
    // empty string, which counts as a failed attempt.
    EXPECT_TRUE(eventually([&] {
        Client late(daemon.socket_path());
        return late.send_raw(subscribe) && late.read_line().value_or("").starts_with(R"({"ok":true)");
    }));
}

TEST_F(LauncherSessions, ReconcileScansTheCallersOwnProcesses) {
    const uid_t user = private_test_uid(1);
    Daemon daemon(scanning_user(user));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    open_to_other_users(daemon);
    // Served once the start-up scan is over: the game below starts after it.
    Client client(daemon.socket_path());
    // Besides checking that the table is empty, this request has to be answered before the game
    // starts. Otherwise the start-up scan might find the game and the reconcile below would prove
    // nothing.
    EXPECT_EQ(sessions_snapshot(client)["sessions"], Json::array());
    PeerProcess game({.env = {{"DIZIZORED_SESSION_ID", id_}, {"DIZIZORED_GAME_KEY", "faugus:g"}}, .uid = user});
    PeerProcess caller({.socket = daemon.socket_path(), .uid = user});
    ASSERT_TRUE(game.ready() && caller.ready());
    // The game is running but has neither registered nor been observed, so it stays unlisted until
    // somebody asks for a scan.
    EXPECT_EQ(sessions_snapshot(client)["sessions"], Json::array());

    // Sent from a process of the same user as the game, because the scan covers the caller's own
    // processes. The answer is already the new snapshot. The caller is not in it, as it carries no
    // session identity in its environment.
    std::optional<Json> answer = caller.request_json(R"({"method":"reconcile_launcher_sessions"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"]["sessions"],
              Json::array({session_json("faugus:g", "running", game.pid(), "unconfirmed", id_, true)}));
    EXPECT_EQ((*answer)["result"]["sequence"], 1);
}

// Forks a process that connects to socket_path, sends `first` and reads its answer (when `first`
// is not empty), hands the connection to a child of its own and exits: 0, or 1 when it could not
// connect or the first exchange failed. The child waits for a byte on go, then sends `later` on
// the connection and copies the answer to reply. Only async-signal-safe calls after the fork.
pid_t connect_and_hand_over(const std::string& socket_path, const std::string& first, const std::string& later, int go,
                            int reply) {
    pid_t connector = ::fork();
    // The test process leaves here with the connector's pid, or with -1 when the fork failed; the
    // code below runs in the connector.
    if (connector != 0) return connector;
    char answer[512];
    // The connection is made after the fork, so the pid the kernel records for the socket's peer
    // is the connector's. It stays so when a child later writes on the same descriptor.
    int fd = connect_unix(socket_path);
    if (fd < 0) ::_exit(1);
    if (!first.empty() && (::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size()) ||
                           ::read(fd, answer, sizeof answer) <= 0)) {
        ::_exit(1);
    }
    // The child inherits the connected descriptor, so the connection stays open after the
    // connector has exited. Each process leaves with _exit, which skips the exit handlers and
    // stdio buffers copied from the test process.
    if (::fork() == 0) {
        char byte;
        // Blocks until the test has arranged the situation it wants, so that the later request is
        // never sent too early.
        if (::read(go, &byte, 1) == 1) {
            (void)!::write(fd, later.data(), later.size());
            ssize_t got = ::read(fd, answer, sizeof answer);
            if (got > 0) (void)!::write(reply, answer, static_cast<std::size_t>(got));
        }
        ::_exit(0);
    }
    ::_exit(0);
}

// A process connects and dies; its pid is taken over by a process of another user (clone3 with
// set_tid picks that very pid) while a child of the first process still holds the connection.
// The socket's credentials still show the old pid: nothing may be registered for the newcomer.
TEST_F(LauncherSessions, ACallerWhosePidWasTakenOverIsNotRegistered) {
    Daemon daemon(scanning_user(private_test_uid()));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    const std::string request = register_request(id_ + "-reused", "steam:570") + "\n";
    int go[2], reply[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(reply, O_CLOEXEC), 0);
    // With nothing to send first, the connector only connects. The registration goes out later,
    // when its pid belongs to somebody else.
    const pid_t connector = connect_and_hand_over(daemon.socket_path(), "", request, go[0], reply[1]);
    ::close(go[0]);
    ::close(reply[1]);
    // Waiting also reaps the connector. Until then its pid is still taken, and clone3 could not
    // hand it out again.
    ASSERT_EQ(wait_exit(connector), std::optional<int>(0));

    const uid_t stranger = private_test_uid(1);
    std::uint64_t wanted_pid = static_cast<std::uint64_t>(connector);
    clone_args args{};
    args.exit_signal = SIGCHLD;
    // set_tid points to an array of pids, one for each pid namespace level. A single entry picks
    // the pid in the current namespace only. Choosing a pid needs privileges, which the fixture's
    // check for root provides.
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted_pid);
    args.set_tid_size = 1;
    const pid_t parent = ::getpid();
    // Without flags and without a stack of its own the child continues here like a forked one,
    // with 0 as its result.
    long cloned = ::syscall(SYS_clone3, &args, sizeof args);
    if (cloned == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Supplementary groups and the group id have to be changed before the user id, because
        // giving up root also gives up the right to change them. The parent check ends the child
        // if the test process is already gone.
        if (::getppid() != parent || ::setgroups(0, nullptr) != 0 || ::setgid(stranger) != 0 || ::setuid(stranger) != 0) {
            ::_exit(126);
        }
        // The newcomer has nothing to do but keep the pid occupied while the daemon looks at it.
        for (;;) ::pause();
    }
    ASSERT_EQ(cloned, connector) << std::strerror(errno);
    OwnedChild newcomer(static_cast<pid_t>(cloned));
    // clone3 returns before the child has changed its ids. The owner of its directory under /proc
    // shows the effective user, so this waits until the pid really belongs to the other user.
    // Asking sooner could let the daemon still see a root process.
    ASSERT_TRUE(eventually([&] {
        struct stat info {};
        return ::stat(("/proc/" + std::to_string(connector)).c_str(), &info) == 0 && info.st_uid == stranger;
    }));

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    std::string buffer;
    auto answer = read_line_from(reply[0], buffer, std::chrono::seconds(20));
    ::close(reply[0]);
    // Where the kernel has no SO_PEERPIDFD, the pidfd opened for the pid is found to name
    // another user's process.
    EXPECT_EQ(answer, session_error_line(emulating_linux_6_1() ? "caller process " + std::to_string(connector) +
                                                                     " no longer belongs to the connecting user"
                                                               : "session process already exited"));
    Client client(daemon.socket_path());
    // The refusal alone does not show that the table was left untouched, so the snapshot is
    // checked for the reused pid as well.
    EXPECT_TRUE(session_at(sessions_snapshot(client), connector).is_null()) << sessions_snapshot(client).dump();
}


// A process registers and ends while a child of it still holds its connection: an update sent
// on that connection comes from no process that owns the session.
TEST_F(LauncherSessions, AnUpdateFromACallerThatEndedIsNotOwned) {
    Daemon daemon(scanning_user(private_test_uid()));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    const std::string session_id = id_ + "-ended";
    const std::string registration = register_request(session_id, "steam:570") + "\n";
    const std::string update = Json{{"method", "update_launcher_session"}, {"session_id", session_id},
                                    {"phase", "running"}, {"profile", "applied"}}.dump() +
                               "\n";
    int go[2], reply[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(reply, O_CLOEXEC), 0);
    // Here the connector sends the registration itself and reads an answer before it exits, so the
    // session exists under its pid. The update is left to the child that inherits the connection.
    const pid_t connector = connect_and_hand_over(daemon.socket_path(), registration, update, go[0], reply[1]);
    ::close(go[0]);
    ::close(reply[1]);
    ASSERT_EQ(wait_exit(connector), std::optional<int>(0));
    Client client(daemon.socket_path());
    // The update must reach a daemon that has already noticed the end of the owner. Exit is
    // noticed on the daemon's own time, so the snapshot is polled until the session is among the
    // ended ones.
    EXPECT_TRUE(eventually([&] { return sessions_snapshot(client)["ended"].size() == 1; }))
        << sessions_snapshot(client).dump();

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    std::string buffer;
    auto answer = read_line_from(reply[0], buffer, std::chrono::seconds(20));
    ::close(reply[0]);
    // The session id is correct and the connection is the one that registered it, yet neither
    // stands in for a living owner.
    EXPECT_EQ(answer, session_error_line("session is not owned by this process"));
}

// A daemon out of descriptors cannot pin the caller of an update down: the answer names that
// failure instead of telling the session's own process that it does not own the session, and
// the same update goes through once the daemon has descriptors again. The daemon's descriptor
// limit is lowered from outside, so every descriptor it opens fails with EMFILE.
TEST_F(LauncherSessions, AnUpdateTheDaemonCannotCheckAnswersTheFailure) {
    Daemon daemon(scanning_user(private_test_uid()));
    ASSERT_TRUE(daemon.ready()) << daemon.stderr_text();
    PeerProcess wrapper({.socket = daemon.socket_path()});
    ASSERT_TRUE(wrapper.ready());
    // Registered while descriptors can still be opened, over the connection that the update will
    // use later. Descriptors already open go on working under a lowered limit, so that connection
    // can still carry the request and its answer.
    ASSERT_EQ(wrapper.request(register_request(id_, "steam:570")),
              ok_line({{"pid", wrapper.pid()}, {"session_id", id_}}));
    const std::string update = Json{{"method", "update_launcher_session"}, {"session_id", id_}, {"phase", "running"},
                                    {"profile", "applied"}}.dump();

    rlimit saved{};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    // Only the soft limit drops to 0. The hard limit keeps its value, so the saved pair can be put
    // back as it was.
    const rlimit no_descriptors{0, saved.rlim_max};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &no_descriptors, nullptr), 0);
    // The answer is only stored here and compared after the limit has been restored, so the daemon
    // spends no longer than this one request without descriptors.
    auto answer = wrapper.request(update);
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_EQ(answer, session_error_line("cannot identify the caller process: Too many open files (os error 24)"));

    // The very same request succeeds now, so the failure was a passing one and the wrapper had
    // kept its session.
    EXPECT_EQ(wrapper.request(update), ok_line({{"updated", true}}));
    // Opened only now, because the daemon needs a free descriptor to accept another connection.
    Client client(daemon.socket_path());
    EXPECT_EQ(session_at(sessions_snapshot(client), wrapper.pid()),
              session_json("steam:570", "running", wrapper.pid(), "applied", id_, true));
}

}  // namespace
