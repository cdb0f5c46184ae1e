/*
 * Turns the GPU, game and profile figures of one moment into key=value text and swaps it into a
 * state file. write_overlay_state builds the text from the backend and the latency statistics and
 * gives it to OverlayFileWriter, which keeps the target directory open between writes and
 * remembers the file it wrote. OverlayPublishState carries what must last from one call to the
 * next: the previous CPU sample, computed CPU figures, and latency and frame rates that bridge
 * short gaps. Once publishing ends, withdraw_overlay_state removes the file again. A missing
 * reading becomes an empty value, so the set of keys does not change.
 */
#include "engine/overlay_state.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "gpu/snap.hpp"
#include "desktop/paths.hpp"
#include "profile/latency_rx.hpp"
#include "base/sys.hpp"
#include "base/utf8_text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* file_name = "overlay-state.txt";
constexpr double nanoseconds_per_second = 1e9;

std::int64_t overlay_realtime_ns() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return std::max<std::int64_t>(ns, 0);
}

// now − then in seconds, without overflow.
double age_s(std::int64_t now_ns, std::int64_t then_ns) {
    return static_cast<double>(static_cast<__int128>(now_ns) - then_ns) / nanoseconds_per_second;
}

// x rounded to the nearest whole number, ties to even, as decimal text; empty when not finite.
std::string overlay_rounded_text(double x) {
    if (!std::isfinite(x)) return "";
    double rounded = std::rint(x);
    // 2^63 is the first double past the int64 range, hence >= here; -2^63 itself still fits, hence
    // < below. Casting a value outside the range would be undefined. As for ties, 42.5 gives 42
    // and 43.5 gives 44.
    if (rounded >= 9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (rounded < -9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(rounded));
}

std::string overlay_rounded_text(std::optional<double> x) { return x ? overlay_rounded_text(*x) : ""; }

template <class T>
std::string decimal_text(std::optional<T> value) {
    return value ? std::to_string(*value) : "";
}

std::string overlay_trimmed(std::string_view text) { return trimmed_utf8_text(text).value_or(std::string(text)); }

bool is_not_available(std::string_view text) {
    if (text.size() != 3) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return lower(text[0]) == 'n' && text[1] == '/' && lower(text[2]) == 'a';
}

std::string overlay_tier_name(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> names{
        {{"efficiency", "Efficiency"}, {"balanced", "Balanced"}, {"performance", "Performance"}}};
    for (const auto& [tier_key, display] : names) {
        if (tier_key == key) return std::string(display);
    }
    return "";
}

std::uint32_t clamped_percent(double value) { return static_cast<std::uint32_t>(std::clamp(std::rint(value), 0.0, 100.0)); }

// Takes a new CPU sample of the game and derives its CPU use from the previous one.
void sample_game_cpu(OverlayPublishState& state, const LatencyStatistics* statistics, std::int64_t now_ns) {
    // Without a pid or a sampler the earlier sample and figures are left as they are;
    // build_overlay_state lets the figures age out.
    if (!statistics || !statistics->game_pid || statistics->game_pid->empty() || !state.cpu_sampler) return;
    std::optional<CpuSample> sample = state.cpu_sampler(*statistics->game_pid);
    if (!sample) {
        state.previous_cpu_sample.reset();
        return;
    }
    const std::optional<CpuSample>& previous = state.previous_cpu_sample;
    // Tick counters compare only within one process and must not run backwards; a total that did
    // not grow would mean dividing by zero. The first sample of a process therefore gives no
    // figures.
    if (previous && previous->pid == sample->pid && sample->process_ticks >= previous->process_ticks &&
        sample->total_ticks > previous->total_ticks) {
        double system_increase = static_cast<double>(sample->total_ticks - previous->total_ticks);
        double process_increase = static_cast<double>(sample->process_ticks - previous->process_ticks);
        OverlayCpuFigures figures;
        figures.computed_ns = now_ns;
        // Share of the whole machine's time: 200 process ticks out of 800 total ticks give 25 %.
        figures.cpu_util_pct = clamped_percent(process_increase / system_increase * 100.0);
        std::optional<std::uint64_t> busiest;
        // Only threads seen in both samples count, as a new thread has no starting value.
        for (const auto& [thread, ticks] : sample->thread_ticks) {
            auto before = previous->thread_ticks.find(thread);
            if (before == previous->thread_ticks.end() || ticks <= before->second) continue;
            busiest = std::max(busiest.value_or(0), ticks - before->second);
        }
        if (busiest) {
            // Scaled by the CPU count so that 100 % means one CPU fully used: with 8 CPUs, 90
            // ticks of 800 give 8 * 90 / 800 = 90 %.
            figures.cpu_peak_thread_pct = clamped_percent(static_cast<double>(state.cpu_count) *
                                                          static_cast<double>(*busiest) / system_increase * 100.0);
        }
        state.cpu_figures = figures;
    }
    state.previous_cpu_sample = std::move(sample);
}

struct VoltageTexts {
    std::string voltage_mv;
    std::string uv_offset_mv;
};

// The core voltage and the undervolt of the V/F point the GPU runs at.
VoltageTexts read_voltage(const GpuBackend& backend, std::optional<std::uint32_t> clock_mhz) {
    VoltageTexts texts;
    std::optional<std::uint32_t> voltage_uv = backend.core_voltage_uv();
    if (!voltage_uv) return texts;
    // The reading is in microvolts; the V/F point is looked up with the value rounded to whole
    // millivolts, so 912400 is shown as 912 and searched as 912000.
    double voltage_mv = std::rint(static_cast<double>(*voltage_uv) / 1000.0);
    texts.voltage_mv = overlay_rounded_text(voltage_mv);
    if (!clock_mhz) return texts;
    if (backend.vf_curve_available()) (void)backend.refresh_vf_points();
    auto points = vf_point_near_clock(backend, *clock_mhz, static_cast<std::int64_t>(voltage_mv) * 1000);
    if (!points) return texts;
    // Both are cut to whole millivolts before subtracting: a point at 900 mV whose base is 975 mV
    // gives -75, negative meaning undervolted.
    auto point_mv = static_cast<std::int64_t>(points->nearest.voltage_uv / 1000);
    auto base_mv = static_cast<std::int64_t>(points->nearest.base_voltage_uv / 1000);
    texts.uv_offset_mv = std::to_string(point_mv - base_mv);
    return texts;
}

std::string mean_fan_speed(const GpuBackend& backend) {
    auto fans = backend.fan_count();
    if (!fans) return "";
    auto speeds = backend.fan_speeds_pct(*fans);
    if (!speeds || speeds->empty()) return "";
    double sum = std::accumulate(speeds->begin(), speeds->end(), 0.0);
    return overlay_rounded_text(sum / static_cast<double>(speeds->size()));
}

std::optional<std::string> session_key_of(const LatencyStatistics& statistics) {
    if (statistics.session && !statistics.session->empty()) return statistics.session;
    if (statistics.game_pid && !statistics.game_pid->empty()) return statistics.game_pid;
    return std::nullopt;
}

// Latency texts of this tick, or the remembered ones of the same session while they are fresh.
std::pair<std::string, std::string> latency_texts(OverlayPublishState& state, const LatencyStatistics* statistics,
                                                  const std::optional<std::string>& session_key, std::int64_t now_ns) {
    if (!statistics) return {};
    // A measured latency is remembered with its session and time. When a later tick has none, the
    // texts are reused for the same session within the hold time; otherwise, or with no session
    // key, the memory is dropped for good.
    if (statistics->latency_ms) {
        RememberedLatency latest{overlay_rounded_text(statistics->latency_ms), overlay_rounded_text(statistics->display_latency_ms),
                                 session_key, now_ns};
        state.remembered_latency = latest;
        return {latest.latency_ms, latest.display_latency_ms};
    }
    const auto& remembered = state.remembered_latency;
    if (remembered && session_key && remembered->session_key == session_key &&
        age_s(now_ns, remembered->taken_ns) <= overlay_hold_time_s(state)) {
        return {remembered->latency_ms, remembered->display_latency_ms};
    }
    state.remembered_latency.reset();
    return {};
}

// A usable base rate is shown and remembered; without one the last remembered rates stand in while
// fresh. Null statistics take that second path too, since base is empty then, which is why the
// pointer is used unchecked further down.
OverlayFrameRates frame_rates(OverlayPublishState& state, const LatencyStatistics* statistics,
                              const std::optional<std::string>& session_key, std::int64_t now_ns) {
    std::string base = statistics ? overlay_trimmed(statistics->base_fps_text) : "";
    if (is_not_available(base)) base.clear();
    if (base.empty()) return fresh_latency_snapshot(state, now_ns, session_key);

    OverlayFrameRates rates;
    rates.present_fps = base;
    rates.fps_source = overlay_trimmed(statistics->fps_source);
    rates.framegen_fps = overlay_trimmed(statistics->present_fps_text);
    if (rates.framegen_fps.empty() || is_not_available(rates.framegen_fps)) {
        rates.framegen_fps = overlay_rounded_text(statistics->present_fps);
    }
    rates.framegen_active.assign(1, is_truthy_text(statistics->framegen_active) ? '1' : '0');
    state.remembered_frame_rates = RememberedFrameRates{rates, session_key, now_ns};
    return rates;
}

// The names below the root of an absolute path ("." and empty names left out); none for a
// relative path.
std::optional<std::vector<std::string>> names_of(const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") names.push_back(part.string());
    }
    return names;
}

