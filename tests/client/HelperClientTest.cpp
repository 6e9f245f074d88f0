// HelperClient against a real listener: round trips, the descriptor it
// hands back, and how each kind of failure is reported.
#include "quorbi/HelperClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "client/internal/HelperClientSeam.h"
#include "protocol/Limits.h"
#include "support/TempDir.h"

namespace quorbi {
namespace {

using ipc::testing::TestServer;
using Kind = HelperClientError::Kind;

TEST(HelperClient, AsksForTheVersionRepeatedlyOnOneConnection) {
  TestServer server;
  HelperClient helper(server.socketPath());
  EXPECT_EQ(helper.getVersion(), "1");
  EXPECT_EQ(helper.getVersion(), "1");
  // The server checks a peer once per connection, so a count of 1 after two answers shows that the
  // second request reused the first one's connection.
  EXPECT_EQ(server.checkCalls, 1);
}

TEST(HelperClient, ReturnsTheLaunchedSidecarsSocketAsAnOwnedDescriptor) {
  TestServer server;
  HelperClient helper(server.socketPath());
  LaunchResult result = helper.launchSidecar("pipe", {"1", "two words"});
  EXPECT_EQ(result.pid, 4242);
  EXPECT_FALSE(result.errorText.has_value());
  // An ASSERT, not an EXPECT: the lines below dereference the optional, which must not happen when
  // it is empty.
  ASSERT_TRUE(result.fileHandle.has_value());
  // No close follows here, unlike in the C interface's test, because the result's fileHandle owns
  // the descriptor.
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
  // The empty id does go to the helper, and its text comes back with nothing after the colon and
  // space. A launch that fails this way throws nothing, so callers have to look at errorText.
  const LaunchResult result = helper.launchSidecar("", {});
  EXPECT_EQ(result.pid, -1);
  EXPECT_FALSE(result.fileHandle.has_value());
  EXPECT_EQ(result.errorText, "Unknown sidecar id: ");
  EXPECT_EQ(helper.getVersion(), "1");  // the connection goes on
}

TEST(HelperClient, ReportsEachKindOfFailure) {
  TestServer server;
  // Runs the call and returns a copy of the HelperClientError it threw, or nothing if it threw
  // none, so that each block can check the kind and text afterwards. An exception of another type
  // is not caught and fails the test.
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
    // The length is given because a plain C string would end at the NUL: with 5 the id is p, c,
    // NUL, a, p; without it, just "pc". The text is valid UTF-8, so it passes the client's own
    // check and the error comes from the helper.
    const auto error = kindOf([&] { (void)helper.launchSidecar(std::string("pc\0ap", 5), {}); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::remote);
    EXPECT_EQ(error->errorName(), "org.varlink.service.InvalidParameter");
    EXPECT_NE(std::string(error->what()).find("sidecarId"), std::string::npos);
  }
  {
    SCOPED_TRACE("a request that is not UTF-8 is refused before it is sent");
    HelperClient helper(server.socketPath());
    // The literal is split because a hex escape takes every hex digit that follows it: written as
    // one piece, the b would become part of the escape.
    const auto error = kindOf([&] { (void)helper.launchSidecar("pcap", {"a\xff" "b"}); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::protocol);
    EXPECT_EQ(helper.getVersion(), "1");  // the connection goes on
  }
  {
    SCOPED_TRACE("nobody listening");
    // Connecting happens in the constructor, so the error comes from there and no client object
    // ever exists.
    const auto error = kindOf([&] { HelperClient helper(server.socketPath() + ".missing"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::connection);
  }
  {
    SCOPED_TRACE("a request over the helper's size limit is refused before it is sent");
    HelperClient helper(server.socketPath());
    // 70 * 1024 is 71680 bytes in a single argument, already over the limit without the rest of
    // the request around it. The version call that follows shows that none of it was sent, since a
    // partial request would have spoiled the connection.
    const auto error = kindOf([&] { (void)helper.launchSidecar("pcap", {std::string(70 * 1024, 'a')}); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::protocol);
    EXPECT_EQ(helper.getVersion(), "1");  // the connection goes on
  }
  // A hang-up with the request taken is a closed connection, after a reply
  // and on a connection's first request alike (the helper had read it: not
  // a refusal).
  for (const bool afterAReply : {true, false}) {
    SCOPED_TRACE(afterAReply ? "a hang-up after a reply, with the request taken, is a closed connection"
                             : "a hang-up on a first request the helper has read is a closed connection too");
    // Each pass needs its own client, because the hang-up ends the connection. Only the first pass
    // gets a reply before it, and both must report the same kind and the same text.
    HelperClient helper(server.socketPath());
    if (afterAReply) {
      EXPECT_EQ(helper.getVersion(), "1");
    }
    const auto error = kindOf([&] { (void)helper.launchSidecar("noreply", {}); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::closed);
    // The text is compared whole because its ending matters to callers: a version request can be
    // repeated, but repeating a launch may start a second sidecar.
    EXPECT_STREQ(error->what(),
                 "the helper closed the connection after this request had reached it, before answering it: it was "
                 "stopped or restarted; asking for the version again is safe, but a launch may already have started "
                 "its sidecar");
  }
  {
    SCOPED_TRACE("a hang-up before the first reply is a refusal, explained");
    // From here on the server turns away every new connection, so this block has to stay the last
    // one that uses it.
    server.checkResult = -1;
    for (const bool launch : {false, true}) {
      HelperClient helper(server.socketPath());
      const auto error = kindOf([&] {
        if (launch) {
          (void)helper.launchSidecar("pcap", {"1"});
        } else {
          (void)helper.getVersion();
        }
      });
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), Kind::refused);
      char self[4096] = {};
      // readlink writes no terminator. Reading at most 4095 bytes into a zeroed buffer of 4096
      // leaves one. The client runs inside this test program, so this path is the one its message
      // must name.
      ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
      EXPECT_EQ(std::string(error->what()),
                "the helper refused this program (" + std::string(self) +
                    "): it closed the connection before its first reply; the likely causes are the program's code "
                    "signature (check it with: quorbi-codesign verify " +
                    self +
                    ") or the checks of the running program (it must be started securely, non-dumpable, untraced, "
                    "and map only its own executable and code that only root can change)");
    }
  }
}

// A helper restarted between two requests closed the connection without
// taking the second: the client sends it again, once, on a new connection,
// which the new helper serves. Each request is served exactly once.
TEST(HelperClient, AsksAgainOnceWhenTheHelperRestartedBetweenRequests) {
  TestServer server;
  HelperClient helper(server.socketPath());
  EXPECT_EQ(helper.getVersion(), "1");
  // The system gives out the lowest free descriptor number. The comparison below therefore holds
  // only if the old number is still in use when the new socket is made.
  const int before = helper.socket();
  server.restart();
  EXPECT_EQ(helper.getVersion(), "1");
  EXPECT_NE(helper.socket(), before) << "a new connection";
  LaunchResult launched;
  ASSERT_NO_THROW(launched = helper.launchSidecar("pipe", {}));
  EXPECT_EQ(launched.pid, 4242);
  server.restart();
  ASSERT_NO_THROW(launched = helper.launchSidecar("pipe", {}));
  EXPECT_EQ(launched.pid, 4242);
  std::lock_guard lock(server.delegate.record->mutex);
  // A request that was sent again and served both times would raise one of these counts to 3.
  EXPECT_EQ(server.delegate.record->versionCalls, 2);
  EXPECT_EQ(server.delegate.record->launches.size(), 2U);
  // The first helper serves one version, the second a version and the first launch, the third the
  // last launch. That makes four requests over three connections, each checked once.
  EXPECT_EQ(server.checkCalls, 3) << "one connection per helper";
}

// Gone for good: the request was never taken, connecting again fails, and
// the text says both.
TEST(HelperClient, SaysTheHelperClosedTheConnectionWhenConnectingAgainFails) {
  // Held by pointer so that the server can be destroyed while the client lives on. The path is
  // copied out first because the expected text needs it after the server is gone.
  auto server = std::make_unique<TestServer>();
  HelperClient helper(server->socketPath());
  EXPECT_EQ(helper.getVersion(), "1");
  const std::string path = server->socketPath();
  server.reset();
  try {
    (void)helper.getVersion();
    ADD_FAILURE() << "served";
  } catch (const HelperClientError& error) {
    // The kind is that of the second failure, not closed, since the request was never taken and
    // the new connection could not be made. The expected reason also requires the socket file to
    // have gone with the server.
    EXPECT_EQ(error.kind(), Kind::connection);
    EXPECT_EQ(std::string(error.what()),
              "the helper closed the connection after its last reply, between requests (it was stopped or "
              "restarted), and connecting again failed: connect to " + path + ": No such file or directory");
  }
}

// A refused program is refused on the second connection too: asking again
// once changes nothing but the number of checks.
TEST(HelperClient, AsksAgainOnlyOnceWhenRefused) {
  TestServer server;
  server.checkResult = -1;
  HelperClient helper(server.socketPath());
  try {
    (void)helper.getVersion();
    ADD_FAILURE() << "served";
  } catch (const HelperClientError& error) {
    EXPECT_EQ(error.kind(), Kind::refused);
  }
  // One check for the first connection and one for the single retry. A client that kept trying
  // would count higher, and the zero below shows that neither request got as far as the delegate.
  EXPECT_EQ(server.checkCalls, 2);
  EXPECT_EQ(server.delegate.record->versionCalls, 0);
}

// A client that waited past the helper's first-request limit before its
// first request is told of that limit as the likelier cause; one that did
// not keeps the ordinary text. The wait is made by moving the client's
// moment of connecting back, and the helper here refuses every peer, so
// only the client's own reckoning decides which text it gives.
TEST(HelperClient, NamesTheFirstRequestLimitOnlyWhenItWaitedLongerThanIt) {
  // The expected text further down spells out 60 s. If the limit changes, this stops the build
  // until the client's text and these rows are brought into line.
  static_assert(std::chrono::milliseconds(std::chrono::seconds(60)) == protocol::limits::kFirstRequestTimeout,
                "the client's text names the helper's first-request limit");
  TestServer server;
  server.checkResult = -1;
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string program(self);
  const std::string checks = "the program's code signature (check it with: quorbi-codesign verify " + program +
                             ") or the checks of the running program (it must be started securely, non-dumpable, "
                             "untraced, and map only its own executable and code that only root can change)";
  const std::string ordinary = "the helper refused this program (" + program +
                               "): it closed the connection before its first reply; the likely causes are " + checks;
  // The time that really passes between connecting and asking adds to the shifted moment, so no
  // row sits on 60 itself: 59 leaves a second to spare and keeps the ordinary text, 75 is clearly
  // over.
  const struct {
    const char* name;
    std::chrono::seconds waited;
    std::string text;
  } rows[] = {
      {"asked at once", std::chrono::seconds(0), ordinary},
      {"asked just within the limit", std::chrono::seconds(59), ordinary},
      {"asked after the limit", std::chrono::seconds(75),
       "the helper closed the connection before its first reply, and this program (" + program +
           ") sent its first request 75 s after connecting: the helper closes a connection that has sent no complete "
           "request 60 s after it was accepted, so connect just before asking; otherwise the likely causes are " +
           checks},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool launch : {false, true}) {
      HelperClient helper(server.socketPath());
      // This has to come between the constructor, which sets the moment of connecting, and the
      // first request, whose failure is explained from it.
      HelperClientSeam::backdateConnection(helper, row.waited);
      try {
        if (launch) {
          (void)helper.launchSidecar("pcap", {"1"});
        } else {
          (void)helper.getVersion();
        }
        ADD_FAILURE() << "served";
      } catch (const HelperClientError& error) {
        EXPECT_EQ(error.kind(), Kind::refused);
        EXPECT_EQ(std::string(error.what()), row.text);
      }
    }
  }
}

// A one-shot peer that answers the first request with the given bytes, so
// the client's reading of replies can be tried on shapes a real helper would
// not send.
std::optional<std::string> versionFromCannedReply(const std::string& reply, std::optional<Kind>& failure) {
  // A short directory and a one-letter name keep the path well inside sun_path, 108 bytes on
  // Linux. The snprintf below would cut a longer path, not report it.
  const quorbi::testing::TempDir directory("/tmp", 0700);
  const std::string path = directory.file("s");
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // The socket is listening before the thread and the client start, so a connect that comes before
  // accept4 waits in the queue and does not fail.
  if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listening, 1) != 0) {
    throw std::runtime_error("bind");
  }
  std::thread peer([&] {
    const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    char byte = 1;
    // Requests end in a NUL, and the peer reads up to it before it answers or hangs up, so the
    // client sees its request as taken. The loop also ends when read returns 0 or an error, so a
    // client that goes away cannot hold the thread.
    while (byte != '\0' && ::read(connection, &byte, 1) == 1) {
    }
    (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(connection);
  });
  // Exactly one of the two results is filled: the version when the call returns, or the failure
  // when it throws a HelperClientError.
  std::optional<std::string> version;
  try {
    HelperClient helper(path);
    version = helper.getVersion();
  } catch (const HelperClientError& error) {
    failure = error.kind();
  }
  // The thread uses reply and the listening socket by reference, so it has to finish before the
  // socket is closed and the function returns.
  peer.join();
  ::close(listening);
  return version;
}

TEST(HelperClient, ReadsEveryShapeOfVersionReply) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string reply;
    std::optional<std::string> version;
    std::optional<Kind> failure;
  } rows[] = {
      {"plain", R"({"parameters":{"version":"1"}})"s + '\0', "1", std::nullopt},
      {"escaped quote", R"({"parameters":{"version":"a\"b"}})"s + '\0', "a\"b", std::nullopt},
      {"unicode escape", R"({"parameters":{"version":"\u00e9"}})"s + '\0', "\xc3\xa9", std::nullopt},
      {"spaces", R"({ "parameters" : { "version" : "2" } })"s + '\0', "2", std::nullopt},
      {"error reply", R"({"error":"org.varlink.service.MethodNotFound","parameters":{"method":"x"}})"s + '\0',
       std::nullopt, Kind::remote},
      {"number instead of text", R"({"parameters":{"version":1}})"s + '\0', std::nullopt, Kind::protocol},
      {"not JSON", "{\"parameters\":"s + '\0', std::nullopt, Kind::protocol},
      {"no reply at all: the peer read the request and hung up", "", std::nullopt, Kind::closed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, because the function writes to it only on failure and an earlier row's
    // kind would otherwise remain.
    std::optional<Kind> failure;
    const std::optional<std::string> version = versionFromCannedReply(row.reply, failure);
    EXPECT_EQ(version, row.version);
    EXPECT_EQ(failure, row.failure);
  }
}

}  // namespace
}  // namespace quorbi
