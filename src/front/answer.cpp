#include "front/answer.hpp"

#include <cerrno>
#include <sys/socket.h>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/sys.hpp"

namespace {

// Compact JSON of a document tree. Floating-point numbers go through the daemon's one double
// writer (shortest digits that read back, whole numbers with ".0", non-finite as null): the
// library's own float printer sometimes gives a longer or a different last digit. Every other
// scalar is written as the library's compact text, with invalid UTF-8 replaced.
template <class Json>
void append_compact_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (member != value.begin()) out.push_back(',');
                append_answer_string(out, member.key());
                out.push_back(':');
                append_compact_json(out, member.value());
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            for (auto element = value.begin(); element != value.end(); ++element) {
                if (element != value.begin()) out.push_back(',');
                append_compact_json(out, *element);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::number_float:
            append_json_double(out, value.template get<double>());
            return;
        case nlohmann::json::value_t::string:
            append_answer_string(out, value.template get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::number_integer:
            append_json_integer(out, value.template get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            append_json_unsigned(out, value.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::boolean:
            out.append(value.template get<bool>() ? "true" : "false");
            return;
        case nlohmann::json::value_t::null:
            out.append("null");
            return;
        default:
            out.append(value.dump(-1, ' ', false, Json::error_handler_t::replace));
            return;
    }
}

// Writes the whole buffer to a client socket. MSG_NOSIGNAL keeps a vanished client from
// raising SIGPIPE even in a process that has not ignored it.
bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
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
    if (stopped.state) object["state"] = *stopped.state;
    if (stopped.pid) object["pid"] = *stopped.pid;
    return object;
}

void append_result(std::string& out, const DaemonAnswer& answer) {
    struct Writer {
        std::string& out;
        void operator()(const StatusReport& report) const { append_status_report_json(out, report); }
        void operator()(const RuntimeStarted& started) const { append_compact_json(out, record_json(started)); }
        void operator()(const Stopped& stopped) const { append_compact_json(out, record_json(stopped)); }
        void operator()(const nlohmann::json& value) const { append_compact_json(out, value); }
        void operator()(const ErrorAnswer&) const {}
    };
    std::visit(Writer{out}, answer);
}

std::string error_line(std::string_view message) {
    return "{\"ok\":false,\"error\":" + compact_json(nlohmann::json(std::string(message))) + "}\n";
}

}  // namespace

void append_answer_string(std::string& out, std::string_view text) {
    // Valid UTF-8 gets the library's escapes without building a serializer for every string;
    // anything else goes through the library, which replaces invalid sequences.
    if (append_json_string(out, text)) return;
    out.append(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string compact_json(const nlohmann::json& value) {
    std::string text;
    append_compact_json(text, value);
    return text;
}

std::string compact_json(const nlohmann::ordered_json& value) {
    std::string text;
    append_compact_json(text, value);
    return text;
}

std::string answer_line(const DaemonAnswer& answer) {
    if (const auto* error = std::get_if<ErrorAnswer>(&answer)) return error_line(error->message);
    std::string line;
    line.reserve(1024);  // a status answer fits without growing the buffer on the way
    line = "{\"ok\":true,\"result\":";
    append_result(line, answer);
    line += "}\n";
    return line;
}

bool write_answer(int client_fd, const DaemonAnswer& answer) {
    std::string line;
    try {
        line = answer_line(answer);
    } catch (const std::exception& error) {
        // The client still gets its one line, and the cause is not lost.
        log_message("ERROR", std::string(answer_internal_error_log) + error.what());
        return write_error_line(client_fd, answer_internal_error_text);
    } catch (...) {
        log_message("ERROR", std::string(answer_internal_error_log) + "unknown exception");
        return write_error_line(client_fd, answer_internal_error_text);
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
