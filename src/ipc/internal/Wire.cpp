#include "ipc/internal/Wire.h"

#include <algorithm>
#include <cstring>

namespace ipc::internal {

void MessageBuffer::append(std::string_view bytes) {
  // Drop what has been handed out before growing, so a long pipelined stream
  // does not accumulate.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > maxMessageSize_) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

MessageBuffer::Status MessageBuffer::next(std::string& message) {
  const std::size_t from = start_ + scanned_;
  const auto* begin = buffer_.data();
  const void* nul = from < buffer_.size() ? std::memchr(begin + from, '\0', buffer_.size() - from) : nullptr;
  if (nul == nullptr) {
    scanned_ = buffer_.size() - start_;
    return scanned_ > maxMessageSize_ ? Status::tooLarge : Status::needMore;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - begin);
  if (end - start_ > maxMessageSize_) return Status::tooLarge;
  message.assign(buffer_, start_, end - start_);
  start_ = end + 1;
  scanned_ = 0;
  return Status::message;
}

namespace {

constexpr std::string_view kGetVersionMethod = "io.quorbi.desktop.helper.GetVersion";
constexpr std::string_view kPlainGetVersionCall = R"({"method":"io.quorbi.desktop.helper.GetVersion"})";

// Returns false for a value that is not a boolean: the protocol closes on
// any other value of a flag, null included, as sd-varlink does.
bool readFlag(const nlohmann::json& value, bool& flag) {
  if (!value.is_boolean()) return false;
  flag = value.get<bool>();
  return true;
}

bool holdsNul(const std::string& s) noexcept { return s.find('\0') != std::string::npos; }

std::optional<Call> parseCallThrowing(std::string_view message) {
  // Parsing builds no recursion on our side and nlohmann's parser and
  // destructor keep their own stacks, so nesting depth (bounded by the
  // message size) cannot exhaust a connection thread's stack.
  auto document = nlohmann::json::parse(message.begin(), message.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;

  Call call;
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
      call.method = kGetVersionMethod;
      return call;
    }
    return parseCallThrowing(message);
  } catch (...) {
    return std::nullopt;  // out of memory: treat as a message we cannot take
  }
}

namespace {


// Decodes one present, non-null value. Returns false when it does not fit.
bool decodeValue(const ParameterRow& row, const nlohmann::json& value, const MethodRow& method,
                 const Interface& interface, ArgumentValue& out) {
  // Built-in methods have no selector; only their declared types apply.
  auto allowed = [&](Class c) {
    return !method.selector || interface.classes(*method.selector, row.position, OfReply::no).contains(c);
  };
  switch (row.type) {
    case ParameterType::string:
    case ParameterType::nullableString: {
      if (!value.is_string() || !allowed(Class::string)) return false;
      const auto& s = value.get_ref<const std::string&>();
      if (holdsNul(s)) return false;
      out = s;
      return true;
    }
    case ParameterType::nullableStringArray: {
      if (!value.is_array() || !allowed(Class::array)) return false;
      std::vector<std::string> list;
      list.reserve(value.size());
      for (const auto& element : value) {
        if (!element.is_string() || !allowed(Class::string)) return false;
        const auto& s = element.get_ref<const std::string&>();
        if (holdsNul(s)) return false;
        list.push_back(s);
      }
      out = std::move(list);
      return true;
    }
  }
  return false;
}

}  // namespace

std::variant<Arguments, InvalidParameter> decodeParameters(const MethodRow& method,
                                                           const nlohmann::json& parameters,
                                                           const Interface& interface) {
  for (const auto& item : parameters.items()) {
    const bool declared = std::any_of(method.parameters.begin(), method.parameters.end(),
                                      [&](const ParameterRow& row) { return row.name == item.key(); });
    if (!declared) return InvalidParameter{item.key()};
  }

  Arguments arguments;
  for (const auto& row : method.parameters) {
    if (arguments.size() <= row.position) arguments.resize(row.position + 1);
    auto& out = arguments[row.position];
    const auto found = parameters.find(row.name);
    if (found == parameters.end() || found->is_null()) {
      switch (row.type) {
        case ParameterType::string:
          return InvalidParameter{std::string(row.name)};
        case ParameterType::nullableString:
          out = std::string();
          break;
        case ParameterType::nullableStringArray:
          out = std::vector<std::string>();
          break;
      }
      continue;
    }
    if (!decodeValue(row, *found, method, interface, out)) return InvalidParameter{std::string(row.name)};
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
  // Printable ASCII other than the quote and the backslash is written by the
  // JSON encoder exactly as it stands; any other byte takes the full path,
  // which escapes and replaces as encodeReply does.
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
  if (!plain) return encodeReply(nlohmann::json{{name, value}});
  constexpr std::string_view head = R"({"parameters":{")";
  constexpr std::string_view tail = R"("}})";
  std::string text;
  text.reserve(head.size() + name.size() + 3 + value.size() + tail.size() + 1);
  text.append(head).append(name).append(R"(":")").append(value).append(tail);
  text.push_back('\0');
  return text;
}

std::string encodeError(std::string_view error, const nlohmann::json& parameters) {
  return finish(nlohmann::json{{"error", error}, {"parameters", parameters}});
}

}  // namespace ipc::internal
