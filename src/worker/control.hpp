// Control of the registered worker job beside the Supervisor: stop requests, the end of a job
// and putting the runtime back afterwards.
#pragma once

#include "supervisor/supervisor.hpp"
#include "worker/child.hpp"
#include "worker/worker_job_kind.hpp"

struct Supervisor;

// Installs the kind's stop marker in the desktop configuration directory; abort tells the
// scan that its client has gone. Failures are dropped.
void write_stop_marker(WorkerJobKind kind, bool abort);

// stop_auto_uv_scan / stop_profile_verification: when a worker of kind runs, writes its marker
// and sends SIGINT; the job ends when the worker exits. Takes the Supervisor mutex.
Stopped stop_worker_job(Supervisor& supervisor, WorkerJobKind kind);

// Unregisters child when it is still the registered job (same serial) and then puts the
// runtime back; a late call for a replaced job does nothing.
void on_worker_child_exit(Supervisor& supervisor, const WorkerChild& child);

// Starts the persisted runtime again when the GPU is a desktop GPU that has not been seen
// suspended; otherwise leaves it to the deep-sleep watcher. Called without the Supervisor
// mutex held.
void restart_runtime_after_child(Supervisor& supervisor);
