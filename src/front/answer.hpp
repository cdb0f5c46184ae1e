// Answers of socket requests and the one-line envelope they are written in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "front/status.hpp"
#include "supervisor/supervisor.hpp"

// A failed request: the message goes under `error`.
struct ErrorAnswer {
    std::string message;
};

// The answer of one request. A free-form JSON value keeps its object keys in ascending byte
// order (nlohmann::json sorts them); the fixed records keep their declaration order.
using DaemonAnswer = std::variant<StatusReport, RuntimeStarted, Stopped, nlohmann::json, ErrorAnswer>;

inline DaemonAnswer error_answer(std::string message) { return ErrorAnswer{std::move(message)}; }

// The whole answer line: compact JSON with `ok` then `result` (or `error`), and a line feed.
// Never throws on bad text: invalid UTF-8 inside strings is written as U+FFFD.
std::string answer_line(const DaemonAnswer& answer);

// The error a request gets when its answer line cannot be built (something threw while it was
// written); the cause goes to the log at ERROR, after answer_internal_error_log.
inline constexpr std::string_view answer_internal_error_text = "internal error while building the answer";
inline constexpr std::string_view answer_internal_error_log = "answer not sent, internal error while building it: ";

// Writes the answer line with one whole-buffer write. An answer that cannot be built is
// answered with the error answer_internal_error_text instead, and logged. False when nothing
// could be written; the caller then ends the connection.
bool write_answer(int client_fd, const DaemonAnswer& answer);

// Writes {"ok":false,"error":<message>} and a line feed; false when the write failed.
bool write_error_line(int client_fd, std::string_view message);

// Appends text as a JSON string the way every answer writes strings: quote, backslash and control
// characters escaped, invalid UTF-8 replaced by U+FFFD.
void append_answer_string(std::string& out, std::string_view text);

// Compact JSON text of a value, never throwing on invalid UTF-8.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);
