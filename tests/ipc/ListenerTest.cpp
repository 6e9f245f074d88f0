// A real listener served over its socket: framing, the strict header rules,
// parameter checks, introspection, descriptor passing, peer vetting, caps,
// and that whatever ends one connection leaves the others served.
#include "ipc/Listener.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestServer.h"
#include "ipc/Limits.h"
#include "trust/Limits.h"
#include "protocol/Limits.h"
#include "protocol/Wire.h"
#include "support/Eventually.h"

namespace ipc {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using testing::callMessage;
using testing::openDescriptorCount;
using testing::RawClient;
using testing::TestServer;

constexpr const char* kGetVersion = "io.quorbi.desktop.helper.GetVersion";
constexpr const char* kLaunch = "io.quorbi.desktop.helper.LaunchSidecar";

// An absent reply is recorded as a failure and turned into a null JSON value, so the caller's
// comparison fails too instead of reading an empty optional. Text that is not JSON makes
// json::parse throw, which also fails the test.
json parse(const std::optional<std::string>& message) {
  EXPECT_TRUE(message.has_value());
  return message ? json::parse(*message) : json();
}

// Compared as a JSON value, so key order and spacing in the reply do not matter here;
// versionAsOtherUser compares the raw bytes instead.
const json kVersionReply = json::parse(R"({"parameters":{"version":"1"}})");

// The server goes on serving new connections.
void expectStillServing(TestServer& server) {
  // Takes a connection of its own for the length of this call. A test that has filled a cap must
  // therefore free a place, and wait until the server has noticed, before calling this.
  RawClient client(server.socketPath());
  client.send(callMessage(kGetVersion));
  EXPECT_EQ(parse(client.receive()), kVersionReply);
}

std::vector<testing::FakeService::Launch> launches(TestServer& server) {
  // The list is copied while the record's mutex is held, so callers can index the result at
  // leisure while the server goes on running.
  std::lock_guard lock(server.delegate.record->mutex);
  return server.delegate.record->launches;
}

TEST(Listener, AnswersGetVersionHoweverTheBytesArrive) {
  TestServer server;
  {
    SCOPED_TRACE("byte by byte");
    RawClient client(server.socketPath());
    client.sendByteByByte(callMessage(kGetVersion));
    EXPECT_EQ(parse(client.receive()), kVersionReply);
  }
  {
    SCOPED_TRACE("pipelined in one write: replies in order");
    RawClient client(server.socketPath());
    // Three messages in a single write: the reader has to split them at their NUL terminators and
    // keep what follows the first one for later. The failed launch in the middle shows that an
    // answer with an errorText does not end the connection.
    client.send(callMessage(kGetVersion) + callMessage(kLaunch, R"({"sidecarId":"x"})") + callMessage(kGetVersion));
    EXPECT_EQ(parse(client.receive()), kVersionReply);
    EXPECT_EQ(parse(client.receive()),
              json::parse(R"({"parameters":{"pid":-1,"errorText":"Unknown sidecar id: x"}})"));
    EXPECT_EQ(parse(client.receive()), kVersionReply);
  }
  // Two connections carried four calls, so the peer is checked once per connection and not once
  // per message.
  EXPECT_EQ(server.checkCalls, 2);
  EXPECT_EQ(server.checkSawOwnExecutable, 2);
  std::lock_guard lock(server.requirementMutex);
  EXPECT_EQ(server.requirementSeen, TestServer::kRequirement);
}

TEST(Listener, ClosesTheConnectionOnEveryProtocolFault) {
  TestServer server;
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"invalid JSON", "{\"method\":\0"s},
      {"not an object", "[\"io.quorbi.desktop.helper.GetVersion\"]\0"s},
      {"missing method", "{\"parameters\":{}}\0"s},
      {"method not a string", "{\"method\":7}\0"s},
      {"unknown header key", "{\"method\":\"io.quorbi.desktop.helper.GetVersion\",\"id\":1}\0"s},
      {"non-boolean flag", "{\"method\":\"io.quorbi.desktop.helper.GetVersion\",\"more\":1}\0"s},
      {"two flags", "{\"method\":\"io.quorbi.desktop.helper.GetVersion\",\"oneway\":true,\"more\":true}\0"s},
      {"upgrade refused", "{\"method\":\"io.quorbi.desktop.helper.GetVersion\",\"upgrade\":true}\0"s},
      {"invalid UTF-8", "{\"method\":\"io.quorbi.desktop.helper.LaunchSidecar\",\"parameters\":{\"sidecarId\":\"\xc3\"}}\0"s},
      {"over the size limit, unterminated", std::string(protocol::limits::kMessageSize + 1, ' ')},
      {"over the size limit", std::string(protocol::limits::kMessageSize - 1, ' ') + R"({"method":"a.B"})" + '\0'},
      {"repeated method", "{\"method\":\"io.quorbi.desktop.helper.GetVersion\",\"method\":\"io.quorbi.desktop.helper.GetVersion\"}\0"s},
      {"repeated parameters", "{\"method\":\"io.quorbi.desktop.helper.LaunchSidecar\",\"parameters\":{\"sidecarId\":\"vpn\"},\"parameters\":{\"sidecarId\":\"pcap\"}}\0"s},
      {"repeated key in a parameter's value", "{\"method\":\"io.quorbi.desktop.helper.LaunchSidecar\",\"parameters\":{\"sidecarId\":{\"a\":1,\"a\":2}}}\0"s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client(server.socketPath());
    client.send(row.bytes);
    // A valid call behind the faulty one must not be answered either.
    client.send(callMessage(kGetVersion));
    EXPECT_TRUE(client.closedWithoutReply());
    expectStillServing(server);
  }
  EXPECT_TRUE(launches(server).empty());
}

