// What the fuzz targets share: a property that does not hold ends the run with a message
// (libFuzzer keeps the input beside it); an input that stands for several files is split at one
// separator byte; targets that read files get a scratch directory, removed when the run ends.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The byte that separates the files of one input (ASCII record separator).
constexpr char section_separator = '\x1e';

// The input cut at every separator; always at least one (possibly empty) section.
inline std::vector<std::string_view> split_sections(std::string_view input) {
    std::vector<std::string_view> sections;
    for (;;) {
        const std::size_t end = input.find(section_separator);
        sections.push_back(input.substr(0, end));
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
