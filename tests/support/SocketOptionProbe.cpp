// Makes, on a pair of connected Unix sockets, the socket-option calls the
// older-kernel launcher answers and a few it must leave alone, and prints one
// line per call: the call, then 0 or the name of the error.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "NewerSocketOptions.h"

namespace {

void print(const char* call, int result) {
  std::printf("%s %s\n", call, result == 0 ? "0" : strerrorname_np(errno));
}

}  // namespace

int main() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  int value = 0;
  socklen_t length = sizeof value;
  print("getsockopt SO_PEERPIDFD", ::getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &value, &length));
  const int on = 1, off = 0;
  print("setsockopt SO_PASSPIDFD", ::setsockopt(pair[0], SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on));
  print("setsockopt SO_PASSRIGHTS", ::setsockopt(pair[0], SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off));
  ucred credentials{};
  length = sizeof credentials;
  print("getsockopt SO_PEERCRED", ::getsockopt(pair[0], SOL_SOCKET, SO_PEERCRED, &credentials, &length));
  print("setsockopt SO_PASSCRED", ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on));
  length = sizeof value;
  print("getsockopt SO_TYPE", ::getsockopt(pair[0], SOL_SOCKET, SO_TYPE, &value, &length));
  return 0;
}
