#include "rtd3/watch.hpp"

#include <cstdlib>
#include <unistd.h>

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

Rtd3Roots rtd3_roots_from_environment() {
    return {env_or("VUZAZAZIDE_TEST_RTD3_SYSFS", "/sys/bus/pci/devices"),
            env_or("VUZAZAZIDE_TEST_RTD3_PROC", "/proc/driver/nvidia/gpus")};
}

std::optional<std::string> choose_deep_sleep_target(Supervisor&, const Rtd3Roots&) { return std::nullopt; }

void refresh_rtd3_status(const Rtd3Roots&, const std::optional<std::string>&) {}

void deep_sleep_thread(std::shared_ptr<Supervisor>, Rtd3Roots, bool) {
    for (;;) ::pause();
}
