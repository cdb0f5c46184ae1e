// A stand-in for the worker program, run as its "interpreter": argv[1] is the program file,
// read here as a script of one command per line, and the rest are the worker's flags.
//
//   out TEXT            TEXT and a line feed on standard output (\n, \t, \\, \xHH decoded)
//   out-nolf TEXT       TEXT alone on standard output
//   err TEXT            TEXT and a line feed on standard error
//   bytes COUNT CHAR    COUNT times CHAR on standard output, no line feed
//   report              one line: a JSON object with argv, ids, groups, session, environment,
//                       open descriptors, signal mask and ignored signals, standard input
//   trap SIG FILE       on SIG append "SIG\n" to FILE ("-": standard output) and go on
//   ignore SIG          ignore SIG
//   wait-signal         wait until a trapped signal has arrived (since the last wait)
//   grandchild FILE     fork a helper that keeps standard output and error open, writes its
//                       pid to FILE.pid, appends "INT\n" or "TERM\n" to FILE for each of those
//                       signals and goes on, for ever
//   grandchild-setsid FILE  the same, in a session of its own (out of the worker's group)
//   grandchild-orphan FILE  the same as grandchild-setsid, forked by a process that exits at
//                       once, so the helper is re-parented (to the daemon, its subreaper)
//   escape SHAPE FILE   a helper that leaves the job's group, session and mark (see escape())
//   chain COUNT FILE    COUNT helpers, each the child of the one before and in a session of its
//                       own, ignoring INT, TERM and HUP, each appending its pid to FILE, for ever
//   growing-chain FILE  the same, whose last helper adds another every 20 ms, until FILE.stop
//                       exists or the chain has 250
//   close-output        standard output and error to /dev/null from now on
//   touch FILE          create FILE
//   sleep MS            sleep
//   repeat MS TEXT      for ever: TEXT and a line feed, then sleep MS
//   raise SIG           send SIG to itself (default disposition); STOP stops it until continued
//   exit CODE           end with CODE (the end of the script ends with 0)
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

const std::map<std::string, int> kSignals = {
    {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"USR1", SIGUSR1}, {"PIPE", SIGPIPE}, {"KILL", SIGKILL},
    {"STOP", SIGSTOP}, {"CONT", SIGCONT},
};

// Where a trapped signal is recorded, per signal; prepared before the handler is installed.
std::string g_trap_files[NSIG];
const char* g_trap_names[NSIG];
volatile sig_atomic_t g_trapped = 0;

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

extern "C" void record_signal(int number);

// Trapped signals are handled one at a time, lowest number first when several are pending, so
// a file records them in the order they were sent whatever the scheduling.
void trap_signal(int number) {
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigfillset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
}

extern "C" void record_signal(int number) {
    int saved = errno;
    const std::string& file = g_trap_files[number];
    char line[16];
    std::size_t length = std::strlen(g_trap_names[number]);
    std::memcpy(line, g_trap_names[number], length);
    line[length++] = '\n';
    int fd = file == "-" ? 1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        (void)!::write(fd, line, length);
        if (fd != 1) ::close(fd);
    }
    g_trapped = 1;
    errno = saved;
}

std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char kind = text[++i];
        if (kind == 'n') out.push_back('\n');
        else if (kind == 't') out.push_back('\t');
        else if (kind == 'x' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else out.push_back(kind);
    }
    return out;
}

std::string status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    }
    return "";
}

nlohmann::json report(int argc, char** argv) {
    nlohmann::json object;
    object["argv"] = std::vector<std::string>(argv, argv + argc);
    object["uid"] = ::getuid();
    object["euid"] = ::geteuid();
    object["gid"] = ::getgid();
    object["egid"] = ::getegid();
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    object["groups"] = groups;
    object["pid"] = ::getpid();
    object["sid"] = ::getsid(0);
    nlohmann::json env = nlohmann::json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        env[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    object["env"] = env;
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            int fd = std::atoi(entry->d_name);
            if (fd != ::dirfd(dir)) fds.push_back(fd);
        }
        ::closedir(dir);
    }
    std::sort(fds.begin(), fds.end());
    object["fds"] = fds;
    object["sig_blocked"] = status_field("SigBlk");
    object["sig_ignored"] = status_field("SigIgn");
    char target[256] = {};
    (void)!::readlink("/proc/self/fd/0", target, sizeof target - 1);
    object["stdin"] = target;
    return object;
}


