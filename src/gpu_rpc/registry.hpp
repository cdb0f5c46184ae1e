// The process-wide registry of GPU backends that the raw GPU socket methods use: one open
// backend per GPU index, kept between requests and closed once it has been idle long enough
// that no NVIDIA handle keeps an unused GPU out of runtime D3.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/mock.hpp"
#include "base/result.hpp"

// Backends whose last use lies this many whole seconds back, or more, are released.
inline constexpr std::chrono::seconds kBackendIdleLimit{30};

struct RegisteredBackend {
    std::unique_ptr<GpuBackend> backend;
    // The same object when the backend is a mock (its answers carry the mock's call log),
    // else null.
    const MockGpuBackend* mock = nullptr;
    std::chrono::steady_clock::time_point last_use;
    std::uint32_t gpu_index = 0;
};

class GpuBackendRegistry {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Opens the backend of a GPU index, or gives the failure text.
    using Opener = std::function<Result<std::unique_ptr<GpuBackend>>(std::uint32_t gpu_index)>;
    // Proof that the caller holds the registry lock.
    using Held = std::unique_lock<std::mutex>;

    // The daemon's registry reads the monotonic clock and opens backends with
    // open_registry_backend; tests pass their own clock and opener.
    GpuBackendRegistry();
    GpuBackendRegistry(Clock clock, Opener opener);
    GpuBackendRegistry(const GpuBackendRegistry&) = delete;
    GpuBackendRegistry& operator=(const GpuBackendRegistry&) = delete;

    // Takes the registry lock. Every use of a registered backend happens while it is held.
    Held hold();
    std::chrono::steady_clock::time_point now() const { return clock_(); }

    // The entry for the index, its last use set to now; on a miss a backend is opened and
    // appended. A failed open adds nothing, so the next request tries again. The entry stays
    // valid while the lock is held.
    Result<RegisteredBackend*> backend_for_gpu(const Held& held, std::uint32_t gpu_index);

    // Drops the entries last used idle_limit or more whole seconds before now (an entry used
    // later than now stays); the others keep their order. The number dropped.
    std::size_t release_idle_backends(const Held& held, std::chrono::steady_clock::time_point now,
                                      std::chrono::seconds idle_limit = kBackendIdleLimit);

    // The number of entries, read without waiting for the lock: a reader such as the status
    // answer must not stall behind a slow driver call that holds it.
    std::size_t size() const { return size_.load(); }

private:
    void check_held(const Held& held) const;

    mutable std::mutex mutex_;
    Clock clock_;
    Opener opener_;
    std::vector<RegisteredBackend> entries_;  // oldest first, at most one per index
    std::atomic<std::size_t> size_{0};
};

// A mock under VUZAZAZIDE_TEST_MOCK_GPU (read at each call), else the NVIDIA backend.
Result<std::unique_ptr<GpuBackend>> open_registry_backend(std::uint32_t gpu_index);

// The backend a GPU client census opens for one context query and drops right after: under
// VUZAZAZIDE_TEST_MOCK_GPU (read at each call) the census mock, which counts its lifetime;
// otherwise none, and the census asks the NVIDIA management library itself.
std::unique_ptr<GpuBackend> open_census_test_backend(std::uint32_t gpu_index);

// The daemon's one registry; never destroyed.
GpuBackendRegistry& gpu_backend_registry();
