// The socket methods that keep the runtime each GPU gets at every boot. They edit only the
// boot runtime set file; the saved set takes effect at the next boot replay.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "spec/runtime_spec.hpp"
#include "supervisor/supervisor.hpp"

// Most GPUs the boot runtime set keeps a spec for; saving one more GPU is refused.
inline constexpr std::size_t max_boot_runtime_gpus = 64;

// Serialises the read-modify-write of the three writing methods.
std::mutex& boot_runtime_lock();

// Saves spec as its GPU's boot runtime (replacing a spec saved for the same GPU) and makes it
// the active one unless a main GPU is pinned.
Result<nlohmann::json> set_boot_runtime_spec(Supervisor& supervisor, const RuntimeSpec& spec);

// Pins the GPU whose boot runtime is the active one; an empty uuid unpins.
Result<nlohmann::json> set_boot_main_gpu(Supervisor& supervisor, std::string_view gpu_uuid);

// Removes one GPU's boot runtime, or the whole file for an empty uuid.
Result<nlohmann::json> clear_boot_runtime_spec(Supervisor& supervisor, std::string_view gpu_uuid);

// Reports the saved set together with the outcomes of the last boot replay.
Result<nlohmann::json> boot_runtime_spec(Supervisor& supervisor);

// The GPU that really got the active runtime at the last replay: the "gpu_uuid" of the first
// outcome record that ended "active" or "stock-fallback-active", else active_gpu_uuid.
std::string effective_active_gpu_uuid(const std::vector<nlohmann::json>& outcomes,
                                      const std::string& active_gpu_uuid);
