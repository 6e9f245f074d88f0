/*
 * Gives the fault tests a view of another process and clients that reach it over its socket under
 * other user ids. The process is watched from outside: its descriptors, CPU ticks and children are
 * read through /proc, and its soft descriptor limit is moved with prlimit. Requests go out either
 * from the test process itself, over a socket from connectTo, or from forked children that change
 * user first. Such children report back through their exit status or through pipes, so arguments,
 * addresses and buffers are prepared before the fork. Whoever starts a child must also reap it,
 * which GatedClient and IdleHolders do in their destructors.
 */
#include "FaultSupport.h"

#include "EndToEnd.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "protocol/Transport.h"
#include "protocol/Wire.h"
#include "support/OpenDescriptors.h"
#include "trust/Limits.h"

namespace faults {

using e2e::readFile;

namespace {

// Fields of /proc/PID/stat after the command name (which may hold spaces):
// index 0 is the state, 1 the parent pid, 11 utime, 12 stime.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> fields;
  // The last parenthesis is sought because the name may contain one itself: in "7 (a) b) S 1" the
  // fields start at S.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Collects the stat fields of the direct children of pid, zombies included, by walking the numeric
// entries of /proc. A process may end during the walk, so a text that yields fewer than two fields
// is passed over; callers may therefore read index 0 unchecked.
std::vector<std::vector<std::string>> childStats(pid_t pid) {
  std::vector<std::vector<std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    auto fields = statFields(readFile(std::string("/proc/") + entry->d_name + "/stat"));
    if (fields.size() > 1 && fields[1] == std::to_string(pid)) out.push_back(std::move(fields));
  }
  ::closedir(proc);
  return out;
}

}  // namespace

// A table that cannot be read comes back empty, which limitLeavingFree takes as a failure.
std::map<int, std::string> descriptors(pid_t pid) { return quorbi::testing::descriptorTable(pid).value_or(std::map<int, std::string>{}); }

// User and system time added up since the process began, in clock ticks, so a caller measures a
// span by subtracting two readings.
long cpuTicks(pid_t pid) {
  const auto fields = statFields(readFile("/proc/" + std::to_string(pid) + "/stat"));
  if (fields.size() < 13) throw std::runtime_error("cannot read the stat of " + std::to_string(pid));
  return std::stol(fields[11]) + std::stol(fields[12]);
}

int zombieChildren(pid_t pid) {
  int count = 0;
  for (const auto& fields : childStats(pid)) count += fields[0] == "Z" ? 1 : 0;
  return count;
}

// Zombies count too, so zero means that the children have been reaped, not merely that they have
// exited.
int children(pid_t pid) { return static_cast<int>(childStats(pid).size()); }

// Returns the soft limit that was in force, so that the caller can hand it back later to restore
// it. Throws if the limit cannot be read or set, or if the wanted one is above the hard limit.
rlim_t setDescriptorLimit(pid_t pid, rlim_t limit) {
  // Only the soft limit moves: raising a hard limit again would need
  // CAP_SYS_RESOURCE, which a container's root may lack.
  rlimit old{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) {
    throw std::runtime_error(std::string("prlimit failed: ") + std::strerror(errno));
  }
  const rlimit wanted{limit, old.rlim_max};
  if (limit > old.rlim_max || ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) != 0) {
    throw std::runtime_error(std::string("prlimit failed: ") + std::strerror(errno));
  }
  return old.rlim_cur;
}

std::optional<rlim_t> limitLeavingFree(pid_t pid, int free) {
  const auto open = descriptors(pid);
  if (open.empty()) return std::nullopt;
  // A new descriptor takes the lowest number free below the limit, and those
  // open at or above it stay usable: the limit is the number not open with
  // exactly `free` such numbers below it, a hole in the table included.
  int unused = 0;
  // With 0, 1, 2 and 4 open and free 1, number 3 is passed as the one to leave, 4 is skipped as
  // open, and 5 is returned. With free 0 the answer is 3, although 4 is open above it.
  for (int number = 0;; ++number) {
    if (open.contains(number)) continue;
    if (unused++ == free) return static_cast<rlim_t>(number);
  }
}

