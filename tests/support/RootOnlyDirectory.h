// A temporary directory beneath /run, where only root may write all the way
// up to / (unlike /tmp), for files a test needs judged as files only root
// could have changed: programs it runs, libraries it loads, clients it
// installs setgid. So it must allow exec and honour set-id bits. Debian
// mounts /run noexec and nosuid; where /run is either, a tmpfs of the
// directory's own (root's, mode 0755) is mounted on it, in a mount namespace
// of the calling thread's own, so that only that thread and the processes it
// starts afterwards see it, and nothing of it outlives the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/TempDir.h"

namespace quorbi::testing {

class RootOnlyDirectory : public TempDir {
 public:
  RootOnlyDirectory() : TempDir("/run") {
    struct statvfs system {};
    if (::statvfs(path().c_str(), &system) != 0) throw std::runtime_error("statvfs of " + path().string());
    if ((system.f_flag & (ST_NOEXEC | ST_NOSUID)) != 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", path().c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0) {
        throw std::runtime_error("an exec tmpfs on " + path().string() + ": " + std::strerror(errno));
      }
      mounted_ = true;
    }
  }
  RootOnlyDirectory(const RootOnlyDirectory&) = delete;
  RootOnlyDirectory& operator=(const RootOnlyDirectory&) = delete;
  ~RootOnlyDirectory() {
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
  }

 private:
  bool mounted_ = false;
};

}  // namespace quorbi::testing
