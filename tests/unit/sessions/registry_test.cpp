// The session registry in this process: registration rules, report transitions, exit watches,
// successors, the ended history and the session links that game runtimes hold.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <atomic>
#include <thread>

#include "sessions/launcher_identity.hpp"
#include "sessions/methods.hpp"
#include "sessions/registry.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/session_peer.hpp"
#include "support/session_support.hpp"

namespace {

using namespace vztest;
using Json = nlohmann::json;

// The record starts in phase "starting" with profile "unconfirmed", owned by the real user of the
// test process. Tests that need another phase, profile or owner overwrite the field before they
// register the record.
SessionRecord record_for(pid_t pid, std::string session_id, bool wrapped, std::string app_id = "steam:1") {
    return SessionRecord{static_cast<std::uint32_t>(pid), std::move(app_id), std::move(session_id), "starting",
                         "unconfirmed", wrapped, static_cast<std::uint32_t>(::getuid())};
}

// Opens a descriptor for the record's pid and moves both into the registry, which owns the
// descriptor from then on. A failed open comes back through the same Result, so a test that
// compares error texts also notices when the registry was never reached.
Result<Json> register_pid(SessionRecord record) {
    Result<UniqueFd> pidfd = open_pidfd(record.pid);
    if (!pidfd) return fail(pidfd.error());
    return register_session(std::move(record), std::move(*pidfd));
}

// Tests read this counter before and after a call to tell a change of the table from a call that
// was accepted but ignored. Ends recorded by exit watches move it as well, so a test has to wait
// for the ends it causes before it counts.
std::uint64_t sequence_now() { return launcher_sessions_snapshot()["sequence"].get<std::uint64_t>(); }

std::optional<Json> ended_entry(pid_t pid) {
    const Json snapshot = launcher_sessions_snapshot();
    // The history is ordered oldest first, so if a pid appears twice, the older entry is returned.
    // The entry is copied because the snapshot dies with this function.
    for (const Json& entry : snapshot["ended"]) {
        if (entry["session"]["pid"] == pid) return entry;
    }
    return std::nullopt;
}

int exit_watch_threads() {
    int count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    while (const dirent* task = ::readdir(tasks.get())) {
        if (task->d_name[0] == '.') continue;
        std::string name = read_file("/proc/self/task/" + std::string(task->d_name) + "/comm");
        // The kernel ends the comm text with a newline, so the comparison includes it. The name is
        // exactly 15 characters, the longest a Linux thread name can be; a longer one would not
        // match in full.
        if (name == "dz-session-exit\n") ++count;
    }
    return count;
}

bool hung_up(int fd) {
    pollfd wait{fd, POLLIN, 0};
    // POLLHUP is reported even though only POLLIN was asked for. Readable data alone does not
    // count as a hang-up, and the zero timeout makes this a check of the present moment that
    // callers repeat when they need to wait.
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLHUP) != 0;
}

