/*
 * Forks a holder that enters a user namespace and forks one process per mapped uid, each of which
 * connects to the socket. Pipes order the start: the holder reports its namespace, the parent
 * writes the id maps and answers, and each process reports when under way. End-of-file on the last
 * pipe ends them all.
 */
#include "support/SubordinateUids.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quorbi::testing {

namespace {

// False on end-of-file as well as on error, so a peer that died counts as a failure.
bool readByte(int fd) {
  char byte;
  return ::read(fd, &byte, 1) == 1;
}

}  // namespace

SubordinateUids::SubordinateUids(const std::string& socketPath, uid_t owner, uid_t firstSubordinate, int uids,
                                 int perUid, Mode mode)
    : uids_(uids) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // Shared and mapped before the fork, so the parent sees what the processes store. It starts
  // zeroed; with uids 0 the mapping fails and this throws.
  void* shared = ::mmap(nullptr, sizeof(long) * static_cast<std::size_t>(uids), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  counters_ = static_cast<long*>(shared);
  int ready[2], mapped[2], opened[2], hold[2];
  for (int* ends : {ready, mapped, opened, hold}) {
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only system calls from here: this process may have other threads.
    for (int fd : {ready[0], mapped[1], opened[0], hold[1]}) ::close(fd);
    char byte = 'r';
    // Groups and gid go first, because setuid gives up the right to change them. The read blocks
    // until the parent has written the maps.
    if (::setgroups(0, nullptr) != 0 || ::setgid(owner) != 0 || ::setuid(owner) != 0 ||
        ::unshare(CLONE_NEWUSER) != 0 || ::write(ready[1], &byte, 1) != 1 || ::read(mapped[0], &byte, 1) != 1) {
      ::_exit(2);
    }
    for (int k = 0; k < uids; ++k) {
      if (::fork() != 0) continue;
      const auto id = static_cast<uid_t>(k);
      // With firstSubordinate 100000, k = 3 is uid 100003 outside the namespace.
      if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(2);
      if (mode == Mode::churn) {
        (void)!::write(opened[1], "o", 1);
        for (long made = 0;; ++made) {
          // Every 64th pass looks for the hang-up without blocking and publishes the count, which
          // is therefore a multiple of 64.
          if ((made & 63) == 0) {
            pollfd entry{hold[0], POLLIN, 0};
            if (::poll(&entry, 1, 0) != 0) ::_exit(0);
            counters_[k] = made;
          }
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) continue;
          (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
          ::close(fd);
        }
      }
      for (int i = 0; i < perUid; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }
      (void)!::write(opened[1], "o", 1);
      // Nothing is ever written here: the read blocks, keeping the connections open, until
      // end-of-file.
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    // The holder outlasts its children, so reaping it means they have ended too.
    while (::wait(nullptr) > 0) {
    }
    ::_exit(0);
  }
  for (int fd : {ready[1], mapped[0], opened[1], hold[0]}) ::close(fd);
  release_ = hold[1];
  const bool made = readByte(ready[0]);
  ::close(ready[0]);
  if (made) {
    const std::string proc = "/proc/" + std::to_string(pid_);
    const std::string map = "0 " + std::to_string(firstSubordinate) + " " + std::to_string(uids) + "\n";
    std::ofstream(proc + "/uid_map") << map;
    // The kernel accepts this only before gid_map is written.
    std::ofstream(proc + "/setgroups") << "deny";
    std::ofstream(proc + "/gid_map") << map;
  }
  bool open = made && ::write(mapped[1], "m", 1) == 1;
  ::close(mapped[1]);
  for (int k = 0; open && k < uids; ++k) open = readByte(opened[0]);
  ::close(opened[0]);
  if (!open) {
    end();
    throw std::runtime_error("the subordinate uids' processes did not start");
  }
}

SubordinateUids::~SubordinateUids() { end(); }

// The pipe must close before waitpid, or the processes would never end. Resetting the fields makes
// a second call harmless; it returns -1.
int SubordinateUids::end() noexcept {
  if (release_ >= 0) ::close(release_);
  release_ = -1;
  int exitStatus = -1;
  if (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
  }
  pid_ = -1;
  if (counters_ != nullptr) ::munmap(counters_, sizeof(long) * static_cast<std::size_t>(uids_));
  counters_ = nullptr;
  return exitStatus;
}

// Valid only until end() unmaps the counters; 0 in hold mode.
long SubordinateUids::connections() const {
  long total = 0;
  for (int k = 0; k < uids_; ++k) total += counters_[k];
  return total;
}

}  // namespace quorbi::testing
