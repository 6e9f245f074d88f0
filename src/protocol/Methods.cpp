#include "protocol/Methods.h"

namespace protocol {

namespace {

// What the rest of the protocol relies on in the rows, checked as they are compiled.
constexpr bool oneDescriptorAtMost() {
  for (const MethodRow& method : methods()) {
    int handles = 0;
    for (const ValueRow& row : method.reply) handles += row.type == ValueType::fileHandle ? 1 : 0;
    for (const ValueRow& row : method.parameters) {
      if (row.type == ValueType::fileHandle) return false;  // the helper takes no descriptors
    }
    if (handles > 1) return false;  // one descriptor is all a reply attaches
  }
  return true;
}
static_assert(oneDescriptorAtMost());

constexpr bool namesOnce() {
  for (std::size_t i = 0; i < methods().size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (methods()[i].name == methods()[j].name || methods()[i].id == methods()[j].id) return false;
    }
    for (const auto rows : {methods()[i].parameters, methods()[i].reply}) {
      for (std::size_t a = 0; a < rows.size(); ++a) {
        for (std::size_t b = 0; b < a; ++b) {
          if (rows[a].name == rows[b].name) return false;
        }
      }
    }
  }
  return true;
}
static_assert(namesOnce());

// Every selector and every method id has its row.
static_assert(methodFor(Selector::getVersionWithReply).id == MethodId::getVersion);
static_assert(methodFor(Selector::launchSidecarWithSidecarIdArgumentsReply).id == MethodId::launchSidecar);
static_assert(methodRow(MethodId::getInfo).name == "org.varlink.service.GetInfo");
static_assert(methodRow(MethodId::getInterfaceDescription).name == "org.varlink.service.GetInterfaceDescription");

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

std::string_view selectorName(Selector selector) noexcept { return methodFor(selector).selectorName; }

std::string_view serviceInterfaceDescription() noexcept { return kServiceDescription; }

}  // namespace protocol
