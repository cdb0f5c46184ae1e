// The GPU client census over a synthetic /proc, with the NVIDIA context query replaced by a
// scripted one; one real process holding a GPU node in a private mount namespace; the mock
// GPU's context query under its switches.
#include "rtd3/clients.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "gpu/mock.hpp"
#include "support/deep_sleep_support.hpp"
#include "support/in_child.hpp"
#include "support/proc_fixture.hpp"
#include "support/process.hpp"

namespace {

using namespace vztest;
using Kind = ClientCensusResult::Kind;

// The pid handed to the walks as the caller's own. The fixtures give it an open /dev/nvidia0
// although it appears in no expected list, which shows that the daemon does not count itself as a
// client.
constexpr std::uint32_t kOwnPid = 77;

// Renders a list as one comparable string, with "-" for a process without a name: pids 20 (gpu1)
// and 40 (no name) give "[20 gpu1, 40 -]". A text longer than the opening bracket means an entry
// was already written, so a comma is due.
std::string processes_text(const std::vector<ClientProcess>& processes) {
    std::string text = "[";
    for (const auto& process : processes) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(process.pid) + " " + process.name.value_or("-");
    }
    return text + "]";
}

// Flattens a census into one line so that a mismatch shows the whole outcome. Pending returns
// first because the snapshot is dereferenced right after, and a pending result need not carry one.
// The counted number comes from counted_client_pids, not from the list lengths, so it also checks
// which entries are left out or listed twice.
std::string result_text(const ClientCensusResult& result) {
    if (result.kind == Kind::pending) return "pending";
    const GpuClientSnapshot& s = *result.snapshot;
    return std::string(result.kind == Kind::clients_present ? "present" : "none") + " " + s.source +
           " counted=" + std::to_string(counted_client_pids(s).size()) + " g=" + processes_text(s.graphics) +
           " c=" + processes_text(s.compute) + " i=" + processes_text(s.ignored_clients) +
           " h=" + processes_text(s.device_node_holders);
}

// Sets the mode and power status that the census reads from the shared deep-sleep state, under its
// mutex. The status defaults to active, so a test that cares only about the mode gets an awake
// GPU.
void set_mode(DeepSleepMode mode, RuntimePmStatus status = RuntimePmStatus::active) {
    std::lock_guard lock(deep_sleep_mutex());
    deep_sleep_state().mode = mode;
    deep_sleep_state().runtime_status = status;
}

// A scripted context query that counts its calls.
struct ScriptedProbe {
    // Must hold a value before a census reaches the probe, because the probe dereferences it
    // without a check. Left empty, it marks a case in which no query is expected.
    std::optional<ContextQueryResult> answer;
    int calls = 0;
    ContextProbe probe() {
        // Captures this, so the ScriptedProbe has to outlive the census that holds the function.
        // The answer is read at call time, which lets a test change the script between two
        // censuses.
        return [this](std::uint32_t) {
            ++calls;
            return *answer;
        };
    }
};

ContextQueryResult contexts(std::vector<std::uint32_t> graphics, std::vector<std::uint32_t> compute) {
    return GpuContextPids{std::move(graphics), std::move(compute)};
}
// The two failures lead to different outcomes: after a failed query the census falls back to the
// device nodes, whereas after a failed cleanup it stays pending.
ContextQueryResult query_error() { return ContextQueryError{ContextQueryError::Query{{"query broke", 3}}}; }
ContextQueryResult cleanup_error() {
    return ContextQueryError{ContextQueryError::Cleanup{{"nvmlShutdown failed", 999}, std::nullopt}};
}

// Processes of a laptop: a game on the GPU node, root's power daemon on it too, the power
// daemon of a user, the display server, a compute job, and the daemon itself.
void add_laptop_processes(ProcTree& proc) {
    proc.add(fake_process(100, "game", {"/dev/null", "/dev/nvidiactl", "/dev/nvidia0"}));
    proc.add(fake_process(200, "nvidia-powerd", {"/dev/nvidia0"}));
    proc.add(fake_process(300, "nvidia-powerd", {}, "\t1000\t1000\t1000\t1000"));
    // Neither the display server nor the compute job holds an NVIDIA node, so the node walk does
    // not report them. They appear only when a scripted context list names pid 900 or 1200.
    proc.add(fake_process(900, "Xorg", {"/dev/dri/card0"}));
    proc.add(fake_process(1200, "cuda-app", {"socket:[1234]"}));
    proc.add(fake_process(kOwnPid, "vuzazazide", {"/dev/nvidia0"}));
}

