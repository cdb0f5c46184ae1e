// Worker output relay: throughput for 100-byte and 64 KiB lines (a pipe in, a unix socket
// out, as in the daemon), and the daemon's peak memory while it relays one 100 MB line that
// has no line feed.
//
// BM_RelayLines reports lines/s (items_per_second) and bytes/s (bytes_per_second).
// BM_DaemonPeakMemoryOneHugeLine reports the daemon's VmHWM before the job (baseline_MiB) and
// after it (peak_MiB), and how many line objects the 100 MB arrived in.
// BM_ScanJobProcesses times one look for what is left of a job where no control group can be
// made (every /proc/<pid>/stat read, and the status and environment of the processes the start
// time leaves), which the end of such a job makes once when nothing is left and every 50 ms
// while something is; it reports how many processes the machine had. With a control group a
// look is one read of the group's cgroup.procs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/process.hpp"
#include "support/worker_child_support.hpp"
#include "base/sys.hpp"
#include "worker/child.hpp"
#include "worker/job_processes.hpp"
#include "worker/relay.hpp"

namespace {

void BM_RelayLines(benchmark::State& state) {
    const auto line_bytes = static_cast<std::size_t>(state.range(0));
    const std::size_t total_bytes = std::size_t{64} << 20;
    const std::size_t lines = total_bytes / line_bytes;
    std::string line(line_bytes - 1, 'x');
    line += '\n';
    // Written in blocks of whole lines, as a worker writing through a buffered stream does.
    std::string block;
    while (block.size() + line.size() <= std::max<std::size_t>(65536, line.size())) block += line;
    const std::size_t lines_per_block = block.size() / line.size();

    for (auto _ : state) {
        int pipe_ends[2];
        int sockets[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
            state.SkipWithError("pipe or socketpair failed");
            return;
        }
        std::string output;
        output.reserve((lines / lines_per_block + 1) * block.size());
        for (std::size_t written = 0; written < lines; written += lines_per_block) output += block;
        auto worker = vztest::output_writer(pipe_ends[0], pipe_ends[1], output);
        ::close(pipe_ends[1]);
        std::thread reader([&] {
            char chunk[65536];
            while (::read(sockets[1], chunk, sizeof chunk) > 0) {
            }
        });
        benchmark::DoNotOptimize(relay_job_lines(pipe_ends[0], sockets[0], *worker));
        ::close(sockets[0]);
        reader.join();
        ::close(pipe_ends[0]);
        ::close(sockets[1]);
    }
    const std::size_t relayed_lines = (lines + lines_per_block - 1) / lines_per_block * lines_per_block;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * relayed_lines));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * relayed_lines * line_bytes));
}
BENCHMARK(BM_RelayLines)->Arg(100)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

double vm_hwm_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

void BM_DaemonPeakMemoryOneHugeLine(benchmark::State& state) {
    vztest::TempDir home;
    const std::string script = home.file("worker.sh");
    vztest::write_file(script, "head -c 100000000 /dev/zero | tr '\\0' x\n");
    vztest::Daemon daemon(vztest::EnvChanges{{{"DIZIZORED_HOME", home.path()},
                                              {"SUDO_USER", "root"},
                                              {"DIZIZORED_DAEMON_PROGRAM_FILE", script},
                                              {"DIZIZORED_DAEMON_PYTHON", "/bin/sh"}},
                                             {"DIZIZORED_D2ADU_UID", "SUDO_UID", "SUDO_GID"}});
    if (!daemon.ready()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    double baseline = vm_hwm_mib(daemon.pid());
    std::size_t objects = 0;
    bool finished = false;
    for (auto _ : state) {
        vztest::Client client(daemon.socket_path());
        client.send_raw(R"({"method":"start_auto_uv_scan","options":{}})" "\n");
        while (auto line = client.read_line(std::chrono::seconds(120))) {
            if (line->find(R"("line":)") != std::string::npos) ++objects;
            if (line->find(R"("finished")") != std::string::npos) finished = true;
        }
    }
    if (!finished) state.SkipWithError("the job did not finish");
    state.counters["baseline_MiB"] = baseline;
    state.counters["peak_MiB"] = vm_hwm_mib(daemon.pid());
    state.counters["line_objects"] = static_cast<double>(objects);
}
BENCHMARK(BM_DaemonPeakMemoryOneHugeLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScanJobProcesses(benchmark::State& state) {
    // A running child stands in for the job's worker; the machine's processes are what the
    // scan looks through. Arg 0: the worker started just now, as at a job's end (the start
    // time rules out nearly every process). Arg 1: a start time of 0, so every process of
    // this uid has its status and environment read, as at start-up after a long job.
    vztest::OwnedChild worker_child = vztest::idle_child();
    auto worker = std::make_shared<ChildProcess>(worker_child.pid(), open_process_fd(worker_child.pid()), false);
    auto job = job_identity_of(worker_child.pid(), ::getuid(), new_job_mark().value());
    if (!job) {
        state.SkipWithError(job.error().c_str());
        return;
    }
    if (state.range(0) == 1) job->start_ticks = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        JobLeft left = scan_job_processes(*worker, *job);
        found = left.pids().size();
        benchmark::DoNotOptimize(left);
    }
    state.counters["processes"] = static_cast<double>(list_process_places().size());
    state.counters["found"] = static_cast<double>(found);
    worker.reset();
}
BENCHMARK(BM_ScanJobProcesses)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
