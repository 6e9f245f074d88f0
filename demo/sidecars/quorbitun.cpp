// Demo fixture, not a real TUN tool: a stand-in for the bundled "quorbitun"
// sidecar so that the helper can be run and tested end to end. It records
// the arguments it was started with in its pipe directory, in a file named
// after the pipe with ".args" appended, one argument per line, then exits.
//
// Usage (as the helper starts it):
//   quorbitun PARENT_PID PIPE_NAME SOCKS_ADDRESS SOCKS_PORT MTU HIJACK_IPV6 PIPE_DIRECTORY
//
// It runs as root inside a directory that belongs to the calling user, who
// may rename things between the helper's check and this program's use. So
// the directory is opened without following any symbolic link on the way,
// checked again through that descriptor, and the file is created afresh
// relative to it (never through a link or an existing file) and handed to
// the directory's owner through the open descriptor.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The same walk as openat2 with RESOLVE_NO_SYMLINKS, one component at a time: O_NOFOLLOW
// refuses a symbolic link (magic links such as /proc/self/root included) in every component,
// O_DIRECTORY anything that is not a directory. Each step holds the directory it starts from
// open, so renaming an ancestor after it was passed changes nothing. Only absolute paths.
int walkWithoutLinks(const char* path) {
  if (path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  int current = ::open("/", directoryFlags);
  if (current < 0) return -1;
  const std::string_view rest(path);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) {
      const std::string component(rest.substr(start, end - start));
      const int next = ::openat(current, component.c_str(), directoryFlags | O_NOFOLLOW);
      const int error = errno;
      ::close(current);
      if (next < 0) {
        errno = error;
        return -1;
      }
      current = next;
    }
    start = end + 1;
  }
  return current;
}

// The directory at PATH, reached without following a symbolic link in any component. openat2
// does that in one call where the kernel has it (Linux 5.6+) and the process may use it: under a
// systemd unit with RestrictSUIDSGID=yes, as the helper's is, openat2 fails with ENOSYS (the
// unit's filter cannot inspect its mode argument), and so it does on older kernels. Then the
// path is walked component by component with the same refusals.
int openDirectoryWithoutLinks(const char* path) {
  open_how how{};
  how.flags = directoryFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  return walkWithoutLinks(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  int dir = openDirectoryWithoutLinks(argv[7]);
  if (dir < 0) return 1;
  struct stat dirStat {};
  if (fstat(dir, &dirStat) != 0 || !S_ISDIR(dirStat.st_mode) || (dirStat.st_mode & S_IWOTH) != 0) return 1;

  std::string name = std::string(argv[2]) + ".args";
  unlinkat(dir, name.c_str(), 0);
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  // The file is handed to the directory's owner before anything is written into it; under the
  // service unit this needs CAP_CHOWN.
  if (fchown(fd, dirStat.st_uid, dirStat.st_gid) != 0) return 1;

  std::string text;
  for (int i = 0; i < argc; ++i) {
    text += argv[i];
    text += '\n';
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return close(fd) == 0 ? 0 : 1;
}
