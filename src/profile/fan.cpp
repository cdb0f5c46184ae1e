/*
 * Drives the fans from a temperature curve and builds the fan texts for the console. set_up checks
 * the settings and narrows the speed limits to what the hardware allows; tick then takes one
 * temperature and time per poll and moves between driver control, manual control and an emergency
 * state. In manual control the curve speed is clamped, held by hysteresis, limited in its rate and
 * rounded before it is written. The last written speed, its temperature and its time carry over
 * from tick to tick.
 */
#include "profile/fan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace {

// The settings of a controller whose fan control is off: only the poll interval comes from the fan settings.
FanConfig settings_without_fan_control(const FanConfig& config) {
    FanConfig settings;
    settings.poll_interval_s = config.poll_interval_s;
    settings.mode = "linear";
    settings.hysteresis_c = 0.0;
    settings.min_fan_speed_pct = 0;
    settings.max_fan_speed_pct = 100;
    settings.max_step_up_pct_per_s = 0.0;
    settings.max_step_down_pct_per_s = 0.0;
    settings.manual_enable_temp_c = 0.0;
    settings.auto_restore_temp_c = 0.0;
    settings.emergency_auto_override_temp_c = 80.0;
    settings.emergency_auto_resume_temp_c = 75.0;
    settings.force_update_every_poll = false;
    return settings;
}

// A speed as the driver takes it: a whole percent within the unsigned 32-bit range.
std::uint32_t driver_speed(double speed) {
    // Written as a negated comparison so that NaN also ends up as 0. Casting NaN or a value out of
    // range to an integer would be undefined.
    if (!(speed > 0.0)) return 0;
    if (speed >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(speed);
}

FanTickOutcome status_outcome(std::string mode, std::optional<double> speed) {
    FanTickOutcome outcome;
    outcome.status = FanStatusRequest{std::move(mode), speed};
    return outcome;
}

// Sets only the error and no status, so the caller can tell a failed write from a normal tick.
FanTickOutcome write_failure(GpuError error) {
    FanTickOutcome outcome;
    outcome.write_error = std::move(error);
    return outcome;
}

}  // namespace

std::string fan_status_text(bool speed_known, std::string_view mode, double speed) {
    const std::string_view word = trim_ascii_whitespace(mode);
    if (word == "disabled") return "fan off";
    // A known speed of 45 with mode "manual" gives "fan 45% manual"; an unknown speed with "auto"
    // gives "fan auto". With an empty mode the trim below removes the blank left at the end.
    std::string text = speed_known ? "fan " + rounded_text(speed) + "% " + std::string(word) : "fan " + std::string(word);
    return std::string(trim_ascii_whitespace(text));
}

std::string fan_event_text(std::string_view event, double temperature_c) {
    return status_message("fan", {std::string(event), rounded_text(temperature_c) + "C"});
}

// The text ends in "fan auto" because the driver has the fans in an emergency; the 0.0 is ignored
// since the speed is marked unknown.
std::string fan_emergency_text(std::string_view event, double temperature_c) {
    return status_message("emerg",
                          {std::string(event), rounded_text(temperature_c) + "C", fan_status_text(false, "auto", 0.0)});
}

// Expects the points in rising order of temperature. Outside the curve the first or last speed
// applies; an empty curve gives NaN, which clamped turns into the maximum speed.
double fan_curve_speed(const FanConfig& settings, double temperature_c) {
    const auto& curve = settings.curve;
    if (curve.empty()) return std::numeric_limits<double>::quiet_NaN();
    if (temperature_c <= curve.front().temperature_c) return curve.front().speed_pct;
    for (std::size_t i = 1; i < curve.size(); ++i) {
        const FanCurvePoint& low = curve[i - 1];
        const FanCurvePoint& high = curve[i];
        if (high.temperature_c < temperature_c) continue;
        // Step mode keeps the lower point's speed up to and including the next point's
        // temperature.
        if (settings.mode == "step") return low.speed_pct;
        const double span = high.temperature_c - low.temperature_c;
        const double share = span > 0.0 ? (temperature_c - low.temperature_c) / span : 1.0;
        // With points 50 C at 30% and 70 C at 60%, a temperature of 60 C gives a share of 0.5 and
        // so 30 + 0.5 * 30 = 45%.
        return low.speed_pct + share * (high.speed_pct - low.speed_pct);
    }
    return curve.back().speed_pct;
}

