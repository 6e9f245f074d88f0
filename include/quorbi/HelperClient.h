// The client side of the helper's socket: connect, ask for the version,
// ask for a sidecar launch.
//
// One HelperClient is one connection; calls on it run one after another and
// each waits for its reply. A failed launch is not an error here: it comes
// back as a LaunchResult whose errorText is set. Everything else that goes
// wrong (the socket cannot be reached, the helper closes the connection or
// answers with something that is not a valid reply, or answers with a
// Varlink error) throws HelperClientError, whose kind says which.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/FileHandle.h"
#include "protocol/Replies.h"
#include "quorbi/BuildSettings.h"

namespace protocol {
class MessageBuffer;
}  // namespace protocol

namespace client {

class HelperClientError : public std::runtime_error {
 public:
  enum class Kind {
    connection,   // connecting, sending or receiving failed, or the helper hung up
    protocol,     // the helper's answer is not a valid reply
    remote,       // the helper answered with a Varlink error
  };

  HelperClientError(Kind kind, const std::string& message, std::string errorName = {})
      : std::runtime_error(message), kind_(kind), errorName_(std::move(errorName)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The Varlink error name for Kind::remote, such as
  // "org.varlink.service.InvalidParameter"; empty otherwise.
  [[nodiscard]] const std::string& errorName() const noexcept { return errorName_; }

 private:
  Kind kind_;
  std::string errorName_;
};

// The three values of a launch reply; the descriptor, if any, is ours and
// close-on-exec.
using LaunchResult = protocol::LaunchReply;

class HelperClient {
 public:
  // Connects to the helper's socket. Throws HelperClientError (connection).
  explicit HelperClient(const std::string& socketPath = QUORBI_SOCKET_PATH);
  HelperClient(HelperClient&&) noexcept;
  HelperClient& operator=(HelperClient&&) noexcept;
  ~HelperClient();

  [[nodiscard]] std::string getVersion();

  [[nodiscard]] LaunchResult launchSidecar(const std::string& sidecarId,
                                           const std::vector<std::string>& arguments);

  // The connected socket, for callers that need to watch it.
  [[nodiscard]] int socket() const noexcept { return socket_.get(); }

 private:
  FileHandle socket_;
  std::unique_ptr<protocol::MessageBuffer> input_;  // bytes received after the last complete reply
};

}  // namespace client
