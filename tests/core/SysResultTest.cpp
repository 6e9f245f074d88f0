/*
 * Pins down the result type that carries either a value or an errno: how success and failure read,
 * that a failure never reports error 0, and that taking the value of a failure ends the process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/SysResult.h"

namespace {

core::SysResult<std::string> named(bool succeed, int error) {
  if (!succeed) return core::SysError(error);
  return std::string("value");
}

}  // namespace

TEST(SysResult, CarriesTheValueOrTheErrnoNeverBoth) {
  const core::SysResult<std::string> good = named(true, 0);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(good.error(), 0);
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5U);

  const core::SysResult<std::string> bad = named(false, ENOENT);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error(), ENOENT);

  // lastError() picks up errno as it stands, so nothing may run between this assignment and the
  // call.
  errno = EACCES;
  const core::SysResult<void> refused = core::lastError();
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), EACCES);
  const core::SysResult<void> done;
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(done.error(), 0);
}

// A call that failed without setting errno must still read as a failure.
TEST(SysResult, AFailureWithoutErrnoIsStillAFailure) {
  // Error 0 is what a success reports, so a failure given 0 reads as EIO instead.
  const core::SysResult<int> unexplained = core::SysError(0);
  EXPECT_FALSE(unexplained.ok());
  EXPECT_EQ(unexplained.error(), EIO);
  const core::SysResult<void> unexplainedVoid = core::SysError(0);
  EXPECT_FALSE(unexplainedVoid.ok());
  EXPECT_EQ(unexplainedVoid.error(), EIO);
}

TEST(SysResultDeathTest, TheValueOfAFailureIsNeverRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const core::SysResult<int> bad = core::SysError(EBADF);
  // The empty pattern accepts any output; only the death itself counts.
  EXPECT_DEATH({ [[maybe_unused]] const int value = *bad; }, "");
}
