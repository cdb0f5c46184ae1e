// The telemetry socket on real unix datagram sockets in temp directories: the candidate paths
// and their order, the first accepting path winning, refusals, full queues, the longest path,
// the process's own socket built from its environment, and the once-only load events.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "latency_layer.hpp"
#include "support/datagrams.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "telemetry_events.hpp"

namespace {

using namespace dzlayer;
using namespace layertest;

// Checks how telemetry messages reach a receiver over real datagram sockets. Most tests build a
// candidate list, open a socket on it, send, and judge the result by which receiver got the text
// and by the refusal count. The later ones go through the process-wide g_socket, which fixes its
// paths at its first message, so what must start afresh is tried in child processes and read back
// from the process's receiver. That receiver and the environment are shared by the tests, so each
// test drains or restores what the next one could trip over.
std::vector<std::string> paths_of(const CandidateList& list) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < list.size(); ++i) paths.emplace_back(list.path(i));
    return paths;
}

// A TelemetrySocket of the test's own, closed with the test.
struct OwnSocket {
    TelemetrySocket socket;
    explicit OwnSocket(const CandidateList& candidates) { socket.open(candidates); }
    // The descriptor is closed here and nowhere else in the test, so an OwnSocket has to stay
    // where it was built: a copy would close the same number twice.
    ~OwnSocket() { ::close(socket.descriptor()); }
};

// The paths go in by the vector's order, which is the order a send tries them in. The list can end
// up shorter than the vector, since a path too long for a unix address is left out.
CandidateList list_of(const std::vector<std::string>& paths) {
    CandidateList list;
    for (const auto& path : paths) list.add(path);
    return list;
}

// A socket file nobody is bound to any more: sends to it are refused.
void make_stale_socket(const std::string& path) {
    int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminator must fit the 108 bytes of sun_path, so the caller may pass at
    // most 107 characters.
    std::strcpy(address.sun_path, path.c_str());
    // bind() creates the file and close() does not remove it, so a later send finds a socket file
    // without an owner and gets ECONNREFUSED, where a missing file gives ENOENT. A failed
    // assertion leaves only this helper; the calling test runs on.
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(socket);  // the file stays
}

TEST(TelemetryCandidates, FollowTheEnvironmentInOrderWithoutRepeats) {
    const std::string long_dir(200, 'd');
    // With the leading slash the two paths are 107 and 108 bytes long. The terminator needs one of
    // the 108 bytes in sun_path, so they lie on either side of the limit.
    const std::string path_107 = "/" + std::string(106, 'p');
    const std::string path_108 = "/" + std::string(107, 'p');
    struct Case {
        const char* name;
        const char* configured;
        const char* runtime_dir;
        const char* home;
        // Kept as uid_t to the end: 4294967294 would come out as -2 if it were printed as a signed
        // 32-bit number.
        uid_t uid;
        std::vector<std::string> expected;
    };
    // In these cases nullptr means that the variable is not set. The /tmp path is expected only
    // when the configured path, the runtime directory and the home directory are all unset or
    // empty. Where /run/user/5 yields the very string that was configured, the path is listed
    // once.
    const Case cases[] = {
        {"runtime then cache", nullptr, "/run/user/1000", "/home/ann", 1000,
         {"/run/user/1000/dizizored/latency.sock", "/home/ann/.cache/dizizored/latency.sock"}},
        {"configured first, taken unchanged", "~/game.sock", "/run/user/7", "/root", 0,
         {"~/game.sock", "/run/user/7/dizizored/latency.sock", "/root/.cache/dizizored/latency.sock"}},
        {"configured equal to the runtime path", "/run/user/5/dizizored/latency.sock", "/run/user/5", nullptr, 5,
         {"/run/user/5/dizizored/latency.sock"}},
        {"nothing set", nullptr, nullptr, nullptr, 1000, {"/tmp/dizizored-latency-1000.sock"}},
        {"empty values count as unset", "", "", "", 0, {"/tmp/dizizored-latency-0.sock"}},
        {"uid printed unsigned", nullptr, nullptr, nullptr, static_cast<uid_t>(4294967294u),
         {"/tmp/dizizored-latency-4294967294.sock"}},
        // A path too long for a unix address is never tried, yet it was given: no /tmp path.
        {"only a path too long", long_dir.c_str(), nullptr, nullptr, 1000, {}},
        {"107 bytes kept, 108 not", path_108.c_str(), nullptr, nullptr, 1000, {}},
        {"107 bytes", path_107.c_str(), nullptr, nullptr, 1000, {path_107}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paths_of(latency_socket_candidates(c.configured, c.runtime_dir, c.home, c.uid)), c.expected);
    }
}

