// An unsigned program that tries to speak on a connection someone else was
// vetted for. Each mode writes one GetVersion call and reports on REPORT_FD
// whether the helper answered: 'y' a reply came, 'n' the connection closed
// without one, 'e' the attempt itself failed.
//
//   faults_unsigned_sender receive REPORT_FD
//       takes a connected socket passed with SCM_RIGHTS on descriptor 0 and
//       writes the call on it.
//   faults_unsigned_sender queue-exec REPORT_FD SOCKET CLIENT [ARG...]
//       connects to SOCKET, writes the call, then becomes CLIENT; a child
//       kept for the purpose only waits for the reply.
//   faults_unsigned_sender fork-exec REPORT_FD SOCKET CLIENT [ARG...]
//       connects to SOCKET and forks; the child keeps the socket and writes
//       the call once its parent has become CLIENT (exec with ARGs, the
//       socket left open across it); the parent becomes CLIENT.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char kVersionCall[] = "{\"method\":\"io.quorbi.desktop.helper.GetVersion\"}";

bool sendCall(int socket) {
  return ::send(socket, kVersionCall, sizeof kVersionCall, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kVersionCall);
}

// 'y' when a whole reply arrives, 'n' at end of stream or after 10 s of silence.
char awaitReply(int socket) {
  const timeval timeout{10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[256];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(socket, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 'n';
    got += static_cast<std::size_t>(n);
    if (buffer[got - 1] == '\0') return 'y';
  }
  return 'n';
}

// Closed before we even wrote counts as no reply.
char answer(int socket) { return sendCall(socket) ? awaitReply(socket) : 'n'; }

void report(int fd, char verdict) { (void)!::write(fd, &verdict, 1); }

int receive(int reportFd) {
  char byte;
  iovec vector{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(0, &message, 0) != 1) return report(reportFd, 'e'), 1;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return report(reportFd, 'e'), 1;
  int socket = -1;
  std::memcpy(&socket, CMSG_DATA(c), sizeof socket);
  report(reportFd, answer(socket));
  return 0;
}

int connectTo(const char* path) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);  // not close-on-exec: the client keeps it
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  return socket;
}

// Connects, writes the call, and only then becomes the client: the bytes
// were written by the very process that the helper finds running it.
int queueExec(int reportFd, const char* path, char** client) {
  const int socket = connectTo(path);
  if (socket < 0) return report(reportFd, 'e'), 1;
  // A helper that closed the connection first has refused it already.
  const bool sent = sendCall(socket);
  const pid_t child = ::fork();
  if (child < 0) return report(reportFd, 'e'), 1;
  if (child == 0) {
    report(reportFd, sent ? awaitReply(socket) : 'n');
    ::_exit(0);
  }
  ::close(reportFd);
  ::execv(client[0], client);
  return 127;
}

int forkExec(int reportFd, const char* path, char** client) {
  const int socket = connectTo(path);
  if (socket < 0) return report(reportFd, 'e'), 1;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return report(reportFd, 'e'), 1;
  if (child == 0) {
    // Write once the parent runs the client: its /proc/PID/exe names it.
    const std::string exe = "/proc/" + std::to_string(parent) + "/exe";
    char target[4096];
    for (int i = 0; i < 2000; ++i) {
      const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == client[0]) break;
      if (n < 0 && errno == EACCES) break;  // the client has made itself non-dumpable
      const timespec pause{0, 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    // A little later each time, so that some tries land before, some
    // during and some after the helper vets the parent.
    std::srand(static_cast<unsigned>(::getpid()));
    const timespec jitter{0, static_cast<long>(std::rand() % 4000) * 1000};
    ::nanosleep(&jitter, nullptr);
    report(reportFd, answer(socket));
    ::_exit(0);
  }
  ::close(reportFd);
  ::execv(client[0], client);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "receive") == 0) return receive(std::atoi(argv[2]));
  if (argc >= 5 && std::strcmp(argv[1], "fork-exec") == 0) return forkExec(std::atoi(argv[2]), argv[3], argv + 4);
  if (argc >= 5 && std::strcmp(argv[1], "queue-exec") == 0) return queueExec(std::atoi(argv[2]), argv[3], argv + 4);
  return 2;
}
