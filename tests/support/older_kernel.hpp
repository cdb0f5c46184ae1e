// Test support: runs a program as Linux 6.1 (Debian 12's kernel) would, on a newer kernel. A
// seccomp filter makes the calls that came later fail as 6.1 fails them:
//   pidfd_send_signal with any flag            EINVAL  (flags arrived in 6.9)
//   pidfd_open with PIDFD_THREAD               EINVAL  (6.9)
//   get/setsockopt SO_PEERPIDFD, SO_PASSPIDFD  ENOPROTOOPT  (6.5)
// With VZTEST_LINUX_6_1 set in the test's environment, spawn() installs it in every program it
// starts, so a whole test table runs once on each kernel behaviour.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vztest {

inline bool emulating_linux_6_1() {
    const char* value = std::getenv("VZTEST_LINUX_6_1");
    return value != nullptr && *value != '\0';
}

// Async-signal-safe: meant for a forked child before exec. False when it could not be installed.
inline bool install_linux_6_1_filter() {
    constexpr unsigned kPidfdThread = 0200;  // O_EXCL
    constexpr unsigned kSoPassPidfd = 76;
    constexpr unsigned kSoPeerPidfd = 77;
    constexpr unsigned kAllow = SECCOMP_RET_ALLOW;
    constexpr unsigned kInvalid = SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA);
    constexpr unsigned kNoOption = SECCOMP_RET_ERRNO | (ENOPROTOOPT & SECCOMP_RET_DATA);
    auto argument = [](int index) { return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * index); };
    // Jump offsets count the instructions skipped.
    sock_filter program[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 10),  // else 12: allow
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 9, 0),  // 13
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 11, 0),        // 16
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getsockopt, 1, 0),         // 7
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 5),         // 7, else 12
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 3),  // else 12
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSoPassPidfd, 9, 0),  // 20
        /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSoPeerPidfd, 8, 0),  // 20
        /* 12 */ BPF_STMT(BPF_RET | BPF_K, kAllow),
        /* 13 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(3)),
        /* 14 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),  // else 19
        /* 15 */ BPF_STMT(BPF_RET | BPF_K, kAllow),
        /* 16 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
        /* 17 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kPidfdThread, 1, 0),  // 19
        /* 18 */ BPF_STMT(BPF_RET | BPF_K, kAllow),
        /* 19 */ BPF_STMT(BPF_RET | BPF_K, kInvalid),
        /* 20 */ BPF_STMT(BPF_RET | BPF_K, kNoOption),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace vztest