TEST(Listener, TakesAMessageOfExactlyTheSizeLimit) {
  TestServer server;
  std::string message = callMessage(kGetVersion);
  message.insert(0, protocol::limits::kMessageSize - (message.size() - 1), ' ');
  ASSERT_EQ(message.size(), protocol::limits::kMessageSize + 1);
  RawClient client(server.socketPath());
  client.send(message);
  EXPECT_EQ(parse(client.receive()), kVersionReply);
}

// The shape of a message is bounded before a document is built: nesting at
// the size limit (which once became some thirty times its size in memory)
// and a flood of tiny values close the connection like malformed input,
// whether inside a parameter or an ignored vendor extension, while shapes
// within the bounds are still served.
TEST(Listener, MessageShapesOverTheBoundsCloseTheirConnection) {
  TestServer server;
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto flat = [](std::size_t values) {
    std::string array = "[";
    for (std::size_t i = 0; i < values; ++i) array += i == 0 ? "0" : ",0";
    return array + "]";
  };
  const std::string launchHead = R"({"method":"io.quorbi.desktop.helper.LaunchSidecar","parameters":{"sidecarId":)";
  const std::string versionHead = R"({"method":"io.quorbi.desktop.helper.GetVersion","org.example":)";
  const json invalidSidecarId =
      json::parse(R"({"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":"sidecarId"}})");
  // The call itself is one object (depth 1) of two keys and two values.
  const std::size_t versionDepth = 1;
  const std::size_t versionValues = 3;  // the object, "method" and its value
  const struct {
    const char* name;
    std::string message;
    std::optional<json> reply;  // nothing: closed without a reply
  } rows[] = {
      {"nesting at the size limit, inside a parameter",
       launchHead + nested((protocol::limits::kMessageSize - launchHead.size() - 2) / 2) + "}}", std::nullopt},
      {"nesting at the size limit, inside an extension",
       versionHead + nested((protocol::limits::kMessageSize - versionHead.size() - 1) / 2) + "}", std::nullopt},
      {"nesting at the depth bound", versionHead + nested(protocol::kMaxCallDepth - versionDepth) + "}",
       kVersionReply},
      {"nesting one past the depth bound", versionHead + nested(protocol::kMaxCallDepth - versionDepth + 1) + "}",
       std::nullopt},
      {"values at the bound", versionHead + flat(protocol::kMaxCallValues - versionValues - 2) + "}",
       kVersionReply},
      {"values one past the bound", versionHead + flat(protocol::kMaxCallValues - versionValues - 1) + "}",
       std::nullopt},
      {"a deep value in a parameter within the bounds", launchHead + nested(4) + "}}", invalidSidecarId},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LE(row.message.size(), protocol::limits::kMessageSize);
    RawClient client(server.socketPath());
    client.send(row.message + '\0');
    if (row.reply) {
      EXPECT_EQ(parse(client.receive()), *row.reply);
    } else {
      EXPECT_TRUE(client.closedWithoutReply());
    }
  }
  expectStillServing(server);
}

