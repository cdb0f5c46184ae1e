// What /proc tells of processes beyond their stat line: which processes it lists, and the ids
// on a status file's "Uid:" line. Read as files the processes control: bounded, never blocking.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The real, effective, saved and file-system uid of the one "Uid:" line of a /proc/<pid>/status
// text; none when there is no such line, there are two (not the kernel's file), or the line does
// not hold exactly four 32-bit decimal numbers.
std::optional<std::array<std::uint32_t, 4>> status_uids(std::string_view status_text);

// status_uids of <process_root>/<pid>/status; none when it cannot be read.
std::optional<std::array<std::uint32_t, 4>> process_uids(std::uint32_t pid, const std::string& process_root = "/proc");

// Calls visit for every process /proc lists now, with its pid and a descriptor of /proc for
// reads relative to it (valid during the call). Entries that are not pids are passed over.
void for_each_process(const std::function<void(std::uint32_t pid, int proc_fd)>& visit);
