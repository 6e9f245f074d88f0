// The names the protocol is known by on the wire: its interfaces, the
// standard errors the transport answers with, and what introspection says
// about the service. Both ends take them from here.
#pragma once

#include <string_view>

#include "core/HelperConstants.h"

namespace protocol {

// The helper's Varlink interface: the service's own name.
inline constexpr std::string_view kHelperInterface = HelperConstants::kMachServiceName;
inline constexpr std::string_view kServiceInterface = "org.varlink.service";

// The org.varlink.service errors the transport answers with.
inline constexpr std::string_view kInvalidParameter = "org.varlink.service.InvalidParameter";
inline constexpr std::string_view kMethodNotFound = "org.varlink.service.MethodNotFound";
inline constexpr std::string_view kInterfaceNotFound = "org.varlink.service.InterfaceNotFound";

// What GetInfo reports.
inline constexpr std::string_view kVendor = "Quorbi";
inline constexpr std::string_view kProduct = "quorbi-helper";
// Where the package installs the protocol page.
inline constexpr std::string_view kUrl = "file:///usr/share/doc/quorbi-helper/protocol.md";

}  // namespace protocol
