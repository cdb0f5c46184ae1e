// The overlay state file "overlay-state.txt": the figures the games' overlay layer draws,
// rewritten by the policy loop and only read by the layer. The writer reads GPU telemetry
// itself, samples the game's CPU use, and remembers frame-rate and latency figures briefly so
// the overlay does not flicker between ticks without telemetry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

#include "engine/cpu.hpp"
#include "gpu/backend.hpp"
#include "profile/frametime.hpp"
#include "base/result.hpp"
#include "base/sys.hpp"

// The game's CPU use as last computed, whole percent, with when it was computed.
struct OverlayCpuFigures {
    std::optional<std::uint32_t> cpu_util_pct;         // percent of all CPUs
    std::optional<std::uint32_t> cpu_peak_thread_pct;  // busiest thread, percent of one CPU
    std::int64_t computed_ns = 0;
};

struct RememberedLatency {
    std::string latency_ms;
    std::string display_latency_ms;
    std::optional<std::string> session_key;
    std::int64_t taken_ns = 0;
};

// The four frame-rate values of the file.
struct OverlayFrameRates {
    std::string present_fps;
    std::string fps_source;
    std::string framegen_fps;
    std::string framegen_active = "0";  // "1" or "0"
    bool operator==(const OverlayFrameRates&) const = default;
};

struct RememberedFrameRates {
    OverlayFrameRates rates;
    std::optional<std::string> session_key;
    std::optional<std::int64_t> taken_ns;
};

// The directory of the overlay file as a writer keeps it open.
struct OverlayDirectory {
    std::string path;
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    // Learnt from the hand-over of the first file written into the directory: the owner later
    // files get before they take its place. None when files are not handed over.
    bool owner_known = false;
    std::optional<std::pair<uid_t, gid_t>> file_owner;
    // The file the last write put in place, so that only that file is ever taken away.
    struct WrittenFile {
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::optional<WrittenFile> written_file;
};

// Replaces the overlay file, keeping its directory open from one publication to the next:
// reaching the directory link by link and handing it to the desktop user costs more than the
// write itself. Before each write the directory path is checked to still name the open
// directory; if not, it is reached afresh.
class OverlayFileWriter {
public:
    // Creates the parent directory, replaces the file atomically through an exclusive temporary
    // file (owner-only, never through a symbolic link) and hands both to the desktop user. Below
    // the desktop user's home or runtime directory no directory is reached through a symbolic
    // link. The failure is the system error of the first failing step; no temporary file is
    // left behind.
    Status replace(const std::filesystem::path& path, const std::string& content);

    // Removes the file the last replace put in place, when its name still names that file (a
    // file another writer put there since stays). Through the open directory, never through a
    // link; does nothing when nothing was written.
    void remove_written() noexcept;

private:
    Result<OverlayDirectory*> directory_for(const std::filesystem::path& path, const std::string& directory);

    std::optional<OverlayDirectory> directory_;
};

// What the overlay writer keeps for the life of an engine (owned by the engine thread; the
// adaptive policy reads the utilisation figures and replaces the profile texts on a switch).
struct OverlayPublishState {
    bool overlay_enabled = false;
    double update_interval_s = 1.0;
    std::uint32_t gpu_index = 0;
    bool adaptive = false;
    std::string profile_tier;
    std::string profile_tier_key;
    std::string profile_id;

    // Samples the process named by a process id text; empty when there is none.
    std::function<std::optional<CpuSample>(const std::string& pid_text)> cpu_sampler;
    std::uint32_t cpu_count = 1;  // CPUs available to the daemon, at least 1
    std::optional<CpuSample> previous_cpu_sample;
    std::optional<OverlayCpuFigures> cpu_figures;
    std::optional<std::uint32_t> gpu_utilization_pct;

    std::optional<RememberedLatency> remembered_latency;
    std::optional<RememberedFrameRates> remembered_frame_rates;

    OverlayFileWriter file_writer;
};

// clamp(update interval, 1, 10) seconds: the publication period and the age limit of CPU figures.
double overlay_publish_interval_s(const OverlayPublishState& state);
// min(10, 3 × the publication period) seconds: how long remembered figures are shown.
double overlay_hold_time_s(const OverlayPublishState& state);

// The remembered frame-rate values while they are fresh for the session key; otherwise they
// are forgotten and empty values ("0" for framegen_active) come back.
OverlayFrameRates fresh_latency_snapshot(OverlayPublishState& state, std::int64_t now_ns,
                                         const std::optional<std::string>& session_key);

// The 22 lines of the file for now_ns (nanoseconds since the Unix epoch), reading the GPU and
// the game's CPU use and updating what the state remembers.
std::string build_overlay_state(OverlayPublishState& state, const GpuBackend& backend,
                                const LatencyStatistics* statistics, std::int64_t now_ns);

// "<key>=<value>" with backslashes doubled and line feeds written as a backslash and n.
std::string overlay_state_line(std::string_view key, std::string_view value);

// Where the file goes: DIZIZORED_OVERLAY_STATE, else the desktop cache directory, else
// XDG_RUNTIME_DIR/dizizored, else the desktop runtime directory, else
// /tmp/dizizored-overlay-<uid>.txt.
std::filesystem::path overlay_state_path();

// Builds the content and replaces the file at overlay_state_path() with the state's writer.
// now_ns of 0 or less means the real-time clock is read.
Status write_overlay_state(OverlayPublishState& state, const GpuBackend& backend,
                           const LatencyStatistics* statistics, std::int64_t now_ns);

// Takes the runtime's figures away when its engine ends: the file this state's writer put in
// place is removed, so the layer shows no figures of a runtime that no longer holds the GPU.
void withdraw_overlay_state(OverlayPublishState& state) noexcept;
