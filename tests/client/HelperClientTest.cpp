// HelperClient against a real listener: round trips, the descriptor it
// hands back, and how each kind of failure is reported.
#include "quorbi/HelperClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestServer.h"

namespace client {
namespace {

using ipc::testing::TestServer;
using Kind = HelperClientError::Kind;

TEST(HelperClient, AsksForTheVersionRepeatedlyOnOneConnection) {
  TestServer server;
  HelperClient helper(server.socketPath());
  EXPECT_EQ(helper.getVersion(), "1");
  EXPECT_EQ(helper.getVersion(), "1");
  EXPECT_EQ(server.checkCalls, 1);
}

TEST(HelperClient, ReturnsTheLaunchedSidecarsSocketAsAnOwnedDescriptor) {
  TestServer server;
  HelperClient helper(server.socketPath());
  LaunchResult result = helper.launchSidecar("pipe", {"1", "two words"});
  EXPECT_EQ(result.pid, 4242);
  EXPECT_FALSE(result.errorText.has_value());
  ASSERT_TRUE(result.fileHandle.has_value());
  EXPECT_EQ(::fcntl(result.fileHandle->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char buffer[8] = {};
  EXPECT_EQ(::read(result.fileHandle->get(), buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");

  std::lock_guard lock(server.delegate.record->mutex);
  ASSERT_EQ(server.delegate.record->launches.size(), 1U);
  EXPECT_EQ(server.delegate.record->launches[0].arguments, (std::vector<std::string>{"1", "two words"}));
}

TEST(HelperClient, AFailedLaunchIsAReplyNotAnError) {
  TestServer server;
  HelperClient helper(server.socketPath());
  const LaunchResult result = helper.launchSidecar("", {});
  EXPECT_EQ(result.pid, -1);
  EXPECT_FALSE(result.fileHandle.has_value());
  EXPECT_EQ(result.errorText, "Unknown sidecar id: ");
  EXPECT_EQ(helper.getVersion(), "1");  // the connection goes on
}

TEST(HelperClient, ReportsEachKindOfFailure) {
  TestServer server;
  const auto kindOf = [](auto&& call) -> std::optional<HelperClientError> {
    try {
      call();
    } catch (const HelperClientError& e) {
      return e;
    }
    return std::nullopt;
  };
  {
    SCOPED_TRACE("a Varlink error");
    HelperClient helper(server.socketPath());
    const auto error = kindOf([&] { (void)helper.launchSidecar(std::string("pc\0ap", 5), {}); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::remote);
    EXPECT_EQ(error->errorName(), "org.varlink.service.InvalidParameter");
    EXPECT_NE(std::string(error->what()).find("sidecarId"), std::string::npos);
  }
  {
    SCOPED_TRACE("a request that is not UTF-8 is refused before it is sent");
    HelperClient helper(server.socketPath());
    const auto error = kindOf([&] { (void)helper.launchSidecar("pcap", {"a\xff" "b"}); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::protocol);
    EXPECT_EQ(helper.getVersion(), "1");  // the connection goes on
  }
  {
    SCOPED_TRACE("nobody listening");
    const auto error = kindOf([&] { HelperClient helper(server.socketPath() + ".missing"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::connection);
  }
  {
    SCOPED_TRACE("the helper hangs up on a peer it refuses");
    server.checkResult = -1;
    HelperClient helper(server.socketPath());
    const auto error = kindOf([&] { (void)helper.getVersion(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::connection);
  }
}

}  // namespace
}  // namespace client