TEST(Listener, RefusesParametersThatDoNotFitWithoutCallingTheService) {
  TestServer server;
  const struct {
    const char* name;
    const char* method;
    const char* parameters;
    const char* refused;
  } rows[] = {
      {"sidecarId number", kLaunch, R"({"sidecarId":5})", "sidecarId"},
      {"sidecarId with NUL", kLaunch, R"({"sidecarId":"pcap\u0000"})", "sidecarId"},
      {"arguments not an array", kLaunch, R"({"sidecarId":"pcap","arguments":"1"})", "arguments"},
      {"argument not a string", kLaunch, R"({"sidecarId":"pcap","arguments":["1",2]})", "arguments"},
      {"argument with NUL", kLaunch, R"({"sidecarId":"pcap","arguments":["\u0000"]})", "arguments"},
      {"unknown parameter", kLaunch, R"({"sidecarId":"pcap","uid":0})", "uid"},
      {"GetVersion takes none", kGetVersion, R"({"verbose":true})", "verbose"},
      {"sidecarId repeated", kLaunch, R"({"sidecarId":"vpn","sidecarId":"pcap"})", "sidecarId"},
      {"arguments repeated", kLaunch, R"({"sidecarId":"pcap","arguments":[],"arguments":["-i"]})", "arguments"},
  };
  RawClient client(server.socketPath());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client.send(callMessage(row.method, row.parameters));
    const json expected{{"error", "org.varlink.service.InvalidParameter"}, {"parameters", {{"parameter", row.refused}}}};
    EXPECT_EQ(parse(client.receive()), expected);
  }
  EXPECT_TRUE(launches(server).empty());
  EXPECT_EQ(server.delegate.record->versionCalls, 0);
}

TEST(Listener, DeliversMissingAndNullAsEmptyAndArraysOfStrings) {
  TestServer server;
  const struct {
    const char* name;
    const char* parameters;
    std::string sidecarId;
    std::vector<std::string> arguments;
  } rows[] = {
      {"no parameters", "", "", {}},
      {"null parameters", "null", "", {}},
      {"null values", R"({"sidecarId":null,"arguments":null})", "", {}},
      {"array of strings", R"({"sidecarId":"pcap","arguments":["123","a b"]})", "pcap", {"123", "a b"}},
  };
  RawClient client(server.socketPath());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client.send(callMessage(kLaunch, row.parameters));
    // Waiting for the reply comes first: by then the call has been made, so the launch is on the
    // list when it is read below.
    ASSERT_TRUE(client.receive().has_value());
    const auto seen = launches(server);
    ASSERT_FALSE(seen.empty());
    // The list grows with each row on the same server, so the newest entry is this row's.
    EXPECT_EQ(seen.back().sidecarId, row.sidecarId);
    EXPECT_EQ(seen.back().arguments, row.arguments);
    EXPECT_EQ(seen.back().clientUid, ::geteuid());
  }
}

TEST(Listener, AReplyWithAHandleThatHoldsNoDescriptorIsNotSent) {
  TestServer server;
  RawClient client(server.socketPath());
  client.send(callMessage(kLaunch, R"({"sidecarId":"x","arguments":[]})"));
  EXPECT_EQ(parse(client.receive()), json::parse(R"({"parameters":{"pid":-1,"errorText":"Unknown sidecar id: x"}})"));
  // Neither dropped nor sent without it: the reply is not sent at all.
  client.send(callMessage(kLaunch, R"({"sidecarId":"emptyhandle"})"));
  EXPECT_TRUE(client.closedWithoutReply());
  EXPECT_TRUE(client.descriptors.empty());
}

TEST(Listener, AnswersUnknownMethodsAndHonoursOnewayAndMore) {
  TestServer server;
  RawClient client(server.socketPath());
  client.send(callMessage("io.quorbi.desktop.helper.Shutdown"));
  EXPECT_EQ(parse(client.receive()),
            json::parse(R"({"error":"org.varlink.service.MethodNotFound","parameters":{"method":"io.quorbi.desktop.helper.Shutdown"}})"));

  // No reply at all for oneway calls, errors included; the next reply is the
  // version's.
  client.send("{\"method\":\"io.quorbi.desktop.helper.LaunchSidecar\",\"oneway\":true,\"parameters\":{\"sidecarId\":\"pipe\"}}\0"s);
  client.send("{\"method\":\"nope.Nope\",\"oneway\":true}\0"s);
  client.send("{\"method\":\"io.quorbi.desktop.helper.GetVersion\",\"more\":true}\0"s);
  // This one receive covers all three messages: a reply to either oneway call would have arrived
  // first and failed the comparison.
  EXPECT_EQ(parse(client.receive()), kVersionReply);  // once, without "continues"
  EXPECT_TRUE(client.descriptors.empty());
  // The oneway launch was still carried out. The version reply came after it on the same
  // connection, so the list is complete by now, and the handle that launch produced was not sent.
  ASSERT_EQ(launches(server).size(), 1U);
  EXPECT_EQ(launches(server)[0].sidecarId, "pipe");
}

TEST(Listener, ClosesWhenTheServiceDoesNotReply) {
  TestServer server;
  RawClient client(server.socketPath());
  client.send(callMessage(kLaunch, R"({"sidecarId":"noreply"})"));
  EXPECT_TRUE(client.closedWithoutReply());
}

