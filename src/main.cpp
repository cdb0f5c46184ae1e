/*
 * Passes the arguments after the program name to run_daemon.
 */
#include <string>
#include <vector>

#include "front/daemon.hpp"

int main(int argc, char** argv) {
    // With argc 0 there is no program name to skip, and the list stays empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return run_daemon(arguments);
}
