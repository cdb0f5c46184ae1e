/*
 * Keeps opened GPU backends in a list guarded by one mutex and reuses them between requests. A
 * caller takes the lock with hold and passes it to backend_for_gpu, which finds the entry or opens
 * one; release_idle_backends later drops entries by their last use. Both check the lock they are
 * given. After each change to the list its length is copied to an atomic, which size reads without
 * the lock.
 */
#include "gpu_rpc/registry.hpp"

#include <algorithm>
#include <cstdlib>

#include "gpu/nvapi.hpp"

GpuBackendRegistry::GpuBackendRegistry()
    : GpuBackendRegistry([] { return std::chrono::steady_clock::now(); }, open_registry_backend) {}

GpuBackendRegistry::GpuBackendRegistry(Clock clock, Opener opener)
    : clock_(std::move(clock)), opener_(std::move(opener)) {}

GpuBackendRegistry::Held GpuBackendRegistry::hold() { return Held(mutex_); }

// Owning some lock is not enough; it must be this registry's mutex, and locked right now.
void GpuBackendRegistry::check_held(const Held& held) const {
    // A caller without the lock would race every other raw GPU method: stop at once.
    if (held.mutex() != &mutex_ || !held.owns_lock()) std::abort();
}

Result<RegisteredBackend*> GpuBackendRegistry::backend_for_gpu(const Held& held, std::uint32_t gpu_index) {
    check_held(held);
    auto hit = std::find_if(entries_.begin(), entries_.end(),
                            [&](const RegisteredBackend& entry) { return entry.gpu_index == gpu_index; });
    if (hit != entries_.end()) {
        hit->last_use = clock_();
        return &*hit;
    }
    Result<std::unique_ptr<GpuBackend>> opened = opener_(gpu_index);
    if (!opened) return fail(opened.error());
    RegisteredBackend entry;
    // Taken before the move below empties opened. The object itself stays where it is on the heap,
    // so the pointer remains good afterwards.
    entry.mock = dynamic_cast<const MockGpuBackend*>(opened->get());
    entry.backend = std::move(*opened);
    // Stamped after the open, so the time a slow open takes does not count as idle.
    entry.last_use = clock_();
    entry.gpu_index = gpu_index;
    entries_.push_back(std::move(entry));
    size_.store(entries_.size());
    return &entries_.back();
}

std::size_t GpuBackendRegistry::release_idle_backends(const Held& held, std::chrono::steady_clock::time_point now,
                                                      std::chrono::seconds idle_limit) {
    check_held(held);
    auto idle = [&](const RegisteredBackend& entry) {
        // The cast cuts to whole seconds: with a limit of 30, an entry idle for 29.9 s counts as
        // 29 and stays.
        return entry.last_use <= now && std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_use) >= idle_limit;
    };
    // Destroying an entry closes its backend (NVML shutdown, library unloads, mock files).
    std::size_t removed = std::erase_if(entries_, idle);
    size_.store(entries_.size());
    return removed;
}

Result<std::unique_ptr<GpuBackend>> open_registry_backend(std::uint32_t gpu_index) {
    if (mock_gpu_enabled()) return std::unique_ptr<GpuBackend>(default_mock_backend(gpu_index));
    GpuResult<std::unique_ptr<NvidiaBackend>> opened = open_nvidia_backend(gpu_index);
    if (!opened) return fail(opened.error().message);
    return std::unique_ptr<GpuBackend>(std::move(*opened));
}

std::unique_ptr<GpuBackend> open_census_test_backend(std::uint32_t gpu_index) {
    if (!mock_gpu_enabled()) return nullptr;
    return census_mock_backend(gpu_index);
}

GpuBackendRegistry& gpu_backend_registry() {
    // Never destroyed: connection threads may still use it while the process exits.
    static auto* registry = new GpuBackendRegistry();
    return *registry;
}
