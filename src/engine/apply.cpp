/*
 * Puts a profile's clocks, limits and V/F offsets on the GPU, or takes the GPU back to stock.
 * Power limits, clock offsets and curve points are read back after a write, and a reading that
 * differs from the request becomes an error even when the driver accepted the call. The profile
 * functions stop at their first error and do not undo earlier steps, while the stock reset goes on
 * and gathers its failures into one message. The state that outlives a call is the power limit
 * record in the ledger, keyed by GPU, and the result stored in the ceiling guard.
 */
#include "engine/apply.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "gpu/snap.hpp"

namespace {

// The NVML status for an operation the GPU or driver does not support.
constexpr std::int64_t kNvmlErrorNotSupported = 3;

// Without a reported range, a memory offset is held to this many MHz.
constexpr std::int64_t kDefaultMemoryOffsetLimitMhz = 2000;

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

// Carries a 32-bit readback over to the 64-bit form that optional_text prints; an absent value
// stays absent rather than turning into 0.
std::optional<std::int64_t> widen(const std::optional<std::int32_t>& value) {
    if (!value) return std::nullopt;
    return *value;
}

// Puts every editable point of the curve back to a zero offset and checks that none kept one.
void reset_vf_curve(const GpuBackend& backend, std::vector<std::string>& failures) {
    // The curve is refreshed twice: here, so that the list of points to zero comes from a current
    // read, and again after the write, so that the check below judges what the GPU reports and not
    // what was last held. If any step fails the function notes it and stops, since the later steps
    // would rest on it.
    if (auto refreshed = backend.refresh_vf_points(); !refreshed) {
        failures.push_back("V/F refresh before reset: " + refreshed.error().message);
        return;
    }
    std::vector<VfOffset> zeros;
    for (const auto& point : backend.editable_vf_points()) zeros.push_back({point.index, 0});
    if (auto applied = backend.apply_vf_offsets_khz(zeros); !applied) {
        failures.push_back("V/F reset: " + applied.error().message);
        return;
    }
    if (auto refreshed = backend.refresh_vf_points(); !refreshed) {
        failures.push_back("V/F refresh after reset: " + refreshed.error().message);
        return;
    }
    // The first point that kept an offset is enough to fail the reset, so the rest are not listed;
    // a stuck curve adds one message rather than one for each point.
    for (const auto& point : backend.editable_vf_points()) {
        if (point.current_offset_khz == 0) continue;
        failures.push_back("V/F point " + std::to_string(point.index) + " read back " +
                           sign_text(point.current_offset_khz) + " kHz after reset");
        return;
    }
}

StockPowerLimitOutcome restore_default_power_limit(const GpuBackend& backend, const LogSink& sink,
                                                   std::vector<std::string>& failures) {
    auto defaults = backend.power_limits().power_limit_default_w;
    // With no default reported, or a default of 0, there is no figure to go back to, so nothing is
    // written and the limit counts as untouched, not as a failure.
    if (!defaults || *defaults == 0) return StockPowerLimitOutcome::untouched;
    const std::int64_t expected = *defaults;

    auto applied = backend.apply_power_limit_w(expected);
    if (!applied) {
        // A driver without power-limit control has no changed limit to undo, so this is logged and
        // leaves the stock reset able to succeed. Other errors go into the failures and make it
        // fail.
        if (applied.error().code == kNvmlErrorNotSupported) {
            sink.line("keep-stock: default power limit restore skipped: " + applied.error().message);
            return StockPowerLimitOutcome::skipped;
        }
        failures.push_back("power limit restore: " + applied.error().message);
        return StockPowerLimitOutcome::untouched;
    }
    PowerLimits after = backend.power_limits();
    // The enforced limit is consulted only when the current limit cannot be read. A mismatch still
    // returns "restored", but the entry in the failures makes reset_gpu_to_stock return an error
    // in place of that outcome.
    auto observed = after.power_limit_w ? after.power_limit_w : after.enforced_power_limit_w;
    if (!observed || *observed != expected) {
        failures.push_back("power limit readback: current=" + optional_text(after.power_limit_w) +
                           " enforced=" + optional_text(after.enforced_power_limit_w) +
                           " expected=" + std::to_string(expected));
    }
    return StockPowerLimitOutcome::restored;
}

// The limit the card holds: its current limit, else the enforced one when only that reads.
std::optional<std::int64_t> held_power_limit(const PowerLimits& limits) {
    return limits.power_limit_w ? limits.power_limit_w : limits.enforced_power_limit_w;
}

// Replaces the GPU's record when it changes; an adaptive runtime's tier switches mostly write
// what the record holds already.
void store_power_limit_record(const PowerLimitMemory& memory, const std::optional<PowerLimitRecord>& before,
                              const std::optional<PowerLimitRecord>& after) {
    if (after != before) memory.ledger->store(memory.gpu_uuid, after);
}

// Notes a limit the daemon is about to write; the record as it was before. The first change of a
// GPU (no record), and one over a limit someone else set since the daemon's last write, remember
// what the card holds now as the limit to put back.
std::optional<PowerLimitRecord> remember_power_limit_to_write(const PowerLimitMemory& memory,
                                                              std::optional<std::int64_t> held_before,
                                                              std::int64_t written_w) {
    // Kept apart from the working copy because the caller needs the old record to undo the note
    // when the write does not take effect.
    const std::optional<PowerLimitRecord> previous = memory.ledger->find(memory.gpu_uuid);
    std::optional<PowerLimitRecord> record = previous;
    // Say the record holds 250 W before and 200 W written, and the next profile wants 180 W. If
    // the card still holds 200 W, the record becomes 250 and 180, so the original 250 W survives a
    // chain of switches. If the card holds 220 W, someone else set it, and the record becomes 220
    // and 180. A limit that cannot be read does not count as changed, so the known 250 W is kept.
    const bool changed_by_others = record && held_before && *held_before != record->written_w;
    if (!record || changed_by_others) {
        // Nothing known to put back: a later profile without a limit leaves the limit alone.
        if (!held_before) return previous;
        record = PowerLimitRecord{*held_before, written_w};
    } else {
        record->written_w = written_w;
    }
    store_power_limit_record(memory, previous, record);
    return previous;
}

// For a profile without a limit: the limit the card held before the daemon's change goes back,
// unless someone else has set another since.
Status restore_remembered_power_limit(const EngineGpu& gpu, const std::string& label, const LogSink& sink,
                                      const PowerLimitMemory& memory) {
    const std::optional<PowerLimitRecord> record = memory.ledger->find(memory.gpu_uuid);
    // Without a record the daemon has no limit of its own on this GPU to take back, so the card is
    // left alone and the call succeeds.
    if (!record) return {};
    const GpuBackend& backend = gpu.backend();
    const std::optional<std::int64_t> held = held_power_limit(backend.power_limits());
    const std::string before_text = std::to_string(record->before_w);
    if (!held) {
        // Kept: a later apply that can read the limit decides.
        sink.line("Left the power limit as it is for " + label + ": it cannot be read, so the " + before_text +
                  " W held before the daemon's change were not put back.");
        return {};
    }
    // Another limit than the one last written belongs to someone else. Dropping the record as well
    // makes the next profile with a limit start afresh, remembering whatever the card holds then.
    if (*held != record->written_w) {
        sink.line("Left power limit " + std::to_string(*held) + " W alone for " + label +
                  ": it was changed since the daemon set " + std::to_string(record->written_w) + " W.");
        memory.ledger->store(memory.gpu_uuid, std::nullopt);
        return {};
    }
    // The card already holds the limit to go back to, so only the record is cleared. This also
    // finishes a restore that was cut short after its write, because the record noted below has
    // the same figure on both sides.
    if (*held == record->before_w) {
        memory.ledger->store(memory.gpu_uuid, std::nullopt);
        return {};
    }
    // Noted before the write, so that a daemon that dies right after it finds the card holding
    // the limit it last wrote: the one from before, with nothing left to put back.
    memory.ledger->store(memory.gpu_uuid, PowerLimitRecord{record->before_w, record->before_w});
    // A write that did not change the card leaves the record as it was, to be tried again.
    const auto keep_record_unless_changed = [&] {
        if (held_power_limit(backend.power_limits()) == record->written_w) memory.ledger->store(memory.gpu_uuid, record);
    };
    // Example with 250 W before and 200 W written: the ledger now says 250 and 250. If the write
    // fails and the card still reads 200 W, the lambda stores 250 and 200 again and a later call
    // retries. Without that, the later call would see 200 W against a written 250 W, take it for
    // someone else's limit and drop the record.
    auto written = backend.apply_power_limit_w(record->before_w);
    if (!written) {
        // Retrying cannot help when the driver has no power-limit control, so the record is
        // dropped and the profile switch is not failed over it.
        if (written.error().code == kNvmlErrorNotSupported) {
            sink.line("Skipped restoring power limit " + before_text + " W for " + label +
                      ": driver reports that power-limit control is unavailable");
            memory.ledger->store(memory.gpu_uuid, std::nullopt);
            return {};
        }
        keep_record_unless_changed();
        return fail("failed to restore power limit " + before_text + " W for " + label +
                    ": driver rejected nvmlDeviceSetPowerManagementLimit: " + written.error().message);
    }
    PowerLimits after = backend.power_limits();
    // Either reading may confirm the restore; it fails only when both differ from the wanted limit
    // or are absent.
    if (after.power_limit_w != record->before_w && after.enforced_power_limit_w != record->before_w) {
        keep_record_unless_changed();
        return fail("failed to verify restored power limit " + before_text + " W for " + label +
                    ": current=" + optional_text(after.power_limit_w) +
                    " enforced=" + optional_text(after.enforced_power_limit_w));
    }
    sink.line("Restored power limit " + before_text + " W for " + label + " (held before the daemon's change).");
    memory.ledger->store(memory.gpu_uuid, std::nullopt);
    return {};
}

bool plan_names_point(const std::vector<PlanItem>& plan, std::uint32_t index) {
    return std::any_of(plan.begin(), plan.end(), [&](const PlanItem& item) { return item.index == index; });
}

}  // namespace

