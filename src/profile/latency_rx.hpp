// Latency telemetry receiver: the datagram schema that games' latency layers send, the value
// readers over it, the session and duplicate rules, and the ring of recent timing samples that
// the policy loop reduces to frame-rate and latency figures once per tick.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys.hpp"

struct pollfd;

// The receiver reads at most this many bytes of a datagram; the rest of a longer one is lost.
inline constexpr std::size_t latency_datagram_max_bytes = 8192;
// Timing samples kept, oldest dropped first.
inline constexpr std::size_t latency_ring_capacity = 4096;
// A game that has been heard within this many seconds keeps the receiver to itself.
inline constexpr double latency_session_silence_s = 3.0;
// Driver-report streams remembered at once (a game uses a handful); the least recently
// reported stream makes room for a new one.
inline constexpr std::size_t driver_report_stream_capacity = 256;
// Datagrams taken from one socket per drain, so that a flood never hides the stop request.
inline constexpr std::size_t latency_datagrams_per_pass = 64;
// The kernel queues at most this many datagrams on a unix datagram socket (per network
// namespace, fixed for a socket when it is created); the sender's further datagrams are refused.
inline constexpr const char* unix_dgram_qlen_path = "/proc/sys/net/unix/max_dgram_qlen";
// Bounds of the pause between two drains of a receiver that is receiving.
inline constexpr double latency_drain_interval_min_s = 0.001;
inline constexpr double latency_drain_interval_max_s = 0.050;
// How late a drain may come (the receiver kept off the processor) without a queue overflowing.
inline constexpr double latency_drain_slack_s = 0.015;
// A receiver that found nothing for this long sleeps until the next datagram.
inline constexpr double latency_receiver_idle_after_s = 0.25;
// The rate a receiver assumes when datagrams start to arrive, before it has measured one.
inline constexpr double latency_assumed_start_rate = 1000.0;
// Longest marker stream name or process id text an event keeps as sent; longer texts are
// shortened to a prefix and a hash of the whole, so distinct texts stay distinct while an event
// stays small whatever a sender puts into it.
inline constexpr std::size_t latency_event_text_max_bytes = 64;

// One stored timing datagram: what the statistics read of it, taken with the value readers
// when it arrived, and its arrival time in monotonic seconds. Members nobody reads are not
// kept, so the ring's memory does not depend on what senders put into a datagram.
struct LatencyEvent {
    double arrival_s = 0.0;

    std::int64_t present_frametime_us = 0;
    std::int64_t base_frame_frametime_us = 0;
    std::int64_t marker_bits = 0;
    std::int64_t input_to_oob_present_us = 0;
    std::int64_t sim_to_oob_present_us = 0;
    std::int64_t input_to_present_us = 0;
    std::int64_t sim_to_present_us = 0;
    std::int64_t submit_to_present_us = 0;
    std::int64_t render_submit_us = 0;
    std::int64_t display_latency_us = 0;

    std::string marker_name;          // a non-empty string `marker_name` (bounded), else empty
    bool from_marker_log = false;     // `source` is "nvapi-marker-log"
    bool marker_proxy = false;        // `measurement` is "marker-proxy"
    bool oob_marker = false;          // `marker_name` names an out-of-band present marker
    bool framegen_signalled = false;  // a frame-generation flag, count or measurement

    // Texts of `pid` (bounded) and `session_id`; consecutive events share equal texts.
    std::shared_ptr<const std::string> pid;
    std::shared_ptr<const std::string> session_id;
};

// Last present id and repeat count of one driver-report stream.
struct DriverReportStream {
    std::int64_t last_present_id = 0;
    std::int64_t duplicate_count = 0;
    std::uint64_t last_report = 0;  // report sequence number, for evicting the stalest stream
};

// Shared by the receiver thread and the policy loop; every field is guarded by mutex.
struct LatencyReceiverState {
    std::mutex mutex;

    std::optional<double> last_base_fps;  // written by the statistics step
    std::optional<double> last_heard;     // last datagram that matched or set the identity
    std::deque<LatencyEvent> events;      // at most latency_ring_capacity; arrival times never decrease
    std::optional<std::string> session_id;  // current identity when it came from session_id
    std::optional<std::string> pid;         // current identity when it came from pid
    std::unordered_map<std::string, DriverReportStream> driver_report_streams;
    std::uint64_t driver_reports_seen = 0;
};

// --- The members of a timing datagram the daemon reads ---

