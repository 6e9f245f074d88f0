// A client for the fault tests to run as an attacker would: it opens count
// connections to the socket, sends each a GetVersion call, and waits for
// each to be answered or closed; with "exit" it leaves at once instead,
// without waiting for anything. Its exit status is the number of
// connections answered (at most 255). The tests append signature blocks to
// copies of it, so it is never signed as it stands.
//
//   faults_attack_client SOCKET COUNT wait|exit
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 255;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  const int count = std::atoi(argv[2]);
  const bool wait = std::strcmp(argv[3], "wait") == 0;
  static const char call[] = "{\"method\":\"io.quorbi.desktop.helper.GetVersion\"}";
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      continue;
    }
    (void)!::send(fd, call, sizeof call, MSG_NOSIGNAL);  // the NUL included
    sockets.push_back(fd);
  }
  if (!wait) ::_exit(0);
  int answered = 0;
  for (const int fd : sockets) {
    char byte;
    if (::read(fd, &byte, 1) == 1) ++answered;
    ::close(fd);
  }
  return answered > 255 ? 255 : answered;
}
