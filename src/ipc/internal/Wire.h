// The Varlink wire format as the helper reads and writes it: NUL-terminated
// JSON messages, the call header, the parameters of each method, the replies.
//
// Everything here works on bytes and values only (no sockets), so the
// framing and the decoders can be tested and fuzzed on their own. A function
// that returns nothing (std::nullopt) for a message means the connection
// must be closed: the message breaks the protocol, and no reply is owed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/Interface.h"
#include "ipc/internal/Methods.h"

namespace ipc::internal {

// Splits a byte stream into messages at each NUL. A message longer than the
// limit (or an unterminated tail longer than it) is reported as tooLarge
// before it is ever complete, so a peer can make the buffer hold at most the
// limit plus one read.
class MessageBuffer {
 public:
  explicit MessageBuffer(std::size_t maxMessageSize) noexcept : maxMessageSize_(maxMessageSize) {}

  void append(std::string_view bytes);

  // True when nothing is buffered after the last complete message.
  [[nodiscard]] bool empty() const noexcept { return start_ == buffer_.size(); }

  enum class Status { message, needMore, tooLarge };
  // On Status::message, message holds the next message without its NUL.
  [[nodiscard]] Status next(std::string& message);

 private:
  std::size_t maxMessageSize_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no NUL
};

// A call that passed the header rules.
struct Call {
  std::string method;
  nlohmann::json parameters = nlohmann::json::object();  // always an object
  bool oneway = false;
  bool more = false;
  bool upgrade = false;
};

// Parses one message as a call. Nothing is returned, and the connection is
// to be closed, for: invalid JSON (invalid UTF-8 included), a value that is
// not an object, a missing or non-string method, parameters that are neither
// an object nor null, a flag that is neither a boolean nor null, more than
// one flag set, or an unknown header key without a dot (keys with a dot are
// vendor extensions and are ignored). Never throws.
[[nodiscard]] std::optional<Call> parseCall(std::string_view message) noexcept;

// One decoded argument: nothing, a string, or a list of strings.
using ArgumentValue = std::variant<std::monostate, std::string, std::vector<std::string>>;
// Indexed by the parameter's position.
using Arguments = std::vector<ArgumentValue>;

struct InvalidParameter {
  std::string parameter;
};

// Checks the parameters of a call against its method row and, for protocol
// methods, against the interface's allowed classes. Absent or null nullable
// parameters read as "" or []. Refused: a parameter the method does not
// declare, a missing required one, a value of another type, a string holding
// a NUL, an array element that is not a string, a value whose class the
// interface does not allow at that position.
[[nodiscard]] std::variant<Arguments, InvalidParameter> decodeParameters(const MethodRow& method,
                                                                         const nlohmann::json& parameters,
                                                                         const Interface& interface);

// Complete messages, NUL included, ready to send. Text that is not valid
// UTF-8 is replaced, never thrown on.
[[nodiscard]] std::string encodeReply(const nlohmann::json& parameters);
// The same bytes as encodeReply(json{{name, value}}), for a reply of one
// string: built directly when the value needs no escaping, which is what
// keeps a version query cheap. name must be a plain ASCII identifier.
[[nodiscard]] std::string encodeStringReply(std::string_view name, std::string_view value);
[[nodiscard]] std::string encodeError(std::string_view error, const nlohmann::json& parameters);

}  // namespace ipc::internal
