// How the overlay reaches the outside world: the environment texts that name its files, and
// reading those files line by line without ever stalling or flooding the game's present thread.
// The files belong to the user, the daemon or anyone who can write to /tmp, so each one is opened
// non-blocking and close-on-exec, read only when it is a regular file, and never past a cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dzlayer {

// Longest line the overlay files hold: lines are read through a buffer of this many bytes, so
// at most one byte less at a time.
inline constexpr std::size_t kOverlayLineBufferBytes = 512;
// Files larger than this are treated as absent, and reading never goes past it.
inline constexpr std::uint64_t kOverlayFileMaxBytes = 64 * 1024;

// The variable's value the way the daemon reads a path from its environment: set, valid UTF-8,
// Unicode white space trimmed at both ends, and not empty afterwards; otherwise none. The view
// points into the environment.
std::optional<std::string_view> overlay_env_text(const char* name);

// Opens path for reading the safe way: O_NONBLOCK, close-on-exec, and only a regular file of at
// most kOverlayFileMaxBytes. In a directory anyone may write to (/tmp, /dev/shm), a symbolic link
// is not followed and the file must belong to this process's real or effective user or to root,
// since another user could have put it there. Returns the descriptor, or -1.
int open_overlay_file(const char* path);

// The lines of a file opened with open_overlay_file, read through fixed buffers (nothing is
// allocated). A line longer than kOverlayLineBufferBytes - 1 bytes is cut there and the rest of
// it, up to its newline, is skipped. A missing file simply has no lines.
class OverlayLineReader {
public:
    explicit OverlayLineReader(const char* path);
    ~OverlayLineReader();
    OverlayLineReader(const OverlayLineReader&) = delete;
    OverlayLineReader& operator=(const OverlayLineReader&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The next line without its newline, valid until the next call; false at the end.
    bool next_line(std::string_view& line);

private:
    // The next byte of the file; false at its end, on a read error or at the size cap.
    bool next_byte(char& byte);

    int fd_ = -1;
    std::uint64_t total_read_ = 0;
    std::size_t chunk_size_ = 0;
    std::size_t chunk_position_ = 0;
    bool at_end_ = false;
    char chunk_[4096];
    char line_[kOverlayLineBufferBytes];
};

}  // namespace dzlayer
