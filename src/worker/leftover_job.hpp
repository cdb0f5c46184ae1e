// The record of the running worker job in the daemon's runtime directory, so that a daemon
// started after one that was killed outright ends what that job left running before it serves.
#pragma once

#include <string>
#include <sys/types.h>

// Where the record is kept: beside the active runtime state.
std::string worker_job_record_path();

// Written once a worker has started; failures are logged.
void record_worker_job(pid_t worker_pid);

// Removed at the job's end, when it still names this worker.
void clear_worker_job_record(pid_t worker_pid);

// At start-up: ends every process of the recorded job that is still running (the worker and
// the members of its process group and session, started no earlier than the worker), logs how
// many, and removes the record.
void end_leftover_worker_job();
