// The seam between the locator and the process it runs in.
//
// The locator needs two facts about its own process: where the running
// executable lies and what the first command-line argument was. Production
// code reads them from the real process (systemProcess()); tests hand in a
// RunningProcess of their own to reach the fallback path. Each locator
// operation has an overload taking the process, and the public functions in
// bundle/BundleLocator.h call these with systemProcess(). An implementation
// must be safe to query from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace BundleLocator::internal {

class RunningProcess {
 public:
  virtual ~RunningProcess() = default;

  // The path of the running executable as the system names it, before any
  // link resolution; none when the system will not tell.
  [[nodiscard]] virtual std::optional<std::string> executablePath() const = 0;

  // The first command-line argument unaltered; empty when there is none.
  [[nodiscard]] virtual std::string firstArgument() const = 0;
};

// The process this code runs in, read afresh on every query.
const RunningProcess& systemProcess() noexcept;

std::string currentExecutablePath(const RunningProcess& process);
std::optional<std::string> appBundleRoot(const RunningProcess& process);
std::string resolveExecutable(std::string_view named, const RunningProcess& process);

}  // namespace BundleLocator::internal
