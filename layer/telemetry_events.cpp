/*
 * Turns the layer's measurements and state changes into small JSON objects and hands each one to a
 * local listener as a single Unix datagram. A send_ function picks a stack buffer size, its
 * format_ partner fills the buffer through MessageWriter, and send_datagram passes the text to
 * g_socket, which is set up on the first message. The formatters work from their arguments alone,
 * so the process id and session id are passed in, and flow_snapshot copies the shared records
 * under g_mutex before anything is formatted. A message that does not fit is dropped whole, and a
 * failed send is never reported to the caller.
 */
#include "telemetry_events.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "marker_timing.hpp"

namespace dzlayer {

// Constant initialization makes the object ready before any constructor code runs. The load-time
// constructor at the end sends through it, possibly before ordinary globals of other translation
// units are set up.
constinit TelemetrySocket g_socket;

// Adding a member with a real destructor, such as a string or a vector, stops the build here.
// Nothing is torn down at exit, so the descriptor stays open until the process ends.
static_assert(std::is_trivially_destructible_v<TelemetrySocket>, "g_socket must outlive every sending thread");

namespace {

// A message under construction in a caller's fixed buffer. Once something does not fit, the
// rest is ignored and finish() reports the message as dropped; nothing is ever allocated.
class MessageWriter {
public:
    // The writer only borrows the buffer, which must stay alive until finish() has returned.
    explicit MessageWriter(std::span<char> out) : out_(out) {}

    // {"v":1,"type":"<type>","<kind_key>":"<word>","pid":<pid>
    MessageWriter& begin(std::string_view type, std::string_view kind_key, const char* word, std::int64_t pid) {
        // Has to be the first call on a writer: it alone writes the opening brace, and each later
        // field starts with a comma. With "status", "event", "layer-loaded" and 42 the text so far
        // is {"v":1,"type":"status","event":"layer-loaded","pid":42. The words are copied without
        // escaping, so they must not hold quotes, backslashes or control characters. A null word
        // becomes an empty string.
        raw("{\"v\":1,\"type\":\"");
        raw(type);
        raw("\",\"");
        raw(kind_key);
        raw("\":\"");
        raw(word == nullptr ? "" : word);
        raw("\"");
        return signed_number("pid", pid);
    }
    MessageWriter& number(std::string_view name, std::uint64_t value) {
        key(name);
        return digits(value);
    }
    MessageWriter& signed_number(std::string_view name, std::int64_t value) {
        key(name);
        return digits(value);
    }
    MessageWriter& boolean(std::string_view name, bool value) {
        key(name);
        raw(value ? "true" : "false");
        return *this;
    }
    // A string of "0x" and sixteen lower-case hexadecimal digits.
    MessageWriter& handle(std::string_view name, std::uint64_t value) {
        key(name);
        // The template already holds all the zeros, and the significant digits are laid over its
        // right end. As a quoted string the handle keeps all 64 bits even in JSON readers that
        // store numbers as doubles.
        char text[] = "\"0x0000000000000000\"";
        // Sixteen digits hold any 64-bit value, so to_chars cannot run out of room and its error
        // is not looked at. A value of 0 still gives one digit.
        char hex[16];
        auto [end, error] = std::to_chars(hex, hex + sizeof hex, value, 16);
        auto count = static_cast<std::size_t>(end - hex);
        // The array has 21 bytes: quote, "0x", sixteen digits, quote, NUL. For 0x1f count is 2, so
        // the copy starts at 21 - 2 - 2 = 17 and fills bytes 17 and 18, just before the quote at
        // 19. With all sixteen digits it starts at 3, right after "0x".
        std::memcpy(text + sizeof text - 2 - count, hex, count);  // before the closing quote and NUL
        raw({text, sizeof text - 1});
        return *this;
    }
    // A fixed word of the layer or a string of digits: nothing needs escaping.
    MessageWriter& word(std::string_view name, const char* text) {
        key(name);
        raw("\"");
        raw(text == nullptr ? "" : text);
        raw("\"");
        return *this;
    }
    // The flow-state, marker-timing and driver-report formatters write the three low_latency2 keys
    // themselves, so a renamed key has to be changed there as well.
    MessageWriter& flags(const DeviceTelemetryFlags& flags) {
        return boolean("vk_nv_low_latency2_advertised", flags.low_latency2_advertised)
            .boolean("vk_nv_low_latency2_requested", flags.low_latency2_requested)
            .boolean("vk_nv_low_latency2_functions", flags.low_latency2_functions)
            .number("marker_count", flags.marker_count);
    }
    // The message's length, or 0 when it did not fit below the buffer's size.
    std::size_t finish() {
        // The closing brace can be the piece that does not fit, so overflow_ is looked at only
        // after it. When no overflow happened, length_ is at most the buffer size minus 1 and the
        // NUL has its place. The NUL is not part of the returned length.
        raw("}");
        if (overflow_) return 0;
        out_[length_] = '\0';
        return length_;
    }

private:
    void raw(std::string_view text) {
        // The empty check has to come before the subtraction, because size() - 1 would wrap around
        // for an empty buffer. One byte stays reserved for the NUL: with a size of 8 and 5 bytes
        // written there is room for 8 - 1 - 5 = 2 more, so a text of 3 is refused. The flag stays
        // set, because a shorter piece accepted later would leave a gap in the middle of the JSON.
        if (overflow_ || out_.empty() || text.size() > out_.size() - 1 - length_) {
            overflow_ = true;
            return;
        }
        std::memcpy(out_.data() + length_, text.data(), text.size());
        length_ += text.size();
    }
    void key(std::string_view name) {
        // The comma goes in front without asking whether a field came before, which is right only
        // because begin() has already written one.
        raw(",\"");
        raw(name);
        raw("\":");
    }
    template <class Integer>
    MessageWriter& digits(Integer value) {
        // The longest results are 20 characters, 18446744073709551615 and -9223372036854775808, so
        // the conversion always fits. to_chars uses no locale, so the game's settings cannot add
        // digit grouping.
        char text[24];
        auto [end, error] = std::to_chars(text, text + sizeof text, value);
        raw({text, static_cast<std::size_t>(end - text)});
        return *this;
    }

