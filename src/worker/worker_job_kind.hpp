// The two worker jobs, shared by the supervisor, the dispatcher and the status answer.
#pragma once

#include <cstdint>

enum class WorkerJobKind : std::uint8_t { AutoUvScan = 0, ProfileVerification = 1 };

// "Auto-UV scan" or "profile verification": the job's name in messages.
inline const char* worker_job_name(WorkerJobKind kind) {
    return kind == WorkerJobKind::AutoUvScan ? "Auto-UV scan" : "profile verification";
}