std::string optional_text(const std::optional<std::int64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// The steps run one after another whatever the earlier ones returned, so a refused clock unlock
// does not keep the offsets, the power limit or the curve from being reset. Success means that no
// step added to the failures. The ledger of remembered power limits is neither read nor changed
// here.
Result<StockPowerLimitOutcome> reset_gpu_to_stock(const GpuBackend& backend, const LogSink& sink) {
    std::vector<std::string> failures;

    if (auto reset = backend.reset_locked_core_clocks(); !reset) {
        failures.push_back("locked core clocks: " + reset.error().message);
    }
    // Unlike the core clock unlock above, a refusal here is only logged and does not make the
    // reset fail.
    if (auto reset = backend.reset_locked_memory_clocks(); !reset) {
        sink.line("keep-stock: locked memory clocks reset skipped: " + reset.error().message);
    }

    if (auto offsets = backend.apply_clock_offsets(0, 0); !offsets) {
        failures.push_back("clock offsets: " + offsets.error().message);
    } else if (offsets->gpc_readback_mhz != 0 || offsets->mem_readback_mhz != 0) {
        failures.push_back("clock offsets readback: gpc=" + optional_text(widen(offsets->gpc_readback_mhz)) +
                           " memory=" + optional_text(widen(offsets->mem_readback_mhz)));
    }

    StockPowerLimitOutcome outcome = restore_default_power_limit(backend, sink, failures);

    // A GPU whose curve cannot be reached skips this step without a failure, so its clocks and
    // power limit can still be reported as back to stock.
    if (backend.vf_curve_available()) reset_vf_curve(backend, failures);

    if (!failures.empty()) return fail("stock GPU reset incomplete: " + join(failures, "; "));
    sink.line("keep-stock: GPU reset to factory V/F; no undervolt applied");
    return outcome;
}

// Returns the watts when a limit was written and confirmed, an empty value when nothing was set
// (no limit named, zero or negative, or no driver support), and an error when the write was
// refused or could not be confirmed. Callers must tell the empty value from the error: the first
// lets the profile go on without a limit.
Result<std::optional<std::int64_t>> apply_profile_power_limit(const EngineGpu& gpu, const std::string& label,
                                                               std::optional<std::int64_t> power_limit_w,
                                                               const LogSink& sink) {
    if (!power_limit_w || *power_limit_w <= 0) return std::optional<std::int64_t>{};
    const std::int64_t watts = *power_limit_w;
    const std::string watts_text = std::to_string(watts);

    auto applied = gpu.backend().apply_power_limit_w(watts);
    if (!applied) {
        if (applied.error().code == kNvmlErrorNotSupported) {
            sink.line("Skipped saved profile fixed power limit " + watts_text + " W for " + label +
                      ": driver reports that power-limit control is unavailable");
            return std::optional<std::int64_t>{};
        }
        return fail("failed to apply saved profile power limit " + watts_text + " W for " + label +
                    ": driver rejected nvmlDeviceSetPowerManagementLimit: " + applied.error().message);
    }
    PowerLimits after = gpu.backend().power_limits();
    if (after.power_limit_w == watts || after.enforced_power_limit_w == watts) return std::optional<std::int64_t>{watts};
    return fail("failed to verify saved profile power limit " + watts_text + " W for " + label +
                ": current=" + optional_text(after.power_limit_w) +
                " enforced=" + optional_text(after.enforced_power_limit_w));
}

// Chooses between writing a limit and undoing an earlier one. With a ledger, a profile without a
// limit puts back what the card held before the daemon's change; without a ledger, such a profile
// leaves the card as it is. The value returned is the limit the profile asked for, so a restored
// limit is not reported.
Result<std::optional<std::int64_t>> apply_profile_power_state(const EngineGpu& gpu, const std::string& label,
                                                               std::optional<std::int64_t> power_limit_w,
                                                               const LogSink& sink, const PowerLimitMemory& memory) {
    const bool names_limit = power_limit_w && *power_limit_w > 0;
    if (!memory.ledger) return apply_profile_power_limit(gpu, label, power_limit_w, sink);
    if (!names_limit) {
        if (auto restored = restore_remembered_power_limit(gpu, label, sink, memory); !restored) {
            return fail(restored.error());
        }
        return std::optional<std::int64_t>{};
    }
    // Read before the ledger is touched and before the write, since this figure is both what may
    // be remembered and what the check after the write compares with.
    const std::optional<std::int64_t> held_before = held_power_limit(gpu.backend().power_limits());
    // Noted before the write: a daemon that dies between the two, or a write whose read-back
    // fails, still knows the limit to put back.
    const std::optional<PowerLimitRecord> previous = remember_power_limit_to_write(memory, held_before, *power_limit_w);
    auto applied = apply_profile_power_limit(gpu, label, power_limit_w, sink);
    // No limit of the daemon's reached the card while it holds what it held before.
    if ((!applied || !*applied) && held_power_limit(gpu.backend().power_limits()) == held_before) {
        // Example: no record, the card at 250 W and a profile asking for 200 W. The ledger first
        // gets 250 and 200; if the driver refuses and the card still reads 250 W, the ledger goes
        // back to no record. If the read-back check failed but the card did move, the record
        // stays, so that 250 W can still be put back.
        store_power_limit_record(memory, memory.ledger->find(memory.gpu_uuid), previous);
    }
    return applied;
}

Status clear_core_clock_offset(const EngineGpu& gpu, const std::string& label, const LogSink& sink) {
    // An offset that is zero or cannot be read needs no clearing, so nothing is written and
    // nothing is logged.
    const std::optional<std::int32_t> current = gpu.clock_offset_mhz(ClockType::Graphics);
    if (!current || *current == 0) return {};
    auto written = gpu.set_clock_offset_mhz(ClockType::Graphics, 0);
    if (!written) {
        return fail("failed to clear core clock offset " + sign_text(*current) + " MHz for " + label +
                    ": driver rejected nvmlDeviceSetGpcClkVfOffset: " + written.error().message);
    }
    if (written.value() != 0) {
        return fail("failed to verify core clock offset +0 MHz for " + label +
                    ": readback=" + optional_text(widen(written.value())));
    }
    sink.line("Cleared core clock offset " + sign_text(*current) + "MHz for " + label + ".");
    return {};
}

Result<std::optional<std::int64_t>> apply_profile_memory_offset(const EngineGpu& gpu, const std::string& label,
                                                                 std::optional<std::int64_t> memory_offset_mhz) {
    if (!memory_offset_mhz) return std::optional<std::int64_t>{};

    // The offset is held between 0 and the limit: with a reported maximum of 1500 MHz, a request
    // for 1800 becomes 1500 and one for -100 becomes 0. A negative reported maximum is raised to
    // 0, because std::clamp needs its lower bound to be no greater than its upper one. The clamped
    // value is what is written, checked and returned, so it may differ from the profile's figure.
    std::int64_t limit = kDefaultMemoryOffsetLimitMhz;
    if (auto range = gpu.backend().memory_clock_offset_range_mhz()) limit = std::max<std::int64_t>(range->max_mhz, 0);
    // The limit fits 32 bits, so the clamped value does too.
    const auto value = static_cast<std::int32_t>(std::clamp<std::int64_t>(*memory_offset_mhz, 0, limit));
    const std::string value_text = sign_text(value);

    auto written = gpu.set_clock_offset_mhz(ClockType::Memory, value);
    if (!written) {
        return fail("failed to apply saved profile memory offset " + value_text + " MHz for " + label +
                    ": driver rejected nvmlDeviceSetMemClkVfOffset: " + written.error().message);
    }
    if (written.value() == value) return std::optional<std::int64_t>{value};
    return fail("failed to verify saved profile memory offset " + value_text + " MHz for " + label +
                ": readback=" + optional_text(widen(written.value())));
}

// Differs from apply_profile_memory_offset in what an absent offset means: there the memory clock
// is left alone, here an offset still in place is set to 0, so an earlier profile's value does not
// carry over. The result is empty even after such a clearing, because the profile itself names no
// offset.
Result<std::optional<std::int64_t>> apply_profile_memory_state(const EngineGpu& gpu, const std::string& label,
                                                                std::optional<std::int64_t> memory_offset_mhz) {
    if (memory_offset_mhz) return apply_profile_memory_offset(gpu, label, memory_offset_mhz);
    // A driver that reports no memory offset shows none to take back.
    const std::optional<std::int32_t> current = gpu.clock_offset_mhz(ClockType::Memory);
    if (!current || *current == 0) return std::optional<std::int64_t>{};
    auto zeroed = apply_profile_memory_offset(gpu, label, 0);
    if (!zeroed) return fail(zeroed.error());
    return std::optional<std::int64_t>{};
}

Result<std::optional<std::int64_t>> apply_final_vf_curve(const EngineGpu& gpu, const std::string& label,
                                                          std::optional<std::int64_t> memory_offset_mhz,
                                                          const std::vector<PlanItem>& plan) {
    // The memory offset goes first, and its failure leaves the curve unwritten. The reverse does
    // not hold: when a later curve step fails, the new memory offset stays on the GPU and the
    // caller has to deal with it.
    auto memory = apply_profile_memory_offset(gpu, label, memory_offset_mhz);
    if (!memory) return memory;

    std::vector<VfOffset> offsets;
    offsets.reserve(plan.size());
    for (const auto& item : plan) {
        // Validated specs keep every offset within 32 bits of kHz; anything else is refused
        // here rather than wrapped into a different offset.
        const std::int64_t limit_mhz = std::numeric_limits<std::int32_t>::max() / 1000;
        // The bound is 2147483647 / 1000 = 2147483 MHz. That gives 2147483000 kHz, which fits 32
        // bits, while 2147484 MHz would not. The loop runs through the whole plan before the curve
        // write, so one bad point means that no curve offset is written.
        if (item.new_offset_mhz > limit_mhz || item.new_offset_mhz < -limit_mhz) {
            return fail("failed to apply V/F curve for " + label + ": point " + std::to_string(item.index) +
                        " offset " + sign_text(item.new_offset_mhz) + " MHz is out of range");
        }
        offsets.push_back({item.index, static_cast<std::int32_t>(item.new_offset_mhz * 1000)});
    }
    // The editable points the plan does not name go to 0 in the same write: the curve is then
    // the profile's alone, whatever an earlier profile or raw write left on other points.
    const GpuBackend& backend = gpu.backend();
    for (const auto& point : backend.editable_vf_points()) {
        if (!plan_names_point(plan, point.index)) offsets.push_back({point.index, 0});
    }
    if (auto applied = backend.apply_vf_offsets_khz(offsets); !applied) return fail(applied.error().message);
    if (!backend.vf_curve_available()) return fail("hidden NVAPI VF curve is not available on this system");
    if (auto read = gpu.read_vf_curve(); !read) return fail(read.error().message);

    const std::vector<VfPoint> curve = backend.vf_points();
    const std::string prefix = "failed to verify V/F curve for " + label + ": point ";
    auto mismatch = [&](const VfPoint& point, std::int64_t expected) {
        return fail(prefix + std::to_string(point.index) + " expected " + sign_text(expected) + " kHz read back " +
                    sign_text(point.current_offset_khz) + " kHz");
    };
    // The check is exact, in kHz: a planned +30 MHz must read back as 30000. A planned point that
    // the fresh curve no longer lists is an error too, since its offset cannot be confirmed.
    for (const auto& item : plan) {
        auto point = std::find_if(curve.begin(), curve.end(), [&](const VfPoint& p) { return p.index == item.index; });
        if (point == curve.end()) return fail(prefix + std::to_string(item.index) + " is missing after apply");
        const std::int64_t expected = item.new_offset_mhz * 1000;
        if (point->current_offset_khz != expected) return mismatch(*point, expected);
    }
    // The second half of the check covers the points zeroed above. It looks at editable points
    // only, because the others were not part of the write and may hold an offset of their own.
    for (const auto& point : editable_vf_point_filter(curve)) {
        if (point.current_offset_khz != 0 && !plan_names_point(plan, point.index)) return mismatch(point, 0);
    }
    return memory;
}

GpuStatus configure_clock_ceiling(ClockCeilingGuard& guard) {
    if (guard.backend == nullptr) return GpuError{"clock ceiling has no GPU to lock", 0};
    const GpuBackend& backend = *guard.backend;
    const FlattenTarget& target = guard.flatten_target;
    // With a lock clock of 2500 MHz and a ceiling clock of 2600, single-clock mode pins the core
    // at 2500, while range mode lets it move up to 2600. Range mode without a ceiling clock uses
    // 2500 as its top.
    const std::int64_t clock = guard.single_clock || !target.ceiling_clock_mhz ? target.lock_clock_mhz
                                                                               : *target.ceiling_clock_mhz;
    if (guard.single_clock) {
        auto locked = backend.apply_locked_core_clock_mhz(clock, true, true);
        if (!locked) return locked.error();
        // A single-clock lock has one applied clock, stored as both the lower and the upper bound
        // so that the record has the same shape as a range lock.
        guard.last_snap = CeilingLock{locked->mode, locked->requested_clock_mhz, locked->applied_clock_mhz,
                                      locked->applied_clock_mhz};
    } else {
        const std::vector<std::uint32_t> supported = backend.supported_core_clocks_mhz();
        // The range starts at the first supported clock, so an empty list has to be refused before
        // front() is called on it.
        if (supported.empty()) {
            return GpuError{"clock ceiling range lock unavailable: driver returned no supported core clocks", 0};
        }
        auto locked = backend.apply_locked_core_clock_range_mhz(supported.front(), clock, true, true);
        if (!locked) return locked.error();
        guard.last_snap = CeilingLock{locked->max_mode, locked->requested_max_clock_mhz,
                                      locked->applied_min_clock_mhz, locked->applied_max_clock_mhz};
    }
    // Set only after the driver took the lock. The error returns above leave both this flag and
    // the last snap as they were, so a failed attempt does not wipe the record of an earlier lock.
    guard.applied = true;
    return {};
}

// Picks the up to eight largest non-zero offsets by size, whatever their sign. Offsets of +30, 0,
// -45 and +30 give -45, +30, +30: the zero is dropped, and the stable sort keeps equal sizes in
// plan order, so the same plan always gives the same list.
std::vector<PlanItem> top_vf_offsets(const std::vector<PlanItem>& plan) {
    std::vector<PlanItem> items;
    std::copy_if(plan.begin(), plan.end(), std::back_inserter(items),
                 [](const PlanItem& item) { return item.new_offset_mhz != 0; });
    // Magnitudes compared unsigned, so the most negative offset has one too.
    auto magnitude = [](std::int64_t value) {
        return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    };
    std::stable_sort(items.begin(), items.end(), [&](const PlanItem& a, const PlanItem& b) {
        return magnitude(a.new_offset_mhz) > magnitude(b.new_offset_mhz);
    });
    if (items.size() > 8) items.resize(8);
    return items;
}