// Reads in binary mode so that the comparison with the served description is byte for byte. A file
// that cannot be opened gives an empty string, which the caller has to rule out.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Listener, ServesIntrospection) {
  TestServer server;
  RawClient client(server.socketPath());
  client.send(callMessage("org.varlink.service.GetInfo"));
  const json info = parse(client.receive()).at("parameters");
  EXPECT_EQ(info.at("product"), "quorbi-helper");
  EXPECT_EQ(info.at("version"), "1");
  EXPECT_TRUE(info.at("vendor").is_string());
  EXPECT_EQ(info.at("url"), "file:///usr/share/doc/quorbi-helper/protocol.md");
  EXPECT_EQ(info.at("interfaces"), json::parse(R"(["io.quorbi.desktop.helper","org.varlink.service"])"));

  client.send(callMessage("org.varlink.service.GetInterfaceDescription", R"({"interface":"io.quorbi.desktop.helper"})"));
  const std::string file = readFile(QUORBI_TEST_INTERFACE_FILE);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(parse(client.receive()).at("parameters").at("description"), file);

  client.send(callMessage("org.varlink.service.GetInterfaceDescription", R"({"interface":"org.varlink.service"})"));
  const std::string service = parse(client.receive()).at("parameters").at("description");
  // The newlines on both sides require the declaration to stand on a line of its own, so a mention
  // inside a comment or a longer line does not count.
  EXPECT_NE(service.find("\ninterface org.varlink.service\n"), std::string::npos);

  client.send(callMessage("org.varlink.service.GetInterfaceDescription", R"({"interface":"org.example.x"})"));
  EXPECT_EQ(parse(client.receive()),
            json::parse(R"({"error":"org.varlink.service.InterfaceNotFound","parameters":{"interface":"org.example.x"}})"));
}