// How many leading names of directory belong to a directory the desktop user controls: its
// home, or its runtime directory /run/user/<uid>; 0 when directory lies in neither.
std::size_t desktop_base_length(const std::vector<std::string>& directory) {
    std::vector<std::vector<std::string>> bases;
    // A home of "/" has no names and is skipped. Whole names are compared, so with a home of
    // /home/user the directory /home/user2 does not match.
    if (auto home = names_of(effective_home_dir()); home && !home->empty()) bases.push_back(*home);
    if (auto identity = desktop_identity()) bases.push_back({"run", "user", std::to_string(identity->uid)});
    for (const auto& base : bases) {
        if (base.size() <= directory.size() && std::equal(base.begin(), base.end(), directory.begin())) {
            return base.size();
        }
    }
    return 0;
}

// The directory of the file, created with its missing ancestors (0777 before the umask). Below
// the desktop user's home or runtime directory each level is created and opened without
// following a symbolic link, so a link planted there cannot send root's file elsewhere.
Result<UniqueFd> open_overlay_directory(const fs::path& directory) {
    // Splits the path at the desktop user's base. For /home/user/.cache/x with home /home/user,
    // trusted is /home/user and is created and opened by path, then .cache and x are walked one
    // level at a time. Outside such a base, trusted is the whole path and the walk is skipped.
    auto names = names_of(directory);
    std::size_t base_length = names ? desktop_base_length(*names) : 0;
    fs::path trusted = directory;
    if (base_length > 0) {
        trusted = "/";
        for (std::size_t i = 0; i < base_length; ++i) trusted /= (*names)[i];
    }
    std::error_code error;
    fs::create_directories(trusted, error);
    if (error) return fail(os_error_text(error.value()));
    UniqueFd current(::open(trusted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return fail(last_os_error_text());
    // base_length is tested first, because names holds nothing for a relative path and must not be
    // read then.
    for (std::size_t i = base_length; base_length > 0 && i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        // O_NOFOLLOW does not stop "..", which would lead back up out of the base.
        if (name == "..") return fail(os_error_text(EINVAL));
        // An existing name is accepted at this step: openat then refuses it if it is a link or no
        // directory.
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error_text());
        UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail(last_os_error_text());
        current = std::move(next);
    }
    return current;
}

}  // namespace

