// Control of the registered worker job beside the Supervisor: stop requests, the end of a job
// and putting the runtime back afterwards.
#pragma once

#include <chrono>

#include "supervisor/supervisor.hpp"
#include "worker/child.hpp"
#include "worker/worker_job_kind.hpp"

struct Supervisor;

// Installs the kind's stop marker in the desktop configuration directory; abort tells the
// scan that its client has gone. Failures are dropped.
void write_stop_marker(WorkerJobKind kind, bool abort);

// stop_auto_uv_scan / stop_profile_verification: when a worker of kind runs, writes its marker
// and sends SIGINT to its process group; the job ends when the worker exits. Takes the Supervisor
// mutex as a request does: refused once the daemon shuts down (the shutdown stops the job
// itself, with the abort marker) or when the client has gone meanwhile.
Result<Stopped> stop_worker_job(Supervisor& supervisor, WorkerJobKind kind);

// Unregisters child when it is still the registered job (same serial) and then puts the
// runtime back; a late call for a replaced job does nothing.
void on_worker_child_exit(Supervisor& supervisor, const WorkerChild& child);

// Starts the persisted runtime again when the GPU is a desktop GPU that has not been seen
// suspended; otherwise leaves it to the deep-sleep watcher. Called without the Supervisor
// mutex held.
void restart_runtime_after_child(Supervisor& supervisor);

// True once stop_worker_jobs_for_shutdown has been called: launches are refused.
bool worker_jobs_closed();

// Daemon shutdown: asks a running worker job to stop (abort marker, SIGINT to its process
// group), sends SIGTERM and then SIGKILL to the group when it does not end in time, and lets the
// job's own end (what the worker left running, its "finished" line) use the rest of the time up
// to deadline; what is still running then is named in an ERROR line. From the call on, no new
// job starts and the end of a job no longer starts the runtime again. Takes the Supervisor mutex
// only briefly; call it without holding it.
void stop_worker_jobs_for_shutdown(Supervisor& supervisor, std::chrono::steady_clock::time_point deadline);
