// Fan curve control: while a runtime is active and its fan control is on, the policy loop keeps
// the GPU's fans on the user's curve. The controller moves between automatic control (the
// driver's own curve), manual control (the daemon writes speeds) and the emergency override,
// which hands the fans back to the driver when the GPU gets too hot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/result.hpp"
#include "gpu/backend.hpp"
#include "spec/runtime_spec.hpp"

// "fan off" for mode "disabled"; "fan 45% manual" with a known speed; else "fan <mode>".
std::string fan_status_text(bool speed_known, std::string_view mode, double speed);
// "fan | → manual | 65C".
std::string fan_event_text(std::string_view event, double temperature_c);
// "emerg | override | 91C | fan auto".
std::string fan_emergency_text(std::string_view event, double temperature_c);

// The speed of the curve at a temperature: the first point's speed at or below it, the last
// point's above every point, between two points the earlier point's speed in mode "step" and
// the linear interpolation otherwise.
double fan_curve_speed(const FanConfig& settings, double temperature_c);

// What a tick asks the loop to print: the status line with this fan mode and speed.
struct FanStatusRequest {
    std::string mode;  // "auto", "manual" or "disabled"
    std::optional<double> speed_pct;
};

// The end of one tick. A failed fan write leaves the decision to the loop (a resume, or the end
// of the engine); otherwise the loop prints the requested status line, if any, and sleeps.
struct FanTickOutcome {
    std::optional<FanStatusRequest> status;
    std::optional<GpuError> write_error;
};

class FanController {
public:
    // Builds the controller for the loop. With fan control on: the curve must be valid, the GPU
    // must report fans, and the configured speed limits are narrowed to the hardware's range.
    // With it off, an unreadable fan count is reported on the console and the loop goes on.
    static Result<FanController> set_up(const GpuBackend& backend, std::uint32_t gpu_index,
                                        const FanConfig& config, bool enabled, const LogSink& console);

    // One tick at temperature T and monotonic time now; event lines go to the console.
    FanTickOutcome tick(double temperature_c, double now, const LogSink& console);

    // The next manual tick writes the fans whatever the speed (after a resume re-verification).
    void forget_last_speed() { last_speed_.reset(); }

    // "Controlling GPU 0 with 2 fan(s), mode=linear, ..." or the line for fan control off.
    std::string control_line() const;
    // "Fan curve points: 40C->30%, 70C->60%, 85C->100%".
    std::string curve_line() const;

    bool enabled() const { return enabled_; }
    bool manual() const { return manual_; }
    bool emergency() const { return emergency_; }
    std::uint32_t fan_count() const { return fan_count_; }
    const FanConfig& settings() const { return settings_; }
    std::optional<double> last_speed() const { return last_speed_; }

private:
    FanController(const GpuBackend& backend, std::uint32_t gpu_index, FanConfig settings, bool enabled)
        : backend_(&backend), gpu_index_(gpu_index), settings_(std::move(settings)), enabled_(enabled) {}

    double clamped(double speed) const;
    // Hands every fan back to the driver, stopping at the first failure.
    void give_fans_to_driver() const;

    const GpuBackend* backend_;
    std::uint32_t gpu_index_ = 0;
    FanConfig settings_;
    std::uint32_t fan_count_ = 0;
    bool enabled_ = false;
    bool manual_ = false;
    bool emergency_ = false;
    std::optional<double> last_speed_;
    double last_speed_temperature_c_ = 0.0;
    double last_change_s_ = 0.0;
};
