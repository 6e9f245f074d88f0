#include "protocol/Wire.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

namespace protocol {

using nlohmann::json;

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kGetVersionCall = "{\"method\":\"io.quorbi.desktop.helper.GetVersion\"}\0"sv;
// The same without its NUL, as a message arrives from the framing.
constexpr std::string_view kPlainGetVersionCall = kGetVersionCall.substr(0, kGetVersionCall.size() - 1);

constexpr const MethodRow& kGetVersion = methodRow(MethodId::getVersion);
constexpr const MethodRow& kLaunchSidecar = methodRow(MethodId::launchSidecar);

// Those bytes name the method of the table's GetVersion row.
constexpr std::string_view kCallHead = R"({"method":")";
constexpr std::string_view kCallTail = R"("})";
static_assert(kPlainGetVersionCall.starts_with(kCallHead) && kPlainGetVersionCall.ends_with(kCallTail) &&
              kPlainGetVersionCall.substr(kCallHead.size(), kPlainGetVersionCall.size() - kCallHead.size() -
                                                                kCallTail.size()) == kGetVersion.name);

// The values the encoders and decoders below write and read, by their names
// in the table, with the types the code below assumes.
constexpr const ValueRow& kVersionValue = valueNamed(kGetVersion.reply, "version");
constexpr const ValueRow& kSidecarIdValue = valueNamed(kLaunchSidecar.parameters, "sidecarId");
constexpr const ValueRow& kArgumentsValue = valueNamed(kLaunchSidecar.parameters, "arguments");
constexpr const ValueRow& kFileHandleValue = valueNamed(kLaunchSidecar.reply, "fileHandle");
constexpr const ValueRow& kPidValue = valueNamed(kLaunchSidecar.reply, "pid");
constexpr const ValueRow& kErrorTextValue = valueNamed(kLaunchSidecar.reply, "errorText");
static_assert(kVersionValue.type == ValueType::string);
static_assert(kSidecarIdValue.type == ValueType::nullableString);
static_assert(kArgumentsValue.type == ValueType::nullableStringArray);
static_assert(attachedDescriptor(kLaunchSidecar) == &kFileHandleValue);
static_assert(kPidValue.type == ValueType::integer);
static_assert(kErrorTextValue.type == ValueType::nullableString);

// A reply of one string value without escapes: head, name, separator, value, tail.
constexpr std::string_view kStringReplyHead = R"({"parameters":{")";
constexpr std::string_view kStringReplySeparator = R"(":")";
constexpr std::string_view kStringReplyTail = R"("}})";

