// The overlay's one line of text: whether it is shown (the environment, the override file and the
// user's "overlay.toml"), what goes into it (the daemon's "overlay-state.txt" and the layer's own
// frame rate), and how it is put together. Files are read only when a cache runs out, at most a
// few times a second; every other present gets the cached values.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dzlayer {

// ---- Settings ----

// The 13 items of the line in display order.
inline constexpr std::array<std::string_view, 13> kOverlayItemOrder = {
    "base_fps", "fg_fps",       "latency_ms",   "clock_mhz",           "voltage_mv", "power_w",       "profile",
    "gpu_util_pct", "cpu_util_pct", "cpu_peak_thread_pct", "fan_pct",    "temperature_c", "uv_offset_mv",
};
// The first seven items, shown when the settings name none.
inline constexpr std::size_t kOverlayDefaultItemCount = 7;

struct OverlayTextConfig {
    bool enabled = false;            // the line is built only when true
    std::vector<std::string> items;  // item names in display order
    double scale = 1.0;              // the user's size factor
};

// The daemon's figures as read from "overlay-state.txt": texts as written (escapes kept).
struct OverlayGpuState {
    bool framegen_active = false;
    std::string present_fps;
    std::string framegen_fps;
    std::string latency_ms;
    std::string display_latency_ms;
    std::string clock_mhz;
    std::string voltage_mv;
    std::string power_w;
    std::string gpu_util_pct;
    std::string cpu_util_pct;
    std::string cpu_peak_thread_pct;
    std::string fan_pct;
    std::string temperature_c;
    std::string uv_offset_mv;
    std::string profile_id;
    std::string profile_tier = "Balanced";
};

// A file beside the daemon's runtime files: the variable that names it, its name in the cache and
// runtime directories, and the start of its name directly in /tmp.
struct OverlayRuntimeFile {
    const char* variable;
    const char* file_name;
    const char* tmp_prefix;
};
inline constexpr OverlayRuntimeFile kOverlayStateFile = {"DIZIZORED_OVERLAY_STATE", "overlay-state.txt",
                                                         "/tmp/dizizored-overlay-"};
inline constexpr OverlayRuntimeFile kOverlayOverrideFile = {"DIZIZORED_OVERLAY_OVERRIDE", "overlay-override",
                                                            "/tmp/dizizored-overlay-override-"};

// The file's path, chosen as the daemon's writer chooses it: the variable; else
// $HOME/.cache/dizizored/<name> unless HOME is "/root"; else $XDG_RUNTIME_DIR/dizizored/<name>;
// else the /tmp name followed by the real uid and ".txt". Variables count as the daemon counts
// them: valid UTF-8, trimmed, not blank.
std::string overlay_runtime_path(const OverlayRuntimeFile& file);

// ASCII white space (space, \t, \n, \v, \f, \r) trimmed at both ends.
std::string_view trim_ascii(std::string_view text);
// The trimmed text is "1", "true", "yes" or "on" in any ASCII letter case.
bool value_is_true(std::string_view text);
// The trimmed text is "0", "false", "no" or "off" in any ASCII letter case.
bool value_is_false(std::string_view text);

// Trimmed DIZIZORED_OVERLAY when it is set (even empty), else trimmed DZ_OVERLAY, else empty.
std::string overlay_env_value();
// DIZIZORED_OVERLAY_CONFIG; else $HOME/.config/dizizored/overlay.toml when it opens, else
// $HOME/.config/Dizizored/overlay.toml (HOME not "/root"); else empty.
std::string overlay_config_path();

// A decimal size factor clamped to 0.25..4.0; 1.0 when it is not a positive number. Text after
// the number is ignored. The decimal point is always '.', whatever the game's locale.
double parse_overlay_scale(std::string_view value);
bool overlay_item_known(std::string_view name);
// The distinct known names between the line's first '[' and the next ']', in line order.
std::vector<std::string> parse_overlay_items_line(std::string_view line);
// The known names of the list in table order; base_fps alone when there are none.
std::vector<std::string> normalize_overlay_items(const std::vector<std::string>& items);
OverlayTextConfig default_overlay_text_config(bool enabled);
// The digits in front of the first "mv" (any case) that has digits in front of it; else empty.
std::string profile_voltage_mv_from_id(std::string_view profile_id);

// "overlay.toml" at path read now; env_fallback is OverlayTextSource::env_fallback_enabled().
OverlayTextConfig read_overlay_text_config_file(const char* path, bool env_fallback);
// "overlay-state.txt" at path read now; the initial state when the file cannot be read.
OverlayGpuState read_overlay_gpu_state_file(const char* path);

