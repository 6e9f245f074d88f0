// The socket wrappers: descriptors a peer sends are closed, a reply's
// descriptor rides on its first byte, and binding replaces only stale sockets.
#include "ipc/internal/Socket.h"
#include "protocol/Transport.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "support/TempDir.h"

namespace ipc::internal {
namespace {

using protocol::receiveClosingDescriptors;
using protocol::sendAll;
using testing::openDescriptorCount;

// Both ends of one connected stream socket, each owned by its handle. Tests write into a and read
// from b, and resetting one end early plays a peer that has gone.
struct Pair {
  core::FileHandle a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Sends all bytes and descriptors in one sendmsg. The control buffer is sized with CMSG_SPACE,
// which includes trailing padding, while cmsg_len uses CMSG_LEN, which leaves it out. For three
// descriptors on 64-bit Linux that is 32 bytes of room and a length of 28. The caller keeps its
// own descriptors, as the kernel gives the receiver duplicates.
bool sendWithDescriptors(int socket, std::string_view bytes, const std::vector<int>& fds) {
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST(ReceiveClosingDescriptors, ClosesEveryDescriptorThatArrives) {
  // Linux takes at most 253 descriptors in one SCM_RIGHTS message, so the last round is the
  // fullest a peer can send at once.
  for (std::size_t count : {1U, 3U, 253U}) {
    SCOPED_TRACE(count);
    Pair pair;
    core::FileHandle event(::eventfd(0, EFD_CLOEXEC));
    // The baseline is taken after the pair and the event are open, so only received duplicates can
    // change it. With a count of 3, leaving them open would read as before + 3.
    const std::size_t before = openDescriptorCount();
    ASSERT_TRUE(sendWithDescriptors(pair.a.get(), "abc", std::vector<int>(count, event.get())));
    char buffer[16];
    EXPECT_EQ(receiveClosingDescriptors(pair.b.get(), buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string_view(buffer, 3), "abc");
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

// The descriptor refers to the process itself, not to its number, so it still tells that process
// apart after it has ended and its pid is free again.
core::FileHandle pidfdOf(pid_t pid) { return core::FileHandle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Writes bytes from a forked child (another process, same uid) and waits for it.
void writeFromChild(int socket, std::string_view bytes) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio flushing the child inherited from the test binary. Its
  // status carries the result of the write, and the waitpid below means the bytes are queued
  // before the caller reads.
  if (child == 0) ::_exit(::write(socket, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ReceiveFromVettedSender, TakesOnlyTheVettedProcessesBytesAndClosesDescriptors) {
  Pair pair;
  // This comes before any write because the kernel attaches credentials when bytes are sent, not
  // when they are read.
  ASSERT_TRUE(passCredentials(pair.b.get()));
  const core::FileHandle self = pidfdOf(::getpid());
  ASSERT_TRUE(self);
  const VettedSender us{::getpid(), self.get()};
  char buffer[16];

  // Ours, from any thread, descriptors attached or not.
  core::FileHandle event(::eventfd(0, EFD_CLOEXEC));
  const std::size_t before = openDescriptorCount();
  // Credentials carry the process id, which is the same for every thread, so a sender on another
  // thread still matches. Joining first means the message is waiting when the receive starts.
  std::thread([&] { ASSERT_TRUE(sendWithDescriptors(pair.a.get(), "abc", {event.get(), event.get()})); }).join();
  EXPECT_EQ(receiveFromVettedSender(pair.b.get(), buffer, sizeof buffer, us), 3);
  EXPECT_EQ(std::string_view(buffer, 3), "abc");
  EXPECT_EQ(openDescriptorCount(), before);

  // Our bytes and a child's are never handed out together: ours first, then
  // the child's are refused.
  ASSERT_EQ(::write(pair.a.get(), "ours", 4), 4);
  writeFromChild(pair.a.get(), "theirs");
  // Ten bytes are queued and the buffer holds 16, so getting exactly 4 shows that the read stops
  // where the sender changes.
  EXPECT_EQ(receiveFromVettedSender(pair.b.get(), buffer, sizeof buffer, us), 4);
  // Cleared so that the EACCES below can only come from this call.
  errno = 0;
  EXPECT_EQ(receiveFromVettedSender(pair.b.get(), buffer, sizeof buffer, us), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST(ReceiveFromVettedSender, RefusesBytesWithoutCredentialsAndAVettedProcessThatEnded) {
  const core::FileHandle self = pidfdOf(::getpid());
  char buffer[16];
  {
    // Written before the receiving end passed credentials: none attached.
    Pair pair;
    ASSERT_EQ(::write(pair.a.get(), "early", 5), 5);
    ASSERT_TRUE(passCredentials(pair.b.get()));
    EXPECT_EQ(receiveFromVettedSender(pair.b.get(), buffer, sizeof buffer, {::getpid(), self.get()}), -1);
  }
  {
    // The pid matches, but the pidfd says the vetted process has ended: a
    // pid that is reused could match by number alone.
    Pair pair;
    ASSERT_TRUE(passCredentials(pair.b.get()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Opened before waitpid, because an ended child keeps its pid until it is reaped. Afterwards
    // the number would no longer lead to it.
    const core::FileHandle ended = pidfdOf(child);
    ASSERT_TRUE(ended);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(::write(pair.a.get(), "late", 4), 4);
    EXPECT_EQ(receiveFromVettedSender(pair.b.get(), buffer, sizeof buffer, {::getpid(), ended.get()}), -1);
  }
}

TEST(SendAll, AttachesTheDescriptorToTheFirstByteOnly) {
  Pair pair;
  core::FileHandle event(::eventfd(0, EFD_CLOEXEC));
  const std::string big(200000, 'x');  // more than one socket buffer: several sends
  // The reader needs its own thread: once the socket buffer is full, sendAll can go on only as
  // these reads drain it.
  std::thread reader([&] {
    std::size_t total = 0;
    int received = 0;
    bool descriptorOnFirstChunk = false;
    while (total < big.size()) {
      char buffer[65536];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      iovec vector{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // Close-on-exec is not carried over from the sender's descriptor, so the receiver asks for
      // it here.
      const ssize_t n = ::recvmsg(pair.b.get(), &message, MSG_CMSG_CLOEXEC);
      ASSERT_GT(n, 0);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        // total grows only after the control messages of a chunk have been looked at, so zero here
        // means the chunk that starts with the first byte.
        if (total == 0) descriptorOnFirstChunk = true;
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        ::close(fd);
        ++received;
      }
      total += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(descriptorOnFirstChunk);
  });
  EXPECT_TRUE(sendAll(pair.a.get(), big, event.get()));
  reader.join();
  EXPECT_TRUE(event.valid());  // the caller still owns it
}

TEST(SendAll, ReportsAPeerThatHasGoneWithoutSignal) {
  Pair pair;
  pair.b.reset();
  EXPECT_FALSE(sendAll(pair.a.get(), "x"));  // SIGPIPE would end this test binary
}

// Each test gets a fresh fixture and so its own temporary directory. The run directory inside path
// does not exist yet when a test starts.
class BindListeningSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = scratch.path().string();
    path = directory + "/run/io.quorbi.desktop.helper";
  }
  const quorbi::testing::TempDir scratch{std::filesystem::temp_directory_path(), 0700};
  std::string directory, path;
};

TEST_F(BindListeningSocket, CreatesTheDirectoryAndAWorldConnectableSocket) {
  // Under this mask plain creation would give at most 0700 for the directory and 0600 for the
  // socket, so 0755 and 0666 below show that the modes do not depend on the caller's mask. The
  // mask belongs to the whole process, hence the restore right after the call.
  const mode_t oldMask = ::umask(077);
  core::FileHandle socket = bindListeningSocket(path);
  ::umask(oldMask);
  struct stat status{};
  ASSERT_EQ(::stat((directory + "/run").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755U);
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0666U);
  EXPECT_EQ(::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(BindListeningSocket, ReplacesOnlyAStaleSocket) {
  {
    // The handle closes at the end of this block, but closing a Unix socket does not remove its
    // file. That leftover is what the second bind finds.
    core::FileHandle first = bindListeningSocket(path);
    SCOPED_TRACE("a live socket stays");
    EXPECT_THROW((void)bindListeningSocket(path), std::system_error);
  }
  SCOPED_TRACE("the socket of a listener that has gone is replaced");
  core::FileHandle second = bindListeningSocket(path);
  EXPECT_TRUE(second.valid());
}

TEST_F(BindListeningSocket, LeavesOtherFilesAlone) {
  std::filesystem::create_directories(directory + "/run");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // bind is tried.
  std::ofstream(path) << "keep me";
  EXPECT_THROW((void)bindListeningSocket(path), std::system_error);
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

}  // namespace
}  // namespace ipc::internal
