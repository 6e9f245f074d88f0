// The whole Varlink surface of the helper, one row per method: its
// fully-qualified name, the protocol selector it reaches (none for the
// built-in org.varlink.service methods) and each parameter with its type and
// its argument position. Every method is served only to a vetted peer: the
// listener runs no method before vetting.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "ipc/Protocol.h"

namespace ipc::internal {

inline constexpr std::string_view kHelperInterface = "io.quorbi.desktop.helper";
inline constexpr std::string_view kServiceInterface = "org.varlink.service";

// The org.varlink.service errors the transport answers with.
inline constexpr std::string_view kInvalidParameter = "org.varlink.service.InvalidParameter";
inline constexpr std::string_view kMethodNotFound = "org.varlink.service.MethodNotFound";
inline constexpr std::string_view kInterfaceNotFound = "org.varlink.service.InterfaceNotFound";

enum class ParameterType {
  string,               // string, required
  nullableString,       // ?string: absent or null reads as ""
  nullableStringArray,  // ?[]string: absent or null reads as []
};

struct ParameterRow {
  std::string_view name;
  ParameterType type;
  std::size_t position;  // argument index of the selector (or of the built-in)
};

enum class MethodId { getVersion, launchSidecar, getInfo, getInterfaceDescription };

struct MethodRow {
  std::string_view name;
  MethodId id;
  std::optional<Selector> selector;
  std::span<const ParameterRow> parameters;
};

// Every method, in the order the interface file declares them, the built-ins last.
[[nodiscard]] std::span<const MethodRow> methods() noexcept;

// The row for a fully-qualified method name, or nullptr.
[[nodiscard]] const MethodRow* findMethod(std::string_view name) noexcept;

// The interface definitions served by GetInterfaceDescription; the helper's
// own is the interface file of this directory, embedded at build time.
[[nodiscard]] std::string_view helperInterfaceDescription() noexcept;
[[nodiscard]] std::string_view serviceInterfaceDescription() noexcept;

// What GetInfo reports.
inline constexpr std::string_view kVendor = "Quorbi";
inline constexpr std::string_view kProduct = "quorbi-helper";
inline constexpr std::string_view kUrl = "";

}  // namespace ipc::internal
