// Test support: a synthetic /proc for the GPU client census. Each process is a directory named
// by its pid with "comm", "status" and an "fd" directory of symbolic links, like the kernel's.
// The links are never followed by the census, so they may name device nodes that do not exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/rtd3_fixture.hpp"

namespace vztest {

inline std::string proc_status_with_uids(const std::string& name, const std::string& uid_fields) {
    return "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nUid:" + uid_fields +
           "\nGid:\t0\t0\t0\t0\nGroups:\t\n";
}

struct FakeProcess {
    std::uint32_t pid = 0;
    std::optional<std::string> name;   // written to "comm" with its newline
    std::vector<std::string> fds;      // link targets of descriptors 0, 1, 2, ...
    std::optional<std::string> status; // "status" file; absent when none
};

// A process run by root whose descriptors are the given link targets.
inline FakeProcess fake_process(std::uint32_t pid, const std::string& name, std::vector<std::string> fds,
                                const std::string& uids = "\t0\t0\t0\t0") {
    return FakeProcess{pid, name, std::move(fds), proc_status_with_uids(name, uids)};
}

class ProcTree {
public:
    explicit ProcTree(std::string root) : root_(std::move(root)) { std::filesystem::create_directories(root_); }

    const std::string& root() const { return root_; }

    void add(const FakeProcess& process) {
        const std::string dir = root_ + "/" + std::to_string(process.pid);
        std::filesystem::create_directories(dir + "/fd");
        if (process.name) replace_file(dir + "/comm", *process.name + "\n");
        if (process.status) replace_file(dir + "/status", *process.status);
        for (std::size_t fd = 0; fd < process.fds.size(); ++fd) {
            std::filesystem::create_symlink(process.fds[fd], dir + "/fd/" + std::to_string(fd));
        }
    }

    void remove(std::uint32_t pid) {
        std::error_code ignored;
        std::filesystem::remove_all(root_ + "/" + std::to_string(pid), ignored);
    }

private:
    std::string root_;
};

}  // namespace vztest
