// The helper's client for an application that cannot be it: a toolkit such
// as GTK refuses to start setgid, and a large program should not hold the
// client group anyway. The application runs unprivileged and, when it wants
// a packet-capture sidecar, starts this program with one end of a socket
// pair as its standard input:
//
//   int pair[2]; socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
//   posix_spawn the installed client with pair[1] as descriptor 0 and no
//   arguments, then recvmsg on pair[0]: one byte, 'y' with the sidecar's
//   socket attached (SCM_RIGHTS), or 'n' followed by the reason as text.
//
// Any local user can run this program, with any arguments, environment and
// input, and the helper serves it as the application. So it decides every
// value of its request itself and takes none from its caller: it takes no
// arguments, reads nothing, and asks for exactly one thing, the pcap sidecar
// for the process that started it (its parent), which is what the
// application asks for. It is not a relay: a client that forwarded what its
// caller sends would hand the helper to every local user.
//
// Installed owned by root, group quorbi-client, mode 2711, so that the
// kernel starts it securely:
//   install -o root -g quorbi-client -m 2711 example-capture-client /usr/lib/example/
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <quorbi/HelperClient.h>

namespace {

#ifdef EXAMPLE_HELPER_SOCKET
const char* const kSocket = EXAMPLE_HELPER_SOCKET;
#else
const char* const kSocket = quorbi::defaultSocketPath();
#endif

// The answer to the application, on descriptor 0.
bool answer(char verdict, int fd, const std::string& text) {
  char byte = verdict;
  iovec parts[2] = {{&byte, 1}, {const_cast<char*>(text.data()), text.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = text.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  return ::sendmsg(0, &message, MSG_NOSIGNAL) >= 0;
}

}  // namespace

int main(int argc, char**) {
  // Nothing from the caller: not an argument, not a byte of input.
  if (argc != 1) {
    std::fputs("example-capture-client: takes no arguments\n", stderr);
    return 2;
  }
  // The process the sidecar is for is the one that started this program;
  // a caller that is gone leaves nothing to capture for.
  const pid_t application = ::getppid();
  if (application <= 1) return 1;
  try {
    quorbi::HelperClient helper(kSocket);
    quorbi::LaunchResult launched = helper.launchSidecar("pcap", {std::to_string(application)});
    if (launched.errorText || !launched.fileHandle) {
      return answer('n', -1, launched.errorText.value_or("no socket in the reply")) ? 1 : 3;
    }
    return answer('y', launched.fileHandle->get(), {}) ? 0 : 3;
  } catch (const quorbi::HelperClientError& error) {
    // The library's text says what to fix when the helper refused this program.
    return answer('n', -1, error.what()) ? 1 : 3;
  }
}
