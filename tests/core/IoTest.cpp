#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include "core/FileHandle.h"
#include "core/Io.h"
#include "core/SysResult.h"

namespace {

// A write call that takes nothing, as write(2) may for a full device; it
// sets no errno.
ssize_t writesNothing(int, const void*, std::size_t) noexcept { return 0; }

// A write call that is interrupted before every other piece and otherwise
// takes one byte, into `written`.
std::string written;
int calls = 0;
ssize_t oneByteAtATime(int, const void* data, std::size_t size) noexcept {
  if (size == 0) return 0;
  if (calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  written.push_back(*static_cast<const char*>(data));
  return 1;
}

struct Pair {
  core::FileHandle ours;
  core::FileHandle theirs;
};

Pair socketPair(int type = SOCK_STREAM) {
  int ends[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return {};
  return {core::FileHandle(ends[0]), core::FileHandle(ends[1])};
}

}  // namespace

// Every way the two loops stop early names its reason, in the result and in
// errno alike, and a stale errno from before never stands in for it.
TEST(Io, TheWholeBufferLoopsFailWithTheErrnoThatStoppedThem) {
  const std::string text = "eight by";
  char buffer[8];
  const struct {
    const char* name;
    std::function<core::SysResult<void>()> call;
    int expected;
  } rows[] = {
      {"a write to a peer that has gone",
       [&] {
         Pair pair = socketPair();
         pair.theirs.reset();
         return core::writeAll(pair.ours.get(), text.data(), text.size(), core::sendWithoutSignal);
       },
       EPIPE},
      {"a write that takes nothing",
       [&] { return core::writeAll(STDOUT_FILENO, text.data(), text.size(), writesNothing); }, EIO},
      {"a write to no descriptor", [&] { return core::writeAll(-1, text.data(), text.size()); }, EBADF},
      {"input that ends before the buffer is full",
       [&] {
         Pair pair = socketPair();
         if (!core::writeAll(pair.theirs.get(), "abc", 3)) return core::SysResult<void>(core::lastError());
         pair.theirs.reset();
         return core::readExactly(pair.ours.get(), buffer, sizeof buffer);
       },
       EIO},
      {"empty input",
       [&] {
         Pair pair = socketPair();
         pair.theirs.reset();
         return core::readExactly(pair.ours.get(), buffer, sizeof buffer);
       },
       EIO},
      {"a read from no descriptor", [&] { return core::readExactly(-1, buffer, sizeof buffer); }, EBADF},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    errno = ENOENT;  // stale: no call below sets it
    const core::SysResult<void> result = row.call();
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.expected);
    EXPECT_EQ(errno, row.expected);
  }
}

TEST(Io, InterruptedAndShortCallsStillMoveEveryByte) {
  written.clear();
  calls = 0;
  const std::string text = "whole";
  const core::SysResult<void> wrote = core::writeAll(-1, text.data(), text.size(), oneByteAtATime);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_EQ(written, text);
  EXPECT_EQ(calls, 10);

  // A read of a packet socket returns one packet at most, so the buffer
  // fills in two short reads.
  Pair pair = socketPair(SOCK_SEQPACKET);
  ASSERT_TRUE(pair.ours && pair.theirs);
  ASSERT_TRUE(core::writeAll(pair.theirs.get(), "wh", 2).ok());
  ASSERT_TRUE(core::writeAll(pair.theirs.get(), "ole", 3).ok());
  char buffer[5];
  const core::SysResult<void> read = core::readExactly(pair.ours.get(), buffer, sizeof buffer);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(std::string(buffer, sizeof buffer), text);
}
