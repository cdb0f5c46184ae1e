#include "profile/latency_rx.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/utf8_text.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
constexpr int max_json_depth = 128;
// Without a stop event descriptor the receiver looks at the stop flag this often.
constexpr int stop_flag_poll_ms = 500;
constexpr auto failure_pause = 100ms;
// A report whose present id lies at most this far below the last one repeats an earlier frame.
constexpr std::int64_t driver_report_repeat_window = 256;

constexpr std::array<std::string_view, 6> oob_marker_names{
    "oob-present-end",           "oob-present-start",        "out-of-band-present-end",
    "out_of_band_present_end",   "out-of-band-present-start", "out_of_band_present_start"};
constexpr std::array<std::string_view, 3> framegen_measurements{"framegen-frame", "framegen-marker",
                                                                "generated-frame"};
constexpr std::array<TimingMember, 5> driver_report_stamps{
    TimingMember::timing_count, TimingMember::driver_start_us, TimingMember::driver_end_us,
    TimingMember::gpu_render_start_us, TimingMember::gpu_render_end_us};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the text, its ASCII letters taken in lower case, is one of the (lower-case) choices.
template <std::size_t N>
bool one_of_ignoring_case(std::string_view text, const std::array<std::string_view, N>& choices) {
    return std::any_of(choices.begin(), choices.end(), [&](std::string_view choice) {
        return choice.size() == text.size() &&
               std::equal(text.begin(), text.end(), choice.begin(), [](char a, char b) { return lower_ascii(a) == b; });
    });
}

using Member = TimingMember;

// The member's string, or none when it is missing or not a string.
const std::string* string_member(const TimingDatagram& datagram, Member member) {
    const json& value = datagram[member];
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool string_member_is(const TimingDatagram& datagram, Member member, std::string_view expected) {
    const std::string* text = string_member(datagram, member);
    return text && *text == expected;
}

bool positive(const TimingDatagram& datagram, Member member) { return integer_reading(datagram[member]) > 0; }

std::int64_t saturated_from_double(double value) {
    constexpr double two_to_63 = 9223372036854775808.0;
    if (std::isnan(value)) return 0;
    if (value >= two_to_63) return std::numeric_limits<std::int64_t>::max();
    if (value < -two_to_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);  // truncates toward zero
}

std::int64_t integer_from_text(std::string_view raw) {
    auto trimmed = trimmed_utf8_text(raw);
    if (!trimmed) return 0;
    std::string_view text = *trimmed;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return 0;
    return value;
}

// The text a flag member stands for: true, a non-zero number or a string; empty for false,
// zero and null; arrays and objects as their JSON text.
std::string flag_text(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>() ? "true" : "";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return value == 0 ? "" : json_number_text(value);
        case json::value_t::string: return value.get<std::string>();
        case json::value_t::array:
        case json::value_t::object: return compact_json_text(value);
        default: return "";
    }
}

constexpr std::array<std::string_view, timing_member_count> timing_member_names{
    "type", "session_id", "pid", "source", "measurement", "device", "swapchain", "present_id",
    "driver_report_duplicate_count", "timing_count", "driver_start_us", "driver_end_us", "gpu_render_start_us",
    "gpu_render_end_us", "present_start_us", "gpu_render_us", "render_present_us", "present_frametime_us",
    "base_frame_frametime_us", "marker_name", "marker_bits", "input_to_oob_present_us", "sim_to_oob_present_us",
    "input_to_present_us", "sim_to_present_us", "submit_to_present_us", "render_submit_us", "display_latency_us",
    "framegen_active", "frame_generation_active", "fg_active", "framegen_frame", "generated_frame", "fg_frame",
    "framegen_frame_count", "generated_frame_count", "fg_frame_count"};

std::optional<Member> member_named(std::string_view name) {
    static const std::unordered_map<std::string_view, Member> by_name = [] {
        std::unordered_map<std::string_view, Member> map;
        for (std::size_t i = 0; i < timing_member_count; ++i) map.emplace(timing_member_names[i], static_cast<Member>(i));
        return map;
    }();
    auto found = by_name.find(name);
    if (found == by_name.end()) return std::nullopt;
    return found->second;
}