TEST(SessionRegistry, RegistrationRules) {
    const std::string id = "rules-" + std::to_string(::getpid());
    // Both children have to stay alive for the whole test: the end of either would be recorded by
    // its exit watch and move the sequence under the checks.
    OwnedChild wrapped_child = idle_child(), observed_child = idle_child();
    const std::uint64_t before = sequence_now();

    Json result = {{"pid", wrapped_child.pid()}, {"session_id", id}};
    EXPECT_EQ(*register_pid(record_for(wrapped_child.pid(), id, true)), result);
    // A repeat answers the same and changes nothing.
    EXPECT_EQ(*register_pid(record_for(wrapped_child.pid(), id, true)), result);
    // Two registrations but one step of the sequence: the repeat was recognised as the same
    // session.
    EXPECT_EQ(sequence_now(), before + 1);
    EXPECT_EQ(register_pid(record_for(wrapped_child.pid(), id + "-other", true)).error(),
              "process already owns a different session");
    // The session id is the same here and only the app id differs, so both belong to what makes a
    // session the same one.
    EXPECT_EQ(register_pid(record_for(wrapped_child.pid(), id, true, "steam:2")).error(),
              "process already owns a different session");

    // An unwrapped (observed) record is replaced by another session at its pid.
    ASSERT_TRUE(register_pid(record_for(observed_child.pid(), "observed-" + id, false)));
    // The replacement is allowed because the stored record is unwrapped. The wrapped record above
    // refused a different session id under otherwise equal conditions.
    ASSERT_TRUE(register_pid(record_for(observed_child.pid(), id + "-wrapper", true)));
    EXPECT_EQ(session_record_at(observed_child.pid())->session_id, id + "-wrapper");
    EXPECT_TRUE(session_record_at(observed_child.pid())->wrapped);

    // A process that has ended but was not reaped yet still has a descriptor; it is refused.
    pid_t gone = ::fork();
    // _exit skips the exit handlers and stream buffers that the child copied from the test
    // process, so nothing of the test run is repeated.
    if (gone == 0) ::_exit(0);
    // The pid stays valid because nobody has waited for the child yet; after waitpid it could
    // belong to another process.
    Result<UniqueFd> pidfd = open_pidfd(gone);
    ASSERT_TRUE(pidfd);
    pollfd exited{pidfd->get(), POLLIN, 0};
    // A pidfd becomes readable when its process ends. Waiting for that first makes the refusal
    // certain instead of a race with the child's exit.
    ASSERT_EQ(::poll(&exited, 1, 20000), 1);
    std::uint64_t sequence = sequence_now();
    EXPECT_EQ(register_session(record_for(gone, id + "-gone", true), std::move(*pidfd)).error(),
              "session process already exited");
    EXPECT_FALSE(session_record_at(gone));
    EXPECT_EQ(sequence_now(), sequence);
    ::waitpid(gone, nullptr, 0);
}

TEST(SessionRegistry, ReportTransitions) {
    struct Case {
        std::string name;
        // The stored pair is what gets registered, the next pair is what is reported, and the
        // expected pair is what the table must then hold. The last member tells whether the
        // sequence moves by one.
        std::string stored_phase, stored_profile;
        std::string phase, profile;
        std::string expected_phase, expected_profile;
        bool changes;
    };
    // Phase and profile are judged separately while the phase is acceptable: starting/applied with
    // a report of running/not-applied becomes running/applied. A report that would move the phase
    // backwards, or away from failed, is dropped whole, so its profile is not taken either.
    const Case cases[] = {
        {"starting to running", "starting", "unconfirmed", "running", "applied", "running", "applied", true},
        {"profile only", "running", "unconfirmed", "running", "not-applied", "running", "not-applied", true},
        {"running never returns to starting, profile ignored too", "running", "unconfirmed", "starting", "applied",
         "running", "unconfirmed", false},
        {"failed is final", "failed", "unconfirmed", "running", "applied", "failed", "unconfirmed", false},
        {"applied stays applied, the phase still moves", "starting", "applied", "running", "not-applied", "running",
         "applied", true},
        {"the same state again", "running", "applied", "running", "applied", "running", "applied", false},
        {"applied stays, nothing else new", "running", "applied", "running", "unconfirmed", "running", "applied",
         false},
        {"starting to failed", "starting", "unconfirmed", "failed", "not-applied", "failed", "not-applied", true},
    };
    const std::string id = "report-" + std::to_string(::getpid());
    for (const auto& c : cases) {
        OwnedChild child = idle_child();
        SessionRecord record = record_for(child.pid(), id, true);
        record.phase = c.stored_phase;
        record.profile = c.stored_profile;
        ASSERT_TRUE(register_pid(record)) << c.name;
        // Read after the registration, which moves the sequence itself, so that the difference
        // below counts the report alone.
        std::uint64_t before = sequence_now();
        // A report that changes nothing still succeeds; only the stored record and the sequence
        // show that it was ignored.
        ASSERT_TRUE(update_session_state(child.pid(), id, c.phase, c.profile)) << c.name;
        std::optional<SessionRecord> stored = session_record_at(child.pid());
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->phase, c.expected_phase) << c.name;
        EXPECT_EQ(stored->profile, c.expected_profile) << c.name;
        EXPECT_EQ(sequence_now(), before + (c.changes ? 1 : 0)) << c.name;
        EXPECT_EQ(update_session_state(child.pid(), id + "-other", "running", "applied").error(),
                  "session is not owned by this process")
            << c.name;
        // Its end is recorded before the next case counts changes.
        const pid_t pid = child.pid();
        child.end();
        ASSERT_TRUE(eventually([&] { return !session_record_at(pid); })) << c.name;
    }
    // The test process has no session under this id, and the answer is the same as for a wrong id
    // at a registered pid.
    EXPECT_EQ(update_session_state(static_cast<std::uint32_t>(::getpid()), id, "running", "applied").error(),
              "session is not owned by this process");
}

