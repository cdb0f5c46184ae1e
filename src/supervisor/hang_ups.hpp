// Requests that were not carried out because their clients had hung up before their turn. One
// limiter serves every method and every connection, so a client that hangs up in a loop writes a
// few lines per window to the log, then one summary with the count and the methods.
#pragma once

#include <string_view>

#include "base/flood_log.hpp"

FloodLog& hang_up_log();

// Logs "<method> not carried out: client has gone before its turn" through hang_up_log().
void log_request_not_carried_out(std::string_view method);