TEST(TelemetrySocket, TheFirstAcceptingPathGetsTheMessageAndNoOtherOne) {
    vztest::TempDir dir;
    make_stale_socket(dir.file("stale.sock"));
    DatagramReceiver first(dir.file("first.sock"));
    DatagramReceiver second(dir.file("second.sock"));

    // Both failing paths stand before the listening one, so a single send has to walk past two
    // different errors and still deliver within the same call.
    OwnSocket missing_stale_first(list_of({dir.file("missing.sock"), dir.file("stale.sock"), first.path()}));
    missing_stale_first.socket.send("{\"v\":1}");
    EXPECT_EQ(first.receive(10s), "{\"v\":1}");
    EXPECT_EQ(missing_stale_first.socket.refused_count(), 2u);  // one ENOENT, one ECONNREFUSED

    OwnSocket first_second(list_of({first.path(), second.path()}));
    first_second.socket.send("one");
    first_second.socket.send("two");
    EXPECT_EQ(first.drain(), (std::vector<std::string>{"one", "two"}));
    // Nothing may arrive here, so this wait runs its full 100 ms. The drain above has already
    // shown that both messages went to the first path.
    EXPECT_EQ(second.receive(100ms), std::nullopt);
    EXPECT_EQ(first_second.socket.refused_count(), 0u);
}

TEST(TelemetrySocket, AFullReceiverIsPassedOverAtOnceWithoutCountingARefusal) {
    vztest::TempDir dir;
    DatagramReceiver full(dir.file("full.sock"));
    DatagramReceiver spare(dir.file("spare.sock"));
    // Fill the first receiver's queue until it takes no more.
    int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, full.path().c_str());
    // Counts the datagrams that fit. The filler is non-blocking, so the send that finds the queue
    // full returns EAGAIN; a blocking socket would hang in this loop.
    std::size_t queued = 0;
    while (::sendto(filler, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) == 1) ++queued;
    // Proves that the loop ended on a full queue and not on another error, such as a wrong path.
    // It has to come before any call that could change errno.
    ASSERT_EQ(errno, EAGAIN);
    ::close(filler);

    OwnSocket socket(list_of({full.path(), spare.path()}));
    socket.socket.send("pacing");
    EXPECT_EQ(spare.receive(10s), "pacing");
    // A full queue means that somebody is listening, so passing it over is not a refusal, unlike
    // the missing and stale paths above.
    EXPECT_EQ(socket.socket.refused_count(), 0u);
    // The queue still holds exactly what the filler put there. One datagram more would mean that
    // the message had been delivered to both receivers.
    EXPECT_EQ(full.drain().size(), queued);
}

TEST(TelemetrySocket, WithNobodyListeningEachMessageCostsOneRefusalPerPath) {
    vztest::TempDir dir;
    OwnSocket socket(list_of({dir.file("a.sock"), dir.file("b.sock"), dir.file("c.sock")}));
    socket.socket.send("lost");
    socket.socket.send("lost again");
    // Two messages times three missing paths makes 6. The second message tries the same paths
    // again, so a refusal does not strike a path off the list.
    EXPECT_EQ(socket.socket.refused_count(), 6u);

    // With no candidates a send has nothing to try and nothing to count, and it must still return
    // normally.
    OwnSocket nowhere(CandidateList{});
    nowhere.socket.send("nothing to try");
    EXPECT_EQ(nowhere.socket.refused_count(), 0u);
}

TEST(TelemetrySocket, TheLongestUnixPathIsUsed) {
    vztest::TempDir dir;
    std::string prefix = dir.path() + "/";
    // Fills the name up to exactly 107 bytes: a prefix of 20 bytes gets 87 letters. The prefix
    // must be shorter than 107 bytes, because the unsigned subtraction would wrap.
    std::string path_107 = prefix + std::string(107 - prefix.size(), 's');
    ASSERT_EQ(path_107.size(), 107u);
    DatagramReceiver receiver(path_107);
    CandidateList list;
    list.add(path_107 + "x");  // 108 bytes: never tried, never counted
    list.add(path_107);
    OwnSocket socket(list);
    socket.socket.send("longest");
    EXPECT_EQ(receiver.receive(10s), "longest");
    // Zero shows that the 108-byte path was left out before sending; had it been tried and failed,
    // the count would be 1.
    EXPECT_EQ(socket.socket.refused_count(), 0u);
}

