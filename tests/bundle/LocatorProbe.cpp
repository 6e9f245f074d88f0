// locator_probe MODE NAME
//
// Run by LocatorProbeTest from inside temporary bundle trees. It first reads
// standard input to its end, so that the test can rename or delete the
// running file before anything is looked up, then prints three lines:
//   exe=<currentExecutablePath>
//   root=<appBundleRoot, or (none)>
//   result=<resolveExecutable(NAME), or the error's description>
// MODE "system" uses the public functions on this very process; "fallback"
// acts as if the executable path could not be read, leaving argv[0] as the
// only source.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/BundleLocator.h"
#include "bundle/internal/RunningProcess.h"
#include "core/HelperError.h"

namespace {

class WithoutExecutablePath final : public BundleLocator::internal::RunningProcess {
 public:
  [[nodiscard]] std::optional<std::string> executablePath() const override { return std::nullopt; }
  [[nodiscard]] std::string firstArgument() const override {
    return BundleLocator::internal::systemProcess().firstArgument();
  }
};

void waitForEndOfInput() {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got == 0) return;
    if (got < 0 && errno != EINTR) return;
  }
}

void printLine(std::string_view key, const std::string& value) {
  std::fwrite(key.data(), 1, key.size(), stdout);
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  const std::string name = argv[2];
  waitForEndOfInput();

  std::string exe;
  std::optional<std::string> root;
  std::string result;
  try {
    if (mode == "system") {
      exe = BundleLocator::currentExecutablePath();
      if (auto found = BundleLocator::appBundleRoot()) root = found->string();
      result = BundleLocator::resolveExecutable(name);
    } else if (mode == "fallback") {
      const WithoutExecutablePath process;
      exe = BundleLocator::internal::currentExecutablePath(process);
      root = BundleLocator::internal::appBundleRoot(process);
      result = BundleLocator::internal::resolveExecutable(name, process);
    } else {
      return 2;
    }
  } catch (const core::HelperError& error) {
    result = error.description();
  }
  printLine("exe=", exe);
  printLine("root=", root.value_or("(none)"));
  printLine("result=", result);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
