// The Varlink wire format as both ends read and write it: NUL-terminated
// JSON messages, the call header, the parameters of each method, the
// replies and errors; the helper's side first, then the client's.
//
// Everything here works on bytes and values only (no sockets), so the
// framing and the decoders can be tested and fuzzed on their own. On the
// helper's side, a function that returns nothing (std::nullopt) for a
// message means the connection must be closed: the message breaks the
// protocol, and no reply is owed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/FileHandle.h"
#include "protocol/Framing.h"
#include "protocol/Methods.h"
#include "protocol/Replies.h"

namespace protocol {

// The shape a call may have, checked before a document is built: a
// request is an object holding an object holding an array of strings
// (depth 3) with a few dozen values at most. The bounds leave room for
// vendor extensions while keeping the document of one 16 KiB message to
// about a hundred KiB: a message of nested arrays or of tiny elements would
// otherwise become some thirty times its size once parsed.
inline constexpr std::size_t kMaxCallDepth = 16;
inline constexpr std::size_t kMaxCallValues = 1024;

// A call that passed the header rules.
struct Call {
  std::string method;
  nlohmann::json parameters = nlohmann::json::object();  // always an object
  // The first parameter whose key the message repeats; then the call is
  // refused as it is decoded, whatever parameters holds.
  std::optional<std::string> repeatedParameter;
  bool oneway = false;
  bool more = false;
  bool upgrade = false;
};

// Parses one message as a call. Nothing is returned, and the connection is
// to be closed, for: invalid JSON (invalid UTF-8 included), nesting deeper
// than kMaxCallDepth or more than kMaxCallValues values (keys and values,
// containers included; found before anything is built), a key repeated in
// one object other than the parameters (the call's own keys, or inside a
// parameter's value), a value that is not an object, a missing or
// non-string method, parameters that are neither an object nor null, a flag
// that is not a boolean, more than one flag set, or an unknown header key
// without a dot (keys with a dot are vendor extensions and are ignored). A
// repeated parameter key is kept in repeatedParameter, so that the call is
// answered. A key is never read as one of its values. Never throws.
[[nodiscard]] std::optional<Call> parseCall(std::string_view message) noexcept;

// One decoded argument: nothing, a string, or a list of strings.
using ArgumentValue = std::variant<std::monostate, std::string, std::vector<std::string>>;
// Indexed by the parameter's position.
using Arguments = std::vector<ArgumentValue>;

struct InvalidParameter {
  std::string parameter;
};

// Checks the parameters of a call against its method row: each value must
// be of the type the row declares. Absent or null nullable parameters read
// as "" or []. Refused: a parameter given twice (named first, before any
// other check), a parameter the method does not declare, a missing required
// one, a value of another type, a string holding a NUL, an array element
// that is not a string.
[[nodiscard]] std::variant<Arguments, InvalidParameter> decodeParameters(const MethodRow& method, const Call& call);

// Complete messages, NUL included, ready to send. Text that is not valid
// UTF-8 is replaced, never thrown on.
[[nodiscard]] std::string encodeReply(const nlohmann::json& parameters);
// The same bytes as encodeReply(json{{name, value}}), for a reply of one
// string: built directly when the value needs no escaping, which is what
// keeps a version query cheap. name must be a plain ASCII identifier.
[[nodiscard]] std::string encodeStringReply(std::string_view name, std::string_view value);
[[nodiscard]] std::string encodeError(std::string_view error, const nlohmann::json& parameters);

// The replies of the helper's methods. A launch reply with a handle names
// descriptor 0, the one the caller attaches to the message.
[[nodiscard]] std::string encodeVersionReply(std::string_view version);
[[nodiscard]] std::string encodeLaunchReply(bool withHandle, std::int32_t pid,
                                            const std::optional<std::string>& errorText);

// --- The client's side ---

// The GetVersion call our client sends, byte for byte, its NUL included:
// an object holding only the method name. The helper takes these bytes
// without its parser (parseCall).
[[nodiscard]] std::string_view getVersionCall() noexcept;

// A LaunchSidecar call, NUL included; nothing when a text is not valid
// UTF-8 (the helper could not read it).
[[nodiscard]] std::optional<std::string> encodeLaunchSidecarCall(const std::string& sidecarId,
                                                                 const std::vector<std::string>& arguments);

// A reply that is not one: what is wrong with it, for the message.
struct BadReply {
  std::string what;
};

// A Varlink error the helper answered with: its name, and its parameters
// as JSON text when there are any (else empty).
struct ErrorReply {
  std::string name;
  std::string parameters;
};

template <class T>
using Decoded = std::variant<T, ErrorReply, BadReply>;

// The parameters of a reply message (without its NUL), always an object.
[[nodiscard]] Decoded<nlohmann::json> decodeReplyParameters(std::string_view message);

// The version in a GetVersion reply. The helper's usual reply, a value of
// printable ASCII without escapes, is read without a JSON parser; its
// meaning is plain from the bytes, and nothing else is taken this way.
[[nodiscard]] Decoded<std::string> decodeVersionReply(std::string_view message);

// A LaunchSidecar reply; its file handle is taken out of descriptors, the
// ones that arrived with the message.
[[nodiscard]] Decoded<LaunchReply> decodeLaunchReply(std::string_view message,
                                                     std::vector<core::FileHandle>& descriptors);

}  // namespace protocol
