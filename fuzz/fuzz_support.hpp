// What the fuzz targets share: a property that does not hold ends the run with a message
// (libFuzzer keeps the input beside it); a piece of an input goes to the code under test in a
// buffer of exactly its size; an input that stands for several files is split at one separator
// byte; targets that read files get a scratch directory, removed when the run ends.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fuzz_support {

// Where the harness's own messages go: standard error, unless a target moves them (it takes
// standard error over while the code under test runs).
inline int& message_fd() {
    static int fd = STDERR_FILENO;
    return fd;
}

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
    ::dprintf(message_fd(), "%s: %s: %.*s\n", program_invocation_short_name, what, static_cast<int>(detail.size()),
              detail.data());
    std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) broken(what, detail);
}

// A copy of bytes in a heap buffer of exactly their size. A piece of the input is handed over
// in one, so that AddressSanitizer reports a read past its end: on the input itself such a read
// would find the bytes that follow the piece, and in a std::string its terminating NUL.
class ExactBytes {
public:
    explicit ExactBytes(std::string_view bytes)
        : data_(std::make_unique_for_overwrite<char[]>(bytes.size())), size_(bytes.size()) {
        if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
    }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

// The byte that separates the files of one input (ASCII record separator).
constexpr char section_separator = '\x1e';

// The sections of an input: views of buffers of their exact sizes, which this owns.
struct Sections {
    std::vector<std::string_view> views;
    std::vector<ExactBytes> buffers;
};

// The input cut at every separator; always at least one (possibly empty) section.
inline Sections split_sections(std::string_view input) {
    Sections sections;
    for (;;) {
        const std::size_t end = input.find(section_separator);
        sections.views.push_back(sections.buffers.emplace_back(input.substr(0, end)).view());
        if (end == std::string_view::npos) return sections;
        input.remove_prefix(end + 1);
    }
}

// A fresh directory "vz-<name>-XXXXXX", in /dev/shm when it is writable (the targets write and
// fsync files for every input: memory is faster than a disk), else in /tmp. Removed at exit.
// Made once per program.
inline const std::filesystem::path& scratch_dir(const char* name) {
    static std::filesystem::path made;
    if (!made.empty()) return made;
    std::string pattern =
        std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += std::string("/vz-") + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) broken("cannot make the scratch directory", pattern);
    made = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    });
    return made;
}

}  // namespace fuzz_support
