// The C interface against a real listener: the same answers as the C++ one,
// as values; outputs left alone on failure; every text freed by the caller.
#include "quorbi/helper_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "quorbi/BuildSettings.h"

namespace {

using ipc::testing::TestServer;

// The message of a failed call, freed.
std::string take(char* text) {
  // The copy comes before the free, because the text must not be read afterwards. NULL becomes
  // "(none)", which lets a test tell an absent message from an empty one, and the pointer is
  // handed back even when it is NULL.
  std::string copy = text != nullptr ? text : "(none)";
  quorbi_helper_free(text);
  return copy;
}

// Holds one C client for the length of a scope: connecting in the constructor, disconnecting in
// the destructor. Copying is deleted because two copies would disconnect the same client twice.
// After a failed connect the client stays NULL, and the destructor passes that NULL on.
struct Connected {
  explicit Connected(const std::string& socket) {
    char* message = nullptr;
    status = quorbi_helper_connect(socket.c_str(), &client, &message);
    error = take(message);
  }
  ~Connected() { quorbi_helper_disconnect(client); }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

  quorbi_helper_client* client = nullptr;
  int status = -1;
  std::string error;
};

TEST(CInterface, AsksForTheVersionAndLaunches) {
  TestServer server;
  Connected helper(server.socketPath());
  ASSERT_EQ(helper.status, QUORBI_HELPER_OK) << helper.error;
  EXPECT_EQ(helper.error, "(none)");  // set to NULL on success

  char* version = nullptr;
  // Address 1 is a marker that is never read through. The check for NULL below can pass only if
  // the successful call itself cleared the output.
  char* message = reinterpret_cast<char*>(1);
  ASSERT_EQ(quorbi_helper_get_version(helper.client, &version, &message), QUORBI_HELPER_OK);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(take(version), "1");

  const char* arguments[] = {"1", "two words"};
  // -2 is neither a result of a launch nor the -1 of a refused one, so an output the call forgot
  // to write would show.
  int fd = -2;
  int32_t pid = -2;
  char* errorText = reinterpret_cast<char*>(1);
  ASSERT_EQ(quorbi_helper_launch_sidecar(helper.client, "pipe", arguments, 2, &fd, &pid, &errorText, nullptr),
            QUORBI_HELPER_OK);
  EXPECT_EQ(pid, 4242);
  EXPECT_EQ(errorText, nullptr);
  ASSERT_GE(fd, 0);
  // The descriptor must arrive close-on-exec, or a program started by the caller would inherit the
  // sidecar's socket.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Eight zeroed bytes for a text of five: the read leaves three zeros behind it, so the buffer is
  // a terminated string for the comparison.
  char buffer[8] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  ::close(fd);
  {
    // The record is read under its mutex, and the inner block releases it before the next call
    // goes to the server.
    std::lock_guard lock(server.delegate.record->mutex);
    ASSERT_EQ(server.delegate.record->launches.size(), 1U);
    EXPECT_EQ(server.delegate.record->launches[0].arguments, (std::vector<std::string>{"1", "two words"}));
  }

  // A refused launch is a reply: status OK, the helper's text, no descriptor.
  ASSERT_EQ(quorbi_helper_launch_sidecar(helper.client, "vpn", nullptr, 0, &fd, &pid, &errorText, &message),
            QUORBI_HELPER_OK);
  // Both variables still hold the first launch's results, a closed descriptor's number and 4242,
  // so -1 shows that a refusal overwrites them.
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(take(errorText), "Unknown sidecar id: vpn");
}

TEST(CInterface, FailuresAreStatusesWithMessagesAndLeaveOutputsAlone) {
  TestServer server;
  {
    SCOPED_TRACE("nobody listening");
    Connected helper(server.socketPath() + ".missing");
    EXPECT_EQ(helper.status, QUORBI_HELPER_ERROR_CONNECTION);
    EXPECT_EQ(helper.client, nullptr);
    // rfind with position 0 tests for a prefix. What follows the colon is the reason for the
    // failure, which is not pinned here.
    EXPECT_EQ(helper.error.rfind("connect to " + server.socketPath() + ".missing: ", 0), 0U) << helper.error;
  }

  Connected helper(server.socketPath());
  ASSERT_EQ(helper.status, QUORBI_HELPER_OK);
  // The byte 0xff occurs nowhere in valid UTF-8.
  const char* badUtf8[] = {"a\xff"};
  const char* withNull[] = {"1", nullptr};
  // A NULL array is an error only when the count is above zero: the row with count 1 fails, while
  // the test above launches with NULL and 0.
  const struct {
    const char* name;
    quorbi_helper_client* client;
    const char* id;
    const char* const* arguments;
    size_t count;
    int status;
    std::string message;
  } rows[] = {
      {"no client", nullptr, "pcap", nullptr, 0, QUORBI_HELPER_ERROR_INVALID_ARGUMENT, "client is NULL"},
      {"no id", helper.client, nullptr, nullptr, 0, QUORBI_HELPER_ERROR_INVALID_ARGUMENT, "sidecar_id is NULL"},
      {"arguments missing for a count", helper.client, "pcap", nullptr, 1, QUORBI_HELPER_ERROR_INVALID_ARGUMENT,
       "arguments is NULL"},
      {"a NULL argument", helper.client, "pcap", withNull, 2, QUORBI_HELPER_ERROR_INVALID_ARGUMENT,
       "an element of arguments is NULL"},
      {"not UTF-8", helper.client, "pcap", badUtf8, 1, QUORBI_HELPER_ERROR_PROTOCOL,
       "a request text is not valid UTF-8"},
  };
  // All rows use the same connection, and 77 marks outputs that a failing call must not touch. A
  // failure that gave no message would read "(none)" and miss the expected text.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = 77;
    int32_t pid = 77;
    char* errorText = nullptr;
    char* message = nullptr;
    EXPECT_EQ(quorbi_helper_launch_sidecar(row.client, row.id, row.arguments, row.count, &fd, &pid, &errorText,
                                           &message),
              row.status);
    EXPECT_EQ(take(message), row.message);
    EXPECT_EQ(fd, 77);
    EXPECT_EQ(pid, 77);
    EXPECT_EQ(errorText, nullptr);
  }
  // The connection goes on after a request refused on this side.
  char* version = nullptr;
  ASSERT_EQ(quorbi_helper_get_version(helper.client, &version, nullptr), QUORBI_HELPER_OK);
  EXPECT_EQ(take(version), "1");
  // With no place for the version the call fails, and with no place for a message either the
  // status alone reports it.
  EXPECT_EQ(quorbi_helper_get_version(helper.client, nullptr, nullptr), QUORBI_HELPER_ERROR_INVALID_ARGUMENT);

