// Answers that could not be delivered because their clients had hung up: requests carried out
// for a client that had gone by the time the answer was written, and streaming requests not
// carried out because their client had gone before their turn. One limiter serves every method
// and every connection, so a client that hangs up in a loop writes a few lines per window to the
// log, then one summary with the count and the methods.
#pragma once

#include <string_view>

#include "base/flood_log.hpp"

FloodLog& hang_up_log();

// Logs "<method> carried out; its answer was not delivered: client has gone" through
// hang_up_log(), or "<method> answered with an error; ..." for a request that was refused or
// failed (carried_out false).
void log_answer_not_delivered(std::string_view method, bool carried_out);

// Logs "<method> not carried out: client has gone before its turn" through hang_up_log(), for a
// request whose result streams to its client.
void log_request_not_carried_out(std::string_view method);
