// A FUSE file system for the fault tests with one file, "client": a copy
// of SOURCE, read-only, mode 0755. Reads are answered normally until the
// server gets SIGUSR1; from then on every read of the file blocks for ever
// (the file system whose reads cannot be bounded). Every read is recorded
// in the STATUS file ("read before" or "read after" the switch), besides
// "ready" once mounted and "switched" once the switch is thrown, so the
// test can tell whether anyone read the file after the switch. With
// hold-statfs, the file system's statfs blocks for ever too once the switch
// is thrown ("statfs after" recorded), so that even asking for the file
// system's type never returns.
//
//   faults_fuse_stall_server SOURCE MOUNTPOINT STATUS [hold-statfs]
//
// Exits 3 when the mount is refused (its reason on standard error), 2 on
// any other failure to start.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string content;
int statusFd = -1;
volatile sig_atomic_t switched = 0;
bool holdStatfs = false;

constexpr const char* kName = "client";
constexpr const char* kPath = "/client";

void record(const char* line) {
  // One write per line, O_APPEND: lines from several threads never mix.
  (void)!::write(statusFd, line, std::strlen(line));
}

void onSwitch(int) {
  switched = 1;
  record("switched\n");
}

// No readahead: every read is one a reader waits for, so none of the
// exec's is still queued once the client has locked its pages.
void* init(fuse_conn_info* connection, fuse_config*) {
  connection->max_readahead = 0;
  return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kPath) == 0) {
    st->st_mode = S_IFREG | 0755;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(content.size());
    return 0;
  }
  return -ENOENT;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, kName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kPath) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  record(switched ? "open after\n" : "open before\n");
  return 0;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kPath) != 0) return -ENOENT;
  if (switched) {
    record("read after\n");
    // Never answered: the reader waits until the connection is aborted.
    for (;;) ::pause();
  }
  record("read before\n");
  if (offset < 0 || static_cast<size_t>(offset) >= content.size()) return 0;
  const size_t n = std::min(size, content.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, content.data() + offset, n);
  return static_cast<int>(n);
}

int statfs(const char*, struct statvfs* st) {
  if (switched && holdStatfs) {
    record("statfs after\n");
    for (;;) ::pause();  // never answered, as read
  }
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_namemax = 255;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "hold-statfs") == 0)) return 2;
  holdStatfs = argc == 5;
  {
    const int source = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (source < 0) return 2;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(source, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    ::close(source);
    if (n < 0 || content.empty()) return 2;
  }
  statusFd = ::open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (statusFd < 0) return 2;

  struct sigaction action{};
  action.sa_handler = onSwitch;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGUSR1, &action, nullptr) != 0) return 2;

  fuse_operations operations{};
  operations.init = init;
  operations.getattr = getattr;
  operations.readdir = readdir;
  operations.open = open;
  operations.read = read;
  operations.statfs = statfs;

  // allow_other: the client runs under another uid. Without a daemon, and
  // with several threads: a blocked read must not stop the other requests.
  char program[] = "faults_fuse_stall_server";
  char optionFlag[] = "-o";
  char options[] = "ro,allow_other,fsname=faults-stall,subtype=stall";
  char* fuseArgv[] = {program, optionFlag, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (fs == nullptr) {
    std::fprintf(stderr, "fuse_new failed\n");
    return 2;
  }
  if (fuse_mount(fs, argv[2]) != 0) {
    std::fprintf(stderr, "mounting %s failed\n", argv[2]);
    fuse_destroy(fs);
    return 3;
  }
  record("ready\n");
  const int result = fuse_loop_mt(fs, 0);  // one device descriptor shared by the threads
  fuse_unmount(fs);
  fuse_destroy(fs);
  return result == 0 ? 0 : 1;
}