// Printable ASCII other than the quote and the backslash: what the JSON
// encoder writes exactly as it stands.
bool isPlain(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// Returns false for a value that is not a boolean: the protocol closes on
// any other value of a flag, null included, as sd-varlink does.
bool readFlag(const nlohmann::json& value, bool& flag) {
  if (!value.is_boolean()) return false;
  flag = value.get<bool>();
  return true;
}

bool holdsNul(const std::string& s) noexcept { return s.find('\0') != std::string::npos; }

// A pass over the message that builds no document and stops at the first
// value past the bounds, the first key repeated outside the parameters, or
// the first syntax error, so that only a message of an acceptable shape is
// turned into a document. The document keeps one value per key, the last,
// so a repeated key must be caught here, where every occurrence is seen.
class ShapeCheck {
 public:
  using Json = nlohmann::json;
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool key(Json::string_t& name) { return value() && keyOnce(name); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The first parameter key the message repeated, if any.
  std::optional<std::string> takeRepeatedParameter() noexcept { return std::move(repeatedParameter_); }

 private:
  // An open object or array, and the keys an object has had so far.
  struct Container {
    bool object = false;
    bool parameters = false;  // the call's parameters object
    std::set<std::string, std::less<>> keys;
  };

  bool value() { return ++values_ <= kMaxCallValues; }
  bool open(bool object) {
    if (!value() || open_.size() >= kMaxCallDepth) return false;
    // The parameters are the object that is the value of the call's own
    // key "parameters" (which the call has only once, see keyOnce).
    const bool parameters = object && open_.size() == 1 && open_.front().object && lastCallKey_ == "parameters";
    open_.push_back({object, parameters, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool keyOnce(const std::string& name) {
    Container& container = open_.back();  // keys come only inside an object
    if (open_.size() == 1) lastCallKey_ = name;
    if (container.keys.insert(name).second) return true;
    if (!container.parameters) return false;
    if (!repeatedParameter_) repeatedParameter_ = name;
    return true;
  }

  std::size_t values_ = 0;
  std::vector<Container> open_;
  std::string lastCallKey_;
  std::optional<std::string> repeatedParameter_;
};

// What the shape check found in a message it accepted.
struct Shape {
  std::optional<std::string> repeatedParameter;
};

// Nothing for a message of an unacceptable shape. The keys the check held
// are freed before a document is built.
std::optional<Shape> checkShape(std::string_view message) {
  ShapeCheck check;
  if (!nlohmann::json::sax_parse(message.begin(), message.end(), &check, nlohmann::json::input_format_t::json,
                                 /*strict=*/true)) {
    return std::nullopt;
  }
  return Shape{check.takeRepeatedParameter()};
}

std::optional<Call> parseCallThrowing(std::string_view message) {
  auto shape = checkShape(message);
  if (!shape) return std::nullopt;
  // Parsing builds no recursion on our side and nlohmann's parser and
  // destructor keep their own stacks; the depth is bounded above in any case.
  auto document = nlohmann::json::parse(message.begin(), message.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;

  Call call;
  call.repeatedParameter = std::move(shape->repeatedParameter);
  bool haveMethod = false;
  for (auto& [key, value] : document.items()) {
    if (key == "method") {
      if (!value.is_string()) return std::nullopt;
      call.method = value.get<std::string>();
      haveMethod = true;
    } else if (key == "parameters") {
      if (value.is_object()) {
        call.parameters = std::move(value);
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    } else if (key == "oneway") {
      if (!readFlag(value, call.oneway)) return std::nullopt;
    } else if (key == "more") {
      if (!readFlag(value, call.more)) return std::nullopt;
    } else if (key == "upgrade") {
      if (!readFlag(value, call.upgrade)) return std::nullopt;
    } else if (key.find('.') == std::string::npos) {
      return std::nullopt;  // an unknown member of the call itself
    }
  }
  if (!haveMethod) return std::nullopt;
  if (int{call.oneway} + int{call.more} + int{call.upgrade} > 1) return std::nullopt;
  return call;
}

}  // namespace

std::optional<Call> parseCall(std::string_view message) noexcept {
  try {
    // The request our own client sends for the version, byte for byte: an
    // object holding only a method name, which passes every header rule as
    // it stands. Anything else, however close, goes through the parser.
    if (message == kPlainGetVersionCall) {
      Call call;
      call.method = kGetVersion.name;
      return call;
    }
    return parseCallThrowing(message);
  } catch (...) {
    return std::nullopt;  // out of memory: treat as a message we cannot take
  }
}

namespace {

// Decodes one present, non-null value. Returns false when it is not of the
// row's type.
bool decodeValue(const ValueRow& row, const nlohmann::json& value, ArgumentValue& out) {
  switch (row.type) {
    case ValueType::string:
    case ValueType::nullableString: {
      if (!value.is_string()) return false;
      const auto& s = value.get_ref<const std::string&>();
      if (holdsNul(s)) return false;
      out = s;
      return true;
    }
    case ValueType::nullableStringArray:
    case ValueType::stringArray: {
      if (!value.is_array()) return false;
      std::vector<std::string> list;
      list.reserve(value.size());
      for (const auto& element : value) {
        if (!element.is_string()) return false;
        const auto& s = element.get_ref<const std::string&>();
        if (holdsNul(s)) return false;
        list.push_back(s);
      }
      out = std::move(list);
      return true;
    }
    case ValueType::integer:
    case ValueType::fileHandle:
      return false;  // no method takes one
  }
  return false;
}

}  // namespace

std::variant<Arguments, InvalidParameter> decodeParameters(const MethodRow& method, const Call& call) {
  // Which of its values a repeated parameter meant cannot be known.
  if (call.repeatedParameter) return InvalidParameter{*call.repeatedParameter};
  const nlohmann::json& parameters = call.parameters;
  for (const auto& item : parameters.items()) {
    const bool declared = std::any_of(method.parameters.begin(), method.parameters.end(),
                                      [&](const ValueRow& row) { return row.name == item.key(); });
    if (!declared) return InvalidParameter{item.key()};
  }

  Arguments arguments(method.parameters.size());
  for (std::size_t position = 0; position < method.parameters.size(); ++position) {
    const ValueRow& row = method.parameters[position];
    auto& out = arguments[position];
    const auto found = parameters.find(row.name);
    if (found == parameters.end() || found->is_null()) {
      switch (row.type) {
        case ValueType::nullableString:
          out = std::string();
          break;
        case ValueType::nullableStringArray:
          out = std::vector<std::string>();
          break;
        case ValueType::string:
        case ValueType::stringArray:
        case ValueType::integer:
        case ValueType::fileHandle:
          return InvalidParameter{std::string(row.name)};
      }
      continue;
    }
    if (!decodeValue(row, *found, out)) return InvalidParameter{std::string(row.name)};
  }
  return arguments;
}

namespace {

std::string finish(const nlohmann::json& message) {
  auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\0');
  return text;
}

}  // namespace

std::string encodeReply(const nlohmann::json& parameters) {
  return finish(nlohmann::json{{"parameters", parameters}});
}

std::string encodeStringReply(std::string_view name, std::string_view value) {
  // Any byte the encoder would escape or replace takes the full path.
  if (!isPlain(value)) return encodeReply(nlohmann::json{{name, value}});
  std::string text;
  text.reserve(kStringReplyHead.size() + name.size() + kStringReplySeparator.size() + value.size() +
               kStringReplyTail.size() + 1);
  text.append(kStringReplyHead).append(name).append(kStringReplySeparator).append(value).append(kStringReplyTail);
  text.push_back('\0');
  return text;
}

std::string encodeError(std::string_view error, const nlohmann::json& parameters) {
  return finish(nlohmann::json{{"error", error}, {"parameters", parameters}});
}

// A decoded reply that holds no parameters, as the answer of a typed decoder.
template <class T>
Decoded<T> passOn(Decoded<json>&& decoded) {
  if (auto* refused = std::get_if<ErrorReply>(&decoded)) return std::move(*refused);
  return std::get<BadReply>(std::move(decoded));
}

std::string encodeVersionReply(std::string_view version) {
  return encodeStringReply(kVersionValue.name, version);
}

std::string encodeLaunchReply(bool withHandle, std::int32_t pid, const std::optional<std::string>& errorText) {
  json parameters = json::object();
  if (withHandle) parameters[kFileHandleValue.name] = 0;  // the only descriptor attached to the reply
  parameters[kPidValue.name] = pid;
  if (errorText) parameters[kErrorTextValue.name] = *errorText;
  return encodeReply(parameters);
}

std::string_view getVersionCall() noexcept { return kGetVersionCall; }

std::optional<std::string> encodeLaunchSidecarCall(const std::string& sidecarId,
                                                   const std::vector<std::string>& arguments) {
  const json call{{"method", kLaunchSidecar.name},
                  {"parameters", {{kSidecarIdValue.name, sidecarId}, {kArgumentsValue.name, arguments}}}};
  std::string bytes;
  try {
    bytes = call.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    return std::nullopt;
  }
  bytes.push_back('\0');
  return bytes;
}

Decoded<json> decodeReplyParameters(std::string_view message) {
  json reply = json::parse(message, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return BadReply{"not a JSON object"};
  if (const auto error = reply.find("error"); error != reply.end()) {
    if (!error->is_string()) return BadReply{"error name is not a string"};
    ErrorReply refused{error->get<std::string>(), {}};
    if (const auto p = reply.find("parameters"); p != reply.end() && p->is_object() && !p->empty()) {
      refused.parameters = p->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return refused;
  }
  const auto p = reply.find("parameters");
  if (p == reply.end() || p->is_null()) return json::object();
  if (!p->is_object()) return BadReply{"parameters are not an object"};
  return std::move(*p);
}

Decoded<std::string> decodeVersionReply(std::string_view message) {
  const std::string_view name = kVersionValue.name;
  // {"parameters":{"version":"..."}} with a plain value: exactly what
  // encodeStringReply writes for it.
  if (message.size() >= kStringReplyHead.size() + kStringReplyTail.size() && message.starts_with(kStringReplyHead) &&
      message.ends_with(kStringReplyTail)) {
    std::string_view rest = message.substr(kStringReplyHead.size());
    rest.remove_suffix(kStringReplyTail.size());
    if (rest.starts_with(name) && rest.substr(name.size()).starts_with(kStringReplySeparator)) {
      const std::string_view value = rest.substr(name.size() + kStringReplySeparator.size());
      if (isPlain(value)) return std::string(value);
    }
  }
  auto decoded = decodeReplyParameters(message);
  auto* parameters = std::get_if<json>(&decoded);
  if (parameters == nullptr) return passOn<std::string>(std::move(decoded));
  const auto version = parameters->find(name);
  if (version == parameters->end() || !version->is_string()) return BadReply{"no version"};
  return version->get<std::string>();
}

Decoded<LaunchReply> decodeLaunchReply(std::string_view message, std::vector<core::FileHandle>& descriptors) {
  auto decoded = decodeReplyParameters(message);
  auto* found = std::get_if<json>(&decoded);
  if (found == nullptr) return passOn<LaunchReply>(std::move(decoded));
  const json& parameters = *found;
  LaunchReply result;
  const auto pid = parameters.find(kPidValue.name);
  if (pid == parameters.end() || !pid->is_number_integer()) return BadReply{"no pid"};
  const auto pidValue = pid->get<std::int64_t>();
  if (pidValue < std::numeric_limits<std::int32_t>::min() || pidValue > std::numeric_limits<std::int32_t>::max()) {
    return BadReply{"pid out of range"};
  }
  result.pid = static_cast<std::int32_t>(pidValue);

  if (const auto text = parameters.find(kErrorTextValue.name); text != parameters.end() && !text->is_null()) {
    if (!text->is_string()) return BadReply{"errorText is not a string"};
    result.errorText = text->get<std::string>();
  }
  if (const auto index = parameters.find(kFileHandleValue.name); index != parameters.end() && !index->is_null()) {
    if (!index->is_number_integer()) return BadReply{"fileHandle is not an index"};
    const auto i = index->get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) >= descriptors.size()) {
      return BadReply{"fileHandle names no attached descriptor"};
    }
    result.fileHandle = std::move(descriptors[static_cast<std::size_t>(i)]);
  }
  return result;
}

}  // namespace protocol