TEST(Listener, SendsTheReplysHandleAsAUsableDescriptorAndClosesItsOwnCopy) {
  TestServer server;
  RawClient client(server.socketPath());
  client.send(callMessage(kGetVersion));
  ASSERT_TRUE(client.receive().has_value());
  const std::size_t before = openDescriptorCount();

  client.send(callMessage(kLaunch, R"({"sidecarId":"pipe","arguments":["1"]})"));
  EXPECT_EQ(parse(client.receive()), json::parse(R"({"parameters":{"fileHandle":0,"pid":4242}})"));
  ASSERT_EQ(client.descriptors.size(), 1U);
  char buffer[8] = {};
  EXPECT_EQ(::read(client.descriptors[0].get(), buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  // Only the descriptor the client received is new: the server kept nothing.
  // The server closes its copy just after the send returns, which may be a
  // moment after the client has the reply, so allow it that moment.
  quorbi::testing::eventually([&] { return openDescriptorCount() == before + 1; }, std::chrono::seconds(1),
                              std::chrono::milliseconds(5));
  EXPECT_EQ(openDescriptorCount(), before + 1);

  // Error replies carry no descriptor.
  client.send(callMessage(kLaunch, R"({"sidecarId":7})"));
  EXPECT_EQ(parse(client.receive()).at("error"), "org.varlink.service.InvalidParameter");
  EXPECT_EQ(client.descriptors.size(), 1U);
}

TEST(Listener, KeepsNoDescriptorAClientSends) {
  TestServer server;
  RawClient client(server.socketPath());
  client.send(callMessage(kGetVersion));
  ASSERT_TRUE(client.receive().has_value());
  core::FileHandle event(::eventfd(0, EFD_CLOEXEC));
  const std::size_t before = openDescriptorCount();

  const std::string message = callMessage(kGetVersion);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
  iovec vector{const_cast<char*>(message.data()), message.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * 3);
  const int fds[3] = {event.get(), event.get(), event.get()};
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  const ssize_t sent = ::sendmsg(client.fd(), &header, MSG_NOSIGNAL);
  if (sent < 0) {
    // Kernels with SO_PASSRIGHTS refuse the descriptors at the sender.
    EXPECT_EQ(errno, EPERM);
    client.send(message);
  }
  EXPECT_EQ(parse(client.receive()), kVersionReply);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(Listener, DisconnectsAPeerThatFailsTheCheckWithoutAWord) {
  TestServer server;
  server.checkResult = -67050;
  RawClient client(server.socketPath());
  client.send(callMessage(kGetVersion));
  EXPECT_TRUE(client.closedWithoutReply());
  EXPECT_EQ(server.checkCalls, 1);
  // Vetting goes in order: the check ran once and failed, so neither the delegate nor the service
  // was reached.
  EXPECT_EQ(server.delegate.calls, 0);
  EXPECT_EQ(server.delegate.record->versionCalls, 0);
}

TEST(Listener, ClosesConnectionsTheDelegateDidNotSetUp) {
  TestServer server;
  const struct {
    const char* name;
    bool accept;
    bool resume;
    bool exportInterface;
  } rows[] = {{"refused", false, true, true}, {"never resumed", true, false, true}, {"no interface", true, true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.delegate.accept = row.accept;
    server.delegate.resume = row.resume;
    server.delegate.exportInterface = row.exportInterface;
    RawClient client(server.socketPath());
    client.send(callMessage(kGetVersion));
    EXPECT_TRUE(client.closedWithoutReply());
  }
  EXPECT_EQ(server.delegate.record->versionCalls, 0);
}

// Connects as another user in a forked child and reports through the exit
// status: 0 served, 1 closed without a reply, 2 set-up failed. Only
// async-signal-safe calls run in the child.
int versionAsOtherUser(const std::string& path, uid_t uid) {
  // The message and the address are prepared before the fork. The server's threads may hold the
  // allocator's lock at that moment, and in the child nobody would ever release it.
  const std::string message = callMessage(kGetVersion);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the uid is no longer root, the process may not change its gid.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) ::_exit(1);
    char reply[256];
    std::size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
      // End of file and a read error both count as closed without a reply, even if part of a reply
      // had arrived.
      if (n <= 0) ::_exit(1);
      got += static_cast<std::size_t>(n);
      if (reply[got - 1] == '\0') break;
    }
    // sizeof includes the literal's closing NUL, which matches the terminator on the wire. The
    // comparison is by bytes because parsing JSON would allocate; any other reply exits with 3.
    static const char expected[] = "{\"parameters\":{\"version\":\"1\"}}";
    ::_exit(got == sizeof expected && std::memcmp(reply, expected, sizeof expected) == 0 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Listener, CapsConnectionsPerUidWhileOtherUsersAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
  TestServer server({.perPerson = 2, .total = 16});
  RawClient first(server.socketPath());
  RawClient second(server.socketPath());
  // A received reply proves that the connection has been admitted and counted, so the third one
  // certainly meets a full share.
  for (auto* client : {&first, &second}) {
    client->send(callMessage(kGetVersion));
    ASSERT_EQ(parse(client->receive()), kVersionReply);
  }
  RawClient third(server.socketPath());
  third.send(callMessage(kGetVersion));
  EXPECT_TRUE(third.closedWithoutReply());
  EXPECT_EQ(server.checkCalls, 2);  // the refused one cost no signature check

  EXPECT_EQ(versionAsOtherUser(server.socketPath(), 65534), 0);

  // Capacity comes back when a connection ends.
  { RawClient gone = std::move(second); }
  // The server notices the hang-up in its own time. Without this wait the next connection could
  // still find both places taken and be refused.
  server.waitForConnectionCount(1);
  expectStillServing(server);
}

TEST(Listener, CapsConnectionsInTotal) {
  // The share per person is far above the two connections made, so only the total can refuse the
  // third.
  TestServer server({.perPerson = 16, .total = 2});
  std::optional<RawClient> first(std::in_place, server.socketPath());
  RawClient second(server.socketPath());
  for (auto* client : {&*first, &second}) {
    client->send(callMessage(kGetVersion));
    ASSERT_EQ(parse(client->receive()), kVersionReply);
  }
  {
    RawClient third(server.socketPath());
    third.send(callMessage(kGetVersion));
    EXPECT_TRUE(third.closedWithoutReply());
  }
  first.reset();
  server.waitForConnectionCount(1);
  expectStillServing(server);
}

// With every connection taken, a person below its fair part is served in
// the place of the longest idle connection of the person holding the most;
// a connection in the middle of a request is not touched, and the person
// holding every place gets no more of its own.
TEST(Listener, AFullTotalMakesRoomFromTheLongestIdleConnectionOfThePersonHoldingTheMost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
  TestServer server({.perPerson = 8, .total = 4});
  // This process's person: one connection in the middle of a request,
  // then three idle ones, the oldest idle first.
  RawClient busy(server.socketPath());
  busy.send(callMessage(kLaunch, R"({"sidecarId":"wait"})"));
  server.delegate.record->waitEntered.get_future().wait();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.socketPath()));
    idle.back()->send(callMessage(kGetVersion));
    ASSERT_EQ(parse(idle.back()->receive()), kVersionReply);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct idle times
  }
  server.waitForConnectionCount(4);
  // Its own fifth is refused: it holds more than its part already.
  {
    RawClient over(server.socketPath());
    over.send(callMessage(kGetVersion));
    EXPECT_TRUE(over.closedWithoutReply());
  }

  // Another person is served; the oldest idle connection was closed for
  // it without a word, the newer ones and the busy one are untouched.
  EXPECT_EQ(versionAsOtherUser(server.socketPath(), 65534), 0);
  EXPECT_TRUE(idle[0]->closedWithoutReply());
  for (int i = 1; i < 3; ++i) {
    idle[static_cast<std::size_t>(i)]->send(callMessage(kGetVersion));
    EXPECT_EQ(parse(idle[static_cast<std::size_t>(i)]->receive()), kVersionReply) << "idle connection " << i;
  }
  // The request in progress gets its one reply.
  server.delegate.record->waitRelease.set_value();
  const auto reply = busy.receive();
  ASSERT_TRUE(reply.has_value()) << "the request in progress was cut off";
  EXPECT_NE(reply->find("4242"), std::string::npos) << *reply;
}