// The environment of a process that asked for one of its own, as Python's
// subprocess.Popen(env=...) gives it: nothing of its parent's, the job's mark included.
char* own_environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LANG=C"), nullptr};

[[noreturn]] void exec_sleep(char* const* environment) {
    char name[] = "sleep";
    char seconds[] = "3600";
    char* argv[] = {name, seconds, nullptr};
    ::execve("/bin/sleep", argv, environment);
    ::_exit(127);
}

// Writes over the memory that /proc/<pid>/environ shows, as setproctitle does to make room for a
// long title: the environment as the kernel reads it holds the mark no more.
void retitle() {
    if (environ == nullptr || environ[0] == nullptr) return;
    char* first = environ[0];
    char* last = first;
    for (char** entry = environ; *entry != nullptr; ++entry) last = std::max(last, *entry + std::strlen(*entry));
    std::memset(first, 0, static_cast<std::size_t>(last - first));
    std::strcpy(first, "retitled helper");
    ::prctl(PR_SET_NAME, "retitled");
}

// A helper that leaves everything the job's process group, session and mark could show: in a
// session of its own, deaf to INT, TERM and HUP, with its pid in FILE.pid, then, by shape:
//   cleared-env  runs sleep with an empty environment (env -i)
//   own-env      runs sleep with an environment of its own (Popen with env=...)
//   retitled     writes over its environment as setproctitle does
//   huge-env     runs sleep with its environment, 1.2 MiB more in front of it
//   lone-thread  its main thread ends while another thread runs on (it shows as a zombie)
// The worker goes on once the helper is in place.
bool escape(const std::string& shape, const std::string& file) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    if (::fork() == 0) {
        ::setsid();
        for (int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_IGN);
        int pid_file = ::open((file + ".pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        write_all(pid_file, std::to_string(::getpid()) + "\n");
        ::close(pid_file);
        // A helper that runs another program tells it is in place by the exec, which closes the
        // pipe; the others write to it.
        if (shape == "cleared-env") {
            char* nothing[] = {nullptr};
            exec_sleep(nothing);
        } else if (shape == "own-env") {
            exec_sleep(own_environment);
        } else if (shape == "huge-env") {
            std::vector<std::string> entries;
            for (int i = 0; i < 10; ++i) entries.push_back("FILLER" + std::to_string(i) + "=" + std::string(120 * 1024, 'x'));
            std::vector<char*> environment;
            for (auto& entry : entries) environment.push_back(entry.data());
            for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
            environment.push_back(nullptr);
            exec_sleep(environment.data());
        } else if (shape == "retitled") {
            retitle();
            write_all(ready[1], "r");
            for (;;) ::pause();
        } else if (shape == "lone-thread") {
            std::thread([] {
                for (;;) ::pause();
            }).detach();
            write_all(ready[1], "r");
            ::syscall(SYS_exit, 0);
        }
        ::_exit(126);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    // Read whole and closed, so that the report sees only what the worker was given.
    std::stringstream script;
    {
        std::ifstream file(argv[1]);
        if (!file) return 66;
        script << file.rdbuf();
    }
    std::string line;
    while (std::getline(script, line)) {
        std::string command = line.substr(0, line.find(' '));
        std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : "";
        if (command == "out") {
            write_all(1, decode(rest) + "\n");
        } else if (command == "out-nolf") {
            write_all(1, decode(rest));
        } else if (command == "err") {
            write_all(2, decode(rest) + "\n");
        } else if (command == "bytes") {
            long long count = std::stoll(rest.substr(0, rest.find(' ')));
            std::string chunk(65536, rest.back());
            while (count > 0) {
                std::size_t now = static_cast<std::size_t>(std::min<long long>(count, 65536));
                write_all(1, chunk.substr(0, now));
                count -= static_cast<long long>(now);
            }
        } else if (command == "report") {
            write_all(1, report(argc, argv).dump() + "\n");
        } else if (command == "trap") {
            std::string name = rest.substr(0, rest.find(' '));
            int number = kSignals.at(name);
            g_trap_files[number] = rest.substr(name.size() + 1);
            g_trap_names[number] = kSignals.find(name)->first.c_str();
            trap_signal(number);
        } else if (command == "ignore") {
            ::signal(kSignals.at(rest), SIG_IGN);
        } else if (command == "grandchild" || command == "grandchild-setsid" || command == "grandchild-orphan") {
            // The worker goes on only once the helper has its handlers and has written its pid.
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0) return 70;
            auto run_helper = [&] {
                if (command != "grandchild") ::setsid();
                for (const char* name : {"INT", "TERM"}) {
                    int number = kSignals.at(name);
                    g_trap_files[number] = rest;
                    g_trap_names[number] = kSignals.find(name)->first.c_str();
                    trap_signal(number);
                }
                int pid_file = ::open((rest + ".pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                write_all(pid_file, std::to_string(::getpid()) + "\n");
                ::close(pid_file);
                write_all(ready[1], "r");
                for (;;) ::pause();
            };
            if (command == "grandchild-orphan") {
                pid_t middle = ::fork();
                if (middle == 0) {
                    if (::fork() == 0) run_helper();
                    ::_exit(0);
                }
                while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
                }
            } else if (::fork() == 0) {
                run_helper();
            }
            ::close(ready[1]);
            char byte;
            while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(ready[0]);
        } else if (command == "escape") {
            const std::string shape = rest.substr(0, rest.find(' '));
            const std::string file = rest.substr(shape.size() + 1);
            if (!escape(shape, file)) return 70;
        } else if (command == "chain" || command == "growing-chain") {
            const bool growing = command == "growing-chain";
            const int count = growing ? 250 : std::stoi(rest.substr(0, rest.find(' ')));
            const std::string file = growing ? rest : rest.substr(rest.find(' ') + 1);
            // The worker goes on once the chain is there (a growing one: its first helper).
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0) return 70;
            if (::fork() == 0) {
                for (int level = 1;; ++level) {
                    ::setsid();
                    for (int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_IGN);
                    int pids = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
                    write_all(pids, std::to_string(::getpid()) + "\n");
                    ::close(pids);
                    if (level == (growing ? 1 : count)) write_all(ready[1], "r");
                    if (level == count) break;
                    if (growing) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        if (::access((file + ".stop").c_str(), F_OK) == 0) break;
                    }
                    if (::fork() != 0) break;  // this one stays; its child goes on down
                }
                for (;;) ::pause();
            }
            ::close(ready[1]);
            char byte;
            while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(ready[0]);
        } else if (command == "wait-signal") {
            while (!g_trapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            g_trapped = 0;
        } else if (command == "close-output") {
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::close(null);
        } else if (command == "touch") {
            ::close(::open(rest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
        } else if (command == "repeat") {
            auto interval = std::chrono::milliseconds(std::stoll(rest.substr(0, rest.find(' '))));
            std::string text = decode(rest.substr(rest.find(' ') + 1)) + "\n";
            for (;;) {
                write_all(1, text);
                std::this_thread::sleep_for(interval);
            }
        } else if (command == "raise") {
            ::signal(kSignals.at(rest), SIG_DFL);
            ::kill(::getpid(), kSignals.at(rest));
            ::pause();
        } else if (command == "exit") {
            return std::atoi(rest.c_str());
        } else if (!command.empty()) {
            write_all(2, "fake worker: unknown command " + command + "\n");
            return 65;
        }
    }
    return 0;
}
