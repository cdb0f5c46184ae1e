#include "front/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include "front/answer.hpp"
#include "front/api.hpp"
#include "base/json_parse.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/utf8_text.hpp"

namespace {

constexpr std::string_view refusal_line = "{\"ok\":false,\"error\":\"daemon client uid is not allowed\"}\n";

std::atomic<bool> g_root_refusal_logged{false};

std::atomic<std::size_t> g_open_connections{0};
// Set once the daemon shuts down: requests read from then on are answered with an error.
std::atomic<bool> g_refusing_requests{false};
// Requests read and not yet answered, streams excepted.
std::atomic<std::size_t> g_requests_in_flight{0};
thread_local bool t_request_counted = false;
// A line buffer that grew beyond this for one long line is given back after that request, so
// that an idle connection holds little.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;
// From this length on a line is long: its buffer is reserved at its full size at once, and its
// parse waits for one of the few long-line places.
constexpr std::size_t kLongLineBytes = 64 * 1024;
// Long lines parsed at once. Parsing keeps a few copies of the longest token (the parser's
// token buffers, a decoded copy of invalid UTF-8); taking turns keeps that a fixed amount for
// the whole daemon, while every other connection holds no more than its own line.
constexpr std::size_t kLongLinePlaces = 2;
// How often a long line waiting for its place looks whether its client is still there.
constexpr auto kGoneClientCheck = std::chrono::milliseconds(100);
// Monotonic time of the last refusal for the connection cap, in nanoseconds; 0 before any.
std::atomic<std::int64_t> g_last_cap_refusal_ns{0};
constexpr std::int64_t cap_refusal_burst_gap_ns = 10'000'000'000;

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One of the max_client_connections places, given back when the connection thread ends.
struct ConnectionSlot {
    ConnectionSlot() = default;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { g_open_connections.fetch_sub(1); }
};

std::shared_ptr<ConnectionSlot> take_connection_slot() {
    if (g_open_connections.fetch_add(1) >= max_client_connections) {
        g_open_connections.fetch_sub(1);
        return nullptr;
    }
    return std::make_shared<ConnectionSlot>();
}

void refuse_over_cap(int client_fd) {
    static const std::string message =
        "too many client connections (at most " + std::to_string(max_client_connections) + ")";
    (void)write_error_line(client_fd, message);
    std::int64_t now = monotonic_ns();
    std::int64_t previous = g_last_cap_refusal_ns.exchange(now);
    if (previous == 0 || now - previous > cap_refusal_burst_gap_ns) {
        log_message("WARN", "refusing client connections: " + std::to_string(max_client_connections) +
                                " connections are open");
    }
}

void refuse_client(int client_fd) {
    // The client learns why; a failed write changes nothing, the connection closes anyway. The
    // accept loop writes this, so it never waits: a fresh socket has room for the short line.
    std::size_t done = 0;
    while (done < refusal_line.size()) {
        ssize_t sent = ::send(client_fd, refusal_line.data() + done, refusal_line.size() - done,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        done += static_cast<std::size_t>(sent);
    }
}

// Counts one request from its line to its answer, for the shutdown's wait for answers.
class RequestInFlight {
public:
    RequestInFlight() {
        g_requests_in_flight.fetch_add(1);
        t_request_counted = true;
    }
    ~RequestInFlight() { leave_request_count(); }
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;
};

// True when the client has closed its end (both directions): nobody is left to read an answer.
// A client that only shut down its writing side still waits for one.
bool client_has_hung_up(int client_fd) {
    pollfd client{client_fd, 0, 0};
    return ::poll(&client, 1, 0) > 0 && (client.revents & (POLLHUP | POLLNVAL)) != 0;
}

void log_line_not_carried_out(std::size_t length) {
    log_message("WARN", "request line of " + std::to_string(length) +
                            " bytes not carried out: client has gone; it was not parsed");
}

// The long-line parse places, handed out in the order the lines ended. A line whose client
// hangs up while it waits leaves the queue at once, without a place.
class LongLineTurns {
public:
    // Waits for a place; false, with no place taken, when the client has hung up.
    bool enter(int client_fd) {
        Waiter self;
        std::unique_lock lock(mutex_);
        waiting_.push_back(&self);
        admit();
        while (!self.admitted) {
            self.wake.wait_for(lock, kGoneClientCheck);
            if (!self.admitted && client_has_hung_up(client_fd)) {
                waiting_.remove(&self);
                return false;
            }
        }
        lock.unlock();
        if (!client_has_hung_up(client_fd)) return true;
        leave();
        return false;
    }

    void leave() {
        std::lock_guard lock(mutex_);
        --parsing_;
        admit();
    }

private:
    struct Waiter {
        std::condition_variable wake;
        bool admitted = false;
    };

    void admit() {
        while (parsing_ < kLongLinePlaces && !waiting_.empty()) {
            Waiter* next = waiting_.front();
            waiting_.pop_front();
            next->admitted = true;
            ++parsing_;
            next->wake.notify_one();
        }
    }

    std::mutex mutex_;
    std::list<Waiter*> waiting_;
    std::size_t parsing_ = 0;
};

LongLineTurns g_long_line_turns;

// One of the long-line parse places, held for the life of this value once taken.
class LongLineTurn {
public:
    explicit LongLineTurn(int client_fd) : held_(g_long_line_turns.enter(client_fd)) {}
    ~LongLineTurn() { release(); }
    LongLineTurn(const LongLineTurn&) = delete;
    LongLineTurn& operator=(const LongLineTurn&) = delete;

    // False when the client hung up before the turn came.
    explicit operator bool() const { return held_; }
    void release() {
        if (held_) g_long_line_turns.leave();
        held_ = false;
    }

private:
    bool held_;
};

// The method a request names, as a log line quotes it.
std::string logged_method(const nlohmann::json& request) {
    if (request.is_object()) {
        auto method = request.find("method");
        if (method != request.end() && method->is_string()) {
            return text_excerpt(method->get_ref<const std::string&>());
        }
    }
    return "request";
}

// The request line as a document. Valid UTF-8, the usual case, is parsed where it lies; a line
// with invalid sequences is decoded into a copy and the raw bytes are given back first, so that
// a connection never holds two copies of a long line.
Result<nlohmann::json> parse_request_line(std::string& line, bool& blank) {
    std::string decoded;
    if (!is_valid_utf8(line)) {
        decoded = utf8_lossy(line);
        std::string().swap(line);
    }
    std::string_view request_text = trim_unicode_whitespace(decoded.empty() ? std::string_view(line) : decoded);
    blank = request_text.empty();
    if (blank) return nlohmann::json();
    return parse_json_document(request_text);
}

void serve_requests(int client_fd, Supervisor& supervisor) {
    UniqueFd reading(::fcntl(client_fd, F_DUPFD_CLOEXEC, 0));
    if (!reading) return;
    LineReader reader(reading.get());
    std::string line;
    for (;;) {
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
        if (reader.read_line(line, max_request_read_bytes) != LineReader::Outcome::line) return;
        std::size_t length = line.size() - (line.back() == '\n' ? 1 : 0);
        if (length > max_request_line_bytes) {
            (void)write_answer(client_fd, error_answer("request line exceeds 1048576 bytes"));
            return;
        }
        RequestInFlight counted;
        std::optional<LongLineTurn> turn;
        if (line.size() > kLongLineBytes) {
            // Parsing a long line costs a turn and tens of milliseconds: not spent on a line
            // nobody is left to get the answer of.
            if (client_has_hung_up(client_fd) || !turn.emplace(client_fd)) {
                log_line_not_carried_out(length);
                return;
            }
        }
        bool blank = false;
        Result<nlohmann::json> request = parse_request_line(line, blank);
        if (turn) turn->release();
        if (blank) continue;
        // The document holds what is needed from here on.
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);

        std::optional<DaemonAnswer> answer;
        if (!request) {
            answer = error_answer(request.error());
        } else if (g_refusing_requests.load()) {
            answer = error_answer(std::string(shutting_down_text));
        } else {
            RequestClientScope client(client_fd);
            answer = dispatch_request(*request, client_fd, supervisor);
            // No answer: the method took the connection over and has finished with it.
            if (!answer) return;
            // A client that hangs up right after writing its request has often gone by the
            // time the request's turn comes; that is logged, never silent.
            if (const auto* error = std::get_if<ErrorAnswer>(&*answer); error && error->message == client_gone_text) {
                log_message("WARN", logged_method(*request) + " not carried out: client has gone before its turn");
            }
        }
        request = nlohmann::json();
        if (!write_answer(client_fd, *answer)) return;
    }
}

}  // namespace