// A peer that sends requests and never reads its replies holds a small
// send buffer until the reply timeout, then loses the connection.
TEST(Listener, RepliesNobodyReadsAreBoundedAndCloseTheConnectionAfterTheirTime) {
  TestServer server({.replyTimeout = std::chrono::milliseconds(300)});
  RawClient reader(server.socketPath());
  RawClient unread(server.socketPath());
  // Requests whose replies are several KiB each, far more than any buffer.
  const std::string request =
      callMessage("org.varlink.service.GetInterfaceDescription", R"({"interface":"io.quorbi.desktop.helper"})");
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += request;
  unread.send(requests);
  server.waitForConnectionCount(2);  // both taken in
  server.waitForConnectionCount(1);  // the unread one is closed after its time
  int queued = 0;
  ASSERT_EQ(::ioctl(unread.fd(), FIONREAD, &queued), 0);
  EXPECT_LE(queued, 4 * limits::kReplySendBuffer) << "more was queued than the send buffer holds";
  EXPECT_GT(queued, 0);
  // What was sent is whole replies, then the end.
  std::size_t replies = 0;
  while (unread.receive()) ++replies;
  EXPECT_GE(replies, 1u);
  EXPECT_LT(replies, 200u);
  reader.send(callMessage(kGetVersion));
  EXPECT_EQ(parse(reader.receive()), kVersionReply);
}

TEST(Listener, AClientVanishingMidRequestHurtsNoOne) {
  TestServer server;
  RawClient other(server.socketPath());
  other.send(callMessage(kGetVersion));
  ASSERT_EQ(parse(other.receive()), kVersionReply);
  const std::size_t before = openDescriptorCount();
  {
    RawClient leaving(server.socketPath());
    leaving.send(callMessage(kLaunch, R"({"sidecarId":"wait"})"));
    // Waits until the service is inside the call, so the client leaves while its request is being
    // worked on and not before it was read.
    server.delegate.record->waitEntered.get_future().wait();
  }
  // The reply (with its descriptor) now goes to a closed peer: no SIGPIPE,
  // and the descriptor is closed all the same.
  server.delegate.record->waitRelease.set_value();
  // Only the connection of the other client remains, so the abandoned one has been taken down
  // before the descriptors are counted.
  server.waitForConnectionCount(1);
  EXPECT_EQ(openDescriptorCount(), before);
  other.send(callMessage(kGetVersion));
  EXPECT_EQ(parse(other.receive()), kVersionReply);

  // Half a message and a hang-up.
  {
    RawClient leaving(server.socketPath());
    leaving.send(callMessage(kGetVersion).substr(0, 10));
  }
  server.waitForConnectionCount(1);
  expectStillServing(server);
}