// Reads one JSON object into the members the daemon reads, as the parser's events arrive: a
// member with another name is skipped however much it holds, a value nested in a member that is
// read is built as the document parser would build it, and a repeated member keeps its last
// value. Refuses a document that is not an object and nesting deeper than max_json_depth.
class TimingMemberReader {
public:
    explicit TimingMemberReader(TimingDatagram& datagram) : datagram_(datagram) {}

    bool null() { return value(json()); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(json::number_integer_t v) { return value(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
    bool string(std::string& v) { return value(json(std::move(v))); }
    bool binary(json::binary_t&) { return false; }  // JSON text holds none
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (depth_ == 1) {
            member_ = member_named(name);
        } else if (!building_.empty()) {
            key_ = std::move(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Where a value goes: a member read at the top level, the array or object being built, or
    // nowhere (the member is skipped). Null when nowhere.
    json* place(json&& v) {
        if (depth_ == 1) {
            if (!member_) return nullptr;
            json& slot = datagram_[*member_];
            slot = std::move(v);
            return &slot;
        }
        if (building_.empty()) return nullptr;
        json& container = *building_.back();
        if (container.is_array()) {
            container.push_back(std::move(v));
            return &container.back();
        }
        json& slot = container[key_];
        slot = std::move(v);
        return &slot;
    }

    bool value(json&& v) {
        if (depth_ == 0) return false;  // the document is not an object
        place(std::move(v));
        return true;
    }

    bool open(json::value_t type) {
        if (depth_ == 0) {
            if (type != json::value_t::object) return false;
            depth_ = 1;
            return true;
        }
        if (depth_ + 1 > max_json_depth) return false;
        json* built = place(json(type));  // placed at the depth it is a value of
        ++depth_;
        if (built != nullptr) building_.push_back(built);
        return true;
    }

    bool close() {
        if (depth_ > 1 && !building_.empty()) building_.pop_back();
        --depth_;
        return true;
    }

    TimingDatagram& datagram_;
    int depth_ = 0;               // 1 inside the top-level object
    std::optional<Member> member_;  // the top-level member being read, none when skipped
    std::vector<json*> building_;   // the arrays and objects being built, innermost last
    std::string key_;               // the key of the next value in the object being built
};

// A text as an event keeps it: short texts unchanged, long ones as a prefix and a hash of the
// whole text.
std::string bounded_text(std::string text) {
    if (text.size() <= latency_event_text_max_bytes) return text;
    char suffix[18];
    std::snprintf(suffix, sizeof suffix, "#%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(text)));
    text.resize(latency_event_text_max_bytes - (sizeof suffix - 1));
    return text + suffix;
}

// The text as an identity text: the earlier one when they are equal, else a new one.
std::shared_ptr<const std::string> shared_text(std::optional<std::string> text,
                                               const std::shared_ptr<const std::string>& earlier) {
    if (!text) return nullptr;
    if (earlier && *earlier == *text) return earlier;
    return std::make_shared<const std::string>(std::move(*text));
}

bool heard_recently(const LatencyReceiverState& state, double now) {
    return state.last_heard && now - *state.last_heard <= latency_session_silence_s;
}

// Session rule: one game at a time; another is heard only after the current one has been
// silent for more than latency_session_silence_s, and then replaces it wholesale.
bool session_keeps(LatencyReceiverState& state, const TimingDatagram& datagram, double now) {
    auto session_id = text_reading(datagram[Member::session_id]);
    if (!session_id && state.session_id) {
        if (heard_recently(state, now)) return false;
        reset_latency_session(state);
    }
    if (session_id) {
        bool unclaimed = !state.session_id && !state.pid;
        if (!unclaimed && state.session_id != session_id) {
            if (heard_recently(state, now)) return false;
            reset_latency_session(state);
        }
        state.session_id = std::move(session_id);
        state.last_heard = now;
        return true;
    }
    auto pid = text_reading(datagram[Member::pid]);
    if (!pid) return true;
    if (state.pid && state.pid != pid) {
        if (heard_recently(state, now)) return false;
        reset_latency_session(state);
    }
    state.pid = std::move(pid);
    state.last_heard = now;
    return true;
}

DriverReportStream& driver_report_stream(LatencyReceiverState& state, const std::string& key, bool& found) {
    auto& streams = state.driver_report_streams;
    auto existing = streams.find(key);
    found = existing != streams.end();
    if (found) return existing->second;
    if (streams.size() >= driver_report_stream_capacity) {
        auto stalest = std::min_element(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
            return a.second.last_report < b.second.last_report;
        });
        streams.erase(stalest);
    }
    return streams[key];
}

// Duplicate driver reports: a report that does not advance its stream's present id repeats an
// earlier frame. Updates the stream and the object's duplicate count; true when it repeats.
bool is_repeated_driver_report(LatencyReceiverState& state, TimingDatagram& datagram) {
    json& count_member = datagram[Member::driver_report_duplicate_count];
    std::int64_t id = integer_reading(datagram[Member::present_id]);
    if (id == 0) {
        if (count_member.is_null()) count_member = 0;
        return integer_reading(count_member) > 0;
    }
    std::string key = compact_json_text(datagram[Member::pid]) + '\x01' + compact_json_text(datagram[Member::source]) +
                      '\x01' + compact_json_text(datagram[Member::device]) + '\x01' +
                      compact_json_text(datagram[Member::swapchain]);
    bool found = false;
    DriverReportStream& stream = driver_report_stream(state, key, found);
    std::int64_t count = 0;
    std::int64_t below = 0;
    bool repeat = found && stream.last_present_id != 0 && id <= stream.last_present_id &&
                  !__builtin_sub_overflow(stream.last_present_id, id, &below) &&
                  below <= driver_report_repeat_window;
    if (repeat) {
        count = stream.duplicate_count == std::numeric_limits<std::int64_t>::max() ? stream.duplicate_count
                                                                                  : stream.duplicate_count + 1;
    } else {
        stream.last_present_id = id;
    }
    stream.duplicate_count = count;
    stream.last_report = ++state.driver_reports_seen;

    std::int64_t duplicates = std::max(integer_reading(count_member), count);
    count_member = duplicates;
    return duplicates > 0;
}

void pause_after_failure() { std::this_thread::sleep_for(failure_pause); }

double seconds_of(const timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Takes the datagrams queued on the receiver's sockets, with the kernel's receive time stamps
// turned into monotonic seconds. One set of buffers serves the whole run.
class SocketDrainer {
public:
    static constexpr std::size_t chunk = 16;  // datagrams per recvmmsg call

    SocketDrainer() : buffers_(chunk * latency_datagram_max_bytes) {}

    // Drains every socket (up to latency_datagrams_per_pass each) and records what it found.
    // The number of datagrams found in the fullest socket's queue.
    std::size_t drain(const std::vector<UniqueFd>& sockets, LatencyReceiverState& state, LatencyReceiverClock& clock) {
        begin_drain(clock);
        batch_.clear();
        std::size_t fullest = 0;
        for (const auto& socket : sockets) fullest = std::max(fullest, drain_socket(socket.get()));
        record_timing_batch(state, batch_);
        batch_.clear();
        return fullest;
    }

    // When the last drain began, in monotonic seconds.
    double drain_started_s() const { return drain_started_s_; }

private:
    // The offset of the real-time clock (of the time stamps) from the monotonic one, read now.
    void begin_drain(LatencyReceiverClock& clock) {
        earliest_s_ = drain_started_s_;
        real_minus_monotonic_s_ = clock.real_minus_monotonic_s();
        drain_started_s_ = clock.now_s();
    }

    // A time stamp of the real-time clock in monotonic seconds. A datagram queued now arrived
    // after the previous drain emptied the queue and before this one began: a step of the
    // real-time clock in between cannot move it outside that span.
    double arrival_from(const timespec* stamp) const {
        if (stamp == nullptr) return drain_started_s_;
        double arrival = seconds_of(*stamp) - real_minus_monotonic_s_;
        return std::clamp(arrival, std::min(earliest_s_, drain_started_s_), drain_started_s_);
    }

    std::size_t drain_socket(int fd) {
        std::size_t taken = 0;
        while (taken < latency_datagrams_per_pass) {
            const std::size_t wanted = std::min(chunk, latency_datagrams_per_pass - taken);
            for (std::size_t i = 0; i < wanted; ++i) {
                vectors_[i] = iovec{buffers_.data() + i * latency_datagram_max_bytes, latency_datagram_max_bytes};
                headers_[i] = mmsghdr{};
                headers_[i].msg_hdr.msg_iov = &vectors_[i];
                headers_[i].msg_hdr.msg_iovlen = 1;
                headers_[i].msg_hdr.msg_control = controls_[i].data();
                headers_[i].msg_hdr.msg_controllen = controls_[i].size();
            }
            int received = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(wanted), MSG_DONTWAIT, nullptr);
            if (received <= 0) break;  // no more data, or an error, which is dropped silently
            for (int i = 0; i < received; ++i) take(static_cast<std::size_t>(i));
            taken += static_cast<std::size_t>(received);
            // Fewer than asked for: the queue is empty now, and another call would only say so.
            if (static_cast<std::size_t>(received) < wanted) break;
        }
        return taken;
    }

    void take(std::size_t slot) {
        const msghdr& header = headers_[slot].msg_hdr;
        std::string_view bytes(buffers_.data() + slot * latency_datagram_max_bytes, headers_[slot].msg_len);
        auto datagram = parse_timing_datagram(bytes);
        if (!datagram) return;
        const timespec* stamp = nullptr;
        for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
             control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
            if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_TIMESTAMPNS &&
                control->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                stamp = reinterpret_cast<const timespec*>(CMSG_DATA(control));
            }
        }
        batch_.push_back(ArrivedDatagram{std::move(*datagram), arrival_from(stamp)});
    }

    std::vector<char> buffers_;
    std::array<iovec, chunk> vectors_{};
    std::array<mmsghdr, chunk> headers_{};
    // Room for one time stamp control message per datagram (and a credentials one that is
    // never asked for).
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec)) + 64>, chunk> controls_{};
    std::vector<ArrivedDatagram> batch_;
    double drain_started_s_ = 0.0;
    double earliest_s_ = 0.0;
    double real_minus_monotonic_s_ = 0.0;
};

// The system's clock and waits, as the daemon's receiver uses them.
class SystemReceiverClock final : public LatencyReceiverClock {
public:
    double now_s() override { return monotonic_seconds(); }

