// The record of the worker jobs not yet ended, in the daemon's runtime directory, so that a
// daemon started after one that was killed outright ends what those jobs left running before it
// serves.
#pragma once

#include <string>

#include "worker/job_processes.hpp"

// Where the record is kept: beside the active runtime state.
std::string worker_job_record_path();

// Adds a started job to the record; failures are logged.
void record_worker_job(const JobIdentity& job);

// Takes an ended job (matched by its mark) out of the record; the record goes with its last job.
// Other jobs' entries stay whatever order jobs start and end in.
void clear_worker_job_record(const JobIdentity& job);

// At start-up: for each recorded job, kills every process of its control group until the group
// is empty and removes it, or, for a job recorded without a group, every process that carries
// the job's mark (of the job's uid, started no earlier than its worker; never the daemon nor its
// ancestors); logs how many. Then the same for every group "<base>/job-<mark>" no entry names,
// below a base that is this daemon's alone. A job whose group could not be emptied or removed
// stays recorded; the record goes with its last job. A record that cannot be read or holds
// anything out of place (a group other than "<base>/job-<mark>" of this daemon's base or not
// root's, a mark the daemon itself carries) is logged and removed, and nothing is signalled for
// it.
void end_leftover_worker_job();

// For a job whose end left processes in its group: waits on a thread of its own until the group
// is empty, then removes it and takes the job out of the record.
void remove_group_once_empty(const JobIdentity& job);