Result<FanController> FanController::set_up(const GpuBackend& backend, std::uint32_t gpu_index,
                                            const FanConfig& config, bool enabled, const LogSink& console) {
    if (enabled) {
        if (Status valid = validate_fan_curve(config.curve); !valid) return fail(valid.error());
    }
    FanController controller(backend, gpu_index, enabled ? config : settings_without_fan_control(config), enabled);

    GpuResult<std::uint32_t> count = backend.fan_count();
    if (count.ok()) {
        // With fan control on, an unreadable count or zero fans is an error. With it off, either
        // one leaves the controller usable.
        if (enabled && *count == 0) return fail("GPU reports zero controllable fans");
        controller.fan_count_ = *count;
    } else if (enabled) {
        return fail(count.error().message);
    } else {
        console.line("fan control unavailable (continuing without it): " + count.error().message);
        controller.fan_count_ = 0;
    }
    if (!enabled) return controller;

    const FanSpeedRange hardware = backend.fan_speed_range_pct();
    FanConfig& settings = controller.settings_;
    // The hardware range can only narrow the configured one: 20 to 100 on hardware allowing 30 to
    // 90 becomes 30 to 90.
    if (hardware.min_pct && settings.min_fan_speed_pct < static_cast<std::int64_t>(*hardware.min_pct)) {
        settings.min_fan_speed_pct = *hardware.min_pct;
    }
    if (hardware.max_pct && settings.max_fan_speed_pct > static_cast<std::int64_t>(*hardware.max_pct)) {
        settings.max_fan_speed_pct = *hardware.max_pct;
    }
    // Narrowing can cross the limits: a configured maximum of 25 with a hardware minimum of 30
    // leaves no valid speed. clamped relies on the minimum not being above the maximum.
    if (settings.max_fan_speed_pct < settings.min_fan_speed_pct) return fail("effective fan speed range is invalid");
    return controller;
}

double FanController::clamped(double speed) const {
    const double low = static_cast<double>(settings_.min_fan_speed_pct);
    const double high = static_cast<double>(settings_.max_fan_speed_pct);
    // An unknown speed means full allowed cooling. NaN is caught first because std::min and
    // std::max give results that depend on argument order when NaN is involved.
    if (std::isnan(speed)) return high;
    return std::max(std::min(speed, high), low);
}

void FanController::give_fans_to_driver() const {
    for (std::uint32_t fan = 0; fan < fan_count_; ++fan) {
        if (!backend_->set_default_fan_speed(fan)) break;
    }
}