    // Read between two readings of the monotonic clock, against their middle.
    double real_minus_monotonic_s() override {
        timespec before{}, real{}, after{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        ::clock_gettime(CLOCK_REALTIME, &real);
        ::clock_gettime(CLOCK_MONOTONIC, &after);
        return seconds_of(real) - (seconds_of(before) + seconds_of(after)) / 2;
    }

    void pause(const LatencyReceiverStop& stop, double seconds) override {
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(seconds);
        timeout.tv_nsec = static_cast<long>((seconds - static_cast<double>(timeout.tv_sec)) * 1e9);
        if (stop.wake_fd() >= 0) {
            pollfd wake{stop.wake_fd(), POLLIN, 0};
            (void)::ppoll(&wake, 1, &timeout, nullptr);  // an interruption only shortens the pause
        } else {
            (void)::nanosleep(&timeout, nullptr);
        }
    }

    int poll(pollfd* entries, std::size_t count, int timeout_ms) override {
        return ::poll(entries, static_cast<nfds_t>(count), timeout_ms);
    }
};

}  // namespace

double monotonic_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string_view timing_member_name(TimingMember member) { return timing_member_names[static_cast<std::size_t>(member)]; }

TimingDatagram::TimingDatagram() : members_(timing_member_count) {}
TimingDatagram::~TimingDatagram() = default;
TimingDatagram::TimingDatagram(TimingDatagram&&) noexcept = default;
TimingDatagram& TimingDatagram::operator=(TimingDatagram&&) noexcept = default;

const json& TimingDatagram::operator[](TimingMember member) const { return members_[static_cast<std::size_t>(member)]; }
json& TimingDatagram::operator[](TimingMember member) { return members_[static_cast<std::size_t>(member)]; }

std::int64_t integer_reading(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer: return value.get<std::int64_t>();
        // Above the signed range: wraps into it, as a two's-complement reinterpretation.
        case json::value_t::number_unsigned: return static_cast<std::int64_t>(value.get<std::uint64_t>());
        case json::value_t::number_float: return saturated_from_double(value.get<double>());
        case json::value_t::string: return integer_from_text(value.get_ref<const std::string&>());
        default: return 0;
    }
}

