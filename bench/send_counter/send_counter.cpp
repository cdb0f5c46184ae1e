// Preloaded into an application by the benchmarks: counts the datagrams it sends to unix
// datagram sockets and those the receiving socket refused because its queue was full (EAGAIN,
// which the latency layer drops), and writes "sent=N refused=M" to the file that
// VZ_BENCH_SEND_COUNT_FILE names when the process ends.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Counting uses relaxed atomic adds, so sends from several threads lose no increments; the
// counters order no other memory.
std::atomic<unsigned long long> g_sent{0};
std::atomic<unsigned long long> g_refused{0};
// When the first few refusals happened, in milliseconds after the first datagram sent.
constexpr int kRefusalTimes = 8;
// Zero means that no matching send has been seen yet; the first one sets it, and it stays fixed
// after that.
std::atomic<long long> g_first_send_ns{0};
long long g_refusal_ms[kRefusalTimes];

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);

// RTLD_NEXT looks up the definition after this object in the search order, so the wrapper below
// reaches the real function instead of calling itself. The static keeps the lookup to one.
SendTo next_sendto() {
    static SendTo next = reinterpret_cast<SendTo>(::dlsym(RTLD_NEXT, "sendto"));
    return next;
}

// Both the type and the family are checked, so unix stream sockets and UDP sockets are left out; a
// failed query counts as no match.
bool unix_datagram_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_storage address{};
    socklen_t address_length = sizeof address;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
           address.ss_family == AF_UNIX;
}

// The destructor of this static object writes the report during normal process exit. Two refusals
// might give "sent=120 refused=2 at ms: 15 31".
struct Report {
    ~Report() {
        const char* path = std::getenv("VZ_BENCH_SEND_COUNT_FILE");
        if (path == nullptr) return;
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        char text[512];
        int length = std::snprintf(text, sizeof text, "sent=%llu refused=%llu at ms:", g_sent.load(), g_refused.load());
        // The refusal count can exceed the array, hence the second bound. Stopping at 400 leaves
        // at least 112 of the 512 bytes, more than one number needs, so length stays the true text
        // length.
        for (unsigned long long i = 0; i < g_refused.load() && i < kRefusalTimes && length < 400; ++i) {
            length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), " %lld", g_refusal_ms[i]);
        }
        length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "\n");
        if (length > 0) (void)::write(fd, text, static_cast<size_t>(length));
        ::close(fd);
    }
} g_report;

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t sendto(int fd, const void* data, size_t size, int flags,
                                                                 const sockaddr* to, socklen_t to_length) {
    SendTo next = next_sendto();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    ssize_t sent = next(fd, data, size, flags, to, to_length);
    // The socket queries below can overwrite errno, which the caller must see as the real call
    // left it.
    const int saved = errno;
    if (to != nullptr && to->sa_family == AF_UNIX && unix_datagram_socket(fd)) {
        long long now = monotonic_ns();
        long long expected = 0;
        // Only the exchange that still finds zero succeeds, so one matching send starts the clock,
        // even if that send was itself refused.
        g_first_send_ns.compare_exchange_strong(expected, now);
        if (sent >= 0) {
            g_sent.fetch_add(1, std::memory_order_relaxed);
        } else if (saved == EAGAIN || saved == EWOULDBLOCK) {
            // fetch_add returns the count before the addition, which gives each refusal its own
            // slot. A refusal 12,500,000 ns after the start is stored as 12.
            unsigned long long index = g_refused.fetch_add(1, std::memory_order_relaxed);
            if (index < kRefusalTimes) g_refusal_ms[index] = (now - g_first_send_ns.load()) / 1'000'000;
        }
    }
    errno = saved;
    return sent;
}