// Turning dumpable off affects the whole calling process and is not undone here.
core::FileHandle connectTo(const std::string& path) {
  // As the client library does: the helper serves no dumpable process.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw std::runtime_error("prctl PR_SET_DUMPABLE failed");
  core::FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  // Set before connecting, because on Linux the send timeout also bounds a blocking connect that
  // waits for room in the listen queue.
  const timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const auto address = protocol::unixAddress(path);
  if (!address) throw std::runtime_error("socket path too long");
  if (protocol::connectTo(fd.get(), *address) != 0) {
    throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  }
  return fd;
}

std::string versionCall() { return std::string(protocol::getVersionCall()); }

std::string launchCall(std::string_view sidecarId, const std::vector<std::string>& arguments) {
  const auto call = protocol::encodeLaunchSidecarCall(std::string(sidecarId), arguments);
  if (!call) throw std::runtime_error("a launch call text is not valid UTF-8");
  return *call;
}

// Gives the error number instead of a flag, so that a test can tell EPERM from other failures.
// errno has to be read straight after the send, before another call can change it.
int sendBytes(int socket, std::string_view bytes, const std::vector<int>& fds) {
  return protocol::sendAll(socket, bytes, fds) ? 0 : errno;
}

// One receive may bring several messages or part of one, so the surplus stays in pending, and the
// caller must pass the same string for each read of one socket. If "a", NUL, "b" arrives, "a" is
// returned and "b" is kept. End of stream, an error and a timeout all give nullopt, with a partial
// message left in pending.
std::optional<std::string> readMessage(int socket, std::string& pending) {
  for (;;) {
    // Looked for before receiving: a message already in pending must not wait for more bytes.
    if (const auto nul = pending.find('\0'); nul != std::string::npos) {
      std::string message = pending.substr(0, nul);
      pending.erase(0, nul + 1);
      return message;
    }
    std::array<char, 4096> chunk;
    const ssize_t n = protocol::receiveClosingDescriptors(socket, chunk.data(), chunk.size());
    if (n <= 0) return std::nullopt;
    pending.append(chunk.data(), static_cast<size_t>(n));
  }
}

