// The whole Varlink surface of the helper, declared once: one row per
// method with its fully-qualified name, the protocol selector it reaches
// (none for the built-in org.varlink.service methods), and each parameter
// and each reply value with its type, in declaration order. Requiredness,
// the argument positions and the classes an interface allows by default are
// read off these rows (see Interface.h); a test parses the interface
// descriptions the helper serves and compares them with the rows.
//
// Every method is served only to a vetted peer: the listener runs no method
// before vetting.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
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
enum class ParameterType {
  string,               // string, required
  nullableString,       // ?string
  nullableStringArray,  // ?[]string
  stringArray,          // []string, required
  integer,              // int, required; carries no object
  fileHandle,           // ?int: the index of a descriptor attached to the message
};

// The type as the interface description spells it, for example "?[]string".
[[nodiscard]] std::string_view varlinkSpelling(ParameterType type) noexcept;

// Whether the value may be absent or null.
[[nodiscard]] constexpr bool isNullable(ParameterType type) noexcept {
  return type == ParameterType::nullableString || type == ParameterType::nullableStringArray ||
         type == ParameterType::fileHandle;
}

struct ParameterRow {
  std::string_view name;
  ParameterType type;
};

enum class MethodId { getVersion, launchSidecar, getInfo, getInterfaceDescription };

struct MethodRow {
  std::string_view name;  // fully qualified
  MethodId id;
  std::optional<Selector> selector;
  std::string_view selectorName;  // the selector in keyword form; empty without one
  // Indexed by position: a parameter's position is its argument index of
  // the selector (or of the built-in), a reply value's its index in the reply.
  std::span<const ParameterRow> parameters;
  std::span<const ParameterRow> reply;
};

// Every method, in the order the interface files declare them, the built-ins last.
[[nodiscard]] std::span<const MethodRow> methods() noexcept;

// The row for a fully-qualified method name, or nullptr.
[[nodiscard]] const MethodRow* findMethod(std::string_view name) noexcept;

// The row of the method a selector names.
[[nodiscard]] const MethodRow& methodFor(Selector selector) noexcept;

// The selector in keyword form, for example "launchSidecarWithSidecarId:arguments:reply:".
[[nodiscard]] std::string_view selectorName(Selector selector) noexcept;

// The interface definitions served by GetInterfaceDescription; the helper's
// own is the interface file of this directory, embedded at build time.
[[nodiscard]] std::string_view helperInterfaceDescription() noexcept;
[[nodiscard]] std::string_view serviceInterfaceDescription() noexcept;

}  // namespace protocol