TEST(DeviceNodeWalk, FindsHoldersOfTheGpuNodeByLinkTarget) {
    TempDir dir;
    ProcTree proc(dir.file("proc"));
    // Added first although its pid is the highest of the named holders: the expected lists are in
    // ascending numeric order, with 1000 after 40, whatever the order of creation.
    proc.add(fake_process(1000, "late", {"/dev/null", "/dev/nvidia0"}));
    // Holds the control, uvm and modeset nodes, none of which belongs to one numbered GPU, so it
    // must not match even when any minor is accepted.
    proc.add(fake_process(10, "ctl-only", {"/dev/nvidiactl", "/dev/nvidia-uvm", "/dev/nvidia-modeset"}));
    proc.add(fake_process(20, "gpu1", {"/dev/null", "/dev/nvidia1", "/dev/nvidia0"}));
    proc.add(fake_process(30, "gpu0", {"/dev/nvidia0"}));
    proc.add(fake_process(kOwnPid, "vuzazazide", {"/dev/nvidia0"}));
    proc.add(FakeProcess{40, std::nullopt, {"/dev/nvidia0"}, std::nullopt});
    // Near misses, none of which may match: no number, trailing text, a sign, 4294967296 (one more
    // than 32 bits can hold), a relative path, a trailing slash and a path that merely ends in the
    // node's name.
    proc.add(fake_process(50, "odd", {"/dev/nvidia", "/dev/nvidia0x", "/dev/nvidia+0", "/dev/nvidia4294967296",
                                      "dev/nvidia0", "/dev/nvidia0/", "/run/dev/nvidia0"}));
    // 4294967295 is the largest 32-bit minor and must still be parsed. The empty name is expected
    // back as "-", so the scan has to report it as no name rather than as an empty string.
    proc.add(FakeProcess{60, std::string(""), {"/dev/nvidia4294967295"}, std::nullopt});
    std::filesystem::create_directories(proc.root() + "/self/fd");
    // A directory that holds the node but whose name is not a pid. It has to be skipped, since on
    // a real /proc this entry is the reader itself under a second name.
    std::filesystem::create_symlink("/dev/nvidia0", proc.root() + "/self/fd/0");
    std::filesystem::create_directories(proc.root() + "/70");  // no fd directory

    struct Case {
        // When true, only the given minor matches. When false the minor is disregarded: the last
        // case passes 0 and still expects pid 60, which holds 4294967295. Pid 20 holds two GPU
        // nodes and is listed once either way.
        bool exact;
        std::uint32_t minor;
        std::string expected;
    };
    const Case cases[] = {
        {true, 0, "[20 gpu1, 30 gpu0, 40 -, 1000 late]"},
        {true, 1, "[20 gpu1]"},
        {true, 4294967295u, "[60 -]"},
        {false, 0, "[20 gpu1, 30 gpu0, 40 -, 60 -, 1000 late]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processes_text(scan_device_node_holders(proc.root(), kOwnPid, c.exact, c.minor)), c.expected)
            << c.exact << " " << c.minor;
    }
    // An unreadable root gives an empty list rather than an error.
    EXPECT_TRUE(scan_device_node_holders(dir.file("missing"), kOwnPid, false, 0).empty());
}

// A child that holds a file named /dev/nvidia0 open on a tmpfs mounted over /dev in a mount
// namespace of its own; the machine's /dev is never touched. Killed and reaped at the end.
class GpuNodeHolder {
public:
    // Forks the holder and waits until it reports whether the node is open. On a failed pipe, a
    // timeout or a failing child, started_ stays false, so callers must check started() before
    // they use the pid.
    GpuNodeHolder() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_t pid = ::fork();
        if (pid == 0) hold(ready[1]);
        child_ = OwnedChild(pid);
        ::close(ready[1]);
        // The parent has closed its copy of the write end by now, so a child that dies early makes
        // the pipe readable with end of file. The read then returns 0 instead of 1, and the wait
        // ends without using up its 20 seconds.
        pollfd wait{ready[0], POLLIN, 0};
        char byte = 0;
        if (::poll(&wait, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1) started_ = byte == 'R';
        ::close(ready[0]);
    }
    bool started() const { return started_; }
    pid_t pid() const { return child_.pid(); }

private:
    // Runs in the forked child and must not return, or the child would carry on with the parent's
    // test run. It writes one byte, 'R' or 'F', then sleeps or exits.
    [[noreturn]] static void hold(int ready) {
        // Only the readiness pipe stays open: the child keeps none of the test's descriptors.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != ready) ::close(fd);
        }
        ::prctl(PR_SET_NAME, "gpu-holder");
        char verdict = 'F';
        // A new namespace can still share mount propagation with the old one. Making the whole
        // tree private before the tmpfs is mounted keeps that mount from spreading back to the
        // machine's own /dev, so the order of these calls matters.
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("vztest-dev", "/dev", "tmpfs", 0, "size=64k") == 0) {
            // An ordinary file is enough, because the walk goes by the link target in /proc and
            // not by the device type. The descriptor is deliberately left open: it is what makes
            // this process a holder.
            int node = ::open("/dev/nvidia0", O_RDWR | O_CREAT, 0600);
            if (node >= 0) verdict = 'R';
        }
        (void)!::write(ready, &verdict, 1);
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be flushed a second time.
        if (verdict != 'R') ::_exit(1);
        for (;;) ::pause();
    }

    OwnedChild child_;
    bool started_ = false;
};

TEST(DeviceNodeWalk, SeesARealProcessHoldingTheNode) {
    GpuNodeHolder holder;
    if (!holder.started()) GTEST_SKIP() << "needs root and mount namespaces";
    // The name is the one the child gave itself with prctl; at ten characters it fits the kernel's
    // limit of 15 and is read back uncut.
    const ClientProcess expected{static_cast<std::uint32_t>(holder.pid()), std::string("gpu-holder")};
    auto holders = scan_device_node_holders("/proc", static_cast<std::uint32_t>(::getpid()), true, 0);
    // Looks for one entry rather than comparing the whole list, since the machine running the test
    // may have other holders of its own.
    EXPECT_NE(std::find(holders.begin(), holders.end(), expected), holders.end()) << processes_text(holders);
    holders = scan_device_node_holders("/proc", static_cast<std::uint32_t>(::getpid()), true, 1);
    EXPECT_EQ(std::find(holders.begin(), holders.end(), expected), holders.end()) << processes_text(holders);
}