TEST(SessionRegistry, AWrappedSessionMovesToItsUsersSuccessorsAndKeepsItsLink) {
    ASSERT_EQ(::geteuid(), 0u) << "the successor test starts processes as another user";
    const uid_t user = private_test_uid();
    const std::string id = "moves-" + std::to_string(::getpid());
    // These two variables are the identity a successor is matched by. The game key has to equal
    // the app id of the record registered below.
    const std::map<std::string, std::string> identity{{"DIZIZORED_SESSION_ID", id}, {"DIZIZORED_GAME_KEY", "steam:9"}};
    PeerProcess first({.env = identity, .uid = user});
    PeerProcess successor_a({.env = identity, .uid = user});
    PeerProcess successor_b({.env = identity, .uid = user});
    PeerProcess other_user({.env = identity});  // same identity, but the test's own user
    PeerProcess other_game({.env = {{"DIZIZORED_SESSION_ID", id}, {"DIZIZORED_GAME_KEY", "steam:8"}}, .uid = user});
    // All five must be running with their environment before the first one ends, or a missing
    // successor would say nothing about the matching.
    for (PeerProcess* process : {&first, &successor_a, &successor_b, &other_user, &other_game}) {
        ASSERT_TRUE(process->ready());
    }
    SessionRecord record = record_for(first.pid(), id, true, "steam:9");
    // record_for filled in the test's own user. The owner takes part in the matching, which is why
    // other_user, with the same environment, gets no record.
    record.owner_uid = user;
    record.phase = "running";
    ASSERT_TRUE(register_pid(record));

    Result<std::optional<UniqueFd>> link = duplicate_wrapped_session_link(first.pid());
    // There are two layers: the Result tells whether the call worked, the optional whether the
    // session has a link at all.
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->has_value());
    EXPECT_GE((*link)->get(), 3);
    EXPECT_FALSE(hung_up((*link)->get()));

    first.end();
    ASSERT_TRUE(eventually([&] { return ended_entry(first.pid()).has_value(); }));
    std::optional<Json> ended = ended_entry(first.pid());
    EXPECT_EQ((*ended)["session"]["phase"], "exited");
    // No further wait is needed here: once the end shows in the history, the successors are
    // expected to be in the table already. They take over the phase "running" instead of beginning
    // at "starting".
    for (PeerProcess* process : {&successor_a, &successor_b}) {
        std::optional<SessionRecord> moved = session_record_at(process->pid());
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->session_id, id);
        EXPECT_EQ(moved->phase, "running");
        EXPECT_TRUE(moved->wrapped);
    }
    EXPECT_FALSE(session_record_at(other_user.pid()));
    EXPECT_FALSE(session_record_at(other_game.pid()));
    // A later game runtime of the same session shares the same link.
    Result<std::optional<UniqueFd>> again = duplicate_wrapped_session_link(successor_a.pid());
    ASSERT_TRUE(again && again->has_value());

    successor_a.end();
    ASSERT_TRUE(eventually([&] { return ended_entry(successor_a.pid()).has_value(); }));
    // successor_b still carries the session, so the link must stay open although two of its three
    // processes have ended.
    EXPECT_FALSE(hung_up((*link)->get()));
    successor_b.end();
    EXPECT_TRUE(eventually([&] { return hung_up((*link)->get()); }));
    // Both descriptors are duplicates of one link, so the second hangs up together with the first
    // and needs no wait of its own.
    EXPECT_TRUE(hung_up((**again).get()));
}