// An error or a receive timeout ends the reading just as end of stream does, and the bytes
// gathered until then are returned.
std::string readToEnd(int socket) {
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = protocol::receiveClosingDescriptors(socket, chunk.data(), chunk.size());
    if (n <= 0) return bytes;
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
}

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// Blocks until the child ends. A child killed by a signal gives -1, as does a failed wait, so
// neither passes for an exit status.
int reapStatus(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe may deliver fewer bytes than asked for, hence the loop. End of file before size bytes is
// a failure, which is how a child that left without reporting is noticed.
bool readAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The guard matters: kill with pid 0 would signal the caller's own process group, and with -1
// every process it may signal.
void Child::kill() const {
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Forgetting the pid makes a second reap return -1 at once and keeps a later kill from hitting a
// process that has been given the same number.
int Child::reap() {
  if (pid <= 0) return -1;
  const int status = reapStatus(pid);
  pid = -1;
  return status;
}

// WNOWAIT leaves the child to be reaped, so its status is still there for reap. With WNOHANG
// waitid also succeeds while the child runs, leaving si_pid at 0, hence the comparison.
bool Child::exited() const {
  siginfo_t info{};
  return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// argv must not be empty, as its first entry is the path to execute. The result is -1 if the fork
// fails; a child that cannot set up its error output exits with 126, and one that cannot execute
// with 127.
pid_t startWithErrorsTo(const std::vector<std::string>& argv, const std::string& errors) {
  std::vector<std::string> copies = argv;
  std::vector<char*> pointers;
  for (std::string& argument : copies) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here.
    e2e::leaveClientGroup();
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || ::dup2(err, 2) != 2) ::_exit(126);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  return child;
}

GatedClient::GatedClient(const std::string& program, const std::string& socket, uid_t uid) {
  // Both pipes are close-on-exec; the copies dup2 makes on 0 and 1 are not, so the client keeps
  // just those two.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::string path = program, socketText = socket;
  char* argv[] = {path.data(), socketText.data(), nullptr};
  char pathVariable[] = "PATH=/usr/bin:/bin";
  char* environment[] = {pathVariable, nullptr};
  rlimit memoryLock{};
  ::getrlimit(RLIMIT_MEMLOCK, &memoryLock);
  // Raising the soft limit as far as the hard one needs no privilege.
  memoryLock.rlim_cur = memoryLock.rlim_max;
  process.pid = ::fork();
  if (process.pid == 0) {
    // Only system calls from here.
    if (::dup2(in[0], 0) != 0 || ::dup2(out[1], 1) != 1 || ::setrlimit(RLIMIT_MEMLOCK, &memoryLock) != 0 ||
        !e2e::becomeClientUser(uid)) {
      ::_exit(126);
    }
    ::execve(argv[0], argv, environment);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed here, a client that dies before writing gives ready() end of file
  // instead of a full wait.
  input.reset(in[1]);
  output.reset(out[0]);
}

// Killed first, since reaping a client that still runs would block. After a test has reaped it,
// both calls do nothing.
GatedClient::~GatedClient() {
  process.kill();
  process.reap();
}

// End of file also wakes the poll, but then the read returns 0 and the answer is false. The byte
// is consumed, so this can succeed once for each one the client writes.
bool GatedClient::ready() const {
  pollfd entry{output.get(), POLLIN, 0};
  char byte = 0;
  return ::poll(&entry, 1, 30'000) == 1 && ::read(output.get(), &byte, 1) == 1 && byte == 'r';
}

// The time taken covers the fork, the change of user and the child's exit as well as the call
// itself. If the fork fails, the round is returned with its initial values.
VictimRound versionAs(uid_t uid, const std::string& path) {
  const std::string request = versionCall();
  const sockaddr_un address = addressOf(path);
  VictimRound round;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent may have other threads.
    if (!e2e::becomeClientUser(uid)) ::_exit(2);
    int full = 0;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ::_exit(3);
    // A non-blocking connect to a Unix socket fails with EAGAIN when the listen queue is full.
    // That is noted by adding 100 to the exit status, and a second, blocking socket then waits for
    // its turn.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EAGAIN) ::_exit(3);
      full = 100;
      ::close(fd);
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    } else if (::fcntl(fd, F_SETFL, 0) != 0) {
      ::_exit(3);
    }
    const timeval timeout{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(4 + full);
    // The array's size includes its closing NUL, which is also the end mark of the reply, so the
    // comparison covers the terminator too.
    static const char expected[] = "{\"parameters\":{\"version\":\"1\"}}";
    char reply[sizeof expected];
    std::size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
      if (n <= 0) ::_exit(5 + full);
      got += static_cast<std::size_t>(n);
    }
    ::_exit((std::memcmp(reply, expected, sizeof expected) == 0 ? 0 : 6) + full);
  }
  if (child < 0) return round;
  const int status = reapStatus(child);
  round.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // Undoes the child's coding: 100 is a correct reply after a full queue, 105 a failed read after
  // one, and 5 a failed read without. A child killed by a signal stays at -1.
  round.listenQueueFull = status >= 100;
  round.status = status >= 100 ? status - 100 : status;
  return round;
}

IdleHolders::IdleHolders(const std::string& path, const std::vector<uid_t>& uids, std::size_t perUid) {
  const std::string request = versionCall();
  const sockaddr_un address = addressOf(path);
  // Leaves 64 numbers beyond the connections for descriptors inherited from the parent and for the
  // pipes.
  const rlim_t limit = perUid + 64;
  const std::size_t batch = trust::limits::peerChecksPerPerson();
  for (const uid_t uid : uids) {
    int command[2], report[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // Allocated before the fork; the child fills its own copy, and the parent's stays at -1.
    std::vector<int> sockets(perUid, -1);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      // Only system calls from here: the parent may have other threads.
      ::close(command[1]);
      ::close(report[0]);
      // Set before the change of user, since raising a hard limit needs privilege.
      const rlimit enough{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &enough) != 0 || !e2e::becomeClientUser(uid)) {
        ::_exit(2);
      }
      // A batch at a time, as many as the helper checks at once for one
      // person, each batch connected and sent, then answered, before the
      // next: every connection's check starts as it is accepted, however
      // slow the machine, instead of queueing behind the rest of its
      // person's toward the helper's deadlines for a check and a first
      // request. Each answer is waited for up to a bound of this test's own.
      long answered = 0;
      // For perUid 10 and a batch of 4 the ranges are 0 to 3, 4 to 7, and 8 and 9. The batch must
      // be above zero, or first would never advance.
      for (std::size_t first = 0; first < perUid; first += batch) {
        const std::size_t end = std::min(first + batch, perUid);
        for (std::size_t i = first; i < end; ++i) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) continue;
          const timeval timeout{60, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            sockets[i] = fd;
          } else {
            ::close(fd);
          }
        }
        for (std::size_t i = first; i < end; ++i) {
          int& fd = sockets[i];
          if (fd < 0) continue;
          char buffer[128];
          std::size_t got = 0;
          bool whole = false;
          while (!whole && got < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            // With one request sent per connection there is one reply to expect, so a NUL as the
            // last byte received marks its end.
            whole = buffer[got - 1] == '\0';
          }
          if (whole) {
            ++answered;
          } else {
            ::close(fd);
            // The reference clears the slot itself, so a connection that was not answered is not
            // counted as closed later.
            fd = -1;
          }
        }
      }
      if (::write(report[1], &answered, sizeof answered) != sizeof answered) ::_exit(3);
      // 'c': count the connections the helper has closed since; end of
      // input: leave.
      char order;
      while (::read(command[0], &order, 1) == 1) {
        // Closed connections stay in the list, so each order reports the total so far, not the
        // number since the last order.
        long closed = 0;
        for (const int fd : sockets) {
          if (fd < 0) continue;
          pollfd entry{fd, POLLIN, 0};
          if (::poll(&entry, 1, 0) == 1) ++closed;  // end of stream: nothing else is sent to an idle one
        }
        if (::write(report[1], &closed, sizeof closed) != sizeof closed) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(command[0]);
    ::close(report[1]);
    pids_.push_back(child);
    commands_.push_back(command[1]);
    reports_.push_back(report[0]);
  }
  // Read only after the last fork, so that the accounts connect side by side. The results keep the
  // order of uids, with -1 for a child that ended without a report.
  for (const int fd : reports_) {
    long answered = -1;
    if (!readAll(fd, &answered, sizeof answered)) answered = -1;
    answered_.push_back(answered);
  }
}

std::vector<long> IdleHolders::closedNow() {
  std::vector<long> closed;
  for (std::size_t i = 0; i < pids_.size(); ++i) {
    long count = -1;
    if (::write(commands_[i], "c", 1) != 1 || !readAll(reports_[i], &count, sizeof count)) count = -1;
    closed.push_back(count);
  }
  return closed;
}

IdleHolders::~IdleHolders() {
  // The command pipes are all closed before the first wait. A child forked later holds copies of
  // the earlier ones' write ends, so the last child sees end of input first, and its exit releases
  // the one before it. Closing and reaping one at a time would block on the first.
  for (const int fd : commands_) ::close(fd);
  for (const pid_t pid : pids_) (void)reapStatus(pid);
  for (const int fd : reports_) ::close(fd);
}

}  // namespace faults
