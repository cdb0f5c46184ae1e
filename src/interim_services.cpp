/*
 * Answers a worker job request with a single error line on the client socket and starts nothing.
 */
#include "interim_services.hpp"

#include "answer.hpp"

void start_worker_job(WorkerJobKind kind, const nlohmann::json&, Supervisor&, int client_fd) {
    std::string_view method = kind == WorkerJobKind::AutoUvScan ? "start_auto_uv_scan" : "start_profile_verification";
    (void)write_error_line(client_fd, std::string(method) + " is not available yet");
}
