// Test support: a power limit ledger held in memory, for engines and apply steps run in-process.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "engine/power_limit_ledger.hpp"

namespace vztest {

class MemoryPowerLimitLedger final : public PowerLimitLedger {
public:
    std::optional<PowerLimitRecord> find(const std::string& gpu_uuid) override {
        std::lock_guard lock(mutex_);
        auto found = records_.find(gpu_uuid);
        if (found == records_.end()) return std::nullopt;
        return found->second;
    }
    void store(const std::string& gpu_uuid, const std::optional<PowerLimitRecord>& record) override {
        std::lock_guard lock(mutex_);
        if (record) {
            records_[gpu_uuid] = *record;
        } else {
            records_.erase(gpu_uuid);
        }
    }

private:
    std::mutex mutex_;
    std::map<std::string, PowerLimitRecord> records_;
};

}  // namespace vztest
