/*
 * Holds the static tables that describe each method the helper serves, with lookups by wire name
 * and by selector. A call's name leads through findMethod to its row, and the decoder in Wire.cpp
 * then walks that row's parameters by position. The reply encoders and decoders start from a
 * selector and go through methodFor. Everything is constexpr data, so returned views, pointers and
 * references stay valid for the whole run.
 */
#include "protocol/Methods.h"

namespace protocol {

namespace {

using enum ParameterType;

// encodeStringReply writes this name into the JSON unescaped, so it must need no escaping.
constexpr ParameterRow kGetVersionReply[] = {
    {"version", string},
};

constexpr ParameterRow kLaunchSidecar[] = {
    {"sidecarId", nullableString},
    {"arguments", nullableStringArray},
};

// Wire.cpp reads these by index: 0 is the handle, 1 the pid, 2 the error text. Swapping the first
// two rows would send the pid under "fileHandle".
constexpr ParameterRow kLaunchSidecarReply[] = {
    {"fileHandle", fileHandle},
    {"pid", integer},
    {"errorText", nullableString},
};

constexpr ParameterRow kGetInfoReply[] = {
    {"vendor", string}, {"product", string}, {"version", string}, {"url", string}, {"interfaces", stringArray},
};

constexpr ParameterRow kGetInterfaceDescription[] = {
    {"interface", string},
};

constexpr ParameterRow kGetInterfaceDescriptionReply[] = {
    {"description", string},
};

// An empty parameter list makes decodeParameters refuse any member: GetVersion with {"x":1} yields
// InvalidParameter for "x".
constexpr MethodRow kMethods[] = {
    {"io.quorbi.desktop.helper.GetVersion", MethodId::getVersion, Selector::getVersionWithReply,
     "getVersionWithReply:", {}, kGetVersionReply},
    {"io.quorbi.desktop.helper.LaunchSidecar", MethodId::launchSidecar,
     Selector::launchSidecarWithSidecarIdArgumentsReply, "launchSidecarWithSidecarId:arguments:reply:",
     kLaunchSidecar, kLaunchSidecarReply},
    {"org.varlink.service.GetInfo", MethodId::getInfo, std::nullopt, "", {}, kGetInfoReply},
    {"org.varlink.service.GetInterfaceDescription", MethodId::getInterfaceDescription, std::nullopt, "",
     kGetInterfaceDescription, kGetInterfaceDescriptionReply},
};

// Written by hand, not generated from the rows, so a changed built-in row needs the same change
// here.
constexpr std::string_view kServiceDescription =
    "# The Varlink service interface: introspection and the standard errors.\n"
    "interface org.varlink.service\n"
    "\n"
    "# Information about the service and the interfaces it implements.\n"
    "method GetInfo() -> (\n"
    "  vendor: string,\n"
    "  product: string,\n"
    "  version: string,\n"
    "  url: string,\n"
    "  interfaces: []string\n"
    ")\n"
    "\n"
    "# The definition of one of the service's interfaces.\n"
    "method GetInterfaceDescription(interface: string) -> (description: string)\n"
    "\n"
    "# The requested interface was not found.\n"
    "error InterfaceNotFound (interface: string)\n"
    "\n"
    "# The requested method was not found.\n"
    "error MethodNotFound (method: string)\n"
    "\n"
    "# The interface defines the requested method, but the service does not implement it.\n"
    "error MethodNotImplemented (method: string)\n"
    "\n"
    "# One of the passed parameters is invalid.\n"
    "error InvalidParameter (parameter: string)\n";

}  // namespace

// A descriptor is spelled "?int" because the JSON carries only its index, 0 for the first one
// attached.
std::string_view varlinkSpelling(ParameterType type) noexcept {
  switch (type) {
    case string:
      return "string";
    case nullableString:
      return "?string";
    case nullableStringArray:
      return "?[]string";
    case stringArray:
      return "[]string";
    case integer:
      return "int";
    case fileHandle:
      return "?int";
  }
  return {};
}

std::span<const MethodRow> methods() noexcept { return kMethods; }

const MethodRow* findMethod(std::string_view name) noexcept {
  for (const auto& row : kMethods) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const MethodRow& methodFor(Selector selector) noexcept {
  for (const auto& row : kMethods) {
    // An empty optional never equals a selector, so the built-in rows are passed over.
    if (row.selector == selector) return row;
  }
  return kMethods[0];  // not reached: every selector has its row
}

std::string_view selectorName(Selector selector) noexcept { return methodFor(selector).selectorName; }

std::string_view serviceInterfaceDescription() noexcept { return kServiceDescription; }

}  // namespace protocol
