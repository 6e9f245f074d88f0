// The on-disk rule of the tun pipe directory. A root sidecar will work in
// that directory, so the path must name, for the caller, a directory of its
// own that only the caller and root can take away or replace:
//  - it is resolved with the caller's file-system identity, so a path the
//    caller cannot reach answers exactly as a missing one does, and the
//    helper's root view of the file system tells the caller nothing;
//  - it is resolved one component at a time, each opened relative to the
//    directory pinned before it and never through a symbolic link, so no
//    link (a /proc magic link included) can send the walk elsewhere, and
//    every object judged is the one the walk went through;
//  - every ancestor must be proof against other users: one that another
//    user owns, or that group or others may write without the sticky bit,
//    lets them rename the rest of the path away or put another directory
//    in its place after this check (in a sticky directory only root, the
//    directory's owner and the entry's owner may do that, and the entry is
//    the next component, itself required to be the caller's or root's).
// The walk uses openat with O_PATH | O_NOFOLLOW rather than openat2's
// RESOLVE_NO_SYMLINKS: it needs each ancestor's owner and mode anyway, and
// under the service unit's RestrictSUIDSGID= openat2 fails with ENOSYS.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/FileHandle.h"
#include "policy/SidecarAllowlist.h"
#include "policy/internal/CallerView.h"

namespace SidecarAllowlist::internal {

namespace {

constexpr const char* kMissing = "does not exist";
constexpr const char* kNotDirectory = "is not a directory";
constexpr const char* kNotOwned = "is not owned by the calling user";
constexpr const char* kWritable = "is writable by other users";

struct Components {
  std::vector<std::string> names;  // without empty and "." components
  bool mustBeDirectory = false;    // something ("/", "/.") follows the last name
};

Components split(std::string_view path) {
  Components out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      out.names.emplace_back(name);
      out.mustBeDirectory = false;
    } else if (!out.names.empty()) {
      out.mustBeDirectory = true;
    }
    start = end + 1;
  }
  return out;
}

// What the walk found: the status of "/" and of every component in turn,
// each taken from the object the walk holds open; or the problem that
// stopped it.
struct Walk {
  std::vector<struct stat> chain;
  const char* problem = nullptr;
};

// Runs with the caller's identity in effect.
void walkAsCaller(const Components& components, Walk& walk) {
  core::FileHandle current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!current || ::fstat(current.get(), &status) != 0) {
    walk.problem = kMissing;
    return;
  }
  walk.chain.push_back(status);
  for (size_t i = 0; i < components.names.size(); ++i) {
    // O_PATH opens what the name itself is (a link included) without
    // reading it; O_NOFOLLOW keeps a link from being followed.
    core::FileHandle next(::openat(current.get(), components.names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &status) != 0) {
      walk.problem = kMissing;  // ENOENT, EACCES, ENOTDIR, ENAMETOOLONG: all alike
      return;
    }
    if (S_ISLNK(status.st_mode)) {
      walk.problem = kNotDirectory;
      return;
    }
    const bool last = i + 1 == components.names.size();
    if (!S_ISDIR(status.st_mode) && (!last || components.mustBeDirectory)) {
      walk.problem = kMissing;  // what lstat says of "file/x" or "file/"
      return;
    }
    walk.chain.push_back(status);
    current = std::move(next);
  }
}

bool othersCanReplaceEntries(const struct stat& ancestor, uid_t caller) {
  if (ancestor.st_uid != 0 && ancestor.st_uid != caller) return true;
  const bool writable = (ancestor.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return writable && (ancestor.st_mode & S_ISVTX) == 0;
}

}  // namespace

std::optional<Problem> directoryOwnershipProblem(const std::string& path, const CallerIdentity& caller) {
  // A path with a NUL inside would be cut short by every system call, and
  // one the kernel would refuse as too long must not be walked here either:
  // the sidecar is given the whole text. Neither names anything.
  if (path.find('\0') != std::string::npos || path.size() >= PATH_MAX) return Problem{kMissing};

  Walk walk;
  try {
    const Components components = split(path);
    walk.chain.reserve(components.names.size() + 1);
    const CallerView view(caller);
    if (!view.active()) return Problem{kMissing};
    walkAsCaller(components, walk);
  } catch (...) {
    return Problem{kMissing};  // out of memory: nothing was examined
  }
  if (walk.problem != nullptr) return Problem{walk.problem};

  const struct stat& directory = walk.chain.back();
  if (!S_ISDIR(directory.st_mode)) return Problem{kNotDirectory};
  if (directory.st_uid != caller.uid) return Problem{kNotOwned};
  if ((directory.st_mode & S_IWOTH) != 0) return Problem{kWritable};
  for (size_t i = 0; i + 1 < walk.chain.size(); ++i) {
    if (othersCanReplaceEntries(walk.chain[i], caller.uid)) return Problem{kWritable};
  }
  return std::nullopt;
}

}  // namespace SidecarAllowlist::internal