TEST(SessionRegistry, LinksOnlyForWrappedSessions) {
    OwnedChild observed = idle_child();
    ASSERT_TRUE(register_pid(record_for(observed.pid(), "observed-link-" + std::to_string(::getpid()), false)));
    // An unwrapped session, impossible pids and a process without a record all give a successful
    // but empty answer, not an error.
    for (std::int32_t pid : {observed.pid(), 0, -1, static_cast<std::int32_t>(::getpid())}) {
        Result<std::optional<UniqueFd>> link = duplicate_wrapped_session_link(pid);
        ASSERT_TRUE(link) << pid;
        EXPECT_FALSE(link->has_value()) << pid;
    }
}

TEST(SessionRegistry, AFailedSessionEndsWithoutSuccessors) {
    const std::string id = "failed-" + std::to_string(::getpid());
    const std::map<std::string, std::string> identity{{"DIZIZORED_SESSION_ID", id}, {"DIZIZORED_GAME_KEY", "steam:3"}};
    PeerProcess ending({.env = identity});
    // It has the same identity and user as the ending process, so it would qualify as a successor.
    // Only the phase "failed" keeps the session from moving to it.
    PeerProcess would_follow({.env = identity});
    ASSERT_TRUE(ending.ready() && would_follow.ready());
    SessionRecord record = record_for(ending.pid(), id, true, "steam:3");
    record.phase = "failed";
    ASSERT_TRUE(register_pid(record));
    ending.end();
    ASSERT_TRUE(eventually([&] { return ended_entry(ending.pid()).has_value(); }));
    // The phase "failed" is kept in the history, where other sessions end as "exited".
    EXPECT_EQ((*ended_entry(ending.pid()))["session"]["phase"], "failed");
    EXPECT_FALSE(session_record_at(would_follow.pid()));
}

TEST(SessionRegistry, AnExitWatchThatCannotStartLeavesTheTableAsItWas) {
    ASSERT_EQ(::geteuid(), 0u) << "the test limits the threads of another user";
    // In a child of its own, as a user whose process limit then allows no further thread.
    std::string outcome = run_in_child(
        {},
        [] {
            const pid_t self = ::getpid();
            // The record is unwrapped so that the second registration may replace it. A wrapped
            // one would be refused before any exit watch mattered.
            if (!register_pid(record_for(self, "observed-self", false))) return std::string("first registration failed");
            const std::uint64_t sequence = sequence_now();
            // The limit is set only after the first watch has started. Linux does not apply it to
            // root, which is why the child runs as another user.
            rlimit none{0, 0};
            if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("setrlimit failed");
            Result<Json> replaced = register_pid(record_for(self, "wrapper", true));
            std::optional<SessionRecord> kept = session_record_at(self);
            // The three findings travel back as one text, because a gtest expectation that fails
            // inside the child would not be counted in the parent.
            return std::string(replaced ? "registered" : "refused") + " | " + (kept ? kept->session_id : "no record") +
                   " | " + (sequence_now() == sequence ? "sequence kept" : "sequence moved");
        },
        ChildUser{private_test_uid(), private_test_uid()});
    EXPECT_EQ(outcome, "refused | observed-self | sequence kept");
}

TEST(SessionRegistry, EndedHistoryKeepsTheLatest128) {
    const std::string id = "history-" + std::to_string(::getpid()) + "-";
    // One end more than the history holds: numbers 0 to 128 are 129 ends, so 0 has to fall out.
    for (int i = 0; i < 129; ++i) {
        OwnedChild child = idle_child();
        const pid_t pid = child.pid();
        ASSERT_TRUE(register_pid(record_for(pid, id + std::to_string(i), false))) << i;
        child.end();
        // Each end is recorded before the next child starts, which fixes the order of the entries
        // that is checked below.
        ASSERT_TRUE(eventually([&] { return !session_record_at(pid); })) << i;
    }
    Json ended = launcher_sessions_snapshot()["ended"];
    ASSERT_EQ(ended.size(), 128u);
    std::vector<std::string> ours;
    for (const Json& entry : ended) {
        std::string session_id = entry["session"]["session_id"];
        if (session_id.starts_with(id)) ours.push_back(session_id.substr(id.size()));
        EXPECT_EQ(entry["session"]["phase"], "exited");
    }
    // The oldest end was dropped; the rest stay oldest first.
    ASSERT_FALSE(ours.empty());
    EXPECT_NE(ours.front(), "0");
    EXPECT_EQ(ours.back(), "128");
    for (std::size_t i = 1; i < ended.size(); ++i) EXPECT_LT(ended[i - 1]["sequence"], ended[i]["sequence"]);
}