TEST(TelemetrySocket, TheProcessSocketTakesItsPathsFromTheEnvironmentOfItsFirstMessage) {
    // The send has to come before the look at candidates(), because g_socket takes its paths from
    // the environment only when a message goes out.
    send_status_event("create-instance", VK_NULL_HANDLE, 0, 1, {});
    auto message = wait_for_message(status_event("create-instance"));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ((*message)["pid"], ::getpid());
    std::string dir = process_temp_dir();
    // The configured path comes first, then the one under the runtime directory, then the one
    // under the home directory, all inside the process's temp directory.
    EXPECT_EQ(paths_of(g_socket.candidates()),
              (std::vector<std::string>{dir + "/latency.sock", dir + "/run/dizizored/latency.sock",
                                        dir + "/home/.cache/dizizored/latency.sock"}));
    EXPECT_EQ(g_socket.refused_count(), 0u);
    // A change of the environment now has no effect.
    ::setenv("DIZIZORED_LATENCY_SOCKET", "/nowhere.sock", 1);
    // This message still arrives because the paths are not read again. The variable is put back
    // afterwards so that later tests find the environment as it was.
    send_status_event("create-device", VK_NULL_HANDLE, 0, 1, {});
    EXPECT_TRUE(wait_for_message(status_event("create-device")).has_value());
    ::setenv("DIZIZORED_LATENCY_SOCKET", (dir + "/latency.sock").c_str(), 1);
}

// The events of a child process, by event word, once it has ended.
std::multiset<std::string> events_of(const std::string& pid_text) {
    // A multiset keeps repeats, so an event sent twice differs from an expected set that holds it
    // once.
    std::multiset<std::string> events;
    // Draining takes the datagrams of other processes out of the queue too, so a second call
    // cannot find them. The child must have ended, or some of its events could still be on their
    // way.
    for (const auto& datagram : process_receiver().drain()) {
        auto message = parse_message(datagram);
        // A message without a pid counts as process 0 and so matches no child.
        if (std::to_string(message.value("pid", 0)) == pid_text) events.insert(message.value("event", ""));
    }
    return events;
}

// What a game's threads do first, all at once: negotiate, look functions up, create.
std::string race_through_the_entry_points() {
    std::vector<std::thread> threads;
    // Every thread runs all four entry points, which gives each once-only event eight chances to
    // be sent twice.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            VkNegotiateLayerInterface offer{LAYER_NEGOTIATE_INTERFACE_STRUCT, nullptr, 2, nullptr, nullptr, nullptr};
            vkNegotiateLoaderLayerInterfaceVersion(&offer);
            vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance");
            vkGetDeviceProcAddr(VK_NULL_HANDLE, "vkQueuePresentKHR");
            layer_create_instance(nullptr, nullptr, nullptr);
        });
    }
    for (auto& thread : threads) thread.join();
    layer_loaded();
    return std::to_string(::getpid());
}

// The process id every datagram carries is the sender's own, also in a child forked after the
// parent sent (and so learnt its id).
TEST(TelemetryLoadEvents, AForkedChildSendsItsOwnProcessId) {
    // The parent must send before the fork: only then is there a remembered id that the child
    // could wrongly inherit.
    send_status_event("create-instance", VK_NULL_HANDLE, 0, 1, {});
    auto parent = wait_for_message(status_event("create-instance"));
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ((*parent)["pid"], ::getpid());
    process_receiver().drain();
    std::string child = vztest::run_in_child({{}, {}}, [] {
        send_status_event("create-device", VK_NULL_HANDLE, 0, 1, {});
        return std::to_string(::getpid());
    });
    // Stops here when the child failed, since its text would match no pid and the comparison below
    // would only show an empty set.
    ASSERT_NE(child, "<child failed>");
    EXPECT_EQ(events_of(child), (std::multiset<std::string>{"create-device"}));
}

TEST(TelemetryLoadEvents, AreSentOncePerProcessOnlyWhenTheLayerSwitchIsSet) {
    const std::multiset<std::string> once = {"layer-loaded", "negotiate", "get-instance-proc-addr",
                                             "get-device-proc-addr", "create-instance-enter"};
    process_receiver().drain();
    // Each variable gets a child of its own, because an event that is sent once per process could
    // not be seen a second time in the same one.
    for (const char* variable : {"DIZIZORED_LATENCY_LAYER", "DIZIZORED"}) {
        SCOPED_TRACE(variable);
        // Any value counts, the empty one too.
        std::string pid = vztest::run_in_child({{{variable, ""}}, {}}, race_through_the_entry_points);
        ASSERT_NE(pid, "<child failed>");
        EXPECT_EQ(events_of(pid), once);
    }
    std::string quiet = vztest::run_in_child({{}, {"DIZIZORED_LATENCY_LAYER", "DIZIZORED"}}, [] {
        std::string pid = race_through_the_entry_points();
        // This message must arrive, which shows that the child could reach the receiver: the load
        // events are absent because the switches are unset, not because sending failed.
        send_status_event("create-instance", VK_NULL_HANDLE, 0, 1, {});  // not one of the switched events
        return pid;
    });
    EXPECT_EQ(events_of(quiet), (std::multiset<std::string>{"create-instance"}));
}

}  // namespace
