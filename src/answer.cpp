/*
 * Turns a daemon's answer into one line of JSON and sends it to the client's descriptor. An error
 * becomes an object with ok false and its message; the other kinds go through a visitor that
 * writes their record under result. The line is complete in memory before the first byte goes out,
 * so a failure to build it sends nothing.
 */
#include "answer.hpp"

#include <cerrno>
#include <sys/socket.h>

#include "sys.hpp"

namespace {

// Writes the whole buffer to a client socket. MSG_NOSIGNAL keeps a vanished client from
// raising SIGPIPE even in a process that has not ignored it.
bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            // A signal that interrupts the call before any byte moved is no failure; a short send
            // just advances done.
            if (errno == EINTR) continue;
            // MSG_NOSIGNAL needs send, which works on sockets alone; another kind of descriptor
            // gets the bytes through write_all, from the start since done is 0.
            if (errno == ENOTSOCK && done == 0) return write_all(fd, bytes.data(), bytes.size());
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

nlohmann::ordered_json record_json(const RuntimeStarted& started) {
    return {{"started", started.started},
            {"pid", started.pid},
            {"profile_id", started.profile_id},
            {"runtime_mode", started.runtime_mode},
            {"gpu_uuid", started.gpu_uuid}};
}

nlohmann::ordered_json record_json(const Stopped& stopped) {
    nlohmann::ordered_json object = {{"stopped", stopped.stopped}};
    // An unset state or pid leaves its key out instead of giving null.
    if (stopped.state) object["state"] = *stopped.state;
    if (stopped.pid) object["pid"] = *stopped.pid;
    return object;
}

std::string result_text(const DaemonAnswer& answer) {
    struct Writer {
        std::string operator()(const StatusReport& report) const { return compact_json(status_report_json(report)); }
        std::string operator()(const RuntimeStarted& started) const { return compact_json(record_json(started)); }
        std::string operator()(const Stopped& stopped) const { return compact_json(record_json(stopped)); }
        std::string operator()(const nlohmann::json& value) const { return compact_json(value); }
        // answer_line handles errors before calling here, but std::visit needs an overload for
        // this alternative to compile.
        std::string operator()(const ErrorAnswer&) const { return {}; }
    };
    return std::visit(Writer{}, answer);
}

std::string error_line(std::string_view message) {
    // The JSON writer escapes quotes and newlines in the message, so the answer stays one line.
    return "{\"ok\":false,\"error\":" + compact_json(nlohmann::json(std::string(message))) + "}\n";
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
    // An indent of -1 adds no line breaks, and replace puts U+FFFD for invalid UTF-8 where the
    // default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string answer_line(const DaemonAnswer& answer) {
    if (const auto* error = std::get_if<ErrorAnswer>(&answer)) return error_line(error->message);
    return "{\"ok\":true,\"result\":" + result_text(answer) + "}\n";
}

bool write_answer(int client_fd, const DaemonAnswer& answer) {
    std::string line;
    try {
        line = answer_line(answer);
    } catch (const std::exception&) {
        return false;
    }
    return send_all(client_fd, line);
}

bool write_error_line(int client_fd, std::string_view message) {
    std::string line;
    try {
        line = error_line(message);
    } catch (const std::exception&) {
        return false;
    }
    return send_all(client_fd, line);
}