// The bounded walk driven one census at a time, as the watcher drives it once a second.
struct SteppedWalk {
    std::string root;
    std::uint32_t own_pid = kOwnPid;
    std::size_t budget = 2000;
    DeviceNodeWalk walk{};
    std::optional<std::vector<ClientProcess>> answer{};

    // Carries the same walk state forward and replaces the answer, so the result of an earlier
    // census survives only as far as the walk itself remembers it.
    void census() { answer = advance_device_node_walk(walk, root, own_pid, true, 0, budget); }
    // False both when there is no answer yet and when the answer lacks the pid, so waiting for a
    // pid to vanish makes sense only after a first answer.
    bool counts(std::uint32_t pid) const {
        return answer && std::any_of(answer->begin(), answer->end(), [pid](const auto& p) { return p.pid == pid; });
    }
    // Censuses until `done` holds after one, or limit + 1 when it never does within limit.
    std::size_t censuses_until(const std::function<bool()>& done, std::size_t limit) {
        for (std::size_t n = 1; n <= limit; ++n) {
            census();
            if (done()) return n;
        }
        return limit + 1;
    }
};

// "within N" when `censuses` is at most N, else the number itself.
std::string within(std::size_t censuses, std::size_t stated) {
    // Exact counts depend on the cost constants, so a count inside the bound is printed as the
    // bound. The expected log stays stable, and a late result still shows its real number.
    return censuses <= stated ? "within " + std::to_string(stated) : std::to_string(censuses);
}

// Builds a descriptor table with the GPU node at the given positions: (30, {6}) makes 30 entries
// of which the seventh is the node. Positions must be below count, as they index the vector
// directly.
std::vector<std::string> descriptors_with_node(std::size_t count, std::initializer_list<std::size_t> node_at) {
    std::vector<std::string> fds(count, "/dev/null");
    for (std::size_t at : node_at) fds[at] = "/dev/nvidia0";
    return fds;
}

TEST(DeviceNodeWalk, NewHoldersAreFoundWithinTwoCensusesWhileTheRoundIsUnderWay) {
    // 1500 processes: a round takes tens of censuses at this budget. Listed processes are all
    // listed again every census, so a new one is visited by the first census after it starts.
    constexpr std::uint32_t kProcesses = 1500, kPerProcess = 10;
    TempDir dir;
    ProcTree proc(dir.file("proc"));
    for (std::uint32_t i = 0; i < kProcesses; ++i) {
        proc.add(fake_process(1000 + i, "app", std::vector<std::string>(kPerProcess, "/dev/null")));
    }
    // With the default budget of 2000, half of it gives the round 1000 units per census. The 1500
    // processes cost one visit and ten link reads apiece, and the added 2 makes up for the
    // division rounding down and for the census that does the listing.
    SteppedWalk walk{proc.root()};
    // The round has at least half the budget of every census.
    const std::size_t round = kProcesses * (device_node_walk_process_cost + kPerProcess) / (walk.budget / 2) + 2;
    // The inner lambda copies pid, because the parameter is gone by the time censuses_until calls
    // it; the walk is taken by reference so that each check sees the latest answer.
    auto counts = [&](std::uint32_t pid) { return [&walk, pid] { return walk.counts(pid); }; };
    auto not_counted = [&](std::uint32_t pid) { return [&walk, pid] { return !walk.counts(pid); }; };
    // Removes and adds the pid with no census in between, so no listing shows it missing. The walk
    // has to notice the change by other means.
    auto replace = [&](std::uint32_t pid, std::vector<std::string> fds) {
        proc.remove(pid);
        proc.add(fake_process(pid, "game", std::move(fds)));
    };

    const std::size_t first = walk.censuses_until([&] { return walk.answer.has_value(); }, round);
    std::string log = "first round " + within(first, round);
    log += ": " + processes_text(*walk.answer);
    // Into the middle of the next round.
    while (!walk.walk.in_round || walk.walk.next < kProcesses / 2) walk.census();

    proc.add(fake_process(5000, "game", descriptors_with_node(30, {6})));
    log += " | started, pid above the others: " + within(walk.censuses_until(counts(5000), round), 1);
    // Pid 600 sorts before the standing processes, which start at 1000, and the round is already
    // halfway through them. Finding it within one census shows that new processes are visited
    // apart from the round.
    proc.add(fake_process(600, "game", descriptors_with_node(30, {29})));
    log += " | started, pid below the round: " + within(walk.censuses_until(counts(600), round), 1);
    proc.add(fake_process(8000, "game", descriptors_with_node(30, {3, 7})));
    log += " | two node descriptors: " + within(walk.censuses_until(counts(8000), round), 1);
    // Descriptor 3, where a walk in order meets the node first, is now harmless while descriptor 7
    // still holds it. Over five censuses the process must not drop out, so losing one descriptor
    // is not taken as letting go.
    replace(8000, descriptors_with_node(30, {7}));
    log += " | closed the one found: " +
           std::string(walk.censuses_until(not_counted(8000), 5) > 5 ? "still counted" : "dropped");
    proc.remove(5000);
    log += " | exited: gone " + within(walk.censuses_until(not_counted(5000), round), 1);
    // Its pid taken by a process without the node before any census listed it missing.
    replace(600, std::vector<std::string>(30, "/dev/null"));
    log += " | pid reused: gone " + within(walk.censuses_until(not_counted(600), round), 1);

    // Opening the node some censuses after starting: the new process is visited again when 1,
    // 3, 7, 15, 31 and 63 censuses old.
    proc.add(fake_process(7000, "launcher", std::vector<std::string>(30, "/dev/null")));
    // After five censuses the next visit of the schedule is the one at age 7, which falls within
    // the five further censuses allowed below.
    for (int age = 0; age < 5; ++age) walk.census();
    replace(7000, descriptors_with_node(30, {2}));
    log += " | opened when 5 censuses old: " + within(walk.censuses_until(counts(7000), round), 5);
    // A process of the listing opens it long after it started: the round finds it.
    replace(1001, descriptors_with_node(kPerProcess, {kPerProcess - 1}));
    // The search runs to twice the stated bound, so a find that comes too late reports its true
    // count instead of just limit + 1.
    log += " | opened by an old process: " + within(walk.censuses_until(counts(1001), 2 * round), round);
    log += ": " + processes_text(*walk.answer);

    // The closing list leaves out 5000, which exited, and 600, whose pid now belongs to a process
    // without the node.
    EXPECT_EQ(log,
              "first round within " + std::to_string(round) +
                  ": [] | started, pid above the others: within 1 | started, pid below the round: within 1 | "
                  "two node descriptors: within 1 | closed the one found: still counted | exited: gone within 1 | "
                  "pid reused: gone within 1 | opened when 5 censuses old: within 5 | "
                  "opened by an old process: within " +
                  std::to_string(round) + ": [1001 game, 7000 game, 8000 game]");
}

