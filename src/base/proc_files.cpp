/*
 * Finds processes and their uids through the proc file system. process_uids reads a status file
 * under a size cap and passes the text to status_uids, which parses it without touching a file;
 * for_each_process walks /proc and leaves further reads to its callback. An unreadable file and a
 * malformed text both give an empty optional, so the caller cannot tell them apart.
 */
#include "base/proc_files.hpp"

#include <dirent.h>

#include <memory>

#include "base/bounded_file.hpp"
#include "base/decimal_text.hpp"

namespace {

// A status file is a few kilobytes; a larger one is not the kernel's.
constexpr std::size_t kStatusCap = 64 * 1024;
// The largest pid Linux hands out (PID_MAX_LIMIT).
constexpr std::uint32_t kMaxPid = 4194304;

}  // namespace

std::optional<std::array<std::uint32_t, 4>> status_uids(std::string_view status_text) {
    std::optional<std::string_view> uid_line;
    while (!status_text.empty()) {
        const std::size_t end = std::min(status_text.find('\n'), status_text.size());
        std::string_view line = status_text.substr(0, end);
        // When the last line has no line feed, end + 1 lies past the text, and remove_prefix
        // beyond the size is undefined.
        status_text.remove_prefix(std::min(end + 1, status_text.size()));
        if (!line.starts_with("Uid:")) continue;
        // The scan goes on after the first match so that a second "Uid:" line is noticed.
        if (uid_line) return std::nullopt;
        uid_line = line.substr(4);
    }
    if (!uid_line) return std::nullopt;
    std::array<std::uint32_t, 4> ids{};
    std::size_t count = 0;
    std::string_view fields = *uid_line;
    for (;;) {
        const std::size_t start = fields.find_first_not_of(" \t\r\v\f");
        if (start == std::string_view::npos) break;
        fields.remove_prefix(start);
        const std::size_t end = std::min(fields.find_first_of(" \t\r\v\f"), fields.size());
        auto id = parse_decimal_u32(fields.substr(0, end));
        // The count is checked before the store, so a fifth number ends the parse instead of
        // writing past the array.
        if (!id || count == ids.size()) return std::nullopt;
        ids[count++] = *id;
        fields.remove_prefix(end);
    }
    if (count != ids.size()) return std::nullopt;
    return ids;
}

std::optional<std::array<std::uint32_t, 4>> process_uids(std::uint32_t pid, const std::string& process_root) {
    std::string path = process_root;
    // "/proc" and "/proc/" both lead to "/proc/42/status" for pid 42.
    if (path.empty() || path.back() != '/') path += '/';
    auto status = read_bounded_file(path + std::to_string(pid) + "/status", {.max_bytes = kStatusCap});
    if (!status) return std::nullopt;
    return status_uids(*status);
}

void for_each_process(const std::function<void(std::uint32_t pid, int proc_fd)>& visit) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc"), ::closedir);
    if (!listing) return;
    // The descriptor belongs to listing, which closes it on return or when visit throws; visit
    // must not close it.
    const int proc_fd = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        auto pid = parse_decimal_u32(entry->d_name);
        if (!pid || *pid == 0 || *pid > kMaxPid) continue;
        visit(*pid, proc_fd);
    }
}
