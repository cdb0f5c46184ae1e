// Shared by the layer's benchmarks: the daemon's end of the latency socket, and a main that runs
// the benchmarks with their repetitions interleaved.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace layerbench {

// A bound datagram socket emptied by a thread of its own, as the daemon's receiver does. With
// no drain interval the thread waits in recv and wakes for every datagram; with one it sleeps
// that long between drains and takes what queued meanwhile without waiting, as the daemon's
// receiver drains in batches (a sender then never wakes it).
class LatencySink {
public:
    explicit LatencySink(std::chrono::microseconds drain_interval = std::chrono::microseconds(0)) {
        char pattern[] = "/tmp/dzlayer-bench-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        path_ = directory_ + "/latency.sock";
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        timeval timeout{0, 100'000};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        thread_ = std::thread([this, drain_interval] {
            char datagram[2048];
            while (!stop_) {
                if (drain_interval.count() == 0) {
                    if (::recv(socket_, datagram, sizeof datagram, 0) >= 0) received_.fetch_add(1);
                    continue;
                }
                std::this_thread::sleep_for(drain_interval);
                while (::recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) received_.fetch_add(1);
            }
        });
    }
    ~LatencySink() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
        ::unlink(path_.c_str());
        ::rmdir(directory_.c_str());
    }
    LatencySink(const LatencySink&) = delete;
    LatencySink& operator=(const LatencySink&) = delete;
    const std::string& path() const { return path_; }
    // Datagrams taken so far.
    std::uint64_t received() const { return received_.load(); }

private:
    std::string directory_;
    std::string path_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

// Runs the registered benchmarks with their repetitions in random order unless the command line
// says otherwise: a busy machine then weighs on every case alike.
inline int run_interleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strstr(argv[i], "random_interleaving") != nullptr;
    if (!given) args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace layerbench
