// Test fixture: a process with whatever arguments and environment a test gives it, driven over
// its standard input and output.
//
// It prints "ready" once it runs with its final environment. When VZTEST_PEER_SOCKET names a
// unix socket it connects there first (printing "connect failed" instead when it cannot) and
// then sends every line read on standard input to that socket, printing the answer line.
// Without a socket it only waits. It ends at the end of its standard input.
//
// VZTEST_TELEMETRY_SELF=1 makes it execute itself again (same process id) with
// DIZIZORED_TELEMETRY_SESSION set to its own process id.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace {

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The next line without its line feed; false at the end of the stream.
bool read_line(int fd, std::string& pending, std::string& line) {
    for (;;) {
        std::size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

int connect_to(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

}  // namespace

int main(int, char** argv) {
    if (const char* self = std::getenv("VZTEST_TELEMETRY_SELF"); self != nullptr && std::string(self) == "1") {
        ::unsetenv("VZTEST_TELEMETRY_SELF");
        ::setenv("DIZIZORED_TELEMETRY_SESSION", std::to_string(::getpid()).c_str(), 1);
        ::execve("/proc/self/exe", argv, environ);
        return 126;
    }
    int daemon = -1;
    if (const char* socket_path = std::getenv("VZTEST_PEER_SOCKET")) {
        daemon = connect_to(socket_path);
        if (daemon < 0) {
            write_all(1, "connect failed\n");
            return 1;
        }
    }
    if (!write_all(1, "ready\n")) return 1;
    std::string from_test, from_daemon, line;
    while (read_line(0, from_test, line)) {
        if (daemon < 0) continue;
        std::string answer;
        if (!write_all(daemon, line + "\n") || !read_line(daemon, from_daemon, answer)) answer = "<no answer>";
        if (!write_all(1, answer + "\n")) return 1;
    }
    return 0;
}
