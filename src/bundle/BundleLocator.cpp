#include "bundle/BundleLocator.h"

#include <array>
#include <utility>

#include "bundle/internal/PathText.h"
#include "bundle/internal/RunningProcess.h"
#include "bundle/internal/SystemCalls.h"
#include "core/HelperError.h"

namespace BundleLocator {

namespace internal {

namespace {

constexpr std::string_view kContentsName = "Contents";
constexpr std::string_view kBundleExtension = "app";
constexpr std::array<std::string_view, 2> kCandidateDirectories = {
    "Contents/Resources/",
    "Contents/MacOS/",
};

// A relative path is taken relative to the current directory; when that is
// unknown there is no location, and hence no bundle.
std::optional<Location> locationOf(const std::string& path) {
  if (path.starts_with('/')) return Location::parse(path);
  const core::SysResult<std::string> directory = currentDirectory();
  if (!directory) return std::nullopt;
  return Location::parse(*directory).appending(path);
}

std::optional<Location> bundleLocation(const RunningProcess& process) {
  const std::optional<Location> executable = locationOf(currentExecutablePath(process));
  if (!executable) return std::nullopt;
  const Location holding = executable->parent();
  const Location contents = holding.parent();
  const Location bundle = contents.parent();
  if (contents.lastComponent() != kContentsName) return std::nullopt;
  if (pathExtension(bundle.lastComponent()) != kBundleExtension) return std::nullopt;
  return bundle;
}

}  // namespace

std::string currentExecutablePath(const RunningProcess& process) {
  std::optional<std::string> path = process.executablePath();
  // The fallback is used exactly as given: resolving a name the process was
  // merely called by could only guess at the file it runs.
  if (!path) return process.firstArgument();
  core::SysResult<std::string> resolved = resolveSymlinks(*path);
  return resolved ? std::move(resolved).value() : std::move(*path);
}

std::optional<std::string> appBundleRoot(const RunningProcess& process) {
  const std::optional<Location> bundle = bundleLocation(process);
  if (!bundle) return std::nullopt;
  return bundle->path();
}

std::string resolveExecutable(std::string_view named, const RunningProcess& process) {
  const std::optional<Location> bundle = bundleLocation(process);
  if (!bundle) throw core::HelperError::bundleResolution("helper is not running from inside an .app bundle");
  for (std::string_view directory : kCandidateDirectories) {
    // Standardised before the test, so the file tested is the one whose path
    // is returned: collapsing ".." afterwards could name another file when a
    // component on the way is a symbolic link.
    std::string candidate = bundle->appending(directory).appending(named).standardized().path();
    if (fileExists(candidate)) return candidate;
  }
  throw core::HelperError::bundleResolution(utf8Lossy(named) + " not found under " + utf8Lossy(bundle->path()) +
                                            " (looked in Contents/Resources, Contents/MacOS)");
}

}  // namespace internal

std::string currentExecutablePath() { return internal::currentExecutablePath(internal::systemProcess()); }

std::optional<std::filesystem::path> appBundleRoot() {
  std::optional<std::string> root = internal::appBundleRoot(internal::systemProcess());
  if (!root) return std::nullopt;
  return std::filesystem::path(std::move(*root));
}

std::string resolveExecutable(std::string_view named) {
  return internal::resolveExecutable(named, internal::systemProcess());
}

}  // namespace BundleLocator
