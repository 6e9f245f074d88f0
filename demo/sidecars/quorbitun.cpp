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
// the directory's owner.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

int openDirectoryWithoutLinks(const char* path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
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
    if (n <= 0) return 1;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return close(fd) == 0 ? 0 : 1;
}