// Expects now in seconds from the same clock on each call, as the step limits use differences. A
// tick that hands the fans back to the driver returns an outcome with neither status nor error.
FanTickOutcome FanController::tick(double temperature_c, double now, const LogSink& console) {
    if (!enabled_) return status_outcome("disabled", std::nullopt);
    const double t = temperature_c;

    if (emergency_) {
        // With limits of 80 and 75, 81 C starts the emergency, 78 C keeps it and 75 C clears it.
        // The gap stops it from flapping, and a cleared tick goes on to the normal checks below.
        if (t > settings_.emergency_auto_resume_temp_c) return status_outcome("auto", std::nullopt);
        console.line(fan_emergency_text("cleared", t));
        emergency_ = false;
    }
    if (t > settings_.emergency_auto_override_temp_c) {
        if (manual_ && fan_count_ != 0) give_fans_to_driver();
        // Forgotten because the driver now sets the speed; a stale value would wrongly limit the
        // first manual speed later on.
        last_speed_.reset();
        console.line(fan_emergency_text("override", t));
        emergency_ = true;
        manual_ = false;
        return {};
    }
    if (!manual_ && t < settings_.manual_enable_temp_c) return status_outcome("auto", std::nullopt);
    if (!manual_) {
        console.line(fan_event_text("→ manual", t));
        // With no last speed, hysteresis and step limits do not apply, so the first manual speed
        // goes straight to the curve's value.
        last_change_s_ = now;
        last_speed_.reset();
    }
    if (t <= settings_.auto_restore_temp_c) {
        give_fans_to_driver();
        console.line(fan_event_text("→ auto", t));
        manual_ = false;
        last_speed_.reset();
        return {};
    }

    double speed = clamped(fan_curve_speed(settings_, t));
    // The speed falls only once the temperature has dropped by the hysteresis below the
    // temperature at which the last speed was written.
    if (last_speed_ && settings_.hysteresis_c > 0.0 && speed < *last_speed_ && t <= last_speed_temperature_c_ &&
        last_speed_temperature_c_ - t < settings_.hysteresis_c) {
        // With a hysteresis of 3 and the last write at 70 C, 68 C holds the old speed and 67 C
        // lets it fall.
        speed = *last_speed_;
    }
    // Measured since the last write and not since the last tick, so the allowed change grows while
    // nothing is written. At 5% per second, 2 s after a write of 40% the speed may reach 50%. A
    // step limit of 0 means no limit.
    const double elapsed = now - last_change_s_;
    if (elapsed > 0.0 && last_speed_) {
        const double last = *last_speed_;
        if (speed > last && settings_.max_step_up_pct_per_s > 0.0) {
            speed = std::min(speed, last + settings_.max_step_up_pct_per_s * elapsed);
        }
        if (settings_.max_step_down_pct_per_s > 0.0 && last > speed) {
            speed = std::max(speed, last - settings_.max_step_down_pct_per_s * elapsed);
        }
    }
    // Whole percents make the comparison below exact. Small steps are not lost: from 40% at 0.2%
    // per second, 1 s gives 40.2, which rounds to 40 and is not written; after 3 s, 40.6 becomes
    // 41.
    speed = std::nearbyint(clamped(speed));

    if (fan_count_ != 0 && (settings_.force_update_every_poll || !last_speed_ || speed != *last_speed_)) {
        for (std::uint32_t fan = 0; fan < fan_count_; ++fan) {
            if (GpuStatus written = backend_->set_fan_speed(fan, driver_speed(speed)); !written) {
                // Returns before the last speed is updated, so the next tick does not take this
                // speed as written.
                return write_failure(written.error());
            }
        }
        last_speed_ = speed;
        last_speed_temperature_c_ = t;
        last_change_s_ = now;
    }
    manual_ = true;
    return status_outcome("manual", speed);
}

std::string FanController::control_line() const {
    if (!enabled_) {
        return "Running GPU " + std::to_string(gpu_index_) +
               " telemetry and V/F policy loop with fan control disabled. Use --silent-fan-curve to let "
               "Dizizored control fans. Press Ctrl-C to exit.";
    }
    // These are the settings after set_up, so the limits shown are already narrowed to the
    // hardware range.
    const FanConfig& s = settings_;
    return "Controlling GPU " + std::to_string(gpu_index_) + " with " + std::to_string(fan_count_) +
           " fan(s), mode=" + s.mode + ", hysteresis=" + shortest_text(s.hysteresis_c) +
           " C, manual-limits=" + std::to_string(s.min_fan_speed_pct) + "-" + std::to_string(s.max_fan_speed_pct) +
           "%, manual-enable=" + shortest_text(s.manual_enable_temp_c) +
           " C, auto-restore=" + shortest_text(s.auto_restore_temp_c) +
           " C, emergency-auto=" + shortest_text(s.emergency_auto_override_temp_c) + " C/" +
           shortest_text(s.emergency_auto_resume_temp_c) + " C. Press Ctrl-C to restore auto mode.";
}

std::string FanController::curve_line() const {
    std::string line = "Fan curve points: ";
    for (std::size_t i = 0; i < settings_.curve.size(); ++i) {
        if (i != 0) line += ", ";
        line += rounded_text(settings_.curve[i].temperature_c) + "C->" + rounded_text(settings_.curve[i].speed_pct) + "%";
    }
    return line;
}