TEST(Listener, RecoversOnceDescriptorsAreFreeAgain) {
  TestServer server;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = openDescriptorCount() + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // Use up every descriptor but one, which the client's socket takes: the
  // listener's accept then fails for want of a descriptor.
  std::vector<core::FileHandle> filler;
  for (;;) {
    core::FileHandle fd(::eventfd(0, EFD_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  filler.pop_back();
  RawClient client(server.socketPath());
  client.send(callMessage(kGetVersion));

  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_EQ(parse(client.receive()), kVersionReply);
}


// A connection that sends nothing gives its thread and its share back after
// its time; one that sent a request may then stay silent between requests;
// one that starts a message must finish it in time.
TEST(Listener, SilentAndTricklingConnectionsAreClosedPromptOnesAreNot) {
  // The silent client runs into the first limit. The trickling one has had its first request
  // answered, so the second limit is what ends it, after ten bytes of a message it does not
  // finish.
  TestServer server({.firstRequestTimeout = std::chrono::milliseconds(800),
                     .messageTimeout = std::chrono::milliseconds(800)});
  RawClient silent(server.socketPath());
  RawClient prompt(server.socketPath());
  prompt.send(callMessage(kGetVersion));
  ASSERT_EQ(parse(prompt.receive()), kVersionReply);
  RawClient trickling(server.socketPath());
  trickling.send(callMessage(kGetVersion));
  ASSERT_EQ(parse(trickling.receive()), kVersionReply);
  const std::string half = callMessage(kGetVersion).substr(0, 10);
  trickling.send(half);

  EXPECT_TRUE(silent.closedWithoutReply());
  EXPECT_TRUE(trickling.closedWithoutReply());
  // Twice the time has passed for the prompt client, which is still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  prompt.send(callMessage(kGetVersion));
  EXPECT_EQ(parse(prompt.receive()), kVersionReply);
  server.waitForConnectionCount(1);
}

// A check that overruns its time is given up: its peer is closed and the
// place handed on. A person whose given-up checks are still stuck gets no
// further check until they end, while others are served throughout.
TEST(Listener, ChecksPastTheirTimeAreGivenUpAndStuckOnesBoundedPerPerson) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
  TestServer server({.checkTimeout = std::chrono::milliseconds(300)});
  server.holdChecks = true;
  server.checksToHold = static_cast<int>(trust::limits::kAbandonedChecksPerPerson);
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (std::size_t i = 0; i < trust::limits::kAbandonedChecksPerPerson; ++i) {
    stuck.push_back(std::make_unique<RawClient>(server.socketPath()));
    stuck.back()->send(callMessage(kGetVersion));
  }
  for (auto& client : stuck) EXPECT_TRUE(client->closedWithoutReply());
  EXPECT_EQ(server.checksRunning, static_cast<int>(trust::limits::kAbandonedChecksPerPerson)) << "the checks still run";

  // This person is at its bound of stuck checks: refused without a check.
  const int callsBefore = server.checkCalls;
  RawClient refused(server.socketPath());
  refused.send(callMessage(kGetVersion));
  EXPECT_TRUE(refused.closedWithoutReply());
  EXPECT_EQ(server.checkCalls, callsBefore);

  // Another person is checked and served.
  EXPECT_EQ(versionAsOtherUser(server.socketPath(), 65534), 0);

  // Once the stuck checks end, the person is served again.
  server.holdChecks = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.checksRunning > 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  expectStillServing(server);
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The kernel judges a map when it is written, so the buffer is flushed before the stream's state
  // is read; an error in the destructor would go unseen. The text also has to arrive in one write,
  // since a uid_map can be written only once.
  out.flush();
  return static_cast<bool>(out);
}

// Processes of one account's subordinate uids, in a user namespace the
// account owns (one of them a namespace deeper still), share the account's
// one share of connections; a user outside is served all the while.
TEST(Listener, SubordinateUidsShareTheirOwnersConnectionShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to map subordinate uids";
  constexpr uid_t kOwner = 23456;
  constexpr uid_t kSubordinateBase = 300000;
  constexpr int kUids = 4;
  TestServer server({.perPerson = kUids - 1, .total = 64});
  const std::string message = callMessage(kGetVersion);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server.socketPath().c_str(), sizeof address.sun_path - 1);

  int ready[2], mapped[2], results[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(mapped, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    // Only async-signal-safe calls from here on. The parent's ends close
    // here, so that its closing the hold pipe reaches the holders.
    for (int fd : {ready[0], mapped[1], results[0], hold[1]}) ::close(fd);
    char byte = 'r';
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOwner, kOwner, kOwner) != 0 ||
        ::setresuid(kOwner, kOwner, kOwner) != 0 || ::unshare(CLONE_NEWUSER) != 0 ||
        ::write(ready[1], &byte, 1) != 1 || ::read(mapped[0], &byte, 1) != 1) {
      ::_exit(2);
    }
    for (int k = 0; k < kUids; ++k) {
      if (::fork() != 0) continue;
      const auto id = static_cast<uid_t>(k);
      char result = 'x';
      if (::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0 &&
          (k != kUids - 1 || ::unshare(CLONE_NEWUSER) == 0)) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          // The cap closes a connection as it is admitted, which may come
          // before this process has written its request (a slow machine can
          // run the server first): a send refused for a closed peer is a
          // connection closed too.
          if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) > 0) {
            char reply[64];
            result = ::read(fd, reply, sizeof reply) > 0 ? 's' : 'c';  // served or closed
          } else if (errno == EPIPE || errno == ECONNRESET) {
            result = 'c';
          }
        }
      }
      (void)!::write(results[1], &result, 1);
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    while (::wait(nullptr) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(mapped[0]);
  ::close(results[1]);
  ::close(hold[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const std::string proc = "/proc/" + std::to_string(owner);
  const std::string map = "0 " + std::to_string(kSubordinateBase) + " " + std::to_string(kUids) + "\n";
  EXPECT_TRUE(writeText(proc + "/uid_map", map));
  EXPECT_TRUE(writeText(proc + "/setgroups", "deny"));
  EXPECT_TRUE(writeText(proc + "/gid_map", map));
  ASSERT_EQ(::write(mapped[1], "m", 1), 1);
  std::string seen;
  for (int k = 0; k < kUids; ++k) {
    char result = 0;
    if (::read(results[0], &result, 1) == 1) seen += result;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "csss") << "three served (the share), one closed";

  EXPECT_EQ(versionAsOtherUser(server.socketPath(), 65534), 0);

  ::close(hold[1]);
  int status = 0;
  ::waitpid(owner, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], mapped[1], results[0]}) ::close(fd);
}

