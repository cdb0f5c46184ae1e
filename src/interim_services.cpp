#include "interim_services.hpp"

#include <array>

#include "answer.hpp"
#include "json_parse.hpp"

namespace {

struct GpuRpcMethod {
    std::string_view name;
    std::vector<std::string_view> fields;
    bool read_only;
};

const std::vector<GpuRpcMethod>& gpu_rpc_methods() {
    static const std::vector<GpuRpcMethod> methods = {
        {"gpu_capabilities", {"gpu_index"}, true},
        {"gpu_telemetry", {"gpu_index"}, true},
        {"gpu_vf_snapshot", {"gpu_index"}, true},
        {"probe_power_limit_support", {"gpu_index"}, false},
        {"gpu_apply_vf_offsets", {"gpu_index", "offsets"}, false},
        {"gpu_apply_power_limit", {"gpu_index", "power_limit_w"}, false},
        {"gpu_apply_clock_offsets", {"gpu_index", "gpc_clk_vf_offset_mhz", "mem_clk_vf_offset_mhz"}, false},
        {"gpu_apply_locked_core_clock", {"gpu_index", "clock_mhz", "prefer_not_above", "snap_to_supported"}, false},
        {"gpu_apply_locked_core_clock_range",
         {"gpu_index", "min_mhz", "max_mhz", "prefer_max_not_above", "snap_to_supported"},
         false},
        {"gpu_reset_locked_core_clocks", {"gpu_index"}, false},
        {"gpu_reset_locked_memory_clocks", {"gpu_index"}, false},
        {"gpu_reset_defaults", {"gpu_index"}, false},
        {"gpu_reset_fans", {"gpu_index"}, false},
        {"gpu_enable_persistence_mode", {"gpu_index"}, false},
    };
    return methods;
}

const GpuRpcMethod* find_gpu_rpc_method(std::string_view name) {
    for (const auto& method : gpu_rpc_methods()) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

Failure not_available(std::string_view method) { return fail(std::string(method) + " is not available yet"); }

}  // namespace

bool is_gpu_rpc_method(std::string_view name) { return find_gpu_rpc_method(name) != nullptr; }

std::vector<std::string_view> gpu_rpc_method_fields(std::string_view name) {
    const GpuRpcMethod* method = find_gpu_rpc_method(name);
    return method ? method->fields : std::vector<std::string_view>{};
}

bool is_read_only_gpu_rpc_method(std::string_view name) {
    const GpuRpcMethod* method = find_gpu_rpc_method(name);
    return method != nullptr && method->read_only;
}

Result<std::uint32_t> request_gpu_index(const nlohmann::json& request) {
    auto member = request.find("gpu_index");
    std::optional<std::uint64_t> index;
    if (member != request.end()) index = json_unsigned_integer(*member);
    if (!index || *index > UINT32_MAX) return fail("gpu_index must be an integer");
    return static_cast<std::uint32_t>(*index);
}

Result<nlohmann::json> handle_gpu_rpc(std::string_view name, const nlohmann::json&) { return not_available(name); }

Result<nlohmann::json> probe_power_limit_support(std::uint32_t) { return not_available("probe_power_limit_support"); }

std::optional<WorkerJobKind> active_worker_job(Supervisor&) { return std::nullopt; }

bool runtime_engine_running(Supervisor&) { return false; }

void start_worker_job(WorkerJobKind kind, const nlohmann::json&, Supervisor&, int client_fd) {
    std::string_view method = kind == WorkerJobKind::AutoUvScan ? "start_auto_uv_scan" : "start_profile_verification";
    (void)write_error_line(client_fd, std::string(method) + " is not available yet");
}
