// The whole Varlink surface of the helper, declared once: one row per
// method with its fully-qualified name, the protocol selector it reaches
// (none for the built-in org.varlink.service methods), and each parameter
// and each reply value with its name and type, in declaration order.
//
// The rows are the interface a connection exports. What may cross it is
// what they declare: a parameter of the value's type, and a descriptor
// only with a reply that has a value of type fileHandle to name it. The
// decoder checks calls against the parameter rows, the encoders and the
// client's decoders find reply values by name, and a test parses the
// interface descriptions the helper serves and compares them with the rows.
//
// Every method is served only to a vetted peer: the listener runs no method
// before vetting.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "protocol/Names.h"

namespace protocol {

// The protocol's methods, by their selectors.
enum class Selector {
  getVersionWithReply,
  launchSidecarWithSidecarIdArgumentsReply,
};

// The types a parameter or reply value is declared with. A nullable type
// may be absent or null: as a parameter it then reads as "" or [].
enum class ValueType {
  string,               // string, required; never holds a NUL
  nullableString,       // ?string
  nullableStringArray,  // ?[]string: an array whose elements are strings
  stringArray,          // []string, required
  integer,              // int, required
  fileHandle,           // ?int: the index of a descriptor attached to the message
};

// The type as the interface description spells it, for example "?[]string".
[[nodiscard]] constexpr std::string_view varlinkSpelling(ValueType type) noexcept {
  switch (type) {
    case ValueType::string:
      return "string";
    case ValueType::nullableString:
      return "?string";
    case ValueType::nullableStringArray:
      return "?[]string";
    case ValueType::stringArray:
      return "[]string";
    case ValueType::integer:
      return "int";
    case ValueType::fileHandle:
      return "?int";
  }
  return {};
}

// Whether the value may be absent or null.
[[nodiscard]] constexpr bool isNullable(ValueType type) noexcept {
  return type == ValueType::nullableString || type == ValueType::nullableStringArray ||
         type == ValueType::fileHandle;
}

struct ValueRow {
  std::string_view name;
  ValueType type;
};

enum class MethodId { getVersion, launchSidecar, getInfo, getInterfaceDescription };

struct MethodRow {
  std::string_view name;  // fully qualified
  MethodId id;
  std::optional<Selector> selector;
  std::string_view selectorName;  // the selector in keyword form; empty without one
  // A parameter's position is its argument index of the selector (or of the
  // built-in); a reply value's position is its index in the reply.
  std::span<const ValueRow> parameters;
  std::span<const ValueRow> reply;
};

namespace table {

inline constexpr ValueRow kGetVersionReply[] = {
    {"version", ValueType::string},
};

inline constexpr ValueRow kLaunchSidecar[] = {
    {"sidecarId", ValueType::nullableString},
    {"arguments", ValueType::nullableStringArray},
};

inline constexpr ValueRow kLaunchSidecarReply[] = {
    {"fileHandle", ValueType::fileHandle},
    {"pid", ValueType::integer},
    {"errorText", ValueType::nullableString},
};

inline constexpr ValueRow kGetInfoReply[] = {
    {"vendor", ValueType::string},
    {"product", ValueType::string},
    {"version", ValueType::string},
    {"url", ValueType::string},
    {"interfaces", ValueType::stringArray},
};

inline constexpr ValueRow kGetInterfaceDescription[] = {
    {"interface", ValueType::string},
};

inline constexpr ValueRow kGetInterfaceDescriptionReply[] = {
    {"description", ValueType::string},
};

// In the order the interface files declare them, the built-ins last.
inline constexpr MethodRow kMethods[] = {
    {"io.quorbi.desktop.helper.GetVersion", MethodId::getVersion, Selector::getVersionWithReply,
     "getVersionWithReply:", {}, kGetVersionReply},
    {"io.quorbi.desktop.helper.LaunchSidecar", MethodId::launchSidecar,
     Selector::launchSidecarWithSidecarIdArgumentsReply, "launchSidecarWithSidecarId:arguments:reply:",
     kLaunchSidecar, kLaunchSidecarReply},
    {"org.varlink.service.GetInfo", MethodId::getInfo, std::nullopt, "", {}, kGetInfoReply},
    {"org.varlink.service.GetInterfaceDescription", MethodId::getInterfaceDescription, std::nullopt, "",
     kGetInterfaceDescription, kGetInterfaceDescriptionReply},
};

}  // namespace table

// Every method, in the order the interface files declare them, the built-ins last.
[[nodiscard]] constexpr std::span<const MethodRow> methods() noexcept { return table::kMethods; }

// The row for a fully-qualified method name among the given rows, or nullptr.
[[nodiscard]] constexpr const MethodRow* findMethod(std::string_view name,
                                                    std::span<const MethodRow> rows = methods()) noexcept {
  for (const MethodRow& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The row of a method. Every id has its row, so this cannot fail at run time.
[[nodiscard]] constexpr const MethodRow& methodRow(MethodId id) {
  for (const MethodRow& row : table::kMethods) {
    if (row.id == id) return row;
  }
  throw std::logic_error("a method without its row");
}

// The row of the method a selector names.
[[nodiscard]] constexpr const MethodRow& methodFor(Selector selector) {
  for (const MethodRow& row : table::kMethods) {
    if (row.selector == selector) return row;
  }
  throw std::logic_error("a selector without its row");
}

// A value of a method's reply or parameters, by its name. Called with a
// name the row does not declare, it throws, which in a constant expression
// (where the encoders and decoders call it) fails the build.
[[nodiscard]] constexpr const ValueRow& valueNamed(std::span<const ValueRow> rows, std::string_view name) {
  for (const ValueRow& row : rows) {
    if (row.name == name) return row;
  }
  throw std::logic_error("a value the method does not declare");
}

// The reply value that names the descriptor attached to the reply, or
// nullptr for a reply that never carries one. A reply carries at most one.
[[nodiscard]] constexpr const ValueRow* attachedDescriptor(const MethodRow& method) noexcept {
  for (const ValueRow& row : method.reply) {
    if (row.type == ValueType::fileHandle) return &row;
  }
  return nullptr;
}

// The selector in keyword form, for example "launchSidecarWithSidecarId:arguments:reply:".
[[nodiscard]] std::string_view selectorName(Selector selector) noexcept;

// The interface definitions served by GetInterfaceDescription; the helper's
// own is the interface file of this directory, embedded at build time.
[[nodiscard]] std::string_view helperInterfaceDescription() noexcept;
[[nodiscard]] std::string_view serviceInterfaceDescription() noexcept;

}  // namespace protocol
