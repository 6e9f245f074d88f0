// The few file-system questions the locator asks the kernel, one function
// each, so the portable code in bundle/BundleLocator.cpp includes no system
// header. None of them throws; a failed call is its errno (core/SysResult.h).
#pragma once

#include <string>

#include "core/SysResult.h"

namespace BundleLocator::internal {

// The target of the symbolic link at `path`, however long it is; readlink's
// errno when `path` is not a readable link (EINVAL for a file that is not a
// link).
core::SysResult<std::string> readSymlink(const std::string& path);

// `path` with every symbolic link, "." and ".." resolved (realpath);
// realpath's errno when that fails, for instance because the file is gone.
core::SysResult<std::string> resolveSymlinks(const std::string& path);

// Success when something exists at `path`, links followed; a directory
// counts, type and permissions are not looked at. Otherwise stat's errno; a
// path holding a NUL byte names no file (EINVAL).
core::SysResult<void> fileExists(const std::string& path);

// The absolute path of the current working directory; getcwd's errno when it
// cannot be told (deleted, or too long for the kernel to report), ENOENT for
// an answer that is not an absolute path.
core::SysResult<std::string> currentDirectory();

}  // namespace BundleLocator::internal
