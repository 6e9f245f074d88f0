// Where a sidecar executable lies: inside the .app bundle the helper itself
// runs from.
//
// The helper has no configuration, so every call derives the bundle from the
// path of the running executable: the directory holding the executable must
// sit directly in a directory named "Contents" whose parent's name has the
// extension "app" (both compared exactly, case-sensitively). A sidecar is
// looked for in that bundle's Contents/Resources, then Contents/MacOS; the
// first candidate that exists (links followed, directories included) wins and
// the second is then not looked at. Nothing is cached: each call asks the
// system afresh, and the functions are safe to call from several threads.
//
// Paths are byte strings, as the kernel keeps them; only the text of an error
// message is made valid UTF-8.
//
// Failure: currentExecutablePath() and appBundleRoot() never fail;
// resolveExecutable() throws HelperError (bundleResolution) and leaves nothing
// behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace BundleLocator {

// The running executable's path with symbolic links resolved. When the
// system will not tell it, the first command-line argument exactly as given
// (not resolved, possibly relative), or the empty string without one.
std::string currentExecutablePath();

// The enclosing bundle directory (absolute, no trailing slash), or none when
// the executable is not laid out inside one.
std::optional<std::filesystem::path> appBundleRoot();

// The absolute, lexically standard path of the executable `named` inside the
// bundle. The name is appended as given; callers pass allowlisted names.
// Throws HelperError::bundleResolution when there is no bundle or neither
// candidate exists.
std::string resolveExecutable(std::string_view named);

}  // namespace BundleLocator
