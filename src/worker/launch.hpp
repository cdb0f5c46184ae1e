// Starting a worker job: the program and interpreter, the desktop user, the exclusion held by
// the Supervisor, the runtime engine stopped, and the worker forked with a cleaned environment
// and one pipe for its standard output and error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sys.hpp"
#include "worker/child.hpp"
#include "worker/identity.hpp"
#include "worker/job_processes.hpp"
#include "worker/worker_job_kind.hpp"

struct Supervisor;

// Serves start_auto_uv_scan and start_profile_verification on the client's connection: checks
// the request, starts the worker and relays its output until it ends. Every refusal is one
// error line on the client socket; the caller closes the connection afterwards.
void start_worker_job(WorkerJobKind kind, const nlohmann::json& request, Supervisor& supervisor, int client_fd);

// Starts the worker for argv (the arguments after the program file), answers "started" and
// relays its output on client_fd, or answers the refusal.
void spawn_worker_child(Supervisor& supervisor, WorkerJobKind kind, std::vector<std::string> argv, int client_fd);

// Everything the fork needs, prepared beforehand.
struct WorkerLaunch {
    std::string interpreter;   // argv[0]; looked up through PATH when it has no "/"
    std::string program_file;  // argv[1]
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // worker_environment, the job's mark included
    std::string job_mark;                  // the mark that environment carries
    const WorkerIdentity* identity = nullptr;  // none: the daemon's own user and session
};

// The started worker, the read end of its output pipe and the job's identity.
struct WorkerProcess {
    std::shared_ptr<ChildProcess> process;
    UniqueFd output;
    JobIdentity job;
};

// Forks and executes the worker. The child empties its signal mask, resets every disposition,
// closes every descriptor from 3 up and, with an identity, starts a session, takes the user's
// groups and ids and creates the private directories (without one it only starts a process
// group of its own), all before exec. The worker thus always leads its own process group. It is
// forked on the daemon's spawner thread only: when that thread cannot start, nothing is forked.
// Where jobs run in control groups, the job's group is made first and the child joins it before
// anything else, as root; a launch that fails removes the group again. The job's identity
// carries launch.job_mark, the group, the uid the worker runs as and its start time.
// The error is the text that follows "failed to launch <job>: ".
Result<WorkerProcess> start_worker_process(const WorkerLaunch& launch);