Result<PeerCredentials> read_peer_credentials(int socket_fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return fail(last_os_error_text());
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::string allowed_uid_text() { return env_text("DIZIZORED_DAEMON_ALLOWED_UID").value_or(""); }

bool peer_uid_gate(int client_fd) {
    std::string allowed = allowed_uid_text();
    if (allowed.empty()) {
        if (::geteuid() != 0) return true;
        if (!g_root_refusal_logged.exchange(true)) {
            log_message("ERROR",
                        "refusing client connections: running as root with no DIZIZORED_DAEMON_ALLOWED_UID "
                        "configured. Reinstall the service from the Dizizored UI (or set the allowed UID in the "
                        "unit) so the peer-UID gate can enforce access.");
        }
        return false;
    }
    Result<PeerCredentials> peer = read_peer_credentials(client_fd);
    if (!peer) return false;
    // Byte-for-byte against the decimal form: "01000" or "+1000" admit nobody.
    return peer->uid == 0 || std::to_string(peer->uid) == allowed;
}

void leave_request_count() {
    if (!t_request_counted) return;
    t_request_counted = false;
    g_requests_in_flight.fetch_sub(1);
}

void refuse_new_requests() { g_refusing_requests.store(true); }

bool wait_for_requests_answered(std::chrono::steady_clock::time_point deadline) {
    while (g_requests_in_flight.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void start_connection(UniqueFd client, std::shared_ptr<Supervisor> supervisor) {
    // The gate runs before the client takes a place or a thread: refused clients cost nothing
    // that allowed ones need.
    if (!peer_uid_gate(client.get())) {
        refuse_client(client.get());
        return;
    }
    auto slot = take_connection_slot();
    if (!slot) {
        refuse_over_cap(client.get());
        return;
    }
    auto client_fd = std::make_shared<UniqueFd>(std::move(client));
    auto started = spawn_detached_thread("dizizored-conn", [client_fd, supervisor, slot]() mutable {
        serve_connection(std::move(*client_fd), std::move(supervisor));
    });
    // A thread that could not start leaves client_fd and slot with their last owners here: the
    // client closes and the place is given back.
    (void)started;
}

void serve_connection(UniqueFd client, std::shared_ptr<Supervisor> supervisor) {
    try {
        serve_requests(client.get(), *supervisor);
    } catch (const std::exception& error) {
        log_message("ERROR", std::string("client connection ended by an internal error: ") + error.what());
    } catch (...) {
        log_message("ERROR", "client connection ended by an internal error");
    }
}

LineReader::Outcome LineReader::read_line(std::string& line, std::size_t max_bytes) {
    line.clear();
    while (line.size() < max_bytes) {
        if (begin_ == end_) {
            ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got < 0) {
                if (errno == EINTR) continue;
                return Outcome::error;
            }
            if (got == 0) return line.empty() ? Outcome::end_of_stream : Outcome::line;
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        std::size_t available = std::min(end_ - begin_, max_bytes - line.size());
        const char* start = buffer_ + begin_;
        const void* newline = std::memchr(start, '\n', available);
        std::size_t taken = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : available;
        if (line.size() + taken > line.capacity()) {
            // Short lines grow by doubling; a long one takes the most a line may need at once,
            // so that it never leaves a trail of outgrown buffers behind (their pages are
            // touched only as the line fills them).
            std::size_t wanted = std::max(line.capacity() * 2, line.size() + taken);
            line.reserve(wanted > kLongLineBytes ? max_bytes : wanted);
        }
        line.append(start, taken);
        begin_ += taken;
        if (newline) return Outcome::line;
    }
    return Outcome::line;
}