  {
    SCOPED_TRACE("closed after taking a launch, before its reply: the helper stopped or restarted");
    int fd = -2;
    int32_t pid = -2;
    char* errorText = reinterpret_cast<char*>(1);
    char* message = nullptr;
    // The status differs from a refusal because the request was taken: the caller cannot know
    // whether the sidecar started.
    EXPECT_EQ(quorbi_helper_launch_sidecar(helper.client, "noreply", nullptr, 0, &fd, &pid, &errorText, &message),
              QUORBI_HELPER_ERROR_CLOSED);
    EXPECT_EQ(fd, -2);
    EXPECT_EQ(errorText, reinterpret_cast<char*>(1));
    EXPECT_EQ(take(message).rfind("the helper closed the connection after this request had reached it", 0), 0U);
  }
  {
    SCOPED_TRACE("refused by the helper");
    // Changed only now, after the earlier connection has been served; the client opened next is
    // the one turned away.
    server.checkResult = -1;
    Connected refused(server.socketPath());
    ASSERT_EQ(refused.status, QUORBI_HELPER_OK);  // connecting is not yet vetting
    char* untouched = reinterpret_cast<char*>(1);
    char* message = nullptr;
    EXPECT_EQ(quorbi_helper_get_version(refused.client, &untouched, &message), QUORBI_HELPER_ERROR_REFUSED);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(1));
    const std::string text = take(message);
    EXPECT_EQ(text.rfind("the helper refused this program (", 0), 0U) << text;
    EXPECT_NE(text.find("quorbi-codesign verify "), std::string::npos) << text;
  }
}

TEST(CInterface, DefaultSocketIsTheInstalledHelpers) {
  EXPECT_STREQ(quorbi_helper_default_socket_path(), QUORBI_SOCKET_PATH);
  // NULL must be accepted by both calls. Connected relies on that after a failed connect, and
  // take() when there was no message.
  quorbi_helper_disconnect(nullptr);
  quorbi_helper_free(nullptr);
}

}  // namespace