// A write on a connection the stopping server reads no more from fails with
// EPIPE: the client learns that its request was never taken.
bool sendRefusedWithBrokenPipe(RawClient& client) {
  const std::string request = callMessage(kGetVersion);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return errno == EPIPE;
    // Sent before the stop reached this connection: it is answered.
    if (parse(client.receive()) != kVersionReply) return false;
  }
  return false;
}

// A stop answers every request already sent, closes the connections that
// wait for one, and takes no new request; drainConnections() returns once
// every connection has closed, well inside a generous bound.
TEST(ListenerStop, AnswersWhatWasSentClosesIdleConnectionsAndTakesNoNewRequest) {
  TestServer server;
  RawClient idle(server.socketPath());
  idle.send(callMessage(kGetVersion));
  ASSERT_EQ(parse(idle.receive()), kVersionReply);
  RawClient asking(server.socketPath());
  asking.send(callMessage(kGetVersion));
  ASSERT_EQ(parse(asking.receive()), kVersionReply);
  RawClient busy(server.socketPath());
  busy.send(callMessage(kLaunch, R"({"sidecarId":"wait","arguments":[]})"));
  server.delegate.record->waitEntered.get_future().wait();

  server.listener().stop();
  auto drained = std::async(std::launch::async, [&] {
    return server.listener().drainConnections(std::chrono::seconds(60), std::chrono::seconds(60));
  });
  EXPECT_TRUE(idle.closedWithoutReply()) << "a connection waiting for a request is closed";
  EXPECT_TRUE(sendRefusedWithBrokenPipe(asking));
  EXPECT_TRUE(asking.closedWithoutReply());

  // The request in progress is answered, with its descriptor, and then its
  // connection closes too.
  server.delegate.record->waitRelease.set_value();
  EXPECT_EQ(parse(busy.receive()), json::parse(R"({"parameters":{"fileHandle":0,"pid":4242}})"));
  EXPECT_EQ(busy.descriptors.size(), 1U);
  EXPECT_TRUE(busy.closedWithoutReply());
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(server.listener().connectionCount(), 0U);
}

// A request sent just before the stop, and still unread when it begins, is
// read and answered all the same.
TEST(ListenerStop, AnswersARequestThatWasStillUnreadWhenTheStopBegan) {
  TestServer server;
  RawClient busy(server.socketPath());
  busy.send(callMessage(kLaunch, R"({"sidecarId":"wait","arguments":[]})"));
  server.delegate.record->waitEntered.get_future().wait();
  // Pipelined behind the launch: the connection's thread reads it only
  // after the launch has been answered, long after the stop began.
  busy.send(callMessage(kGetVersion));
  server.listener().stop();
  auto drained = std::async(std::launch::async, [&] {
    return server.listener().drainConnections(std::chrono::seconds(60), std::chrono::seconds(60));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.delegate.record->waitRelease.set_value();
  EXPECT_EQ(parse(busy.receive()), json::parse(R"({"parameters":{"fileHandle":0,"pid":4242}})"));
  EXPECT_EQ(parse(busy.receive()), kVersionReply);
  EXPECT_TRUE(busy.closedWithoutReply());
  EXPECT_TRUE(drained.get());
}

// Past its bound a stop ends the connections that are between requests (one
// still being vetted here), while a request in the middle of being served
// keeps its connection and sends its reply: a launch is never cut off after
// it has started something.
TEST(ListenerStop, PastItsBoundEndsConnectionsBetweenRequestsButNotARequestBeingServed) {
  TestServer server({.checkTimeout = std::chrono::seconds(60)});
  RawClient busy(server.socketPath());
  busy.send(callMessage(kLaunch, R"({"sidecarId":"wait","arguments":[]})"));
  server.delegate.record->waitEntered.get_future().wait();
  server.checksToHold = 1;
  server.holdChecks = true;
  RawClient vetting(server.socketPath());
  vetting.send(callMessage(kGetVersion));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.checksRunning == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(server.checksRunning, 1);

  server.listener().stop();
  EXPECT_FALSE(server.listener().drainConnections(std::chrono::milliseconds(100), std::chrono::milliseconds(200)));
  EXPECT_TRUE(vetting.closedWithoutReply());
  EXPECT_EQ(server.listener().connectionCount(), 2U) << "the held check and the launch still run";

  server.delegate.record->waitRelease.set_value();
  EXPECT_EQ(parse(busy.receive()), json::parse(R"({"parameters":{"fileHandle":0,"pid":4242}})"));
  EXPECT_TRUE(busy.closedWithoutReply());
  // The ended connection serves nothing once its check is over.
  server.holdChecks = false;
  server.waitForConnectionCount(0);
  EXPECT_EQ(server.delegate.record->versionCalls, 0);
}

}  // namespace
}  // namespace ipc
