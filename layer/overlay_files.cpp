#include "overlay_files.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace dzlayer {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[at], or 0 when it is not one
// (overlongs, surrogates and code points above U+10FFFF count as malformed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    unsigned char second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
    return length;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// The UTF-8 encodings of Unicode's White_Space code points (the set the daemon trims).
constexpr std::array<std::string_view, 25> kUnicodeSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// In valid UTF-8 a matching encoded sequence at either end is always a whole code point.
std::string_view trim_unicode_spaces(std::string_view text) {
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::string_view space : kUnicodeSpaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

// True when others than the owner may create names in the directory of path (/tmp, /dev/shm):
// a name there may have been planted by another user.
bool in_shared_directory(const char* path) {
    const char* slash = std::strrchr(path, '/');
    std::string directory = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0;
}

bool owned_by_us_or_root(uid_t owner) { return owner == 0 || owner == ::getuid() || owner == ::geteuid(); }

}  // namespace

std::optional<std::string_view> overlay_env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    std::string_view text = trim_unicode_spaces(value);
    if (text.empty()) return std::nullopt;
    return text;
}

int open_overlay_file(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    bool shared = in_shared_directory(path);
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (shared ? O_NOFOLLOW : 0);
    int fd = ::open(path, flags);
    if (fd < 0) return -1;
    struct stat info {};
    bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
                    static_cast<std::uint64_t>(info.st_size) <= kOverlayFileMaxBytes &&
                    (!shared || owned_by_us_or_root(info.st_uid));
    if (!readable) {
        ::close(fd);
        return -1;
    }
    return fd;
}

OverlayLineReader::OverlayLineReader(const char* path) : fd_(open_overlay_file(path)) {}

OverlayLineReader::~OverlayLineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool OverlayLineReader::next_byte(char& byte) {
    if (chunk_position_ == chunk_size_) {
        if (at_end_ || fd_ < 0 || total_read_ >= kOverlayFileMaxBytes) return false;
        std::size_t wanted = sizeof chunk_;
        if (kOverlayFileMaxBytes - total_read_ < wanted) wanted = static_cast<std::size_t>(kOverlayFileMaxBytes - total_read_);
        ssize_t got;
        do {
            got = ::read(fd_, chunk_, wanted);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            at_end_ = true;
            return false;
        }
        chunk_size_ = static_cast<std::size_t>(got);
        chunk_position_ = 0;
        total_read_ += chunk_size_;
    }
    byte = chunk_[chunk_position_++];
    return true;
}

bool OverlayLineReader::next_line(std::string_view& line) {
    std::size_t length = 0;
    char byte;
    bool any = false;
    while (next_byte(byte)) {
        any = true;
        if (byte == '\n') break;
        if (length + 1 < sizeof line_) {
            line_[length++] = byte;
            continue;
        }
        // The buffer is full: the line ends here and what is left of it is dropped.
        while (byte != '\n' && next_byte(byte)) {
        }
        break;
    }
    line = std::string_view(line_, length);
    return any;
}

}  // namespace dzlayer
