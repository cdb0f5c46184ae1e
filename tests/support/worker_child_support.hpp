// Worker jobs around children that a test forked itself: the process handle takes the child
// over through its pidfd, as the daemon's launcher does with the children it starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "base/sys.hpp"
#include "worker/child.hpp"
#include "worker/job_processes.hpp"
#include "worker/worker_job_kind.hpp"

namespace vztest {

// The process handle of a child forked by the test (invalid pidfd when it cannot be opened).
inline std::shared_ptr<ChildProcess> adopt_child(pid_t pid) {
    return std::make_shared<ChildProcess>(pid, open_process_fd(pid));
}

// A worker job record whose process is the test's child pid, running as the test's user with a
// mark of its own (which the child does not carry).
inline std::shared_ptr<WorkerChild> adopted_worker(std::vector<std::string> argv, pid_t pid, std::uint64_t serial,
                                                   WorkerJobKind kind) {
    auto job = job_identity_of(pid, ::getuid(), new_job_mark().value());
    return std::make_shared<WorkerChild>(std::move(argv), adopt_child(pid), serial, kind,
                                         job ? std::move(*job) : JobIdentity{pid, ::getuid(), 0, "", std::nullopt});
}

// A stand-in worker for the job relay: a child that writes output to the pipe (write_end) and
// exits with 0. Both ends are the caller's; the child closes read_end and the caller should
// close write_end once this returns, so that the output ends with the child.
inline std::shared_ptr<ChildProcess> output_writer(int read_end, int write_end, const std::string& output) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(read_end);
        for (std::size_t done = 0; done < output.size();) {
            ssize_t n = ::write(write_end, output.data() + done, output.size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    return adopt_child(pid);
}

}  // namespace vztest
