// What the daemon remembers of a GPU's power limit while a limit it wrote is on the card: the
// limit the card held before, so that a profile without a limit of its own can put it back, and
// the limit written last, so that a change someone else made since is told apart and left alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct PowerLimitRecord {
    std::int64_t before_w = 0;   // the limit the card held before the daemon's first change
    std::int64_t written_w = 0;  // the limit the daemon wrote last

    bool operator==(const PowerLimitRecord&) const = default;
};

// The records by GPU uuid. The daemon keeps them beside its runtime state, so that they outlive
// a restart of the daemon (and go with the runtime state at a reboot, when the card forgets the
// limit too).
class PowerLimitLedger {
public:
    virtual ~PowerLimitLedger() = default;
    // The GPU's record; none while the card holds no limit of the daemon's.
    virtual std::optional<PowerLimitRecord> find(const std::string& gpu_uuid) = 0;
    // Replaces the GPU's record; none removes it.
    virtual void store(const std::string& gpu_uuid, const std::optional<PowerLimitRecord>& record) = 0;
};

// The ledger an engine consults for its GPU; without a ledger nothing is remembered, and a
// profile without a limit leaves the limit as it finds it.
struct PowerLimitMemory {
    std::shared_ptr<PowerLimitLedger> ledger;
    std::string gpu_uuid;
};
