// The clients of the daemon socket: the accept loop and the peer-UID gate, serving one
// connection (cutting the byte stream into request lines, parsing them), ending the connections
// at shutdown, the peer's credentials, and the short text field reader that several methods
// share.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "supervisor/supervisor.hpp"
#include "base/sys.hpp"

// Longest request line, not counting its line feed.
inline constexpr std::size_t max_request_line_bytes = 1048576;
// Most bytes read for one line: enough to tell an oversized line from one that fits.
inline constexpr std::size_t max_request_read_bytes = max_request_line_bytes + 2;

// Most client connections served at once, far above what a desktop opens.
inline constexpr std::size_t max_client_connections = 512;

// The accept loop, for ever: admits the clients of the listening socket and serves each one on
// its own "dizizored-conn" thread. The peer-UID gate runs first, on this thread: a refused
// client gets the refusal line and is closed without taking a place or a thread, once it has
// had the chance to read that line (see RefusedClients). With max_client_connections open
// already, a client gets the error line "too many client connections (at most 512)" the same
// way. Those refusals, and answers not delivered because their clients hung up, are logged
// through a FloodLog: a few lines per window, then one summary when the window ends. An
// admitted client that leaves an answer untaken for worker_stream_send_timeout_s is dropped.
// At shutdown (end_connections) the loop takes in the clients waiting in the backlog, then
// accepts no more.
[[noreturn]] void serve_clients(int listener, const std::shared_ptr<Supervisor>& supervisor);

// Called once the listening socket is bound, before serve_clients: makes the accept loop's
// wake-up, so that the loop writes a flood log's summary as its window ends, and the shutdown
// waits for the loop to take in the backlog, even when it comes before the loop has started.
// On failure (the system error's text) the loop serves all the same, but a summary waits for
// the next client and the backlog is not waited for.
Status prepare_accept_loop();

// Serves one admitted client until the connection ends: one answer line per request line, in
// order. Every line the client sent is carried out, also once the client has hung up (its
// answers are then only counted in the log), except the methods that stream to their client. A
// line still unfinished when the shutdown ends the reading side is answered "daemon is shutting
// down" and never parsed. Closes the socket at the end; nothing escapes it.
void serve_connection(UniqueFd client, std::shared_ptr<Supervisor> supervisor);

// Shutdown: every request read from now on is answered "daemon is shutting down".
void refuse_new_requests();
// Shutdown's last step, once the socket file is gone: every connection that is not a stream has
// its reading side shut down, answers the lines its client had sent by then (with "daemon is
// shutting down", as every request now) and closes; a client writing after that fails its write
// at once instead of losing its request to a reset. The clients still waiting in the listen
// backlog are accepted and served the same way, and connecting fails at once from then on.
// Waits for those connections to close; false when some were still open at the deadline.
bool end_connections(std::chrono::steady_clock::time_point deadline);
// Called by a method that turns its connection into a stream: the shutdown neither ends nor
// waits for it.
void mark_connection_as_stream();
// Logs the summaries of refusals and hang-ups counted and not yet told (the daemon is ending).
void flush_connection_logs();

// SO_PEERCRED of the socket; the failure text is the system error's description.
Result<PeerCredentials> read_peer_credentials(int socket_fd);

// DIZIZORED_DAEMON_ALLOWED_UID as the gate reads it: empty when unset or not valid UTF-8,
// else trimmed of Unicode white space.
std::string allowed_uid_text();

// True when the client may be served. A root daemon with no allowed uid refuses everyone and
// logs why once per process.
bool peer_uid_gate(int client_fd);

// Reads request lines through an 8192-byte buffer.
class LineReader {
public:
    enum class Outcome { line, end_of_stream, error };

    explicit LineReader(int fd) : fd_(fd) {}

    // Clears line and reads into it up to and including the next line feed, but never more
    // than max_bytes. end_of_stream when nothing was left to read; a last line without a
    // line feed is still a line.
    Outcome read_line(std::string& line, std::size_t max_bytes);

private:
    int fd_;
    char buffer_[8192];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};