std::optional<std::string> text_reading(const json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        return text;
    }
    if (value.is_number()) return json_number_text(value);
    return std::nullopt;
}

std::string compact_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool flag_any(const TimingDatagram& datagram, const TimingMemberNames& members) {
    return std::any_of(members.begin(), members.end(), [&](Member member) {
        const json& value = datagram[member];
        return !value.is_null() && is_truthy_text(flag_text(value));
    });
}

bool count_any(const TimingDatagram& datagram, const TimingMemberNames& members) {
    return std::any_of(members.begin(), members.end(), [&](Member member) { return positive(datagram, member); });
}

bool is_truthy_text(std::string_view text) {
    static constexpr std::array<std::string_view, 5> truthy{"1", "on", "yes", "true", "active"};
    auto trimmed = trimmed_utf8_text(text);
    return trimmed && one_of_ignoring_case(*trimmed, truthy);
}

std::int64_t render_end_span_us(const TimingDatagram& datagram, TimingMember start_member) {
    std::int64_t start = integer_reading(datagram[start_member]);
    std::int64_t end = integer_reading(datagram[Member::gpu_render_end_us]);
    std::int64_t span = 0;
    if (start == 0 || end == 0 || end <= start || __builtin_sub_overflow(end, start, &span)) return 0;
    return span;
}

