// Runs a program as if the kernel were older than Linux 6.5 (Debian 12's
// own 6.1, for one): a seccomp filter answers the socket options those
// kernels lack with ENOPROTOOPT, the answer they give, and lets every other
// call through. The filter survives exec, so what this execs (and anything
// that execs in turn) takes the code paths of such a kernel:
//   getsockopt(SOL_SOCKET, SO_PEERPIDFD)    Linux 6.5
//   setsockopt(SOL_SOCKET, SO_PASSPIDFD)    Linux 6.5
//   setsockopt(SOL_SOCKET, SO_PASSRIGHTS)   Linux 6.16
//
// usage: older-kernel PROGRAM [ARGUMENT...]
// The program replaces this one (same pid, same descriptors and
// environment), as systemd-socket-activate replaces itself with what it
// starts. Exit status 126 when the filter cannot be installed, 127 when the
// program cannot be executed.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "NewerSocketOptions.h"

#if defined(__x86_64__)
#define OLDER_KERNEL_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OLDER_KERNEL_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture value for this machine"
#endif

namespace {

constexpr unsigned kArch = offsetof(seccomp_data, arch);
constexpr unsigned kNumber = offsetof(seccomp_data, nr);
// The low 32 bits of the second and third arguments (level, option name):
// both are ints, and this is a little-endian machine.
constexpr unsigned kLevel = offsetof(seccomp_data, args) + 1 * sizeof(__u64);
constexpr unsigned kOption = offsetof(seccomp_data, args) + 2 * sizeof(__u64);

constexpr sock_filter statement(unsigned short code, unsigned value) { return {code, 0, 0, value}; }
constexpr sock_filter jumpIfEqual(unsigned value, unsigned char ifTrue, unsigned char ifFalse) {
  return {BPF_JMP | BPF_JEQ | BPF_K, ifTrue, ifFalse, value};
}

bool installFilter() {
  // A jump's offsets count the instructions it skips.
  static const sock_filter program[] = {
      /*  0 */ statement(BPF_LD | BPF_W | BPF_ABS, kArch),
      /*  1 */ jumpIfEqual(OLDER_KERNEL_ARCH, 0, 12),  // another ABI: allowed
      /*  2 */ statement(BPF_LD | BPF_W | BPF_ABS, kNumber),
      /*  3 */ jumpIfEqual(SYS_getsockopt, 0, 4),
      /*  4 */ statement(BPF_LD | BPF_W | BPF_ABS, kLevel),
      /*  5 */ jumpIfEqual(SOL_SOCKET, 0, 8),
      /*  6 */ statement(BPF_LD | BPF_W | BPF_ABS, kOption),
      /*  7 */ jumpIfEqual(SO_PEERPIDFD, 7, 6),
      /*  8 */ jumpIfEqual(SYS_setsockopt, 0, 5),
      /*  9 */ statement(BPF_LD | BPF_W | BPF_ABS, kLevel),
      /* 10 */ jumpIfEqual(SOL_SOCKET, 0, 3),
      /* 11 */ statement(BPF_LD | BPF_W | BPF_ABS, kOption),
      /* 12 */ jumpIfEqual(SO_PASSPIDFD, 2, 0),
      /* 13 */ jumpIfEqual(SO_PASSRIGHTS, 1, 0),
      /* 14 */ statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 15 */ statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOPROTOOPT & SECCOMP_RET_DATA)),
  };
  static const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                                 const_cast<sock_filter*>(program)};
  // Without privileges that exec could gain, any process may install a filter.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: older-kernel PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (!installFilter()) {
    std::fprintf(stderr, "older-kernel: cannot install the seccomp filter: %s\n", std::strerror(errno));
    return 126;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "older-kernel: cannot execute %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