double overlay_publish_interval_s(const OverlayPublishState& state) {
    if (std::isnan(state.update_interval_s)) return 1.0;
    return std::clamp(state.update_interval_s, 1.0, 10.0);
}

// Three publish intervals, at most 10 s: an interval of 1 s holds for 3 s, one of 5 s for 10 s.
double overlay_hold_time_s(const OverlayPublishState& state) { return std::min(10.0, 3.0 * overlay_publish_interval_s(state)); }

// Returns the remembered rates while they are fresh and erases them once they are not, so stale
// rates do not come back. Sessions are compared only when both sides have a key; with no
// statistics, age alone decides.
OverlayFrameRates fresh_latency_snapshot(OverlayPublishState& state, std::int64_t now_ns,
                                         const std::optional<std::string>& session_key) {
    auto& remembered = state.remembered_frame_rates;
    if (!remembered || remembered->rates.present_fps.empty()) return {};
    bool stale = !remembered->taken_ns || age_s(now_ns, *remembered->taken_ns) > overlay_hold_time_s(state) ||
                 (session_key && remembered->session_key && session_key != remembered->session_key);
    if (!stale) return remembered->rates;
    remembered.reset();
    return {};
}

// Keeps each entry on one line. The backslash is doubled so a reader can tell an escaped newline
// from a backslash followed by n in the value.
std::string overlay_state_line(std::string_view key, std::string_view value) {
    std::string line(key);
    line += '=';
    for (char c : value) {
        if (c == '\\') line += "\\\\";
        else if (c == '\n') line += "\\n";
        else line += c;
    }
    line += '\n';
    return line;
}