// Every member the session rule, the duplicate rule and the ring entry read. A datagram's other
// members are skipped as it is parsed, whatever they hold.
enum class TimingMember : std::uint8_t {
    type, session_id, pid, source, measurement, device, swapchain, present_id, driver_report_duplicate_count,
    timing_count, driver_start_us, driver_end_us, gpu_render_start_us, gpu_render_end_us, present_start_us,
    gpu_render_us, render_present_us, present_frametime_us, base_frame_frametime_us, marker_name, marker_bits,
    input_to_oob_present_us, sim_to_oob_present_us, input_to_present_us, sim_to_present_us, submit_to_present_us,
    render_submit_us, display_latency_us, framegen_active, frame_generation_active, fg_active, framegen_frame,
    generated_frame, fg_frame, framegen_frame_count, generated_frame_count, fg_frame_count,
};
inline constexpr std::size_t timing_member_count = static_cast<std::size_t>(TimingMember::fg_frame_count) + 1;

// The member's name in a datagram.
std::string_view timing_member_name(TimingMember member);

// The members of one timing datagram that the daemon reads, each as the JSON value the datagram
// gave it last; null when the datagram lacks it, which every reader takes as it takes null.
class TimingDatagram {
public:
    TimingDatagram();
    ~TimingDatagram();
    TimingDatagram(TimingDatagram&&) noexcept;
    TimingDatagram& operator=(TimingDatagram&&) noexcept;

    const nlohmann::json& operator[](TimingMember member) const;
    nlohmann::json& operator[](TimingMember member);

private:
    std::vector<nlohmann::json> members_;  // one per TimingMember
};

// Monotonic clock in seconds (whole seconds plus nanoseconds / 1e9).
double monotonic_seconds();

// --- Value readers over one member's value ---

// Booleans as 1/0, integers as signed 64-bit (values above the range wrap), floating-point
// numbers truncated and saturated, strings holding a signed decimal integer; anything else 0.
std::int64_t integer_reading(const nlohmann::json& value);
// A non-empty string unchanged, a number as its JSON number text; otherwise none.
std::optional<std::string> text_reading(const nlohmann::json& value);
// The compact JSON text of the value ("null" for a missing member).
std::string compact_json_text(const nlohmann::json& value);
// The three names under which senders give one flag or one count.
using TimingMemberNames = std::array<TimingMember, 3>;
// Whether any of the named members turns into a truthy text: true, a non-zero number or a
// string; arrays and objects count as their JSON text.
bool flag_any(const TimingDatagram& datagram, const TimingMemberNames& members);
// Whether any of the named members reads as an integer above 0.
bool count_any(const TimingDatagram& datagram, const TimingMemberNames& members);
// Trimmed and lower-cased: "1", "on", "yes", "true" or "active".
bool is_truthy_text(std::string_view text);
// gpu_render_end_us minus the start stamp when both are set and the end lies after the start;
// 0 otherwise, also when the difference does not fit.
std::int64_t render_end_span_us(const TimingDatagram& datagram, TimingMember start);

// The shortest text of a JSON number that reads back the same (1.0, 2.5, 42).
std::string json_number_text(const nlohmann::json& number);

// The frame-generation flag and count members, in reading order.
inline constexpr TimingMemberNames framegen_active_members{TimingMember::framegen_active,
                                                           TimingMember::frame_generation_active,
                                                           TimingMember::fg_active};
inline constexpr TimingMemberNames framegen_frame_members{TimingMember::framegen_frame, TimingMember::generated_frame,
                                                          TimingMember::fg_frame};
inline constexpr TimingMemberNames framegen_count_members{TimingMember::framegen_frame_count,
                                                          TimingMember::generated_frame_count,
                                                          TimingMember::fg_frame_count};

// --- Datagram handling ---

// The members of a datagram that is one JSON object whose `type` is "timing": invalid UTF-8
// replaced, white space around the object allowed, nothing else after it, nesting at most 128
// deep. Otherwise none.
std::optional<TimingDatagram> parse_timing_datagram(std::string_view bytes);

// Marks a driver report that does not say so as "driver-report" and derives gpu_render_us
// and render_present_us from the time stamps when they are not positive.
void normalize_timing_datagram(TimingDatagram& datagram);

// The ring entry for a normalised timing datagram. Its identity texts are the previous entry's
// when they are equal, so that a full ring of one game holds each text once.
LatencyEvent latency_event_from_datagram(const TimingDatagram& datagram, double arrival_s,
                                         const LatencyEvent* previous = nullptr);

// Normalises the datagram and applies the session rule and the duplicate driver-report rule;
// stores the event when both keep it. Called with state.mutex held. True when stored.
bool record_timing_datagram(LatencyReceiverState& state, TimingDatagram datagram, double now);

// A parsed timing datagram and its arrival time in monotonic seconds.
struct ArrivedDatagram {
    TimingDatagram datagram;
    double arrival_s = 0.0;
};

// Records datagrams received together as record_timing_datagram would one after the other at
// their arrival times: in arrival order (a stable sort: equal times keep the order they were
// received in), under one hold of the state's mutex. The number stored.
std::size_t record_timing_batch(LatencyReceiverState& state, std::vector<ArrivedDatagram>& batch);

