// Where the overlay's time goes on lavapipe, one present at a time and without a window: the
// renderer records and submits the overlay of a line through a real lavapipe device into one of
// three 800x600 images standing in for a swapchain's, and the "present" (a submission waiting on
// the overlay's semaphore, with a fence the benchmark waits for) consumes it.
//
// - consume_only: the waiting submission alone (no overlay): what every frame pays anyway.
// - overlay/<line>: the overlay of the line plus that submission, the line unchanged from frame
//   to frame (as between the line's refreshes, at most four a second): each image's command
//   buffer was recorded at its first use and is only submitted again. Counters: record_submit_us
//   is the renderer's own call on the game thread (wall time), record_submit_cpu_us the same
//   call as the thread's CPU time; the rest is lavapipe running it. Lines: one character, the
//   default 7 items, all 13 (cut at the 800-pixel width).
// - overlay/new_line_<line>: the same with the line changing on every present (two lines of the
//   same items in turn), so that every present records the command buffer again: the cost of a
//   line change, and what every present cost while the buffers were recorded per present.
// Repetitions are interleaved; compare the medians and minimums of one run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "latency_state.hpp"
#include "layer/support/overlay_mask.hpp"
#include "layer_bench_support.hpp"
#include "overlay_render.hpp"

namespace {

using namespace dzlayer;

constexpr std::uint32_t kWidth = 800;
constexpr std::uint32_t kHeight = 600;
constexpr std::uint32_t kImages = 3;
constexpr std::uint64_t kSwapchain = 0x5c000000;

std::vector<VkImage> g_images;

// The images stand in for a swapchain's.
VKAPI_ATTR VkResult VKAPI_CALL bench_swapchain_images(VkDevice, VkSwapchainKHR, std::uint32_t* count, VkImage* images) {
    if (images == nullptr) {
        *count = static_cast<std::uint32_t>(g_images.size());
        return VK_SUCCESS;
    }
    *count = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(g_images.size()));
    for (std::uint32_t i = 0; i < *count; ++i) images[i] = g_images[i];
    return VK_SUCCESS;
}

// A lavapipe device with a graphics queue and the images, reached through the Vulkan loader.
struct Lavapipe {
    bool ready = false;
    std::string error;
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    DeviceContext context;
    SwapchainContext swapchain;
    QueueContext queue_record;
    VkFence present_fence = VK_NULL_HANDLE;

    Lavapipe() {
        ::setenv("VK_DRIVER_FILES", VZ_LAVAPIPE_ICD, 1);
        ::setenv("VK_ICD_FILENAMES", VZ_LAVAPIPE_ICD, 1);
        ::setenv("DIZIZORED_OVERLAY", "1", 1);
        void* loader = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (loader == nullptr) {
            error = "libvulkan.so.1 is missing";
            return;
        }
        auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(loader, "vkGetInstanceProcAddr"));
        auto instance_function = [&](const char* name) { return gipa(instance, name); };
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "overlay-bench", 1, nullptr, 0,
                              VK_API_VERSION_1_1};
        VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0,
                                           nullptr};
        auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
        if (create_instance(&instance_info, nullptr, &instance) != VK_SUCCESS) {
            error = "no Vulkan instance on lavapipe";
            return;
        }
        auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(instance_function("vkEnumeratePhysicalDevices"));
        std::uint32_t count = 1;
        VkPhysicalDevice physical = VK_NULL_HANDLE;
        if ((enumerate(instance, &count, &physical) != VK_SUCCESS && count == 0) || physical == VK_NULL_HANDLE) {
            error = "no lavapipe device";
            return;
        }
        auto families = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
            instance_function("vkGetPhysicalDeviceQueueFamilyProperties"));
        std::uint32_t family_count = 0;
        families(physical, &family_count, nullptr);
        std::vector<VkQueueFamilyProperties> properties(family_count);
        families(physical, &family_count, properties.data());
        while (family < family_count && (properties[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) ++family;
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, family, 1, &priority};
        VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &queue_info, 0, nullptr,
                                       0, nullptr, nullptr};
        auto create_device = reinterpret_cast<PFN_vkCreateDevice>(instance_function("vkCreateDevice"));
        if (create_device(physical, &device_info, nullptr, &device) != VK_SUCCESS) {
            error = "no lavapipe device";
            return;
        }
        auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(instance_function("vkGetDeviceProcAddr"));
        context.device = device;
        context.physical_device = physical;
#define BENCH_FETCH(name) context.next.name = reinterpret_cast<PFN_vk##name>(gdpa(device, "vk" #name));
        DZLAYER_NEXT_DEVICE_FUNCTIONS(BENCH_FETCH)
