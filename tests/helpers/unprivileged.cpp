// Runs a program without any capability, as an ordinary user's process would
// run, even when the tests run as root:   unprivileged PROGRAM [ARG...]
// Root keeps uid 0 (so files stay reachable) but loses its privileges for good,
// across exec too.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef SECBIT_NOROOT
#define SECBIT_NOROOT (1 << 0)
#define SECBIT_NOROOT_LOCKED (1 << 1)
#define SECBIT_NO_SETUID_FIXUP (1 << 2)
#define SECBIT_NO_SETUID_FIXUP_LOCKED (1 << 3)
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unprivileged PROGRAM [ARG...]\n");
    return 2;
  }
  if (::geteuid() == 0 &&
      ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                     SECBIT_NO_SETUID_FIXUP_LOCKED, 0, 0, 0) != 0) {
    std::fprintf(stderr, "unprivileged: securebits: %s\n", std::strerror(errno));
    return 2;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, caps) != 0) {
    std::fprintf(stderr, "unprivileged: capset: %s\n", std::strerror(errno));
    return 2;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "unprivileged: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
