// The call decoder: one message as a client could send it, through the
// header rules and then the parameter checks of the method it names. It
// may not crash or throw, it must give the same answer twice, and
// whatever they let through must be what the service is promised: strings
// without NUL, a list of such strings. The reply encoder gets the same
// bytes as an error text and must always produce one valid message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/Methods.h"
#include "protocol/Wire.h"

namespace {

using protocol::Arguments;
using protocol::InvalidParameter;

void require(bool condition) {
  if (!condition) std::abort();
}

bool sameOutcome(const std::variant<Arguments, InvalidParameter>& a, const std::variant<Arguments, InvalidParameter>& b) {
  if (a.index() != b.index()) return false;
  if (const auto* refused = std::get_if<InvalidParameter>(&a)) return refused->parameter == std::get<InvalidParameter>(b).parameter;
  return std::get<Arguments>(a) == std::get<Arguments>(b);
}

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An encoded message: one JSON object, then exactly one NUL, at the end.
nlohmann::json decodeEncoded(const std::string& bytes) {
  require(!bytes.empty() && bytes.back() == '\0');
  require(bytes.find('\0') == bytes.size() - 1);
  auto value = nlohmann::json::parse(bytes.begin(), bytes.end() - 1, nullptr, /*allow_exceptions=*/false);
  require(value.is_object());
  return value;
}

void checkArguments(const protocol::MethodRow& method, const Arguments& arguments) {
  require(arguments.size() >= method.parameters.size());
  for (const auto& value : arguments) {
    if (const auto* s = std::get_if<std::string>(&value)) require(!holdsNul(*s));
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
      for (const auto& element : *list) require(!holdsNul(element));
    }
  }
  if (method.id == protocol::MethodId::launchSidecar) {
    const auto& sidecarId = std::get<std::string>(arguments.at(0));
    const auto& list = std::get<std::vector<std::string>>(arguments.at(1));
    // What the service receives must survive the trip into a reply intact.
    const nlohmann::json parameters{{"sidecarId", sidecarId}, {"arguments", list}};
    require(decodeEncoded(protocol::encodeReply(parameters))["parameters"] == parameters);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  // Whatever the bytes, an error text built from them encodes to one message.
  (void)decodeEncoded(protocol::encodeError("org.example.Error", nlohmann::json{{"text", std::string(message)}}));

  const auto call = protocol::parseCall(message);
  const auto again = protocol::parseCall(message);
  require(call.has_value() == again.has_value());
  if (!call) return 0;
  require(call->method == again->method && call->parameters == again->parameters);
  require(call->parameters.is_object());
  require(int{call->oneway} + int{call->more} + int{call->upgrade} <= 1);

  const auto* method = protocol::findMethod(call->method);
  if (method == nullptr) return 0;
  require(method->name == call->method);
  require(call->repeatedParameter == again->repeatedParameter);
  const auto decoded = protocol::decodeParameters(*method, *call);
  require(sameOutcome(decoded, protocol::decodeParameters(*method, *call)));
  if (const auto* arguments = std::get_if<Arguments>(&decoded)) {
    // A repeated parameter never lets a call through.
    require(!call->repeatedParameter);
    checkArguments(*method, *arguments);
  } else {
    // The refusal names a parameter the client sent or the method declares.
    const auto& parameter = std::get<InvalidParameter>(decoded).parameter;
    bool named = call->parameters.contains(parameter);
    for (const auto& row : method->parameters) named = named || row.name == parameter;
    require(named);
  }
  return 0;
}