// Updates state as well as building the text, so it is called once per publication. The
// utilisation it stores is what the tier policy reads on a later tick.
std::string build_overlay_state(OverlayPublishState& state, const GpuBackend& backend,
                                const LatencyStatistics* statistics, std::int64_t now_ns) {
    if (now_ns <= 0) now_ns = overlay_realtime_ns();

    std::optional<std::uint32_t> clock_mhz = backend.clock_mhz(ClockType::Graphics);
    std::optional<double> power_w = backend.power_draw_w();
    state.gpu_utilization_pct = backend.gpu_utilization_pct();

    sample_game_cpu(state, statistics, now_ns);
    std::string cpu_util, cpu_peak;
    // Figures computed in this call have age 0; older ones are shown for at most one publish
    // interval.
    if (state.cpu_figures && age_s(now_ns, state.cpu_figures->computed_ns) <= overlay_publish_interval_s(state)) {
        cpu_util = decimal_text(state.cpu_figures->cpu_util_pct);
        cpu_peak = decimal_text(state.cpu_figures->cpu_peak_thread_pct);
    }

    std::string fan_pct = mean_fan_speed(backend);
    auto temperature = backend.temperature_c();
    std::string temperature_c = temperature ? overlay_rounded_text(*temperature) : "";
    VoltageTexts voltage = read_voltage(backend, clock_mhz);

    std::string tier = overlay_trimmed(state.profile_tier);
    if (tier.empty()) tier = overlay_tier_name(state.profile_tier_key);
    if (tier.empty()) tier = "Balanced";

    std::optional<std::string> session_key = statistics ? session_key_of(*statistics) : std::nullopt;
    auto [latency_ms, display_latency_ms] = latency_texts(state, statistics, session_key, now_ns);
    OverlayFrameRates rates = frame_rates(state, statistics, session_key, now_ns);

    const std::pair<std::string_view, std::string> lines[] = {
        {"version", "1"},
        {"updated_unix_ns", std::to_string(now_ns)},
        {"gpu_index", std::to_string(state.gpu_index)},
        {"clock_mhz", decimal_text(clock_mhz)},
        {"voltage_mv", voltage.voltage_mv},
        {"power_w", overlay_rounded_text(power_w)},
        {"gpu_util_pct", decimal_text(state.gpu_utilization_pct)},
        {"cpu_util_pct", cpu_util},
        {"cpu_peak_thread_pct", cpu_peak},
        {"fan_pct", fan_pct},
        {"temperature_c", temperature_c},
        {"uv_offset_mv", voltage.uv_offset_mv},
        {"present_fps", rates.present_fps},
        {"fps_source", rates.fps_source},
        {"framegen_fps", rates.framegen_fps},
        {"framegen_active", rates.framegen_active},
        {"latency_ms", latency_ms},
        {"display_latency_ms", display_latency_ms},
        {"profile_tier", tier},
        {"profile_tier_key", state.profile_tier_key},
        {"profile_id", state.profile_id},
        {"adaptive", state.adaptive ? "1" : "0"},
    };
    std::string content;
    for (const auto& [key, value] : lines) content += overlay_state_line(key, value);
    return content;
}