std::string json_number_text(const json& number) {
    if (number.is_number_integer() && !number.is_number_unsigned()) return std::to_string(number.get<std::int64_t>());
    if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
    double value = number.get<double>();
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc{} ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::optional<TimingDatagram> parse_timing_datagram(std::string_view bytes) {
    // The JSON library skips a byte-order mark; only white space may stand before the object.
    if (bytes.substr(0, utf8_bom.size()) == utf8_bom) return std::nullopt;
    std::string replaced;
    if (!is_valid_utf8(bytes)) {
        replaced = utf8_lossy(bytes);
        bytes = replaced;
    }
    TimingDatagram datagram;
    TimingMemberReader reader(datagram);
    if (!json::sax_parse(bytes.begin(), bytes.end(), &reader)) return std::nullopt;
    if (!string_member_is(datagram, Member::type, "timing")) return std::nullopt;
    return datagram;
}

void normalize_timing_datagram(TimingDatagram& datagram) {
    const std::string* measurement = string_member(datagram, Member::measurement);
    bool measurement_absent = !measurement || measurement->empty();
    bool stamped = std::any_of(driver_report_stamps.begin(), driver_report_stamps.end(),
                               [&](Member member) { return positive(datagram, member); });
    if (measurement_absent && stamped && string_member_is(datagram, Member::source, "dxvk-nvapi-vkreflex")) {
        datagram[Member::measurement] = "driver-report";
    }
    // Both spans end at the GPU render end stamp.
    if (!positive(datagram, Member::gpu_render_us)) {
        if (std::int64_t span = render_end_span_us(datagram, Member::gpu_render_start_us)) {
            datagram[Member::gpu_render_us] = span;
        }
    }
    if (!positive(datagram, Member::render_present_us)) {
        if (std::int64_t span = render_end_span_us(datagram, Member::present_start_us)) {
            datagram[Member::render_present_us] = span;
        }
    }
}

LatencyEvent latency_event_from_datagram(const TimingDatagram& datagram, double arrival_s,
                                         const LatencyEvent* previous) {
    auto integer = [&](Member member) { return integer_reading(datagram[member]); };
    LatencyEvent event;
    event.arrival_s = arrival_s;
    event.present_frametime_us = integer(Member::present_frametime_us);
    event.base_frame_frametime_us = integer(Member::base_frame_frametime_us);
    event.marker_bits = integer(Member::marker_bits);
    event.input_to_oob_present_us = integer(Member::input_to_oob_present_us);
    event.sim_to_oob_present_us = integer(Member::sim_to_oob_present_us);
    event.input_to_present_us = integer(Member::input_to_present_us);
    event.sim_to_present_us = integer(Member::sim_to_present_us);
    event.submit_to_present_us = integer(Member::submit_to_present_us);
    event.render_submit_us = integer(Member::render_submit_us);
    event.display_latency_us = integer(Member::display_latency_us);

    if (const std::string* name = string_member(datagram, Member::marker_name)) {
        event.marker_name = bounded_text(*name);
        event.oob_marker = one_of_ignoring_case(*name, oob_marker_names);
    }
    const std::string* measurement = string_member(datagram, Member::measurement);
    event.marker_proxy = measurement && *measurement == "marker-proxy";
    bool framegen_measurement = measurement && one_of_ignoring_case(*measurement, framegen_measurements);
    event.framegen_signalled = flag_any(datagram, framegen_active_members) ||
                               flag_any(datagram, framegen_frame_members) ||
                               count_any(datagram, framegen_count_members) || framegen_measurement;
    event.from_marker_log = string_member_is(datagram, Member::source, "nvapi-marker-log");
    static const std::shared_ptr<const std::string> no_text;
    if (auto pid = text_reading(datagram[Member::pid])) {
        event.pid = shared_text(bounded_text(std::move(*pid)), previous ? previous->pid : no_text);
    }
    event.session_id = shared_text(text_reading(datagram[Member::session_id]), previous ? previous->session_id : no_text);
    return event;
}

bool record_timing_datagram(LatencyReceiverState& state, TimingDatagram datagram, double now) {
    normalize_timing_datagram(datagram);
    if (!session_keeps(state, datagram, now)) return false;
    if (string_member_is(datagram, Member::measurement, "driver-report") &&
        is_repeated_driver_report(state, datagram)) {
        return false;
    }
    // The ring stays in arrival order (the statistics rely on it): a time before the last
    // entry's, which no receiver produces, is taken as the last entry's.
    const LatencyEvent* previous = state.events.empty() ? nullptr : &state.events.back();
    LatencyEvent event = latency_event_from_datagram(datagram, previous ? std::max(now, previous->arrival_s) : now,
                                                     previous);
    if (state.events.size() >= latency_ring_capacity) state.events.pop_front();
    state.events.push_back(std::move(event));
    return true;
}

std::size_t record_timing_batch(LatencyReceiverState& state, std::vector<ArrivedDatagram>& batch) {
    if (batch.empty()) return 0;
    std::stable_sort(batch.begin(), batch.end(),
                     [](const ArrivedDatagram& a, const ArrivedDatagram& b) { return a.arrival_s < b.arrival_s; });
    std::size_t stored = 0;
    std::lock_guard lock(state.mutex);
    for (auto& arrived : batch) stored += record_timing_datagram(state, std::move(arrived.datagram), arrived.arrival_s);
    return stored;
}

void reset_latency_session(LatencyReceiverState& state) {
    state.last_base_fps.reset();
    state.last_heard.reset();
    state.events.clear();
    state.session_id.reset();
    state.pid.reset();
    state.driver_report_streams.clear();
}

LatencyReceiverStop::LatencyReceiverStop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void LatencyReceiverStop::request() noexcept {
    requested_ = true;
    if (!wake_) return;
    // The counter only has to become readable; a full counter (EAGAIN) already is.
    std::uint64_t one = 1;
    ssize_t written = 0;
    do {
        written = ::write(wake_.get(), &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

DrainPacer::DrainPacer(std::size_t queue_limit)
    : fill_target_(std::max(1.0, static_cast<double>(queue_limit) / 3.0)), queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

void DrainPacer::restart() { rate_ = latency_assumed_start_rate; }

void DrainPacer::drained(std::size_t fullest, double elapsed_s) {
    if (!(elapsed_s > 0.0)) return;
    const double observed = static_cast<double>(fullest) / elapsed_s;
    if (fullest >= queue_limit_) {
        // The queue was full or nearly so: the sender may have been refused. Drain twice as often.
        rate_ = std::max(rate_ * 2.0, observed);
        return;
    }
    // A rising rate is followed at once; a falling one over about a third of a second, so that
    // a sender that stalls for a moment (a long frame, a loading hitch; a longer silence makes
    // the receiver idle and start again from the assumed rate) does not stretch the pause beyond
    // what its usual rate fills when it resumes, while the assumed start rate is left soon.
    // A drain counts whole datagrams, so at a steady rate it finds one more or one fewer than
    // the rate predicts now and then: a rise within that is averaged like a fall, or the rate
    // would settle at the highest count's and the pauses be shorter than they need to be.
    if (static_cast<double>(fullest) > rate_ * elapsed_s + 1.0) {
        rate_ = observed;
        return;
    }
    constexpr double falling_time_constant_s = 0.3;
    rate_ += (1.0 - std::exp(-elapsed_s / falling_time_constant_s)) * (observed - rate_);
}

double DrainPacer::interval_s() const {
    if (!(rate_ > 0.0)) return latency_drain_interval_max_s;
    const double third_full = fill_target_ / rate_;
    const double full_but_slack = static_cast<double>(queue_limit_) / rate_ - latency_drain_slack_s;
    return std::clamp(std::max(third_full, full_but_slack), latency_drain_interval_min_s, latency_drain_interval_max_s);
}

bool enable_receive_time_stamps(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

std::size_t read_unix_dgram_qlen() {
    constexpr std::size_t kernel_default = 10;
    UniqueFd file(::open(unix_dgram_qlen_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return kernel_default;
    char text[32];
    ssize_t length = ::read(file.get(), text, sizeof text);
    if (length <= 0) return kernel_default;
    std::string_view digits(text, static_cast<std::size_t>(length));
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
    std::size_t limit = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
    if (error != std::errc{} || end != digits.data() + digits.size() || limit == 0) return kernel_default;
    return limit;
}

void run_latency_receiver(std::vector<UniqueFd> sockets, std::shared_ptr<LatencyReceiverState> state,
                          std::shared_ptr<LatencyReceiverStop> stop) {
    SystemReceiverClock clock;
    run_latency_receiver(std::move(sockets), std::move(state), std::move(stop), clock);
}

void run_latency_receiver(std::vector<UniqueFd> sockets, std::shared_ptr<LatencyReceiverState> state,
                          std::shared_ptr<LatencyReceiverStop> stop, LatencyReceiverClock& clock) {
    std::vector<pollfd> entries;
    for (const auto& socket : sockets) {
        entries.push_back(pollfd{socket.get(), POLLIN, 0});
        enable_receive_time_stamps(socket.get());  // normally done at the bind already
    }
    // The stop's descriptor goes last; a negative descriptor is ignored by poll.
    entries.push_back(pollfd{stop->wake_fd(), POLLIN, 0});
    const std::size_t socket_count = sockets.size();
    // A stop wakes the poll, so an idle receiver need not wake up at all.
    const int poll_timeout_ms = stop->wake_fd() >= 0 ? -1 : stop_flag_poll_ms;
    DrainPacer pacer(read_unix_dgram_qlen());
    SocketDrainer drainer;
    bool receiving = false;
    bool queue_was_full = false;
    double last_datagram_s = 0.0;

    while (!stop->requested()) {
        if (receiving && !queue_was_full && !pacer.too_fast_to_pace()) {
            // While datagrams arrive, the queues fill for a while between two drains instead of
            // waking the thread for every datagram.
            clock.pause(*stop, pacer.interval_s());
            if (stop->requested()) break;
        } else {
            const int timeout_ms = receiving ? static_cast<int>(latency_receiver_idle_after_s * 1000) : poll_timeout_ms;
            int ready = clock.poll(entries.data(), entries.size(), timeout_ms);
            if (ready < 0) {
                if (errno != EINTR) pause_after_failure();
                continue;
            }
            if (stop->requested()) break;
            if (ready == 0 && !receiving) continue;
            bool any_input = false;
            for (std::size_t i = 0; i < socket_count; ++i) any_input = any_input || (entries[i].revents & POLLIN);
            // Readiness without input is an error or hang-up condition that would spin the loop.
            if (ready > 0 && !any_input) {
                pause_after_failure();
                continue;
            }
        }
        const double previous_drain_s = drainer.drain_started_s();
        const std::size_t fullest = drainer.drain(sockets, *state, clock);
        const double now = drainer.drain_started_s();
        queue_was_full = pacer.queue_was_full(fullest);
        if (receiving) {
            pacer.drained(fullest, now - previous_drain_s);
        } else {
            // The first datagrams after a silence: the rate is not known yet.
            pacer.restart();
            receiving = true;
        }
        if (fullest > 0) last_datagram_s = now;
        else if (now - last_datagram_s >= latency_receiver_idle_after_s) receiving = false;
    }
}
