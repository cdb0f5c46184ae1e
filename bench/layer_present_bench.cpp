// The layer's per-frame cost: a present through the layer's hook over a next layer whose present
// does nothing, against a hook that only looks its queue up and passes the present on; and a
// latency marker through its hook. Reports nanoseconds and heap allocations per call. The
// telemetry goes to a datagram socket that a thread empties, as the daemon's receiver does.
//
// The overlay switch is read once per process: by default this program runs with the overlay
// off (DIZIZORED_OVERLAY=0); start it with DIZIZORED_OVERLAY set to another value to measure
// the overlay's share.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "latency_layer.hpp"
#include "latency_state.hpp"
#include "layer_bench_support.hpp"
#include "marker_timing.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

// Out of line, so the compiler never pairs a library's new with the free below.
[[gnu::noinline]] void* counted_allocation(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void release(void* block) noexcept { std::free(block); }

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace {

using namespace dzlayer;

VKAPI_ATTR VkResult VKAPI_CALL noop_present(VkQueue, const VkPresentInfoKHR*) { return VK_SUCCESS; }
VKAPI_ATTR void VKAPI_CALL noop_marker(VkDevice, VkSwapchainKHR, const VkSetLatencyMarkerInfoNV*) {}

// Fake handles, registered straight into the layer's records as its create hooks would.
const VkDevice kDevice = handle_from_value<VkDevice>(0x1000);
const VkQueue kQueue = handle_from_value<VkQueue>(0x2000);
const VkSwapchainKHR kSwapchain = handle_from_value<VkSwapchainKHR>(0x3000);

void register_objects() {
    std::lock_guard lock(g_mutex);
    DeviceContext device;
    device.device = kDevice;
    device.next.QueuePresentKHR = &noop_present;
    device.next.SetLatencyMarkerNV = &noop_marker;
    g_devices->map(handle_value(kDevice), std::move(device));
    g_queues->map(handle_value(kQueue), QueueContext{kDevice, 0, 0, VK_QUEUE_GRAPHICS_BIT, 0});
    SwapchainContext swapchain;
    swapchain.device = kDevice;
    g_swapchains->map(handle_value(kSwapchain), swapchain);
}

// What a layer that only passes presents on would do.
VKAPI_ATTR VkResult VKAPI_CALL pass_through_present(VkQueue queue, const VkPresentInfoKHR* info) {
    PFN_vkQueuePresentKHR next = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (const QueueContext* queue_record = g_queues->find(handle_value(queue))) {
            if (const DeviceContext* device = g_devices->find(handle_value(queue_record->device))) {
                next = device->next.QueuePresentKHR;
            }
        }
    }
    return next == nullptr ? VK_ERROR_INITIALIZATION_FAILED : next(queue, info);
}

void run_presents(benchmark::State& state, PFN_vkQueuePresentKHR hook) {
    std::uint32_t image = 0;
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 0, nullptr, 1, &kSwapchain, &image, nullptr};
    hook(kQueue, &info);  // first use: switches read, socket opened
    std::uint64_t allocations_before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(hook(kQueue, &info));
    state.counters["allocations_per_present"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - allocations_before),
                           benchmark::Counter::kAvgIterations);
}

void BM_PresentThroughTheLayer(benchmark::State& state) { run_presents(state, &layer_queue_present_khr); }
void BM_PresentPassThrough(benchmark::State& state) { run_presents(state, &pass_through_present); }

// Markers of a game with the latency extension: three per frame, a new present id each frame.
void BM_LatencyMarker(benchmark::State& state) {
    const VkLatencyMarkerNV kinds[] = {VK_LATENCY_MARKER_SIMULATION_START_NV, VK_LATENCY_MARKER_PRESENT_START_NV,
                                       VK_LATENCY_MARKER_PRESENT_END_NV};
    std::uint64_t marker = 0;
    std::uint64_t allocations_before = g_allocations.load();
    for (auto _ : state) {
        VkSetLatencyMarkerInfoNV info{VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV, nullptr, 1 + marker / 3,
                                      kinds[marker % 3]};
        layer_set_latency_marker_nv(kDevice, kSwapchain, &info);
        ++marker;
    }
    state.counters["allocations_per_marker"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - allocations_before), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_PresentPassThrough);
BENCHMARK(BM_PresentThroughTheLayer);
BENCHMARK(BM_LatencyMarker);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("DIZIZORED_OVERLAY", "0", 0);  // unless the caller chose
    ::unsetenv("DIZIZORED_LATENCY_QUERY_TIMINGS");
    layerbench::LatencySink receiver;
    ::setenv("DIZIZORED_LATENCY_SOCKET", receiver.path().c_str(), 1);
    register_objects();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
