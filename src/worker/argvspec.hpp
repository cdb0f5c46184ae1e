// The worker's command line from a start request: the request's options through a fixed table
// per job, wrapped in the job's fixed flags.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "worker/worker_job_kind.hpp"

// One row of an option table: the key in the request's `options` and the worker flag.
struct WorkerOptionFlag {
    std::string_view key;
    std::string_view flag;
};

// The scan's 22 rows and the verification's 3 rows, in command-line order.
std::span<const WorkerOptionFlag> auto_uv_option_flags();
std::span<const WorkerOptionFlag> profile_verification_option_flags();

// The flags for options (null when the request has none) walked in table order. `what` names
// an option in messages ("Auto-UV option"); object_error is the message when options is not
// an object.
Result<std::vector<std::string>> worker_args_from_options(const nlohmann::json& options,
                                                          std::span<const WorkerOptionFlag> table,
                                                          std::string_view what, std::string_view object_error);

// A floating-point option value as printf's "%g" writes it: 2, 1.5, 1.23457e+06, 1e-05, -0.
std::string worker_float_text(double value);

// The whole argument list after the program file for a start request of kind: its members
// checked, its options turned into flags, the fixed flags around them. The error is the
// refusal for the client.
Result<std::vector<std::string>> worker_command_arguments(WorkerJobKind kind, const nlohmann::json& request);