#undef BENCH_FETCH
        context.next.GetSwapchainImagesKHR = &bench_swapchain_images;
        reinterpret_cast<PFN_vkGetDeviceQueue>(gdpa(device, "vkGetDeviceQueue"))(device, family, 0, &queue);

        auto memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
            instance_function("vkGetPhysicalDeviceMemoryProperties"));
        VkPhysicalDeviceMemoryProperties memory{};
        memory_properties(physical, &memory);
        auto create_image = reinterpret_cast<PFN_vkCreateImage>(gdpa(device, "vkCreateImage"));
        auto requirements = reinterpret_cast<PFN_vkGetImageMemoryRequirements>(gdpa(device, "vkGetImageMemoryRequirements"));
        auto allocate = reinterpret_cast<PFN_vkAllocateMemory>(gdpa(device, "vkAllocateMemory"));
        auto bind = reinterpret_cast<PFN_vkBindImageMemory>(gdpa(device, "vkBindImageMemory"));
        for (std::uint32_t i = 0; i < kImages; ++i) {
            VkImageCreateInfo image_info{};
            image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
            image_info.imageType = VK_IMAGE_TYPE_2D;
            image_info.format = VK_FORMAT_B8G8R8A8_UNORM;
            image_info.extent = {kWidth, kHeight, 1};
            image_info.mipLevels = 1;
            image_info.arrayLayers = 1;
            image_info.samples = VK_SAMPLE_COUNT_1_BIT;
            image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
            image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
            VkImage image = VK_NULL_HANDLE;
            if (create_image(device, &image_info, nullptr, &image) != VK_SUCCESS) {
                error = "no image";
                return;
            }
            VkMemoryRequirements needs{};
            requirements(device, image, &needs);
            std::uint32_t type = 0;
            while (type < memory.memoryTypeCount && (needs.memoryTypeBits & (1u << type)) == 0) ++type;
            VkMemoryAllocateInfo allocate_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
            VkDeviceMemory block = VK_NULL_HANDLE;
            if (allocate(device, &allocate_info, nullptr, &block) != VK_SUCCESS ||
                bind(device, image, block, 0) != VK_SUCCESS) {
                error = "no image memory";
                return;
            }
            g_images.push_back(image);
        }
        swapchain.device = device;
        swapchain.image_format = VK_FORMAT_B8G8R8A8_UNORM;
        swapchain.image_width = kWidth;
        swapchain.image_height = kHeight;
        swapchain.image_array_layers = 1;
        swapchain.image_usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        queue_record = QueueContext{device, family, 0, VK_QUEUE_GRAPHICS_BIT, 0};
        const VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        context.next.CreateFence(device, &fence_info, nullptr, &present_fence);
        ready = true;
    }

    // The present's share: a submission that waits on the semaphore (when there is one), and
    // the wait for it to have run.
    bool present(VkSemaphore semaphore) {
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = semaphore != VK_NULL_HANDLE ? 1 : 0;
        submit.pWaitSemaphores = &semaphore;
        submit.pWaitDstStageMask = &stage;
        if (context.next.QueueSubmit(queue, 1, &submit, present_fence) != VK_SUCCESS) return false;
        if (context.next.WaitForFences(device, 1, &present_fence, VK_TRUE, 5'000'000'000) != VK_SUCCESS) return false;
        return context.next.ResetFences(device, 1, &present_fence) == VK_SUCCESS;
    }
};

Lavapipe& lavapipe() {
    static Lavapipe device;
    return device;
}

void BM_ConsumeOnly(benchmark::State& state) {
    Lavapipe& gpu = lavapipe();
    if (!gpu.ready) {
        state.SkipWithError(gpu.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!gpu.present(VK_NULL_HANDLE)) state.SkipWithError("submission failed");
    }
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The line with its first character replaced by another one of the same width.
std::string with_other_frame_rate(const std::string& line) {
    std::string other = line;
    other[0] = other[0] == '9' ? '1' : static_cast<char>(other[0] + 1);
    return other;
}

void BM_Overlay(benchmark::State& state, const char* line, bool new_line_each_frame) {
    Lavapipe& gpu = lavapipe();
    if (!gpu.ready) {
        state.SkipWithError(gpu.error.c_str());
        return;
    }
    const std::string lines[2] = {line, with_other_frame_rate(line)};
    VkPresentInfoKHR present_info{};
    present_info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    std::uint32_t image = 0;
    std::uint64_t frame = 0;
    double record_submit_seconds = 0;
    double record_submit_cpu_seconds = 0;
    for (auto _ : state) {
        const std::string& text = lines[new_line_each_frame ? frame % 2 : 0];
        const double cpu_start = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        VkSemaphore semaphore = submit_overlay_locked(gpu.context, kSwapchain, gpu.swapchain, gpu.queue_record, gpu.queue,
                                                      image, &present_info, text);
        record_submit_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        record_submit_cpu_seconds += thread_cpu_seconds() - cpu_start;
        if (semaphore == VK_NULL_HANDLE || !gpu.present(semaphore)) {
            state.SkipWithError("no overlay was submitted");
            break;
        }
        image = (image + 1) % kImages;
        ++frame;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["record_submit_us"] = benchmark::Counter(record_submit_seconds * 1e6 / iterations);
    state.counters["record_submit_cpu_us"] = benchmark::Counter(record_submit_cpu_seconds * 1e6 / iterations);
}

double smallest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Short repetitions, interleaved: a busy machine weighs on every case alike; the minimum is the
// case's cost when nothing else got in the way.
#define OVERLAY_BENCH(registration)                                                                      \
    registration->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(10)->ComputeStatistics("min", \
                                                                                                  smallest)
OVERLAY_BENCH(BENCHMARK(BM_ConsumeOnly));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, one_character, ".", false));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, seven_items, layertest::kExampleLineDefaultItems, false));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, thirteen_items, layertest::kExampleLineAllItems, false));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, new_line_seven_items, layertest::kExampleLineDefaultItems, true));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, new_line_thirteen_items, layertest::kExampleLineAllItems, true));

}  // namespace

int main(int argc, char** argv) { return layerbench::run_interleaved(argc, argv); }
