// A running worker job after "started": its output relayed line by line to the client, and,
// once the client has gone, the job wound down by the drain and monitor threads.
#pragma once

#include <cstddef>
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

enum class RelayEnd { output_ended, client_gone };

// Sends every line read from output_fd to client_fd as {"ok":true,"line":...} until the output
// ends or fails (output_ended) or a write to the client fails (client_gone).
RelayEnd relay_worker_lines(int output_fd, int client_fd);

// The relay on the connection thread: the lines, then "finished" with the exit code once the
// output has ended; a client that goes away detaches the job.
void relay_worker_output(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output, int client_fd);

// Asks the worker to stop (abort marker, SIGINT) and hands the job to "dizizored-child-drain"
// and "dizizored-child-monitor". When a thread cannot start, the output is closed instead of
// drained and the monitor's work runs here, so the worker is always reaped.
void detach_worker_child(Supervisor& supervisor, std::shared_ptr<WorkerChild> child, UniqueFd output);

// Reads and discards output until it ends, then closes it.
void child_drain_thread(UniqueFd output);

// Waits for the worker, escalating to SIGTERM and SIGKILL, then ends the job.
void child_monitor_thread(Supervisor& supervisor, std::shared_ptr<WorkerChild> child);