// The first match wins: an explicit setting, the desktop user's cache, the runtime directories,
// and last a /tmp name holding the uid so that users do not share one file. Evaluated on each
// write, so directory_for has to cope with a path that changes.
fs::path overlay_state_path() {
    if (auto configured = env_text("DIZIZORED_OVERLAY_STATE")) return *configured;
    if (auto cache = desktop_cache_dir()) return *cache / file_name;
    if (auto runtime = env_text("XDG_RUNTIME_DIR")) return fs::path(*runtime) / "dizizored" / file_name;
    if (auto runtime = desktop_runtime_dir(::geteuid() == 0)) return *runtime / file_name;
    return "/tmp/dizizored-overlay-" + std::to_string(::getuid()) + ".txt";
}

// Returns the open directory, reopening it when the path changed or no longer leads to the same
// device and inode. The pointer refers to directory_ and is valid until the next call. A failure
// leaves no directory open, so the next write starts afresh.
Result<OverlayDirectory*> OverlayFileWriter::directory_for(const fs::path& path, const std::string& directory) {
    if (directory_ && directory_->path == directory) {
        // Still the directory that was reached safely, wherever links may lead meanwhile.
        struct stat info {};
        if (::stat(directory.c_str(), &info) == 0 && info.st_dev == directory_->device &&
            info.st_ino == directory_->inode) {
            return &*directory_;
        }
    }
    directory_.reset();
    auto opened = open_overlay_directory(directory);
    if (!opened) return fail(opened.error());
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) return fail(last_os_error_text());
    if (path.has_parent_path()) hand_path_to_desktop_user(path.parent_path(), true);
    directory_.emplace();
    directory_->path = directory;
    directory_->fd = std::move(*opened);
    directory_->device = info.st_dev;
    directory_->inode = info.st_ino;
    return &*directory_;
}

Status OverlayFileWriter::replace(const fs::path& path, const std::string& content) {
    auto directory_path = parent_directory_of(path.string());
    if (!directory_path) return fail("overlay state path names no file");
    auto directory = directory_for(path, *directory_path);
    if (!directory) return fail(directory.error());
    OverlayDirectory& open = **directory;

    const std::string name = path.filename().string();
    AtomicReplacement replacement;
    replacement.owner = open.file_owner;
    replacement.swap_in = true;
    if (auto failure = write_file_atomically_in(open.fd.get(), open.path, name, content, {}, replacement)) {
        return fail(failure->error);
    }
    // The hand-over runs until an owner is known. Its result is read back below from the file
    // itself, and later replacements are given that owner directly instead of a second hand-over.
    if (!open.owner_known) {
        // The hand-over decides by the path, which stays the same while the directory is open.
        hand_path_to_desktop_user(path, false);
    }
    // Records the identity of what now stands under the name, so remove_written can recognise it.
    // If the lookup fails, nothing is recorded and the file will not be removed.
    open.written_file.reset();
    struct stat info {};
    if (::fstatat(open.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
        open.written_file = OverlayDirectory::WrittenFile{name, info.st_dev, info.st_ino};
        if (!open.owner_known) {
            open.owner_known = true;
            if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) open.file_owner = {info.st_uid, info.st_gid};
        }
    }
    return {};
}

// Removes the file only if the name still leads to the regular file of the last write; one put
// there by somebody else since then stays. The record is taken first, so a second call does
// nothing.
void OverlayFileWriter::remove_written() noexcept {
    if (!directory_ || !directory_->written_file) return;
    const OverlayDirectory::WrittenFile written = std::move(*directory_->written_file);
    directory_->written_file.reset();
    struct stat info {};
    const int directory = directory_->fd.get();
    if (::fstatat(directory, written.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(info.st_mode) || info.st_dev != written.device || info.st_ino != written.inode) return;
    (void)::unlinkat(directory, written.name.c_str(), 0);
}

// The text is built before the path is worked out, so the load figures in state are updated even
// when the write fails.
Status write_overlay_state(OverlayPublishState& state, const GpuBackend& backend, const LatencyStatistics* statistics,
                           std::int64_t now_ns) {
    std::string content = build_overlay_state(state, backend, statistics, now_ns);
    return state.file_writer.replace(overlay_state_path(), content);
}

void withdraw_overlay_state(OverlayPublishState& state) noexcept { state.file_writer.remove_written(); }
