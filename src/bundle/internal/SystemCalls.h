// The few file-system questions the locator asks the kernel, one function
// each, so the portable code in bundle/BundleLocator.cpp includes no system
// header. None of them throws; a failed call is an empty optional or false.
#pragma once

#include <optional>
#include <string>

namespace BundleLocator::internal {

// The target of the symbolic link at `path`, however long it is; none when
// `path` is not a readable link.
std::optional<std::string> readSymlink(const std::string& path);

// `path` with every symbolic link, "." and ".." resolved (realpath); none
// when that fails, for instance because the file is gone.
std::optional<std::string> resolveSymlinks(const std::string& path);

// True when something exists at `path`, links followed; a directory counts,
// type and permissions are not looked at. A path holding a NUL byte names no
// file and so does not exist.
bool fileExists(const std::string& path);

// The absolute path of the current working directory; none when it cannot
// be told (deleted, or too long for the kernel to report).
std::optional<std::string> currentDirectory();

}  // namespace BundleLocator::internal
