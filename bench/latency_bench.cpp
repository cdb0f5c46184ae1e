// Latency telemetry: datagrams per second through the receiver (over a real socket and as the
// handling alone), the statistics over a full ring, and the memory a full ring holds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "profile/frametime.hpp"
#include "profile/latency_rx.hpp"
#include "support/latency_support.hpp"
#include "support/process.hpp"
#include "base/threads.hpp"

namespace {

// What the layer sends for one present.
std::string present_datagram(int frame) {
    return R"({"type":"timing","v":1,"session_id":"steam-1245620","pid":4242,"source":"vk-layer",)"
           R"("measurement":"present-pacing","device":"0x55d0c1a2b3c0","swapchain":"0x55d0c1a2f000",)"
           R"("present_frametime_us":)" +
           std::to_string(16000 + frame % 700) + R"(,"present_id":)" + std::to_string(frame) + "}";
}

// A datagram of the largest size the receiver reads, its bulk in a member nobody reads.
std::string max_size_datagram(int frame, bool distinct_pid) {
    std::string head = R"({"type":"timing","session_id":"s","pid":")" +
                       (distinct_pid ? std::to_string(frame) + std::string(4000, 'p') : std::string("4242")) +
                       R"(","present_frametime_us":16000,"marker_name":"present-start","base_frame_frametime_us":16000,"pad":")";
    return head + std::string(latency_datagram_max_bytes - head.size() - 2, 'x') + "\"}";
}

// A ring of one game's mixed telemetry: presents, marker log samples and pacing streams, the
// newest arriving at now; at rate datagrams a second, else all at now.
void fill_ring(LatencyReceiverState& state, double now, double rate = 0) {
    const char* streams[] = {"present-start", "rendersubmit-start", "simulation-start"};
    for (int i = 0; i < static_cast<int>(latency_ring_capacity); ++i) {
        std::string members;
        switch (i % 4) {
            case 0: members = R"("present_frametime_us":)" + std::to_string(8000 + i % 900); break;
            case 1:
                members = R"("source":"nvapi-marker-log","marker_name":"simulation-start","measurement":"marker-proxy",)"
                          R"("base_frame_frametime_us":)" +
                          std::to_string(16000 + i % 500) + R"(,"input_to_present_us":)" + std::to_string(20000 + i);
                break;
            default:
                members = R"("marker_name":")" + std::string(streams[i % 3]) + R"(","base_frame_frametime_us":)" +
                          std::to_string(16000 + i % 300) + R"(,"display_latency_us":)" + std::to_string(4000 + i % 90);
        }
        auto object = parse_timing_datagram(R"({"type":"timing","pid":"4242",)" + members + "}");
        const double age = rate > 0 ? static_cast<double>(latency_ring_capacity - 1 - i) / rate : 0.0;
        record_timing_datagram(state, std::move(*object), now - age);
    }
}

void BM_HandleDatagram(benchmark::State& run) {
    LatencyReceiverState state;
    std::vector<std::string> datagrams;
    for (int i = 0; i < 1000; ++i) datagrams.push_back(present_datagram(i));
    std::size_t next = 0;
    for (auto _ : run) {
        benchmark::DoNotOptimize(vztest::handle_latency_datagram(state, datagrams[next]));
        next = (next + 1) % datagrams.size();
    }
    run.SetItemsProcessed(run.iterations());
}
BENCHMARK(BM_HandleDatagram);

void BM_HandleMaxSizeDatagram(benchmark::State& run) {
    LatencyReceiverState state;
    std::string datagram = max_size_datagram(0, false);
    for (auto _ : run) benchmark::DoNotOptimize(vztest::handle_latency_datagram(state, datagram));
    run.SetItemsProcessed(run.iterations());
    run.SetBytesProcessed(run.iterations() * static_cast<std::int64_t>(datagram.size()));
}
BENCHMARK(BM_HandleMaxSizeDatagram);

// End to end: a sender on one unix datagram socket, the receiver thread on the other side.
void BM_ReceiverThroughput(benchmark::State& run) {
    vztest::TempDir dir;
    std::string path = dir.file("latency.sock");
    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);

    auto state = std::make_shared<LatencyReceiverState>();
    auto stop = std::make_shared<LatencyReceiverStop>();
    std::vector<UniqueFd> sockets;
    sockets.push_back(std::move(socket));
    auto owned = std::make_shared<std::vector<UniqueFd>>(std::move(sockets));
    std::thread receiver([owned, state, stop] { run_latency_receiver(std::move(*owned), state, stop); });

    constexpr int batch = 2000;
    std::vector<std::string> datagrams;
    for (int i = 0; i < batch; ++i) datagrams.push_back(present_datagram(i));
    for (auto _ : run) {
        run.PauseTiming();
        {
            std::lock_guard lock(state->mutex);
            reset_latency_session(*state);
        }
        run.ResumeTiming();
        for (const auto& datagram : datagrams) ::send(sender.get(), datagram.data(), datagram.size(), 0);
        while (true) {
            std::lock_guard lock(state->mutex);
            if (state->events.size() == batch) break;
        }
    }
    run.SetItemsProcessed(run.iterations() * batch);
    stop->request();
    receiver.join();
}
BENCHMARK(BM_ReceiverThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// The statistics of a tick over a full ring: argument 0 has every event inside the window (a
// game above 1365 frames a second), 240 a game at 240 whose newest 720 events are.
void BM_StatisticsFullRing(benchmark::State& run) {
    LatencyReceiverState state;
    fill_ring(state, 100.0, static_cast<double>(run.range(0)));
    for (auto _ : run) benchmark::DoNotOptimize(compute_latency_statistics(state, 22.09, 100.5));
}
BENCHMARK(BM_StatisticsFullRing)->Arg(0)->Arg(240)->Unit(benchmark::kMicrosecond);

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Heap and resident memory a ring full of maximum-size datagrams holds, one game's (shared
// identity texts) and a hostile sender's (a distinct 4 KB pid text in every datagram).
void BM_FullRingMemory(benchmark::State& run) {
    bool distinct_pid = run.range(0) != 0;
    double heap = 0, resident = 0;
    for (auto _ : run) {
        ::malloc_trim(0);
        std::size_t heap_before = ::mallinfo2().uordblks;
        std::size_t resident_before = resident_bytes();
        auto state = std::make_unique<LatencyReceiverState>();
        for (int i = 0; i < static_cast<int>(latency_ring_capacity); ++i) {
            vztest::handle_latency_datagram(*state, max_size_datagram(i, distinct_pid));
        }
        heap = static_cast<double>(::mallinfo2().uordblks - heap_before);
        resident = static_cast<double>(resident_bytes()) - static_cast<double>(resident_before);
        benchmark::DoNotOptimize(state->events.size());
    }
    run.counters["ring_heap_bytes"] = heap;
    run.counters["ring_rss_bytes"] = resident;
}
BENCHMARK(BM_FullRingMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
