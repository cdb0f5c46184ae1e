// Fuzzes a client connection end to end: the input is the byte stream a client sends, served by
// serve_connection over a real socket pair (framing, long lines, lossy decoding and trimming,
// the request parser, the generic check, routing, the field readers of every method, the
// methods that use the caller's credentials or stream). The Supervisor's engines refuse to
// start and the GPU is the mock, so nothing real starts or changes; state files go to a
// directory of the harness, emptied before every input. A socket and a thread per input make
// this target slow (hundreds of inputs a second): request_dispatch runs the same requests in
// process, thousands a second, for the faults that hang on one value.
//
// Every answer must be one whole line of JSON: an object whose first member is "ok", with
// "result" after true and a string "error" after false, and never the error of an answer that
// could not be built. Strings in answers are written without the JSON library's serializer
// where they are valid UTF-8, so the input is also checked to be written as a string exactly
// as the library writes it. Neither a connection nor an answer may end by an internal error:
// serve_connection and write_answer catch every exception and log it, so the harness reads
// the log the conversation wrote (standard error is a memory file while it runs) and fails the
// input on such a line.
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "request_support.hpp"
#include "front/answer.hpp"
#include "front/server.hpp"

namespace {

namespace fs = std::filesystem;

using fuzz_support::broken;
using fuzz_support::check;

fs::path g_state_dir;

// What the daemon's log lines say when an exception ended a connection or an answer.
constexpr std::string_view internal_error_lines[] = {"client connection ended by an internal error",
                                                     answer_internal_error_log};

// Standard error taken over while a conversation runs: the daemon's log (one write per line)
// goes to a memory file, read back and passed on to the real standard error afterwards. The
// sanitizers' reports and the harness's own messages go straight to the real standard error.
class CapturedStderr {
public:
    CapturedStderr()
        : memory_(::memfd_create("served-log", MFD_CLOEXEC)), stderr_copy_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
        check(memory_ >= 0 && stderr_copy_ >= 0, "cannot set up the log capture");
        fuzz_support::message_fd() = stderr_copy_;
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(stderr_copy_)));
    }

    void begin() {
        check(::ftruncate(memory_, 0) == 0 && ::lseek(memory_, 0, SEEK_SET) == 0, "cannot empty the log capture");
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        check(saved_ >= 0 && ::dup2(memory_, STDERR_FILENO) == STDERR_FILENO, "cannot take standard error over");
    }

    // Gives standard error back; what was written since begin, also passed on to it.
    std::string end() {
        check(::dup2(saved_, STDERR_FILENO) == STDERR_FILENO, "cannot give standard error back");
        ::close(saved_);
        std::string log;
        char chunk[65536];
        ssize_t n;
        while ((n = ::pread(memory_, chunk, sizeof chunk, static_cast<off_t>(log.size()))) > 0) {
            log.append(chunk, static_cast<std::size_t>(n));
        }
        for (std::size_t done = 0; done < log.size();) {
            const ssize_t written = ::write(STDERR_FILENO, log.data() + done, log.size() - done);
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        return log;
    }

private:
    int memory_;
    int stderr_copy_;
    int saved_ = -1;
};

CapturedStderr* g_captured_stderr = nullptr;  // lives as long as the process

// Writes the input to the client end and reads every answer until the server closes, both
// without blocking, so that neither side waits for the other.
std::string converse(int client, std::string_view input) {
    std::string answers;
    std::size_t sent = 0;
    bool write_closed = false;
    for (;;) {
        if (!write_closed && sent == input.size()) {
            ::shutdown(client, SHUT_WR);
            write_closed = true;
        }
        pollfd entry{client, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
        if (::poll(&entry, 1, -1) < 0) {
            if (errno == EINTR) continue;
            broken("poll failed", "");
        }
        if (!write_closed && (entry.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::send(client, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                write_closed = true;  // the server ended the connection early
            }
        }
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[65536];
            ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) return answers;
            if (n > 0) answers.append(chunk, static_cast<std::size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) return answers;
        }
    }
}

// The client side of every conversation, on one thread for the whole run: a thread started
// per input would cost more than most inputs.
class ClientThread {
public:
    ClientThread() : thread_([this] { run(); }) {}

    // Starts a conversation on client; wait() gives the answers.
    void start(int client, std::string_view input) {
        std::lock_guard lock(mutex_);
        client_ = client;
        input_ = input;
        answers_.reset();
        changed_.notify_all();
    }

    std::string wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answers_.has_value(); });
        client_ = -1;
        return std::move(*answers_);
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            int client;
            std::string_view input;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return client_ >= 0 && !answers_; });
                client = client_;
                input = input_;
            }
            std::string answers = converse(client, input);
            std::lock_guard lock(mutex_);
            answers_ = std::move(answers);
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int client_ = -1;
    std::string_view input_;
    std::optional<std::string> answers_;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_state_dir = request_fuzz::set_up_daemon_environment("request-fuzz");
    // Made before libFuzzer reads its flags: with -close_fd_mask=2 standard error is /dev/null
    // from then on, and the harness's messages still go to the real one.
    g_captured_stderr = new CapturedStderr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    request_fuzz::check_string_writer(input);

    auto supervisor = request_fuzz::fresh_daemon_state(g_state_dir);
    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "no socket pair");
    UniqueFd client(ends[0]);
    static ClientThread* client_thread = new ClientThread;  // lives as long as the process
    g_captured_stderr->begin();
    client_thread->start(client.get(), input);
    serve_connection(UniqueFd(ends[1]), std::move(supervisor));
    const std::string answers = client_thread->wait();
    const std::string log = g_captured_stderr->end();
    for (std::string_view internal_error : internal_error_lines) {
        if (const std::size_t at = log.find(internal_error); at != std::string::npos) {
            broken("a request ended by an internal error", log.substr(at, log.find('\n', at) - at));
        }
    }

    std::size_t lines = 0;
    std::size_t begin = 0;
    while (begin < answers.size()) {
        const std::size_t end = answers.find('\n', begin);
        check(end != std::string::npos, "answer without a line feed", answers.substr(begin));
        request_fuzz::check_answer(std::string_view(answers).substr(begin, end - begin));
        begin = end + 1;
        ++lines;
    }
    // At most one answer per request line (a streamed method writes its own lines and ends the
    // connection, and that also only after a line).
    std::size_t request_lines = 0;
    for (char c : input) request_lines += c == '\n' ? 1 : 0;
    if (!input.empty() && input.back() != '\n') ++request_lines;
    check(lines <= request_lines, "more answers than request lines", answers);
    return 0;
}