    // The three fields keep one rule: the first length_ bytes are the message so far, and length_
    // stays below out_.size() unless the buffer is empty. Once overflow_ is true the contents no
    // longer count.
    std::span<char> out_;
    std::size_t length_ = 0;
    bool overflow_ = false;
};

// Every datagram carries the process id, and getpid is a system call: the id is read once, and
// again in the child of a fork, whose id differs.
constinit std::atomic<std::int64_t> g_process_id{0};

// Runs in the child between fork and the return to its caller. A child of a multithreaded process
// may do very little there, so this is a single atomic store, with no lock and no allocation. 0
// means "not read yet", which no process sees as its own id.
void forget_process_id() noexcept { g_process_id.store(0, std::memory_order_relaxed); }

std::int64_t process_id() {
    std::int64_t id = g_process_id.load(std::memory_order_relaxed);
    if (id != 0) return id;
    // The handler has to be registered before the id is stored below, or a fork in between could
    // leave the child with its parent's id. The static makes the registration happen once, and a
    // child inherits it.
    static const bool forgotten_in_children = ::pthread_atfork(nullptr, nullptr, &forget_process_id) == 0;
    id = static_cast<std::int64_t>(::getpid());
    // If the registration failed, the id is never kept and each message asks getpid again: slower,
    // but right after a fork too. Several threads may get here together; they all store the same
    // number.
    if (forgotten_in_children) g_process_id.store(id, std::memory_order_relaxed);
    return id;
}

// A Vulkan enum field as the signed 32-bit value the application stored. Read as raw bits: an
// application may store any 32-bit value, also one outside what the C++ enum type can hold.
template <class Enum>
std::int64_t signed_value(const Enum& field) {
    // The size check guards the memcpy, which would otherwise read past a smaller enum. The result
    // is widened with its sign, so stored bits 0xFFFFFFFF are reported as -1 and not as
    // 4294967295.
    static_assert(sizeof(Enum) == sizeof(std::int32_t));
    std::int32_t raw = 0;
    std::memcpy(&raw, &field, sizeof raw);
    return raw;
}

// Formats into a zero-filled stack buffer of the family's size and sends what fits.
template <std::size_t Bytes, class Format>
void format_and_send(Format format) {
    // The buffer lives until send_datagram has returned, and the send call copies the bytes, so
    // nothing has to outlive this function. A length of 0 means the text did not fit, and then
    // nothing is sent, so the listener never gets a cut-off object.
    std::array<char, Bytes> buffer{};
    std::size_t length = format(std::span<char>(buffer));
    if (length > 0) send_datagram({buffer.data(), length});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The socket.

void CandidateList::add(std::string_view prefix, std::string_view suffix) {
    // A path too long for a socket address is counted in entries_ but not stored, so entries_ can
    // be larger than size_.
    std::size_t length = prefix.size() + suffix.size();
    if (length > kMaxSocketPathBytes) {
        ++entries_;
        return;
    }
    // Zero-filling supplies the NUL after the path, since copy() does not write one.
    // kMaxSocketPathBytes therefore has to leave one byte of sun_path free.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    prefix.copy(address.sun_path, prefix.size());
    suffix.copy(address.sun_path + prefix.size(), suffix.size());
    // A path already in the list is skipped and the earlier one keeps its place in the order.
    // Otherwise a failing send would try the same socket twice and count its refusal twice.
    for (std::size_t i = 0; i < size_; ++i) {
        if (path(i) == std::string_view(address.sun_path, length)) return;
    }
    if (size_ == kCapacity) return;
    addresses_[size_] = address;
    // The length covers the family field, the path and its NUL, not the whole structure. With the
    // two-byte family of Linux a path of 24 characters gives 2 + 24 + 1 = 27.
    lengths_[size_] = static_cast<socklen_t>(sizeof(sa_family_t) + length + 1);
    ++size_;
    ++entries_;
}

// The order of the add calls is the order in which sending tries the paths: the configured socket,
// then the runtime directory, then the home directory. An empty variable counts as unset. The /tmp
// path is used only when none of the three made an entry; for uid 1000 it is
// /tmp/dizizored-latency-1000.sock.
CandidateList latency_socket_candidates(const char* configured_socket, const char* runtime_dir, const char* home,
                                        uid_t uid) {
    auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
    CandidateList candidates;
    if (set(configured_socket)) candidates.add(configured_socket);
    if (set(runtime_dir)) candidates.add(runtime_dir, "/dizizored/latency.sock");
    if (set(home)) candidates.add(home, "/.cache/dizizored/latency.sock");
    if (!candidates.any_entry()) {
        // The uid is unsigned, as the daemon writes it.
        char uid_text[16];
        auto [end, error] = std::to_chars(uid_text, uid_text + sizeof uid_text, static_cast<std::uint32_t>(uid));
        // string_view::copy does not know the size of its target, so the array has to be large
        // enough by itself. The parts need at most 23 + 10 + 5 = 38 bytes, ten being the digits of
        // the largest 32-bit uid.
        char path[128];
        std::size_t length = 0;
        for (std::string_view part : {std::string_view("/tmp/dizizored-latency-"),
                                      std::string_view(uid_text, static_cast<std::size_t>(end - uid_text)),
                                      std::string_view(".sock")}) {
            length += part.copy(path + length, part.size());
        }
        candidates.add({path, length});
    }
    return candidates;
}

// The environment is read at the first message, and later changes to the three variables have no
// effect. The getenv pointers are needed only during this call, as the paths are copied into the
// candidate addresses. Threads that arrive at the same time wait until the socket is set up.
void TelemetrySocket::init_once() {
    std::call_once(once_, [this] {
        open(latency_socket_candidates(std::getenv("DIZIZORED_LATENCY_SOCKET"), std::getenv("XDG_RUNTIME_DIR"),
                                       std::getenv("HOME"), ::getuid()));
    });
}

void TelemetrySocket::open(const CandidateList& candidates) {
    candidates_ = candidates;
    // Non-blocking, so a slow listener cannot hold up the game's thread, and close-on-exec, so
    // programs started by the game do not inherit the descriptor. On failure socket_ is negative
    // and send() does nothing from then on, since init_once() does not run a second time.
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void TelemetrySocket::send(std::string_view text) {
    if (socket_ < 0) return;
    // Each message starts again at the first candidate, because the socket is never connected to
    // one of them. A listener that starts late or restarts is therefore found by the next message
    // without any reconnecting.
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const sockaddr_un& address = candidates_.address(i);
        // When the listener's queue is full the call fails at once and the loop goes on to the
        // next path. MSG_NOSIGNAL keeps a broken peer from raising SIGPIPE in the game.
        ssize_t sent = ::sendto(socket_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), candidates_.address_length(i));
        // A datagram is taken whole or not at all, so any success ends the loop and one message
        // reaches at most one listener. The counter below grows per path, not per message: three
        // absent sockets add 3 for one message.
        if (sent >= 0) return;
        // Nobody bound there (yet): the usual state while no engine runs.
        if (errno == ENOENT || errno == ECONNREFUSED) refused_.fetch_add(1, std::memory_order_relaxed);
    }
}

// Safe to call from several threads at once for the set-up part, as init_once() lets one thread do
// the work. The set-up comes before each send, and after the first time it costs only the check of
// the once flag.
void send_datagram(std::string_view text) {
    try {
        g_socket.init_once();
        g_socket.send(text);
    } catch (...) {
        // Telemetry never reaches the application, not even as a failure.
    }
}

// ---------------------------------------------------------------------------------------------
// Formatters.

const char* present_mode_name(std::int64_t mode) {
    // The position in the table is the Vulkan value, so 2 gives FIFO and the order must not
    // change. Modes added by extensions have larger values and give UNKNOWN, as does the -1 that
    // stands for a missing create info.
    constexpr const char* kNames[] = {"IMMEDIATE", "MAILBOX", "FIFO", "FIFO_RELAXED"};
    return mode >= 0 && mode < 4 ? kNames[mode] : "UNKNOWN";
}

// The pattern for the other formatters: begin, fields, finish in one chain. The writer is a
// temporary that lives until the end of the full expression, so the references passed along the
// chain stay valid through finish().
std::size_t format_status_event(std::span<char> out, std::int64_t pid, const char* event, std::uint64_t device,
                                std::uint64_t swapchain, std::uint64_t count, const DeviceTelemetryFlags& flags) {
    return MessageWriter(out)
        .begin("status", "event", event, pid)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .number("count", count)
        .flags(flags)
        .finish();
}

std::size_t format_swapchain_event(std::span<char> out, std::int64_t pid, const char* event, std::uint64_t device,
                                   std::uint64_t swapchain, const VkSwapchainCreateInfoKHR* create_info,
                                   std::uint64_t live_swapchain_count, bool latency_mode,
                                   const DeviceTelemetryFlags& flags) {
    // Without a create info the fields are read from a zeroed structure, which is declared here so
    // that the reference below has something to refer to. The sizes and the format then come out
    // as 0.
    VkSwapchainCreateInfoKHR none{};
    const VkSwapchainCreateInfoKHR& info = create_info != nullptr ? *create_info : none;
    // 0 is a real mode, IMMEDIATE, so a missing create info is reported as -1 with the name
    // UNKNOWN.
    std::int64_t present_mode = create_info != nullptr ? signed_value(info.presentMode) : -1;
    return MessageWriter(out)
        .begin("status", "event", event, pid)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .handle("old_swapchain", handle_value(info.oldSwapchain))
        .number("count", 1)
        .number("live_swapchain_count", live_swapchain_count)
        .number("min_image_count", info.minImageCount)
        .number("image_width", info.imageExtent.width)
        .number("image_height", info.imageExtent.height)
        .signed_number("image_format", signed_value(info.imageFormat))
        .signed_number("present_mode", present_mode)
        .word("present_mode_name", present_mode_name(present_mode))
        .boolean("swapchain_latency_mode", latency_mode)
        .flags(flags)
        .finish();
}

// When has_sleep_mode is false the contents of sleep_mode_info are ignored and the three settings
// are reported as false, false and 0, so the caller may pass an unfilled structure. The listener
// needs has_latency_sleep_mode to tell this from a mode that is really switched off.
std::size_t format_latency_sleep_mode_event(std::span<char> out, std::int64_t pid, const char* event,
                                            std::uint64_t device, std::uint64_t swapchain, std::uint64_t count,
                                            VkResult result, bool has_sleep_mode,
                                            const VkLatencySleepModeInfoNV& sleep_mode_info,
                                            std::uint64_t duplicate_count, std::uint64_t present_count,
                                            const DeviceTelemetryFlags& flags) {
    return MessageWriter(out)
        .begin("status", "event", event, pid)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .number("count", count)
        .signed_number("result", signed_value(result))
        .boolean("has_latency_sleep_mode", has_sleep_mode)
        .boolean("low_latency_mode", has_sleep_mode && sleep_mode_info.lowLatencyMode != 0)
        .boolean("low_latency_boost", has_sleep_mode && sleep_mode_info.lowLatencyBoost != 0)
        .number("minimum_interval_us", has_sleep_mode ? sleep_mode_info.minimumIntervalUs : 0)
        .number("driver_report_duplicate_count", duplicate_count)
        .number("present_count", present_count)
        .flags(flags)
        .finish();
}

std::size_t format_flow_state_event(std::span<char> out, std::int64_t pid, const char* event, std::uint64_t device,
                                    std::uint64_t swapchain, std::uint64_t queue, std::uint64_t count, VkResult result,
                                    int queue_type, std::uint64_t sleep_value, const FlowSnapshot& snapshot) {
    const auto& by_group = snapshot.last_present_id_by_group;
    // The enum value is the index into the array, so MarkerGroup and the array's size have to
    // change together. Reading needs no lock, because the snapshot is a private copy.
    auto group = [&](MarkerGroup g) { return by_group[static_cast<std::size_t>(g)]; };
    return MessageWriter(out)
        .begin("status", "event", event, pid)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .handle("queue", queue)
        .number("count", count)
        .signed_number("result", signed_value(result))
        .signed_number("queue_type", queue_type)
        .number("sleep_value", sleep_value)
        .number("live_swapchain_count", snapshot.live_swapchain_count)
        .boolean("swapchain_latency_mode", snapshot.swapchain_latency_mode)
        .number("present_count", snapshot.present_count)
        .number("last_vulkan_present_id", snapshot.last_vulkan_present_id)
        .number("latest_marker_present_id", snapshot.latest_marker_present_id)
        .number("last_input_sample_present_id", group(MarkerGroup::input_sample))
        .number("last_simulation_present_id", group(MarkerGroup::simulation))
        .number("last_render_submit_present_id", group(MarkerGroup::render_submit))
        .number("last_present_marker_present_id", group(MarkerGroup::present))
        .number("last_oob_render_submit_present_id", group(MarkerGroup::out_of_band_render_submit))
        .number("last_oob_present_present_id", group(MarkerGroup::out_of_band_present))
        .number("last_driver_report_present_id", snapshot.last_driver_report_present_id)
        .number("driver_report_duplicate_count", snapshot.driver_report_duplicate_count)
        .boolean("vk_nv_low_latency2_advertised", snapshot.extensions.low_latency2_advertised)
        .boolean("vk_nv_low_latency2_requested", snapshot.extensions.low_latency2_requested)
        .boolean("vk_nv_low_latency2_functions", snapshot.extensions.low_latency2_functions)
        .boolean("vk_khr_present_wait_advertised", snapshot.extensions.present_wait_advertised)
        .boolean("vk_khr_present_wait_requested", snapshot.extensions.present_wait_requested)
        .boolean("vk_khr_present_id_advertised", snapshot.extensions.present_id_advertised)
        .boolean("vk_khr_present_id_requested", snapshot.extensions.present_id_requested)
        .number("marker_count", snapshot.marker_count)
        .finish();
}

// Timing messages name their kind under "measurement", where status messages use "event", and
// carry a session id and a quality word that tells how the number was obtained. The session id is
// copied unescaped and a null one becomes an empty string.
std::size_t format_present_pacing_sample(std::span<char> out, std::int64_t pid, const char* session_id,
                                         std::uint64_t device, std::uint64_t swapchain, std::uint64_t frametime_us,
                                         std::uint64_t present_count) {
    return MessageWriter(out)
        .begin("timing", "measurement", "present-pacing", pid)
        .word("session_id", session_id)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .word("quality", "present-frametime")
        .number("present_count", present_count)
        .number("present_frametime_us", frametime_us)
        .finish();
}

std::size_t format_display_latency_sample(std::span<char> out, std::int64_t pid, const char* session_id,
                                          std::uint64_t device, std::uint64_t swapchain, std::uint64_t present_id,
                                          std::uint64_t display_latency_us) {
    return MessageWriter(out)
        .begin("timing", "measurement", "display-latency", pid)
        .word("session_id", session_id)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .word("quality", "present-wait")
        .number("present_id", present_id)
        .number("display_latency_us", display_latency_us)
        .finish();
}

// The id is written as given even when want_inject is false, so the listener has to read the two
// fields together.
std::size_t format_inject_debug_event(std::span<char> out, std::int64_t pid, std::uint64_t device,
                                      std::uint64_t swapchain, std::uint64_t count, bool chain_has_present_id,
                                      bool present_id_at_head, bool want_inject, std::uint64_t injected_present_id) {
    return MessageWriter(out)
        .begin("status", "event", "present-id-inject", pid)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .number("count", count)
        .boolean("chain_has_present_id", chain_has_present_id)
        .boolean("present_id_at_head", present_id_at_head)
        .boolean("want_inject", want_inject)
        .number("injected_present_id", injected_present_id)
        .finish();
}

// A status event without a session id, unlike the display-latency sample. The result is already a
// plain int, so it needs no signed_value, and negative codes keep their sign. The latency is sent
// along whatever the result says.
std::size_t format_wait_result_debug(std::span<char> out, std::int64_t pid, std::uint64_t device,
                                     std::uint64_t swapchain, std::uint64_t present_id, int result,
                                     std::uint64_t display_latency_us) {
    return MessageWriter(out)
        .begin("status", "event", "present-wait-result", pid)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .number("present_id", present_id)
        .signed_number("result", result)
        .number("display_latency_us", display_latency_us)
        .finish();
}

// The marker times used here cover the application's side of a frame only, so timing_count and the
// GPU and driver fields are written as fixed zeros. Their keys are the ones format_driver_report
// uses with real values, and "marker-proxy" tells the listener which of the two it has. The two
// oob spans end at the out-of-band present marker, the other present spans at the ordinary one.
// The lag is signed because it can be negative.
std::size_t format_marker_timing_sample(std::span<char> out, std::int64_t pid, const char* session_id,
                                        std::uint64_t device, std::uint64_t swapchain, std::uint64_t present_id,
                                        const MarkerTiming& timing, std::uint64_t sample_count,
                                        const DeviceTelemetryFlags& flags) {
    const MarkerTiming& t = timing;
    return MessageWriter(out)
        .begin("timing", "measurement", "marker-proxy", pid)
        .word("session_id", session_id)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .number("present_id", present_id)
        .word("quality", marker_timing_quality(timing))
        .number("timing_count", 0)
        .number("sample_count", sample_count)
        .number("marker_bits", t.marker_bits)
        .boolean("vk_nv_low_latency2_advertised", flags.low_latency2_advertised)
        .boolean("vk_nv_low_latency2_requested", flags.low_latency2_requested)
        .boolean("vk_nv_low_latency2_functions", flags.low_latency2_functions)
        .number("gpu_frame_time_us", 0)
        .number("render_submit_us", elapsed_us(t.render_submit_start_us, t.render_submit_end_us))
        .number("input_to_present_us", elapsed_us(t.input_sample_us, t.present_end_us))
        .number("sim_us", elapsed_us(t.simulation_start_us, t.simulation_end_us))
        .number("present_marker_us", elapsed_us(t.present_start_us, t.present_end_us))
        .number("sim_to_present_us", elapsed_us(t.simulation_start_us, t.present_end_us))
        .number("submit_to_present_us", elapsed_us(t.render_submit_start_us, t.present_end_us))
        .number("sim_to_oob_present_us", elapsed_us(t.simulation_start_us, t.out_of_band_present_end_us))
        .number("input_to_oob_present_us", elapsed_us(t.input_sample_us, t.out_of_band_present_end_us))
        .signed_number("present_marker_lag_us", t.present_marker_lag_us)
        .number("gpu_render_start_us", 0)
        .number("gpu_render_end_us", 0)
        .number("driver_start_us", 0)
        .number("driver_end_us", 0)
        .finish();
}

std::size_t format_marker_coverage_event(std::span<char> out, std::int64_t pid, std::uint64_t device,
                                         std::uint64_t swapchain, std::uint64_t count, const MarkerCounts& counts,
                                         const DeviceTelemetryFlags& flags) {
    // Keys of the count slots, in slot order.
    constexpr std::string_view kSlotKeys[kMarkerCountSlots] = {
        "simulation_start",  "simulation_end", "render_submit_start",
        "render_submit_end", "present_start",  "present_end",
        "input_sample",      "out_of_band_render_submit_start", "out_of_band_render_submit_end",
        "out_of_band_present_start", "out_of_band_present_end"};
    // The writer has a name here, unlike in the other formatters, because the loop adds fields
    // between two chains. The chain's returned reference can be dropped, as it refers to this same
    // object.
    MessageWriter message(out);
    message.begin("status", "event", "latency-marker-coverage", pid)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .number("count", count);
    // Names and counts are matched by position alone, so a reordered slot would be reported under
    // the wrong key without any error. The table holds eleven names: with fewer slots it would not
    // compile, and with more the extra ones would get an empty key.
    for (std::size_t slot = 0; slot < kMarkerCountSlots; ++slot) message.number(kSlotKeys[slot], counts.by_slot[slot]);
    return message.flags(flags).finish();
}

// Sends the marker both as a number and as a name, so the listener can still tell markers apart by
// number if a name is not known to it.
std::size_t format_base_frame_marker_sample(std::span<char> out, std::int64_t pid, const char* session_id,
                                            std::uint64_t device, std::uint64_t swapchain,
                                            std::uint64_t base_frame_id, std::uint64_t frametime_us,
                                            std::int64_t marker) {
    return MessageWriter(out)
        .begin("timing", "measurement", "base-frame-marker-pacing", pid)
        .word("session_id", session_id)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .word("quality", "base-frame-marker")
        .number("base_frame_id", base_frame_id)
        .number("base_frame_frametime_us", frametime_us)
        .signed_number("marker", marker)
        .word("marker_name", latency_marker_name(marker))
        .finish();
}

// Sends both finished spans and the raw timestamps they come from, so the listener can work out
// further spans itself. render_present_us runs from the start of the present to the end of GPU
// rendering and so joins two stages, while gpu_render_us stays within one. The GPU frame time is
// not derived from this report: the caller passes it in counts, together with the marker bits that
// also go into the quality word.
std::size_t format_driver_report(std::span<char> out, std::int64_t pid, const char* session_id, std::uint64_t device,
                                 std::uint64_t swapchain, const VkLatencyTimingsFrameReportNV& report,
                                 std::uint32_t timing_count, const DriverReportCounts& counts) {
    const VkLatencyTimingsFrameReportNV& r = report;
    return MessageWriter(out)
        .begin("timing", "measurement", "driver-report", pid)
        .word("session_id", session_id)
        .handle("device", device)
        .handle("swapchain", swapchain)
        .number("present_id", r.presentID)
        .word("quality", driver_report_quality(report, counts.marker_bits))
        .number("timing_count", timing_count)
        .number("sample_count", counts.sample_count)
        .number("driver_report_count", counts.driver_report_count)
        .number("driver_report_duplicate_count", counts.duplicate_count)
        .number("marker_bits", counts.marker_bits)
        .boolean("vk_nv_low_latency2_advertised", counts.low_latency2_advertised)
        .boolean("vk_nv_low_latency2_requested", counts.low_latency2_requested)
        .boolean("vk_nv_low_latency2_functions", counts.low_latency2_functions)
        .number("gpu_frame_time_us", counts.gpu_frame_time_us)
        .number("gpu_render_us", elapsed_us(r.gpuRenderStartTimeUs, r.gpuRenderEndTimeUs))
        .number("render_submit_us", elapsed_us(r.renderSubmitStartTimeUs, r.renderSubmitEndTimeUs))
        .number("render_present_us", elapsed_us(r.presentStartTimeUs, r.gpuRenderEndTimeUs))
        .number("input_to_present_us", elapsed_us(r.inputSampleTimeUs, r.presentEndTimeUs))
        .number("input_sample_us", r.inputSampleTimeUs)
        .number("sim_start_us", r.simStartTimeUs)
        .number("sim_end_us", r.simEndTimeUs)
        .number("render_submit_start_us", r.renderSubmitStartTimeUs)
        .number("render_submit_end_us", r.renderSubmitEndTimeUs)
        .number("present_start_us", r.presentStartTimeUs)
        .number("present_end_us", r.presentEndTimeUs)
        .number("driver_start_us", r.driverStartTimeUs)
        .number("driver_end_us", r.driverEndTimeUs)
        .number("os_render_queue_start_us", r.osRenderQueueStartTimeUs)
        .number("os_render_queue_end_us", r.osRenderQueueEndTimeUs)
        .number("gpu_render_start_us", r.gpuRenderStartTimeUs)
        .number("gpu_render_end_us", r.gpuRenderEndTimeUs)
        .finish();
}

// ---------------------------------------------------------------------------------------------
// Senders.

bool layer_enabled() { return std::getenv("DIZIZORED_LATENCY_LAYER") != nullptr || std::getenv("DIZIZORED") != nullptr; }

void layer_loaded() {
    // Only the presence of one of the two variables counts, not its value, so an empty one or "0"
    // also switches this report on.
    if (!layer_enabled()) return;
    send_status_event("layer-loaded", VK_NULL_HANDLE, 0, 1, {});
}

void send_status_event_once(const char* event, std::atomic<bool>& flag) {
    // Asked before the flag is touched, so a call made while the layer is disabled does not use up
    // the one report.
    if (!layer_enabled()) return;
    bool expected = false;
    // When several threads arrive together the exchange succeeds for exactly one of them. The flag
    // is set before the message goes out, so a message that no listener received is not repeated.
    if (!flag.compare_exchange_strong(expected, true)) return;
    send_status_event(event, VK_NULL_HANDLE, 0, 1, {});
}

void send_status_event(const char* event, VkDevice device, std::uint64_t swapchain, std::uint64_t count,
                       const DeviceTelemetryFlags& flags) {
    // Does not ask layer_enabled(), so that decision lies with the caller. Capturing by reference
    // is fine in all these senders, because the lambda has finished before the function returns.
    format_and_send<kGenericStatusBytes>([&](std::span<char> out) {
        return format_status_event(out, process_id(), event, handle_value(device), swapchain, count, flags);
    });
}

void send_swapchain_event(const char* event, VkDevice device, std::uint64_t swapchain,
                          const VkSwapchainCreateInfoKHR* create_info, std::uint64_t live_swapchain_count,
                          bool latency_mode, const DeviceTelemetryFlags& flags) {
    format_and_send<kSwapchainStatusBytes>([&](std::span<char> out) {
        return format_swapchain_event(out, process_id(), event, handle_value(device), swapchain, create_info,
                                      live_swapchain_count, latency_mode, flags);
    });
}

void send_latency_sleep_mode_event(const char* event, VkDevice device, std::uint64_t swapchain, std::uint64_t count,
                                   VkResult result, bool has_sleep_mode, const VkLatencySleepModeInfoNV& sleep_mode_info,
                                   std::uint64_t duplicate_count, std::uint64_t present_count,
                                   const DeviceTelemetryFlags& flags) {
    format_and_send<kSleepModeStatusBytes>([&](std::span<char> out) {
        return format_latency_sleep_mode_event(out, process_id(), event, handle_value(device), swapchain, count, result,
                                               has_sleep_mode, sleep_mode_info, duplicate_count, present_count, flags);
    });
}

// Takes g_mutex itself, so it must be called without holding it. Everything is copied out and the
// lock is released on return, which keeps formatting and the system call for sending outside the
// lock.
FlowSnapshot flow_snapshot(VkDevice device, std::uint64_t swapchain) {
    FlowSnapshot snapshot;
    std::lock_guard lock(g_mutex);
    // A device that is not on record leaves the default values in place and is no error. The
    // record pointer may be used only while the lock is held, since another thread could otherwise
    // change or remove the record.
    if (const DeviceContext* record = g_devices->find(handle_value(device))) {
        snapshot.extensions = record->extensions;
        snapshot.marker_count = record->marker_count;
        snapshot.latest_marker_present_id = record->latest_marker_present_id;
        snapshot.last_present_id_by_group = record->last_present_id_by_group;
        snapshot.live_swapchain_count = live_swapchain_count_locked(device);
    }
    // Looked up independently of the device, so either half can be filled without the other. The
    // id reported as last_vulkan_present_id comes from the record's last_app_present_id.
    if (const SwapchainContext* record = g_swapchains->find(swapchain)) {
        snapshot.swapchain_latency_mode = record->latency_mode;
        snapshot.present_count = record->present_count;
        snapshot.last_vulkan_present_id = record->last_app_present_id;
        snapshot.last_driver_report_present_id = record->last_driver_report_present_id;
        snapshot.driver_report_duplicate_count = record->driver_report_duplicate_count;
    }
    return snapshot;
}

// Takes a finished snapshot instead of making one, so the caller decides which moment the event
// describes and no lock is needed here.
void send_flow_state_event(const char* event, VkDevice device, std::uint64_t swapchain, VkQueue queue,
                           std::uint64_t count, VkResult result, int queue_type, std::uint64_t sleep_value,
                           const FlowSnapshot& snapshot) {
    format_and_send<kFlowStateStatusBytes>([&](std::span<char> out) {
        return format_flow_state_event(out, process_id(), event, handle_value(device), swapchain, handle_value(queue),
                                       count, result, queue_type, sleep_value, snapshot);
    });
}

void send_present_pacing_sample(VkDevice device, std::uint64_t swapchain, std::uint64_t frametime_us,
                                std::uint64_t present_count) {
    // Four senders share this buffer size: present pacing, display latency, inject debug and wait
    // result. A field added to one of their formatters has to fit it at full length, with 20
    // digits for a 64-bit number.
    format_and_send<kSmallMessageBytes>([&](std::span<char> out) {
        return format_present_pacing_sample(out, process_id(), telemetry_session_id(), handle_value(device), swapchain,
                                            frametime_us, present_count);
    });
}

void send_display_latency_sample(VkDevice device, std::uint64_t swapchain, std::uint64_t present_id,
                                 std::uint64_t display_latency_us) {
    format_and_send<kSmallMessageBytes>([&](std::span<char> out) {
        return format_display_latency_sample(out, process_id(), telemetry_session_id(), handle_value(device),
                                             swapchain, present_id, display_latency_us);
    });
}

void send_inject_debug_event(VkDevice device, std::uint64_t swapchain, std::uint64_t count, bool chain_has_present_id,
                             bool present_id_at_head, bool want_inject, std::uint64_t injected_present_id) {
    format_and_send<kSmallMessageBytes>([&](std::span<char> out) {
        return format_inject_debug_event(out, process_id(), handle_value(device), swapchain, count,
                                         chain_has_present_id, present_id_at_head, want_inject, injected_present_id);
    });
}

void send_wait_result_debug(VkDevice device, std::uint64_t swapchain, std::uint64_t present_id, int result,
                            std::uint64_t display_latency_us) {
    format_and_send<kSmallMessageBytes>([&](std::span<char> out) {
        return format_wait_result_debug(out, process_id(), handle_value(device), swapchain, present_id, result,
                                        display_latency_us);
    });
}

void send_marker_timing_sample(VkDevice device, std::uint64_t swapchain, std::uint64_t present_id,
                               const MarkerTiming& timing, std::uint64_t sample_count,
                               const DeviceTelemetryFlags& flags) {
    // Shares its size with send_driver_report, whose message has more fields, so the constant has
    // to follow the needs of the longer one.
    format_and_send<kLatencySampleBytes>([&](std::span<char> out) {
        return format_marker_timing_sample(out, process_id(), telemetry_session_id(), handle_value(device), swapchain,
                                           present_id, timing, sample_count, flags);
    });
}

void send_marker_coverage_event(VkDevice device, std::uint64_t swapchain, std::uint64_t count,
                                const MarkerCounts& counts, const DeviceTelemetryFlags& flags) {
    // The size has to hold eleven counts with their long keys besides the flags, and it must grow
    // if a marker slot is added.
    format_and_send<kMarkerCoverageBytes>([&](std::span<char> out) {
        return format_marker_coverage_event(out, process_id(), handle_value(device), swapchain, count, counts, flags);
    });
}

void send_base_frame_marker_sample(VkDevice device, std::uint64_t swapchain, std::uint64_t base_frame_id,
                                   std::uint64_t frametime_us, std::int64_t marker) {
    format_and_send<kBaseFrameSampleBytes>([&](std::span<char> out) {
        return format_base_frame_marker_sample(out, process_id(), telemetry_session_id(), handle_value(device),
                                               swapchain, base_frame_id, frametime_us, marker);
    });
}

// The longest list of fields in the file. If a new field pushes it past the buffer, the formatter
// returns 0 and the whole report is missing at the listener with no other sign, so the size
// constant has to be raised along with it.
void send_driver_report(VkDevice device, std::uint64_t swapchain, const VkLatencyTimingsFrameReportNV& report,
                        std::uint32_t timing_count, const DriverReportCounts& counts) {
    format_and_send<kLatencySampleBytes>([&](std::span<char> out) {
        return format_driver_report(out, process_id(), telemetry_session_id(), handle_value(device), swapchain, report,
                                    timing_count, counts);
    });
}

}  // namespace dzlayer

// The library's load-time constructor: the one report that does not wait for a Vulkan call.
__attribute__((constructor)) static void dzlayer_on_library_load() { dzlayer::layer_loaded(); }
