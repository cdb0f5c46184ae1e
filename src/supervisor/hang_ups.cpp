/*
 * Words the log lines for answers and requests lost to clients that hung up, and sends them
 * through one shared limiter together with the method name.
 */
#include "supervisor/hang_ups.hpp"

#include <string>

namespace {

std::string hang_up_summary(std::size_t count, const std::string& names) {
    return std::to_string(count) + " more answers not delivered: their clients had gone (" + names + ")";
}

}  // namespace

FloodLog& hang_up_log() {
    // Built on the first call; every later call gets the same object.
    static FloodLog log(3, flood_log_window(), hang_up_summary);
    return log;
}

void log_answer_not_delivered(std::string_view method, bool carried_out) {
    const std::string what = carried_out ? " carried out" : " answered with an error";
    hang_up_log().note(std::string(method) + what + "; its answer was not delivered: client has gone", method);
}

void log_request_not_carried_out(std::string_view method) {
    hang_up_log().note(std::string(method) + " not carried out: client has gone before its turn", method);
}