TEST(SessionRegistry, ReplacingARecordEndsItsExitWatch) {
    const std::string id = "replaced-" + std::to_string(::getpid());
    // Watches left by earlier tests in this process may still be running, so the check works from
    // this count and not from zero.
    const int threads_before = exit_watch_threads();
    OwnedChild child = idle_child();
    // The app id alternates so that each call replaces the record; with the same app id it would
    // be a repeat and start no new watch. The last round, 199, is odd and leaves "heroic:1".
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(register_pid(record_for(child.pid(), id, false, i % 2 == 0 ? "steam:1" : "heroic:1"))) << i;
    }
    EXPECT_EQ(session_record_at(child.pid())->app_id, "heroic:1");
    // One extra watch is right, since the child is still alive. The cancelled ones leave on their
    // own time, hence the wait.
    EXPECT_TRUE(eventually([&] { return exit_watch_threads() <= threads_before + 1; })) << exit_watch_threads();
}

// A subscriber that the registry has dropped (its wake end closed, as after a failed wake write)
// ends its stream: it does not send the same snapshot again as fast as the client reads.
TEST(SessionRegistry, ASubscriptionWhoseWakeEndHangsUpEnds) {
    int probe[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, probe), 0);
    UniqueFd probe_rx(probe[0]);
    // The server below does not reveal its subscriber id, so this probe takes one id to learn
    // which comes next. Nothing else may subscribe in between.
    auto probe_subscription = add_session_subscriber(UniqueFd(probe[1]));
    ASSERT_TRUE(probe_subscription);
    remove_session_subscriber(probe_subscription->id);
    const std::uint64_t next_id = probe_subscription->id + 1;  // ids are handed out in order

    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    std::thread server([fd = sockets[0]] {
        serve_subscribe_launcher_sessions(fd);
        ::close(fd);
    });
    std::string buffer;
    // The first snapshot shows that the subscription exists, so the removal below cannot come too
    // early.
    EXPECT_TRUE(read_line_from(sockets[1], buffer, std::chrono::seconds(20)));
    remove_session_subscriber(next_id);
    // The limit of 100 stops the loop if the stream keeps repeating; a stream that ends leaves the
    // count at 0.
    int repeated = 0;
    while (repeated < 100 && read_line_from(sockets[1], buffer, std::chrono::seconds(20))) ++repeated;
    EXPECT_EQ(repeated, 0);
    ::close(sockets[1]);  // ends a stream that is still running, so the thread can be joined
    server.join();
}

// An exit watch whose wait fails keeps watching while the process lives: only its end ends
// the session.
TEST(SessionRegistry, AnExitWatchWhoseWaitFailsWaitsForTheRealEnd) {
    OwnedChild game = idle_child();
    Result<UniqueFd> pidfd = open_pidfd(static_cast<std::uint32_t>(game.pid()));
    ASSERT_TRUE(pidfd) << pidfd.error();
    // Nothing ever writes to this descriptor, so the watch cannot return because of a
    // cancellation.
    UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Stands in for poll and fails on each call, so the end of the process has to be noticed by
    // some other means than a successful wait.
    SessionExitWait failing = [](pollfd*, nfds_t, int) {
        errno = ENOMEM;
        return -1;
    };
    std::atomic<bool> ended{false};
    std::thread watch([&] {
        ended = wait_for_session_exit(pidfd->get(), cancel.get(), failing, std::chrono::milliseconds(5));
    });
    // With a pause of 5 ms between tries, 200 ms leaves room for about 40 failed waits, none of
    // which may be taken for the end of the process.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended.load());
    game.end();  // killed and reaped
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    watch.join();
}

}  // namespace