// ---- The line ----

// Recent frame times of one swapchain, kept in its record and changed only with g_mutex held.
struct FrameTimeHistory {
    static constexpr std::uint32_t kSlots = 120;
    std::array<std::uint64_t, kSlots> frametimes_us{};
    std::uint32_t next_index = 0;  // 0..119
    std::uint32_t filled = 0;      // 0..120
};

// Stores the frame time and returns 1,000,000 / the median frame time, rounded; 0 when there is
// none. A frame time of 0 is not stored. Allocates nothing.
std::uint64_t median_fps_from_present_frametime_locked(FrameTimeHistory& history, std::uint64_t frametime_us);

std::string overlay_value_or_na(std::string_view value);
bool overlay_value_missing(std::string_view value);
std::string overlay_optional_value(std::string_view value, std::string_view unit);
std::string overlay_combined_latency_value(std::string_view latency_ms, std::string_view display_latency_ms);
std::string overlay_signed_value(std::string_view value);
void append_overlay_part(std::string& line, std::string_view part);
std::string overlay_fps_value_text(std::string_view value, std::uint64_t fps);
std::string overlay_fps_text(std::uint64_t fps, const OverlayGpuState& state);
std::string overlay_framegen_fps_text(std::uint64_t fps, const OverlayGpuState& state);
bool overlay_parse_fps_value(std::string_view value, double& out);
std::string compact_profile_tier(std::string_view tier);

// The line for these settings: the items' parts joined by blanks; empty when the settings are
// disabled; "DZ WAITING" when no item gave a part.
std::string compose_overlay_line(const OverlayTextConfig& config, std::uint64_t fps, const OverlayGpuState& state);

// ---- Process-wide caches ----

// Everything the overlay text keeps between presents: the switch words of the environment (read
// once), the override (read at most once a second), the settings and the finished line (read at
// most every 250 ms). The game has one (overlay_text_source()); tests make their own. Lock order:
// after the layer's g_mutex, file_mutex_ (g_overlay_file_mutex), config_mutex_
// (g_overlay_config_mutex), override_mutex_.
class OverlayTextSource {
public:
    // Microseconds of the steady clock: the layer's now_monotonic_us in the game.
    using SteadyClockUs = std::uint64_t (*)();
    explicit OverlayTextSource(SteadyClockUs steady_now_us);

    // overlay_enabled, overlay_env_fallback_enabled
    bool enabled();
    bool env_fallback_enabled();
    // read_overlay_text_config
    OverlayTextConfig read_config();
    // overlay_text_config: the cached settings, re-read when 250 ms have passed or the clock
    // went back.
    OverlayTextConfig config(std::uint64_t now_us);
    // build_overlay_text
    std::string build_line(std::uint64_t fps, const OverlayGpuState& state, std::uint64_t now_us);
    // cached_overlay_text: copies the cached line into line (whose capacity is reused, so a
    // present allocates nothing once the line has its size), rebuilding it from the state file
    // when 250 ms have passed or the clock went back.
    void cached_line(std::uint64_t fps, std::uint64_t now_us, std::string& line);
    // The scale of the settings read last (1.0 before the first read).
    double user_scale() const;

private:
    int visibility_override();

    SteadyClockUs steady_now_us_;

    std::once_flag env_default_once_;
    bool env_default_ = true;
    std::once_flag env_fallback_once_;
    bool env_fallback_ = false;

    std::mutex override_mutex_;
    std::uint64_t override_last_check_us_ = 0;
    int override_state_ = -1;  // -1 none, 0 forced off, 1 forced on
    bool override_path_resolved_ = false;
    std::string override_path_;

    std::mutex config_mutex_;
    OverlayTextConfig config_;
    std::uint64_t config_last_read_us_ = 0;
    // g_overlay_user_scale: written on a settings refresh, read by the renderer without a lock.
    std::atomic<double> user_scale_{1.0};

    std::mutex file_mutex_;
    std::string last_text_;
    std::uint64_t line_last_read_us_ = 0;
};

// The process's overlay text state, made on first use and never destroyed (threads still inside
// Vulkan calls at exit never meet freed state).
OverlayTextSource& overlay_text_source();

// The process-wide operations, each on overlay_text_source().
bool overlay_enabled();
OverlayTextConfig overlay_text_config(std::uint64_t now_us);
OverlayGpuState read_overlay_gpu_state();
void cached_overlay_text(std::uint64_t fps, std::uint64_t now_us, std::string& line);
// The user's size factor for the renderer (g_overlay_user_scale).
double overlay_user_scale();

}  // namespace dzlayer