TEST(DeviceNodeWalk, AFloodOfNewProcessesCannotStopTheRound) {
    // Processes of a user who starts 200 short-lived ones before every census, half of them
    // holding the node; among the standing processes, one holder that only the round can find.
    constexpr std::uint32_t kStanding = 400, kPerProcess = 10, kFlood = 200;
    TempDir dir;
    ProcTree proc(dir.file("proc"));
    for (std::uint32_t i = 0; i < kStanding; ++i) {
        proc.add(fake_process(1000 + i, "app",
                              i == kStanding - 1 ? descriptors_with_node(kPerProcess, {kPerProcess - 1})
                                                 : std::vector<std::string>(kPerProcess, "/dev/null")));
    }
    // Pid 1399, the last of the standing processes, with the node in its last descriptor, which
    // puts it at the far end of the round's work.
    const std::uint32_t standing_holder = 1000 + kStanding - 1;
    SteppedWalk walk{proc.root()};
    // The round walks the standing processes and the flood listed when it started, with at
    // least half the budget of every census.
    const std::size_t round =
        (kStanding + kFlood) * (device_node_walk_process_cost + kPerProcess) / (walk.budget / 2) + 2;

    // Starts far above the standing pids and only counts up, so each flood process is new to the
    // walk and collides with no other.
    std::uint32_t next_pid = 100'000;
    std::vector<std::uint32_t> flood;
    std::size_t most_young = 0;
    // Swaps the whole flood before the census, so no flood process is listed twice. The peak size
    // of the young list is recorded here, because a look at the end alone would miss a temporary
    // excess.
    auto flood_then_census = [&] {
        for (std::uint32_t pid : flood) proc.remove(pid);
        flood.clear();
        for (std::uint32_t i = 0; i < kFlood; ++i, ++next_pid) {
            proc.add(fake_process(next_pid, "flood", i % 2 ? std::vector<std::string>{"/dev/nvidia0"}
                                                           : std::vector<std::string>{"/dev/null"}));
            flood.push_back(next_pid);
        }
        walk.census();
        most_young = std::max(most_young, walk.walk.young.size());
    };
    std::size_t censuses = 0, rounds = 0;
    bool was_in_round = false;
    // Stops after two finished rounds, or after three times the bound so that a starved round
    // fails the checks below instead of looping for ever.
    while (censuses < 3 * round && rounds < 2) {
        flood_then_census();
        ++censuses;
        // A round counts as finished when the previous census left it under way and this one did
        // not.
        if (was_in_round && !walk.walk.in_round) ++rounds;
        was_in_round = walk.walk.in_round;
        if (rounds == 0 && walk.counts(standing_holder)) {
            EXPECT_LE(censuses, round) << "the standing holder was found late";
        }
    }
    EXPECT_EQ(rounds, 2u) << "rounds completed in " << censuses << " censuses";
    EXPECT_LE(censuses, 2 * round + 1);
    EXPECT_TRUE(walk.counts(standing_holder));
    EXPECT_LE(most_young, device_node_walk_young_limit);

    // The flood ends: its holders are gone with their processes.
    for (std::uint32_t pid : flood) proc.remove(pid);
    walk.census();
    walk.census();
    // An absent answer is turned into an empty list, so it fails this comparison with readable
    // text instead of dereferencing nothing.
    EXPECT_EQ(processes_text(walk.answer.value_or(std::vector<ClientProcess>{})), "[1399 app]");
}

