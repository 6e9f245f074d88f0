// The names the protocol is known by on the wire: its interfaces, the
// standard errors the transport answers with, and what introspection says
// about the service. Both ends and the helper's own constants take them
// from here.
#pragma once

#include <string_view>

namespace protocol {

// The helper's Varlink interface. It is also the service's name and the
// socket's file name, so that one name finds the helper everywhere.
inline constexpr std::string_view kHelperInterface = "io.quorbi.desktop.helper";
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
