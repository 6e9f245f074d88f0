#include "client/internal/SelfCheck.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/FileHandle.h"

namespace quorbi::internal {

namespace {

using trust::MappingVerdict;

std::optional<gid_t> lookUpGroup(const std::string& name) {
  gid_t gid = 0;
  bool numeric = !name.empty();
  for (const char c : name) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    for (const char c : name) gid = gid * 10 + static_cast<gid_t>(c - '0');
    return gid;
  }
  std::vector<char> buffer(16 * 1024);
  struct group entry {};
  struct group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

std::string installAdvice(const std::string& group) {
  return "install this program owned by root, group " + group + ", mode 2711 (install -o root -g " + group +
         " -m 2711 PROGRAM DESTINATION)";
}

}  // namespace

SelfView lookAtSelf(std::string_view groupName) {
  SelfView view;
  view.groupName = std::string(groupName);
  if (!view.groupName.empty()) view.group = lookUpGroup(view.groupName);
  view.effectiveGroup = ::getegid();
  view.secureStart = ::getauxval(AT_SECURE) == 1;
  view.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
  const core::FileHandle self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return view;
  view.traced = !trust::noThreadIsTraced(self.get());
  struct stat executable {};
  const auto mappings = trust::readMappings(self.get());
  if (::fstatat(self.get(), "exe", &executable, 0) != 0 || !mappings) return view;
  view.mappingsRead = true;
  const trust::FileIdentity identity{executable.st_dev, executable.st_ino};
  for (const auto& mapping : *mappings) {
    const MappingVerdict verdict = trust::judgeMapping(mapping, identity);
    if (!trust::trusted(verdict)) {
      view.refusedMapping = mapping;
      view.refusedBecause = verdict;
      break;
    }
  }
  return view;
}

std::optional<std::string> selfCheckProblem(const SelfView& view, const std::string& program) {
  const std::string refused = "the helper refused this program (" + program + "): ";
  if (!view.groupName.empty()) {
    if (!view.group) {
      return refused + "the client group " + view.groupName +
             " does not exist on this system; install quorbi-helper, whose package creates it, then " +
             installAdvice(view.groupName);
    }
    if (view.effectiveGroup != *view.group) {
      return refused + "its effective group is " + std::to_string(view.effectiveGroup) + ", not the client group " +
             view.groupName + ", which only a secure start of an installed client has; " +
             installAdvice(view.groupName) + " and run the installed file, without a tracer";
    }
    if (!view.secureStart) {
      return refused + "it holds the client group " + view.groupName +
             " but was not started securely (AT_SECURE is not 1): the group came from its parent, newgrp or a "
             "membership, not from its own setgid file; " +
             installAdvice(view.groupName) + " and start it from a process whose real group is not " +
             view.groupName;
    }
  }
  if (view.dumpable) {
    return refused + "it is dumpable (prctl PR_SET_DUMPABLE 1), so other processes of its user could change it; do "
                     "not make it dumpable again while it talks to the helper";
  }
  if (view.traced) {
    return refused + "it is traced (a debugger, strace or another ptrace tracer is attached); run it without one";
  }
  if (view.refusedMapping) {
    const std::string& file = view.refusedMapping->path;
    switch (view.refusedBecause) {
      case MappingVerdict::changeableFile:
        return refused + "it runs code from " + file +
               ", which someone other than root can change; install that file owned by root, writable by nobody "
               "else, in directories only root can write, or do not load it (LD_PRELOAD, LD_LIBRARY_PATH, a plug-in)";
      case MappingVerdict::changedPages:
        return refused + "a code page of " + file +
               " was changed in memory (a breakpoint or a patch); run it unchanged";
      case MappingVerdict::anonymousCode:
        return refused + "it runs code from anonymous memory (generated at run time, as a JIT does); connect from "
                         "a process that generates no code";
      case MappingVerdict::executable:
      case MappingVerdict::rootOnly:
      case MappingVerdict::kernelCode:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace quorbi::internal
