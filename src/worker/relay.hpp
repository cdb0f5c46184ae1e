// A running worker job after "started": its output relayed line by line to the client, and,
// once the client has gone, the job wound down by the drain and monitor threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "base/sys.hpp"
#include "worker/child.hpp"

struct Supervisor;

// The longest piece of worker output sent as one `line`: a longer line arrives as several,
// so that what the daemon holds of one line stays bounded.
inline constexpr std::size_t max_worker_line_bytes = std::size_t{1} << 20;

// Writes {"ok":true,"control":"started","pid":N} and a line feed; false when the write failed.
bool send_started_line(int client_fd, pid_t pid);

enum class RelayEnd { client_gone, worker_exited };

// The relay of a running job: every line read from output_fd sent to client_fd as
// {"ok":true,"line":...} (a line longer than max_worker_line_bytes in pieces), until the worker has
// exited (worker_exited), also after the end of its output, or the client has gone
// (client_gone). What the pipe held when the worker exited is still relayed, and a helper
// process that keeps the pipe open holds nothing up. A wait for the descriptors that keeps
// failing counts as the client's going, so that the job is handed to the monitor and never left
// unwatched.
RelayEnd relay_job_lines(int output_fd, int client_fd, ChildProcess& worker);

// How long one write to a worker stream's client may block: a client that stops reading is
// treated as gone once it is over.
inline constexpr int worker_stream_send_timeout_s = 3;
void set_worker_stream_send_timeout(int client_fd);

// The relay on the connection thread: the lines, then "finished" with the exit code once the
// worker has exited and the job has ended; a client that goes away detaches the job.
void relay_worker_output(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output, int client_fd);

// Asks the worker to stop (abort marker, SIGINT to its process group), starts its stop schedule
// from now, and hands the job to "dizizored-child-drain" and "dizizored-child-monitor". When a
// thread cannot start, the output is closed instead of drained and the monitor's work runs
// here, so the worker is always reaped.
void detach_worker_child(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output);

// Reads and discards output until it ends or the job is over, then closes it.
void child_drain_thread(UniqueFd output, const WorkerChild& child);

// Waits for the worker while its stop schedule escalates to SIGTERM and SIGKILL of its process
// group, then ends the job.
void child_monitor_thread(Supervisor& supervisor, std::shared_ptr<WorkerChild> child);

// Ends a job whose worker has exited: what is left of its processes (its control group, or,
// without one, what the fallback rule finds) is ended by its stop schedule, so nothing the
// worker started outlives the job; the worker is reaped, the job's record entry is
// removed unless something could not be ended, the drain stops, before_unregister runs (the
// relay's "finished" line), then on_worker_child_exit.
void end_worker_job(Supervisor& supervisor, WorkerChild& child, const std::function<void()>& before_unregister = {});
