/*
 * Builds a child's environment by copying this process's variables in order and adding a default
 * PATH only when none was present.
 */
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "spawn/internal/SpawnCore.h"

namespace SpawnSupport::internal {

CStringArray makeEnvp() {
  CStringArray envp;
  bool hasPath = false;
  // clearenv() leaves environ null, which is an empty environment.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // An entry without '=' has no name to compare and is not passed on.
    if (equals == nullptr) continue;
    std::string_view key(*entry, static_cast<std::size_t>(equals - *entry));
    // Only the name counts: an empty "PATH=" also suppresses the default.
    if (key == "PATH") hasPath = true;
    envp.append(*entry);
  }
  if (!hasPath) envp.append(std::string("PATH=") + kDefaultPath);
  return envp;
}

}  // namespace SpawnSupport::internal
