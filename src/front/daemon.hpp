// Start-up, signals and shutdown of the daemon process.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

// What the command line asks for: serve on a socket path, or end at once with a status
// after printing text on standard output or standard error.
struct CommandLine {
    bool serve = true;
    std::string socket_path = "/run/vuzazazide.sock";
    int exit_status = 0;
    std::string stdout_text;
    std::string stderr_text;
};

// Reads the arguments after the program name, left to right.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

// "vuzazazide 0.8.3 (<build id>)".
std::string version_text();

// Checks that path fits a unix socket address (not empty, shorter than sun_path).
Status check_socket_path(const std::string& path);

// Creates the parent directory, replaces a stale socket, binds, listens and sets mode 0666.
// The result is the listening descriptor (close-on-exec).
Result<int> prepare_socket(const std::string& path);

// The whole daemon: returns the exit status for failures before serving; never returns
// once the accept loop runs (shutdown ends the process from the signal thread).
int run_daemon(const std::vector<std::string>& arguments);