TEST(DeviceNodeWalk, ARealProcessStartedMidRoundIsFoundByTheCensusesThatListIt) {
    // A small budget spreads the round over many censuses, and each listing of /proc over a few.
    SteppedWalk walk{"/proc", static_cast<std::uint32_t>(::getpid()), 64};
    // Runs until a first round is complete, because the test is about a process that starts during
    // a later round. The cap keeps a walk that makes no progress from hanging the test.
    for (int warm_up = 0; warm_up < 10000 && !walk.walk.round_completed; ++warm_up) walk.census();
    ASSERT_TRUE(walk.walk.round_completed);
    walk.census();
    ASSERT_TRUE(walk.walk.in_round);
    // Held in an optional so that reset() can end the child in the middle of the test, while the
    // walk goes on.
    std::optional<GpuNodeHolder> holder(std::in_place);
    if (!holder->started()) GTEST_SKIP() << "needs root and mount namespaces";
    const auto pid = static_cast<std::uint32_t>(holder->pid());
    // Counts every entry of /proc, not just the pids, since a listing has to read past the others
    // too.
    const std::size_t entries = static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc"), std::filesystem::directory_iterator()));
    // A quarter of the budget, here 64 / 4 = 16 units, goes to reading the directory, with
    // device_node_walk_entries_per_unit entries for each unit.
    const std::size_t per_census = walk.budget / 4 * device_node_walk_entries_per_unit;
    // The listing under way, then one that reads it from the start.
    const std::size_t stated = 2 * ((entries + 64) / per_census + 1);
    const std::size_t found = walk.censuses_until([&] { return walk.counts(pid); }, 1000);
    EXPECT_LE(found, stated) << processes_text(walk.answer.value_or(std::vector<ClientProcess>{}));
    EXPECT_TRUE(walk.walk.in_round) << "the round ended before: the test shows nothing";
    holder.reset();
    const std::size_t gone = walk.censuses_until([&] { return !walk.counts(pid); }, 1000);
    EXPECT_LE(gone, 1u);
}

TEST(NvidiaPowerd, OnlyRootsPowerDaemonIsInfrastructure) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> status;
        bool ignored;
    };
    const std::string powerd = "nvidia-powerd";
    // The second Uid field, the effective one, decides: 1000 then 0 is accepted, 0 then 1000 is
    // not. The line must appear once with exactly four numbers that fit 32 bits, so 4294967296
    // fails. The name has to match in full, including case, and a missing name or status file
    // means the process counts as a client.
    const Case cases[] = {
        {powerd, proc_status_with_uids(powerd, "\t0\t0\t0\t0"), true},
        {powerd, proc_status_with_uids(powerd, "\t1000\t0\t1000\t1000"), true},
        {powerd, proc_status_with_uids(powerd, " +0  +0 0 0"), true},
        {powerd, proc_status_with_uids(powerd, "\t0\t1000\t0\t0"), false},
        {powerd, proc_status_with_uids(powerd, "\t0\t0\t0"), false},
        {powerd, proc_status_with_uids(powerd, "\t0\t0\t0\t0\t0"), false},
        {powerd, proc_status_with_uids(powerd, "\t0\tx\t0\t0"), false},
        {powerd, proc_status_with_uids(powerd, "\t0\t4294967296\t0\t0"), false},
        {powerd, proc_status_with_uids(powerd, "\t0\t0\t0\t0") + "Uid:\t0\t0\t0\t0\n", false},
        {powerd, "Name:\tnvidia-powerd\n", false},
        {powerd, std::nullopt, false},
        {std::string("nvidia-powerd2"), proc_status_with_uids(powerd, "\t0\t0\t0\t0"), false},
        {std::string("NVIDIA-powerd"), proc_status_with_uids(powerd, "\t0\t0\t0\t0"), false},
        {std::nullopt, proc_status_with_uids(powerd, "\t0\t0\t0\t0"), false},
    };
    TempDir dir;
    ProcTree proc(dir.file("proc"));
    std::uint32_t pid = 500;
    for (const auto& c : cases) {
        proc.add(FakeProcess{pid, c.name, {}, c.status});
        EXPECT_EQ(is_root_nvidia_powerd(proc.root(), {pid, c.name}), c.ignored) << c.status.value_or("(none)");
        // A fresh pid for each case, so files left by earlier cases cannot affect the next one.
        ++pid;
    }
}

