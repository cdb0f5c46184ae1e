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
// - overlay/<line>_app_wait: as overlay/<line>, with the present waiting on a semaphore that an
//   "application" submission (no command buffer, outside the timing) signalled just before, as
//   every real present does: the overlay's submission waits on it in the present's stead.
// - submit_floor, submit_floor_app_wait: the driver's part alone, what no overlay drawn by the
//   GPU can avoid: one vkQueueSubmit of an empty command buffer (recorded once) with the same
//   semaphore to signal and fence as the overlay's (and the application's semaphore to wait on),
//   timed like the overlay's call; consumed by the same present. On lavapipe any submission of a
//   command buffer hands it to the driver's queue thread (futex calls), whatever it holds, and a
//   wait on a binary semaphore adds more of them; the overlay's own code costs what lies above
//   this floor.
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
    VkSemaphore app_semaphore = VK_NULL_HANDLE;  // signalled by the stand-in for the application's rendering
    // The floor's objects, one per image: an empty command buffer, the semaphore and the fence.
    VkCommandPool floor_pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> floor_buffers;
    std::vector<VkSemaphore> floor_semaphores;
    std::vector<VkFence> floor_fences;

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
        const VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
        if (context.next.CreateSemaphore(device, &semaphore_info, nullptr, &app_semaphore) != VK_SUCCESS ||
            !make_floor(family, fence_info, semaphore_info)) {
            error = "no semaphore, fence or command buffer";
            return;
        }
        ready = true;
    }

    bool make_floor(std::uint32_t queue_family, const VkFenceCreateInfo& fence_info,
                    const VkSemaphoreCreateInfo& semaphore_info) {
        const DeviceDispatch& vk = context.next;
        const VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, queue_family};
        if (vk.CreateCommandPool(device, &pool_info, nullptr, &floor_pool) != VK_SUCCESS) return false;
        floor_buffers.assign(kImages, VK_NULL_HANDLE);
        floor_semaphores.assign(kImages, VK_NULL_HANDLE);
        floor_fences.assign(kImages, VK_NULL_HANDLE);
        const VkCommandBufferAllocateInfo buffers_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, floor_pool,
                                                       VK_COMMAND_BUFFER_LEVEL_PRIMARY, kImages};
        if (vk.AllocateCommandBuffers(device, &buffers_info, floor_buffers.data()) != VK_SUCCESS) return false;
        for (std::uint32_t i = 0; i < kImages; ++i) {
            const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
            if (vk.BeginCommandBuffer(floor_buffers[i], &begin) != VK_SUCCESS ||
                vk.EndCommandBuffer(floor_buffers[i]) != VK_SUCCESS ||
                vk.CreateSemaphore(device, &semaphore_info, nullptr, &floor_semaphores[i]) != VK_SUCCESS ||
                vk.CreateFence(device, &fence_info, nullptr, &floor_fences[i]) != VK_SUCCESS) {
                return false;
            }
        }
        return true;
    }

    // The application's rendering of a frame, reduced to the semaphore its present waits on.
    bool render_frame() {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &app_semaphore;
        return context.next.QueueSubmit(queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS;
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

void report_submit_time(benchmark::State& state, double seconds, double cpu_seconds) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["record_submit_us"] = benchmark::Counter(seconds * 1e6 / iterations);
    state.counters["record_submit_cpu_us"] = benchmark::Counter(cpu_seconds * 1e6 / iterations);
}

enum class AppWait { none, semaphore };

void BM_Overlay(benchmark::State& state, const char* line, bool new_line_each_frame, AppWait app_wait) {
    Lavapipe& gpu = lavapipe();
    if (!gpu.ready) {
        state.SkipWithError(gpu.error.c_str());
        return;
    }
    const std::string lines[2] = {line, with_other_frame_rate(line)};
    VkPresentInfoKHR present_info{};
    present_info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    if (app_wait == AppWait::semaphore) {
        present_info.waitSemaphoreCount = 1;
        present_info.pWaitSemaphores = &gpu.app_semaphore;
    }
    std::uint32_t image = 0;
    std::uint64_t frame = 0;
    double record_submit_seconds = 0;
    double record_submit_cpu_seconds = 0;
    for (auto _ : state) {
        if (app_wait == AppWait::semaphore && !gpu.render_frame()) {
            state.SkipWithError("the application's submission failed");
            break;
        }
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
    report_submit_time(state, record_submit_seconds, record_submit_cpu_seconds);
}

// The driver's share of an overlay submission: an empty command buffer submitted with the same
// semaphores and fence, timed alone.
void BM_SubmitFloor(benchmark::State& state, AppWait app_wait) {
    Lavapipe& gpu = lavapipe();
    if (!gpu.ready) {
        state.SkipWithError(gpu.error.c_str());
        return;
    }
    const DeviceDispatch& vk = gpu.context.next;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    std::uint32_t image = 0;
    double submit_seconds = 0;
    double submit_cpu_seconds = 0;
    for (auto _ : state) {
        VkFence fence = gpu.floor_fences[image];
        if (vk.ResetFences(gpu.device, 1, &fence) != VK_SUCCESS ||
            (app_wait == AppWait::semaphore && !gpu.render_frame())) {
            state.SkipWithError("submission failed");
            break;
        }
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        if (app_wait == AppWait::semaphore) {
            submit.waitSemaphoreCount = 1;
            submit.pWaitSemaphores = &gpu.app_semaphore;
            submit.pWaitDstStageMask = &stage;
        }
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &gpu.floor_buffers[image];
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &gpu.floor_semaphores[image];
        const double cpu_start = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const VkResult submitted = vk.QueueSubmit(gpu.queue, 1, &submit, fence);
        submit_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        submit_cpu_seconds += thread_cpu_seconds() - cpu_start;
        if (submitted != VK_SUCCESS || !gpu.present(gpu.floor_semaphores[image]) ||
            vk.WaitForFences(gpu.device, 1, &fence, VK_TRUE, 5'000'000'000) != VK_SUCCESS) {
            state.SkipWithError("submission failed");
            break;
        }
        image = (image + 1) % kImages;
    }
    report_submit_time(state, submit_seconds, submit_cpu_seconds);
}

double smallest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Short repetitions, interleaved: a busy machine weighs on every case alike; the minimum is the
// case's cost when nothing else got in the way.
#define OVERLAY_BENCH(registration)                                                                      \
    registration->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(10)->ComputeStatistics("min", \
                                                                                                  smallest)
OVERLAY_BENCH(BENCHMARK(BM_ConsumeOnly));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_SubmitFloor, submit_floor, AppWait::none));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_SubmitFloor, submit_floor_app_wait, AppWait::semaphore));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, one_character, ".", false, AppWait::none));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, seven_items, layertest::kExampleLineDefaultItems, false, AppWait::none));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, thirteen_items, layertest::kExampleLineAllItems, false, AppWait::none));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, seven_items_app_wait, layertest::kExampleLineDefaultItems, false,
                                AppWait::semaphore));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, new_line_seven_items, layertest::kExampleLineDefaultItems, true,
                                AppWait::none));
OVERLAY_BENCH(BENCHMARK_CAPTURE(BM_Overlay, new_line_thirteen_items, layertest::kExampleLineAllItems, true,
                                AppWait::none));

}  // namespace

int main(int argc, char** argv) { return layerbench::run_interleaved(argc, argv); }
