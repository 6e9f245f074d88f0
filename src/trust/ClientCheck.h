// The helper's checks of a client, one by one and with their outcomes, for
// an administrator asking why a program is not served (quorbi-codesign
// check-client). The helper itself only ever answers yes or no, and says
// nothing to a refused peer; these functions apply the same rules
// (internal/RunningClient.h) and say which one fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

struct ClientFinding {
  std::string check;   // what was looked at: "secure start", "untraced", ...
  bool passed = false;
  std::string detail;  // what was seen
};

// The signature check of an open file: nothing when it meets the client
// requirement, otherwise why not.
using ClientSignatureCheck = std::function<std::optional<std::string>(int fd)>;

// The group a helper built with the client group `name` demands: nothing
// for an empty name (no secure start demanded), the number itself for a
// numeric one, the gid of the named group otherwise. Throws
// std::runtime_error when a named group does not exist.
[[nodiscard]] std::optional<gid_t> resolveClientGroup(std::string_view name);

// The process pid as the helper would judge it if it connected now: its
// effective group, its secure start (both only when group is set), non-
// dumpable, untraced, every executable mapping, and its executable's
// signature. Every check is made and reported, in the helper's order; a
// process that cannot be pinned gives one failed finding.
[[nodiscard]] std::vector<ClientFinding> checkRunningClient(pid_t pid, std::optional<gid_t> group,
                                                            const ClientSignatureCheck& signature);

// An executable as an installed client: a regular file owned by root, of
// the client group, setgid, writable by nobody else and executable by
// others, and signed to the requirement.
[[nodiscard]] std::vector<ClientFinding> checkClientFile(const std::string& path, std::optional<gid_t> group,
                                                         const ClientSignatureCheck& signature);

}  // namespace trust