TEST(ClientCensus, SortsProcessesBySourceAndMode) {
    struct Case {
        const char* name;
        DeepSleepMode mode;
        // None means the GPU's minor is unknown. The nodes can then be walked only if single_gpu
        // is set, because any node must belong to that GPU.
        std::optional<std::uint32_t> minor;
        bool single_gpu;
        std::optional<std::uint32_t> gpu_index;
        std::optional<ContextQueryResult> answer;  // none: the query must not be made
        std::string expected;
    };
    const DeepSleepMode fine = DeepSleepMode::mobile(true);
    const DeepSleepMode coarse = DeepSleepMode::mobile(false);
    // In the first fine case pid 1200 is in both lists but counted once, and our own pid is
    // dropped, which leaves 2. Root's power daemon is set aside only once a query has been tried:
    // after a failed query the nodes give 1 client, but without a GPU index they give 2, as in
    // coarse mode.
    const Case cases[] = {
        {"coarse: device nodes, root's power daemon counts", coarse, 0, false, 0, std::nullopt,
         "present device-nodes counted=2 g=[] c=[] i=[] h=[100 game, 200 nvidia-powerd]"},
        // The context lists decide; the holders of the node are shown beside them, not counted.
        {"fine: context lists without our own pid", fine, 0, false, 0, contexts({1200, 900, kOwnPid}, {1200}),
         "present nvml-contexts counted=2 g=[900 Xorg, 1200 cuda-app] c=[1200 cuda-app] i=[] "
         "h=[100 game, 200 nvidia-powerd]"},
        {"fine: root's power daemon alone is ignored", fine, 0, false, 0, contexts({}, {200}),
         "none nvml-contexts counted=0 g=[] c=[] i=[200 nvidia-powerd] h=[100 game, 200 nvidia-powerd]"},
        {"fine: a user's power daemon is a client", fine, 0, false, 0, contexts({}, {300}),
         "present nvml-contexts counted=1 g=[] c=[300 nvidia-powerd] i=[] h=[100 game, 200 nvidia-powerd]"},
        {"fine: single GPU, no minor: holders of any node", fine, std::nullopt, true, 0, contexts({}, {}),
         "none nvml-contexts counted=0 g=[] c=[] i=[] h=[100 game, 200 nvidia-powerd]"},
        {"fine: failed query falls back to the nodes", fine, 0, false, 0, query_error(),
         "present device-nodes counted=1 g=[] c=[] i=[200 nvidia-powerd] h=[100 game, 200 nvidia-powerd]"},
        {"fine: failed cleanup decides nothing", fine, 0, false, 0, cleanup_error(), "pending"},
        {"fine: no GPU index, no query", fine, 0, false, std::nullopt, std::nullopt,
         "present device-nodes counted=2 g=[] c=[] i=[] h=[100 game, 200 nvidia-powerd]"},
        {"fine: several GPUs, no minor: no walk", fine, std::nullopt, false, 0, contexts({900}, {}),
         "present nvml-contexts counted=1 g=[900 Xorg] c=[] i=[] h=[]"},
        {"fine: no walk and no lists", fine, std::nullopt, false, 0, query_error(), "pending"},
        {"coarse: several GPUs, no minor", coarse, std::nullopt, false, 0, std::nullopt, "pending"},
        {"coarse: single GPU, any node", coarse, std::nullopt, true, 0, std::nullopt,
         "present device-nodes counted=2 g=[] c=[] i=[] h=[100 game, 200 nvidia-powerd]"},
        {"coarse: minor 1 held by nobody", coarse, 1, false, 0, std::nullopt,
         "none device-nodes counted=0 g=[] c=[] i=[] h=[]"},
        {"unknown mode walks the nodes", DeepSleepMode::unknown(kUnknownPowerControlUnreadable), 0, false, 0,
         std::nullopt, "present device-nodes counted=2 g=[] c=[] i=[] h=[100 game, 200 nvidia-powerd]"},
    };
    TempDir dir;
    ProcTree proc(dir.file("proc"));
    add_laptop_processes(proc);
    for (const auto& c : cases) {
        // A child for each case keeps the process-wide deep-sleep state of one case from reaching
        // the next.
        std::string seen = run_in_child({}, [&] {
            reset_deep_sleep_state();
            set_mode(c.mode);
            ScriptedProbe scripted{c.answer};
            GpuClientCensus census{proc.root(), std::nullopt, scripted.probe(), kOwnPid};
            testing::internal::CaptureStderr();
            auto result = scan_gpu_clients(census, false, std::nullopt, c.minor, c.single_gpu, [&] { return c.gpu_index; });
            testing::internal::GetCapturedStderr();
            // Exactly one query is due when an answer was scripted and none otherwise. A deviation
            // is added to the text, so the comparison below fails and names the reason.
            const int expected_calls = c.answer ? 1 : 0;
            return result_text(result) + (scripted.calls == expected_calls ? "" : " (unexpected query count)") +
                   (census.cached ? " (cached outside deferred mode)" : "");
        });
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(ClientCensus, ABoundedWalkFindsAHolderOfManyDescriptorsWithinItsTicks) {
    // Many ordinary processes, then (highest pid, so visited last) one that holds thousands of
    // descriptors, one of them the GPU node: no census may walk all of it, so the walk is carried
    // on over ticks.
    constexpr std::uint32_t kProcesses = 200, kPerProcess = 10, kHoarded = 6000;
    constexpr std::size_t kBudget = 1000;
    TempDir dir;
    ProcTree proc(dir.file("proc"));
    for (std::uint32_t i = 0; i < kProcesses; ++i) {
        proc.add(fake_process(1000 + i, "app", std::vector<std::string>(kPerProcess, "/dev/null")));
    }
    std::vector<std::string> hoard(kHoarded, "/dev/null");
    // The node sits at position 3000, three times the budget of one census. A walk that began this
    // process afresh each time would not get that far, so it must resume in the middle of a
    // descriptor table.
    hoard[kHoarded / 2] = "/dev/nvidia0";
    proc.add(fake_process(9000, "hoarder", hoard));
    // The work of one round in budget units (the visits and every link read), of which every
    // census does at least half its budget, after the census that lists the processes.
    const std::size_t round = (kProcesses + 1) * device_node_walk_process_cost + kProcesses * kPerProcess + kHoarded;
    // The link reads alone are 200 * 10 + 6000 = 8000 units, or 16 ticks at 500 units each; the
    // visits come on top.
    const std::size_t stated_ticks = round / (kBudget / 2) + 2;

    std::string seen = run_in_child({}, [&] {
        reset_deep_sleep_state();
        set_mode(DeepSleepMode::mobile(false));
        // The null probe is fine here because coarse mode makes no context query.
        GpuClientCensus census{proc.root(), std::nullopt, nullptr, kOwnPid};
        census.walk_budget = kBudget;
        auto census_once = [&] {
            return scan_gpu_clients(census, false, std::nullopt, 0, false, [] { return std::optional<std::uint32_t>(0); });
        };
        // The first round: nothing can be said before the holder is found.
        std::size_t ticks = 0;
        ClientCensusResult result;
        do {
            result = census_once();
            ++ticks;
        } while (result.kind == Kind::pending && ticks <= 2 * stated_ticks);
        // More than one tick is required as well, since an answer on the first tick would mean the
        // budget had not been kept.
        std::string text = "found after " + std::string(ticks > 1 && ticks <= stated_ticks ? "a few" : std::to_string(ticks)) +
                           " ticks: " + result_text(result);
        // Later rounds keep answering every tick, with the last round's holders for the processes
        // not visited again yet; the holder letting go is seen within a round.
        proc.remove(9000);
        proc.add(fake_process(9000, "hoarder", std::vector<std::string>(kHoarded, "/dev/null")));
        ticks = 0;
        do {
            result = census_once();
            ++ticks;
        } while (result.kind == Kind::clients_present && ticks <= 3 * stated_ticks);
        // Two rounds are allowed, enough for the one under way when the node is released and a
        // full one after it.
        text += " | let go within " + std::string(ticks <= 2 * stated_ticks ? "two rounds" : std::to_string(ticks)) +
                ": " + result_text(result);
        return text;
    });
    EXPECT_EQ(seen,
              "found after a few ticks: present device-nodes counted=1 g=[] c=[] i=[] h=[9000 hoarder] | "
              "let go within two rounds: none device-nodes counted=0 g=[] c=[] i=[] h=[]");
}

TEST(ClientCensus, NotesAboutTheContextQueryAreWrittenOncePerRun) {
    TempDir dir;
    ProcTree proc(dir.file("proc"));
    add_laptop_processes(proc);
    std::string seen = run_in_child({}, [&] {
        reset_deep_sleep_state();
        set_mode(DeepSleepMode::mobile(true));
        ScriptedProbe scripted{query_error()};
        GpuClientCensus census{proc.root(), std::nullopt, scripted.probe(), kOwnPid};
        testing::internal::CaptureStderr();
        // Five failures of two kinds must leave two notes. The last query error follows cleanup
        // errors and still stays silent, so a change of kind does not make an earlier note due
        // again.
        for (auto answer : {query_error(), query_error(), cleanup_error(), cleanup_error(), query_error()}) {
            scripted.answer = answer;
            (void)scan_gpu_clients(census, false, std::nullopt, 0, false, [] { return std::optional<std::uint32_t>(0); });
        }
        return joined(log_messages(testing::internal::GetCapturedStderr()));
    });
    EXPECT_EQ(seen, "INFO deep sleep: NVML context query unavailable (query broke); using the device-node scan\n"
                    "INFO deep sleep: NVIDIA context probe cleanup failed (nvmlShutdown failed); refusing an idle "
                    "decision\n");
}

TEST(ClientCensus, DeferredFineGrainedCensusAsksTheLibraryOnceEvery300UnchangedTicks) {
    TempDir dir;
    ProcTree proc(dir.file("proc"));
    proc.add(fake_process(200, "nvidia-powerd", {"/dev/nvidia0"}));
    std::string seen = run_in_child({}, [&] {
        reset_deep_sleep_state();
        set_mode(DeepSleepMode::mobile(true));
        ScriptedProbe scripted{contexts({}, {})};
        GpuClientCensus census{proc.root(), std::nullopt, scripted.probe(), kOwnPid};
        const std::optional<std::string> target = "0000:01:00.0";
        auto census_once = [&] {
            return scan_gpu_clients(census, true, target, 0, true, [] { return std::optional<std::uint32_t>(0); }).kind;
        };
        std::string log;
        // Logs the running total of queries after a step, so a number that repeats proves that the
        // step made none.
        auto note = [&](const std::string& what) { log += what + "=" + std::to_string(scripted.calls) + " "; };

        if (census_once() != Kind::no_clients) return std::string("first census did not decide");
        note("first");
        // The loop's last call is the one that is not pending. It counts 299 suppressed censuses,
        // and the 300th asks again, which brings the total to 2.
        int pending = 0;
        while (census_once() == Kind::pending && pending < 1000) ++pending;
        log += "pending=" + std::to_string(pending) + " ";
        note("300th");
        for (int i = 0; i < 5; ++i) (void)census_once();
        note("suppressed again");
        // A change among the node holders ends the suppression at once, without waiting for the
        // 300 ticks: the total rises to 3.
        proc.add(fake_process(400, "newcomer", {"/dev/nvidia0"}));
        (void)census_once();
        note("new holder");
        // A suspended GPU gives pending and drops the cached decision, so the first census after
        // waking must ask again (4).
        set_mode(DeepSleepMode::mobile(true), RuntimePmStatus::suspended);
        log += census_once() == Kind::pending ? "suspended:pending " : "suspended:decided ";
        set_mode(DeepSleepMode::mobile(true), RuntimePmStatus::active);
        (void)census_once();
        note("awake after the cache was dropped");
        // While suspending, the census is pending too but keeps the cache, so the total remains 4
        // once the GPU is active again.
        set_mode(DeepSleepMode::mobile(true), RuntimePmStatus::suspending);
        log += census_once() == Kind::pending ? "suspending:pending " : "suspending:decided ";
        set_mode(DeepSleepMode::mobile(true), RuntimePmStatus::active);
        (void)census_once();
        note("cache kept while suspending");
        // Cleared by hand so that the next census would have to ask. With no GPU index it cannot,
        // and the total stays at 4.
        census.cached.reset();
        (void)scan_gpu_clients(census, true, target, 0, true, [] { return std::optional<std::uint32_t>(); });
        note("no index: pending without a query");
        census.cached.reset();
        // Deferral applies to fine-grained mode; a coarse census decides from the nodes and leaves
        // the cache empty.
        set_mode(DeepSleepMode::mobile(false));
        (void)census_once();
        log += census.cached ? "coarse:cached" : "coarse:not cached";
        return log;
    });
    EXPECT_EQ(seen,
              "first=1 pending=299 300th=2 suppressed again=2 new holder=3 suspended:pending "
              "awake after the cache was dropped=4 suspending:pending cache kept while suspending=4 "
              "no index: pending without a query=4 coarse:not cached");
}

TEST(ClientCensus, SnapshotIsLoggedWhenItChangesAndStoredEveryTime) {
    reset_deep_sleep_state();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    GpuClientSnapshot xorg;
    xorg.source = "nvml-contexts";
    xorg.graphics = {{4242, "Xorg"}};
    GpuClientSnapshot hostile;
    hostile.source = "device-nodes";
    // Covers what the log must escape: a newline, which would split the entry in two, a backslash,
    // DEL, and the control character U+0085 in its two-byte UTF-8 form. The printable accented
    // letter has to pass unchanged.
    hostile.device_node_holders = {{7, "evil\nINFO x\\y\x7f"}, {8, std::nullopt}, {9, "caf\xc3\xa9\xc2\x85"}};
    // Pid 8 is a holder and ignored as well, so three holders give counted=2.
    hostile.ignored_clients = {{8, std::nullopt}};

    testing::internal::CaptureStderr();
    log_gpu_client_snapshot(xorg, t0);
    log_gpu_client_snapshot(xorg, t0 + std::chrono::seconds(1));
    // Read before the third call. It must show the second call's time, although that call logged
    // nothing because the snapshot was unchanged.
    std::optional<Clock::time_point> stored_at = deep_sleep_snapshot().last_client_snapshot_at;
    log_gpu_client_snapshot(hostile, t0 + std::chrono::seconds(2));
    EXPECT_EQ(joined(log_messages(testing::internal::GetCapturedStderr())),
              "INFO deep sleep: gpu clients (nvml-contexts): counted=1 (GPU in use), graphics=1 [4242 Xorg], "
              "compute=0, ignored infrastructure helpers=0, device-node holders=0\n"
              "INFO deep sleep: gpu clients (device-nodes): counted=2 (GPU in use), graphics=0, compute=0, "
              "ignored infrastructure helpers=1 [8], device-node holders=3 [7 evil\\x0aINFO x\\\\y\\x7f, 8, "
              "9 caf\xc3\xa9\\u0085]\n");
    EXPECT_EQ(stored_at, t0 + std::chrono::seconds(1));
    // The record keeps the names exactly as read.
    EXPECT_EQ(deep_sleep_snapshot().last_client_snapshot->device_node_holders, hostile.device_node_holders);
    EXPECT_EQ(format_process_list("graphics", {}), "graphics=0");
}

TEST(MockContextQuery, AnswersFromTheSwitchesAndCountsItsMock) {
    TempDir dir;
    // Mixes valid pids with tokens to be skipped: "+900" is read as 900, while "junk" and
    // 99999999999, which does not fit 32 bits, are dropped without spoiling the rest of their
    // line.
    write_file(dir.file("pids"), "graphics 4242 +900 junk\ncompute 1200 99999999999\n");
    const std::string lifetime = dir.file("lifetime");
    EnvChanges env{{{"VUZAZAZIDE_TEST_MOCK_GPU", "1"},
                    {"VUZAZAZIDE_TEST_MOCK_GPU_CONTEXT_PIDS", dir.file("pids")},
                    {"VUZAZAZIDE_TEST_MOCK_GPU_LIFETIME_FILE", lifetime}},
                   {"VUZAZAZIDE_TEST_MOCK_GPU_FAIL"}};
    auto query = [] {
        ContextQueryResult result = open_context_probe_gpu(1);
        // The error is tested first because std::get on the other alternative would throw.
        if (const auto* error = std::get_if<ContextQueryError>(&result)) return "error: " + error->text();
        const auto& pids = std::get<GpuContextPids>(result);
        std::string text = "graphics";
        for (auto pid : pids.graphics) text += " " + std::to_string(pid);
        text += " compute";
        for (auto pid : pids.compute) text += " " + std::to_string(pid);
        return text;
    };
    EXPECT_EQ(run_in_child(env, query), "graphics 4242 900 compute 1200");
    EXPECT_EQ(read_file(lifetime), "1 1 0\n");

    env.set["VUZAZAZIDE_TEST_MOCK_GPU_FAIL"] = "gpu_context_pids";
    EXPECT_EQ(run_in_child(env, query), "error: gpu_context_pids mock failure");
    // The file outlives each child, so its totals add up over runs. The failing query raises the
    // first two numbers by one just as the successful one did, and the third is back at 0.
    EXPECT_EQ(read_file(lifetime), "2 2 0\n");
}

}  // namespace
