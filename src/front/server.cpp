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
#include <set>
#include <thread>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include "front/answer.hpp"
#include "front/api.hpp"
#include "base/flood_log.hpp"
#include "front/refused_clients.hpp"
#include "base/json_parse.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/utf8_text.hpp"
#include "supervisor/hang_ups.hpp"
#include "worker/relay.hpp"

namespace {

constexpr std::string_view refusal_line = "{\"ok\":false,\"error\":\"daemon client uid is not allowed\"}\n";

std::atomic<bool> g_root_refusal_logged{false};

std::atomic<std::size_t> g_open_connections{0};
// Set once the daemon shuts down: requests read from then on are answered with an error.
std::atomic<bool> g_refusing_requests{false};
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
// Floods of refusals are logged a few lines per window (see FloodLog), as hang-ups are.
std::string cap_refusal_summary(std::size_t count, const std::string&) {
    return "refused " + std::to_string(count) + " more client connections: " +
           std::to_string(max_client_connections) + " connections were open";
}

FloodLog& cap_refusal_log() {
    static FloodLog log(1, flood_log_window(), cap_refusal_summary);
    return log;
}

// Wakes the accept loop out of its wait: when a flood log opens a window, whose summary is due
// when it ends, and when the shutdown asks for the backlog to be taken in.
class AcceptLoopWake {
public:
    // Called once, before the accept loop runs; false when no descriptor could be made.
    bool open() {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return false;
        fd_.store(fd);
        return true;
    }
    // -1 until open() succeeded.
    int fd() const { return fd_.load(); }
    void notify() const {
        const int fd = fd_.load();
        const std::uint64_t one = 1;
        if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    }
    void clear() const {
        std::uint64_t count = 0;
        if (fd_.load() >= 0) (void)!::read(fd_.load(), &count, sizeof count);
    }

private:
    std::atomic<int> fd_{-1};
};

AcceptLoopWake g_accept_loop_wake;

// The admitted connections, so that the shutdown can end them in order: every line a client
// has sent by then is answered before its socket closes.
struct OpenConnection {
    int fd = -1;
    // A method has taken the connection over; the shutdown leaves it to that method.
    bool stream = false;
};

class OpenConnections {
public:
    // A connection was accepted and its thread is starting: until it enters (or fails to start,
    // arrived), the shutdown waits for it as for an open one.
    void expect() {
        std::lock_guard lock(mutex_);
        ++expected_;
    }
    void arrived() {
        {
            std::lock_guard lock(mutex_);
            --expected_;
        }
        changed_.notify_all();
    }
    void enter(OpenConnection& connection, bool was_expected) {
        {
            std::lock_guard lock(mutex_);
            connections_.insert(&connection);
            if (was_expected) --expected_;
            // Admitted while the shutdown ends connections: it reads what is already sent, no more.
            if (ending_) (void)::shutdown(connection.fd, SHUT_RD);
        }
        changed_.notify_all();
    }
    void leave(OpenConnection& connection) {
        {
            std::lock_guard lock(mutex_);
            connections_.erase(&connection);
        }
        changed_.notify_all();
    }
    void mark_stream(OpenConnection& connection) {
        {
            std::lock_guard lock(mutex_);
            connection.stream = true;
        }
        changed_.notify_all();
    }
    // The listening socket is bound and the accept loop about to run: the shutdown waits for
    // the loop to take in the backlog, also when it comes before the loop's first wait.
    void expect_accept_loop() {
        std::lock_guard lock(mutex_);
        accept_loop_expected_ = true;
    }
    // The shutdown asks the accept loop to take in the clients waiting in the backlog.
    bool backlog_wanted() {
        std::lock_guard lock(mutex_);
        return backlog_wanted_;
    }
    // The accept loop has accepted every client of the backlog and accepts no more.
    void backlog_taken() {
        {
            std::lock_guard lock(mutex_);
            backlog_taken_ = true;
        }
        changed_.notify_all();
    }
    // Shuts down the reading side of every connection that is not a stream: its thread still
    // reads what the client had sent, answers it, then finds the end and closes. The accept
    // loop takes in the clients still waiting in the backlog, which are served the same way.
    // Waits for the backlog to be taken in and for those connections to close, until deadline.
    bool end_all(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ending_ = true;
        for (OpenConnection* connection : connections_) {
            if (!connection->stream) (void)::shutdown(connection->fd, SHUT_RD);
        }
        backlog_wanted_ = true;
        g_accept_loop_wake.notify();
        return changed_.wait_until(lock, deadline, [&] {
            return (!accept_loop_expected_ || backlog_taken_) && expected_ == 0 &&
                   std::none_of(connections_.begin(), connections_.end(),
                                [](const OpenConnection* connection) { return !connection->stream; });
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<OpenConnection*> connections_;
    std::size_t expected_ = 0;
    bool ending_ = false;
    bool accept_loop_expected_ = false;
    bool backlog_wanted_ = false;
    bool backlog_taken_ = false;
};

OpenConnections g_open_connection_list;
thread_local OpenConnection* t_connection = nullptr;

// Keeps a connection in the list for the life of this value; left before its socket closes,
// so that the shutdown never touches a descriptor number taken over by another file.
class ListedConnection {
public:
    ListedConnection(int fd, bool was_expected) {
        entry_.fd = fd;
        g_open_connection_list.enter(entry_, was_expected);
        previous_ = std::exchange(t_connection, &entry_);
    }
    ~ListedConnection() {
        t_connection = previous_;
        g_open_connection_list.leave(entry_);
    }
    ListedConnection(const ListedConnection&) = delete;
    ListedConnection& operator=(const ListedConnection&) = delete;

private:
    OpenConnection entry_;
    OpenConnection* previous_ = nullptr;
};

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
    cap_refusal_log().note(
        "refusing client connections: " + std::to_string(max_client_connections) + " connections are open", "");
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

// True when the client has closed its end (both directions): nobody is left to read an answer.
// A client that only shut down its writing side still waits for one.
bool client_has_hung_up(int client_fd) {
    pollfd client{client_fd, 0, 0};
    return ::poll(&client, 1, 0) > 0 && (client.revents & (POLLHUP | POLLNVAL)) != 0;
}

// The long-line parse places, handed out in the order the lines ended.
class LongLineTurns {
public:
    // Waits for a place.
    void enter() {
        Waiter self;
        std::unique_lock lock(mutex_);
        waiting_.push_back(&self);
        admit();
        self.wake.wait(lock, [&] { return self.admitted; });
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
    LongLineTurn() { g_long_line_turns.enter(); }
    ~LongLineTurn() { release(); }
    LongLineTurn(const LongLineTurn&) = delete;
    LongLineTurn& operator=(const LongLineTurn&) = delete;

    void release() {
        if (held_) g_long_line_turns.leave();
        held_ = false;
    }

private:
    bool held_ = true;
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

// Writes an answer while the client is there. When the write fails because the client has hung
// up, the connection goes on without one: the lines it sent are still carried out, and each
// answer that goes nowhere is counted in the hang-up log. False when the connection is to end: a
// client that is there but leaves the answer untaken past the send time-out.
bool deliver_answer(int client_fd, const DaemonAnswer& answer, std::string_view method, bool& client_gone) {
    if (!client_gone) {
        if (write_answer(client_fd, answer)) return true;
        if (!client_has_hung_up(client_fd)) return false;
        client_gone = true;
    }
    log_answer_not_delivered(method, !std::holds_alternative<ErrorAnswer>(answer));
    return true;
}

void serve_requests(int client_fd, Supervisor& supervisor) {
    UniqueFd reading(::fcntl(client_fd, F_DUPFD_CLOEXEC, 0));
    if (!reading) return;
    // Answers wait for a client that does not read no longer than the lines of a worker stream
    // do: past that the write fails and the connection ends, so a client that sends and never
    // reads holds no thread, and no shutdown waits for it.
    set_worker_stream_send_timeout(client_fd);
    LineReader reader(reading.get());
    std::string line;
    // Set once the client has hung up: what it sent before is carried out all the same, in order
    // (one-way clients such as launch wrappers and exit hooks send a line and close at once).
    bool client_gone = false;
    for (;;) {
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
        if (reader.read_line(line, max_request_read_bytes) != LineReader::Outcome::line) return;
        const bool ended_by_line_feed = line.back() == '\n';
        std::size_t length = line.size() - (ended_by_line_feed ? 1 : 0);
        if (length > max_request_line_bytes) {
            if (!client_gone) (void)write_answer(client_fd, error_answer("request line exceeds 1048576 bytes"));
            return;
        }
        if (g_refusing_requests.load()) {
            // Every request read once the shutdown began is refused, so none is parsed for it (a
            // long one would wait for a parse place only to be refused). A line the shutdown cut
            // off before its line feed is not a request at all, and nothing can follow it.
            if (trim_unicode_whitespace(line).empty()) continue;
            if (!deliver_answer(client_fd, error_answer(std::string(shutting_down_text)), "request", client_gone) ||
                !ended_by_line_feed) {
                return;
            }
            continue;
        }
        std::optional<LongLineTurn> turn;
        if (line.size() > kLongLineBytes) turn.emplace();
        bool blank = false;
        Result<nlohmann::json> request = parse_request_line(line, blank);
        if (turn) turn->release();
        if (blank) continue;
        // The document holds what is needed from here on.
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);

        std::optional<DaemonAnswer> answer;
        std::string method = "invalid request line";
        if (!request) {
            answer = error_answer(request.error());
        } else {
            method = logged_method(*request);
            RequestClientScope client(client_fd);
            answer = dispatch_request(*request, client_fd, supervisor);
            // No answer: the method took the connection over and has finished with it.
            if (!answer) return;
        }
        request = nlohmann::json();
        if (!deliver_answer(client_fd, *answer, method, client_gone)) return;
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

void mark_connection_as_stream() {
    if (t_connection != nullptr) g_open_connection_list.mark_stream(*t_connection);
}

void refuse_new_requests() { g_refusing_requests.store(true); }

bool end_connections(std::chrono::steady_clock::time_point deadline) {
    return g_open_connection_list.end_all(deadline);
}

void flush_connection_logs() {
    cap_refusal_log().flush();
    hang_up_log().flush();
}

namespace {

bool accept_error_is_resource_shortage(int error_number) {
    return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

// serve_connection for a connection that start_connection counted as expected.
void serve_listed_connection(UniqueFd client, std::shared_ptr<Supervisor> supervisor, bool was_expected);

// Admits an accepted client and serves it on its own "dizizored-conn" thread. The peer-UID
// gate runs first, on the accept loop: a refused client gets the refusal line and waits among
// the refused clients, without taking a place or a thread. Beyond max_client_connections the
// client gets "too many client connections (at most 512)" the same way.
void start_connection(UniqueFd client, const std::shared_ptr<Supervisor>& supervisor, RefusedClients& refused) {
    if (!peer_uid_gate(client.get())) {
        refuse_client(client.get());
        refused.add(std::move(client), std::chrono::steady_clock::now());
        return;
    }
    auto slot = take_connection_slot();
    if (!slot) {
        refuse_over_cap(client.get());
        refused.add(std::move(client), std::chrono::steady_clock::now());
        return;
    }
    auto client_fd = std::make_shared<UniqueFd>(std::move(client));
    // Counted from here, so that a shutdown that comes before the thread runs still waits to
    // answer what this client sent.
    g_open_connection_list.expect();
    auto started = spawn_detached_thread("dizizored-conn", [client_fd, supervisor, slot]() mutable {
        serve_listed_connection(std::move(*client_fd), std::move(supervisor), true);
    });
    // A thread that could not start leaves client_fd and slot with their last owners here: the
    // client closes and the place is given back.
    if (!started) g_open_connection_list.arrived();
}

// Accepts the clients waiting on the non-blocking listener, a bounded number per round so that
// the refused clients are looked after during a flood too.
void accept_waiting_clients(int listener, const std::shared_ptr<Supervisor>& supervisor, RefusedClients& refused) {
    constexpr int kAcceptsPerRound = 64;
    for (int accepted = 0; accepted < kAcceptsPerRound;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            int error_number = errno;
            if (error_number == EINTR) continue;
            if (error_number == EAGAIN || error_number == EWOULDBLOCK) return;
            log_message("WARN", "accept failed: " + os_error_text(error_number));
            // Out of descriptors or memory: pause instead of spinning on the same failure.
            if (accept_error_is_resource_shortage(error_number)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return;
        }
        ++accepted;
        start_connection(UniqueFd(client), supervisor, refused);
    }
}

// Shutdown: nobody may connect any more (connecting to the listener now fails at once), and the
// clients already waiting in the backlog are accepted and served like any other, so that the
// lines they sent are answered ("daemon is shutting down") where closing the listener would
// reset them.
void take_in_backlog(int listener, const std::shared_ptr<Supervisor>& supervisor, RefusedClients& refused) {
    if (::shutdown(listener, SHUT_RD) != 0) {
        log_message("WARN", "could not close the listening socket to new clients: " + last_os_error_text());
    }
    bool failure_logged = false;
    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            start_connection(UniqueFd(client), supervisor, refused);
            continue;
        }
        const int error_number = errno;
        if (error_number == EINTR) continue;
        // Nothing left (EINVAL: nothing left of a listener shut down for reading).
        if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINVAL) return;
        if (!failure_logged) log_message("WARN", "accept failed: " + os_error_text(error_number));
        failure_logged = true;
        // Out of descriptors or memory: connections that close give them back, until the
        // shutdown's time is up.
        if (!accept_error_is_resource_shortage(error_number)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Milliseconds from now until the earliest of the times, for poll; -1 (no limit) when none.
int accept_poll_timeout(std::initializer_list<std::optional<std::chrono::steady_clock::time_point>> times,
                 std::chrono::steady_clock::time_point now) {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& time : times) {
        if (time && (!earliest || *time < *earliest)) earliest = time;
    }
    if (!earliest) return -1;
    if (*earliest <= now) return 0;
    // Rounded up, so the wake-up never comes before the time and spins.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count();
    return static_cast<int>(std::min<long long>(wait, 60'000));
}

}  // namespace

Status prepare_accept_loop() {
    if (!g_accept_loop_wake.open()) return fail(last_os_error_text());
    for (FloodLog* log : {&cap_refusal_log(), &hang_up_log()}) log->on_window_open([] { g_accept_loop_wake.notify(); });
    g_open_connection_list.expect_accept_loop();
    return {};
}

void serve_clients(int listener, const std::shared_ptr<Supervisor>& supervisor) {
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        log_message("WARN", "listening socket stays blocking: " + last_os_error_text());
    }
    RefusedClients refused;
    // Until the shutdown has taken in the backlog.
    bool listening = true;
    std::vector<pollfd> polls;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        const int timeout =
            accept_poll_timeout({refused.next_deadline(), cap_refusal_log().flush_due(now), hang_up_log().flush_due(now)}, now);
        // A negative descriptor is left out by poll.
        polls.assign({pollfd{listening ? listener : -1, POLLIN, 0}, pollfd{g_accept_loop_wake.fd(), POLLIN, 0}});
        refused.append_polls(polls);
        if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) {
            log_message("WARN", "waiting for clients failed: " + last_os_error_text());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (polls[1].revents != 0) g_accept_loop_wake.clear();
        now = std::chrono::steady_clock::now();
        refused.handle(std::span<const pollfd>(polls).subspan(2), now);
        if (listening && g_open_connection_list.backlog_wanted()) {
            take_in_backlog(listener, supervisor, refused);
            listening = false;
            g_open_connection_list.backlog_taken();
        } else if (polls[0].revents != 0) {
            accept_waiting_clients(listener, supervisor, refused);
        }
    }
}

void serve_connection(UniqueFd client, std::shared_ptr<Supervisor> supervisor) {
    serve_listed_connection(std::move(client), std::move(supervisor), false);
}

namespace {

void serve_listed_connection(UniqueFd client, std::shared_ptr<Supervisor> supervisor, bool was_expected) {
    try {
        ListedConnection listed(client.get(), was_expected);
        serve_requests(client.get(), *supervisor);
    } catch (const std::exception& error) {
        log_message("ERROR", std::string("client connection ended by an internal error: ") + error.what());
    } catch (...) {
        log_message("ERROR", "client connection ended by an internal error");
    }
}

}  // namespace

LineReader::Outcome LineReader::read_line(std::string& line, std::size_t max_bytes) {
    line.clear();
    while (line.size() < max_bytes) {
        if (begin_ == end_) {
            ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got < 0 && errno == EINTR) continue;
            // A client that closes with answers still unread ends with ECONNRESET once what it
            // sent has been read, where one that read them ends with end of file: both are the
            // end of its stream, so its last line counts the same either way.
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return line.empty() ? Outcome::end_of_stream : Outcome::line;
            if (got < 0) return Outcome::error;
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
