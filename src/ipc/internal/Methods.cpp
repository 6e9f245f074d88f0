/*
 * Keeps the method table and the org.varlink.service definition as compile-time constants and
 * hands out views of them. A name goes through findMethod to its row, whose span leads on to the
 * parameter rows. Nothing here changes at run time, so returned pointers and views stay valid
 * throughout.
 */
#include "ipc/internal/Methods.h"

namespace ipc::internal {

namespace {

// The row in kMethods holds only a span of this array, so it needs static storage.
constexpr ParameterRow kLaunchSidecar[] = {
    {"sidecarId", ParameterType::nullableString, 0},
    {"arguments", ParameterType::nullableStringArray, 1},
};

constexpr ParameterRow kGetInterfaceDescription[] = {
    {"interface", ParameterType::string, 0},
};

constexpr MethodRow kMethods[] = {
    {"io.quorbi.desktop.helper.GetVersion", MethodId::getVersion, Selector::getVersionWithReply, {}},
    {"io.quorbi.desktop.helper.LaunchSidecar", MethodId::launchSidecar,
     Selector::launchSidecarWithSidecarIdArgumentsReply, kLaunchSidecar},
    {"org.varlink.service.GetInfo", MethodId::getInfo, std::nullopt, {}},
    {"org.varlink.service.GetInterfaceDescription", MethodId::getInterfaceDescription, std::nullopt,
     kGetInterfaceDescription},
};

// Adjacent literals join into one string, so each line carries its own \n.
// GetInterfaceDescription's parameter also appears in kGetInterfaceDescription; change both
// together.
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

std::span<const MethodRow> methods() noexcept { return kMethods; }

const MethodRow* findMethod(std::string_view name) noexcept {
  // By reference: the address of a copy would dangle after return.
  for (const auto& row : kMethods) {
    // Compares the whole name, case included: a bare "GetInfo" matches no row.
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string_view serviceInterfaceDescription() noexcept { return kServiceDescription; }

}  // namespace ipc::internal