// How often a receiving receiver drains its sockets: often enough that a drain coming
// latency_drain_slack_s late on a busy machine still finds room in every queue at the rate
// observed, and that no queue gets beyond a third of its limit at rates where that slack is
// more than the whole queue lasts; no more often. Every wake-up costs the daemon far more than
// the datagrams it drains, so the pause is as long as that allows. The queue limit is the
// kernel's max_dgram_qlen; the rate is measured from the datagrams each drain finds. A sudden
// rise of the rate can fill a queue once, in the pause planned for the lower rate; the next
// drain follows at once.
class DrainPacer {
public:
    explicit DrainPacer(std::size_t queue_limit);
    // Forgets the measured rate: datagrams start to arrive after a silence.
    void restart();
    // A drain found `fullest` datagrams in its fullest socket, `elapsed_s` after the previous one.
    void drained(std::size_t fullest, double elapsed_s);
    // The pause until the next drain, in seconds.
    double interval_s() const;
    // Whether that many datagrams in one queue mean it may have been full: then the next drain
    // follows at once (a sender faster than any pacing keeps the receiver busy, as it must).
    bool queue_was_full(std::size_t fullest) const { return fullest >= queue_limit_; }
    // Whether the rate is beyond what pausing between drains can serve without filling the
    // queues: the receiver then waits for datagrams in poll again, which returns at once
    // while a queue holds any.
    bool too_fast_to_pace() const { return rate_ * latency_drain_interval_min_s > fill_target_; }

private:
    double fill_target_;
    std::size_t queue_limit_;
    double rate_ = latency_assumed_start_rate;
};

// Asks the kernel to stamp every datagram queued on the socket from now on with its arrival
// time (the stamp is taken as the datagram is sent, so this belongs right after the bind).
// False when the socket does not support it; the receiver then takes the time of the drain.
bool enable_receive_time_stamps(int fd);

// The kernel's max_dgram_qlen of the calling thread's network namespace; 10 (the kernel's
// default) when it cannot be read.
std::size_t read_unix_dgram_qlen();

// Forgets the session: identity, last_heard, last_base_fps, ring and driver-report streams.
// Called with state.mutex held.
void reset_latency_session(LatencyReceiverState& state);

// The stop request of a receiver thread: a flag, and an event descriptor in the receiver's poll
// set so that a request wakes it at once instead of at its next poll timeout.
class LatencyReceiverStop {
public:
    // Without an event descriptor (none could be had) the receiver sees the flag at its next
    // poll timeout.
    LatencyReceiverStop();
    LatencyReceiverStop(const LatencyReceiverStop&) = delete;
    LatencyReceiverStop& operator=(const LatencyReceiverStop&) = delete;

    // Sets the flag and wakes the receiver; safe from any thread, any number of times.
    void request() noexcept;
    bool requested() const noexcept { return requested_.load(); }
    // Readable once a stop was requested; -1 when there is none.
    int wake_fd() const noexcept { return wake_.get(); }

private:
    std::atomic<bool> requested_{false};
    UniqueFd wake_;
};

// The clock of a receiver thread and its two ways of waiting. The daemon's receiver uses the
// system's (the monotonic clock, ppoll, poll); a test gives it one whose time moves only as the
// receiver waits, to see what the receiver's schedule does whatever the machine's speed.
class LatencyReceiverClock {
public:
    virtual ~LatencyReceiverClock() = default;
    // Monotonic seconds now.
    virtual double now_s() = 0;
    // The real-time clock (of the receive time stamps) minus now_s, read now.
    virtual double real_minus_monotonic_s() = 0;
    // Sleeps for seconds unless the stop is requested first.
    virtual void pause(const LatencyReceiverStop& stop, double seconds) = 0;
    // poll(2) over the entries.
    virtual int poll(pollfd* entries, std::size_t count, int timeout_ms) = 0;
};

// Body of the receiver thread: handles every datagram of the non-blocking datagram sockets
// until a stop is requested, then closes the sockets. An idle receiver sleeps until a datagram
// or the stop arrives; a receiving one drains its sockets in batches, paced by a DrainPacer,
// and takes each datagram's arrival time from the kernel's receive time stamp. A stop wakes it
// at once (without an event descriptor it looks at the stop flag every 500 ms).
void run_latency_receiver(std::vector<UniqueFd> sockets, std::shared_ptr<LatencyReceiverState> state,
                          std::shared_ptr<LatencyReceiverStop> stop);
// The same on the given clock.
void run_latency_receiver(std::vector<UniqueFd> sockets, std::shared_ptr<LatencyReceiverState> state,
                          std::shared_ptr<LatencyReceiverStop> stop, LatencyReceiverClock& clock);
