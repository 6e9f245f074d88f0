#include "service/HelperService.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "bundle/BundleLocator.h"
#include "core/HelperConstants.h"
#include "core/HelperError.h"
#include "core/Log.h"
#include "policy/SidecarAllowlist.h"
#include "security/CodeSigning.h"
#include "spawn/SpawnSupport.h"

namespace {

// What a launch that got as far as a child hands to its log line and reply.
struct Launched {
  std::string_view executableName;
  SidecarAllowlist::ControlChannel controlChannel;
  ipc::LaunchReply reply;
};

// The pipeline. Every stage either yields its value or throws HelperError;
// this is the only place where those errors are caught.
std::variant<Launched, HelperError> runPipeline(const std::string& sidecarId, const std::vector<std::string>& arguments,
                                                uid_t clientUid) {
  try {
    std::optional<SidecarAllowlist::Entry> entry = SidecarAllowlist::entry(sidecarId);
    if (!entry) throw HelperError::unknownSidecar(sidecarId);

    if (std::optional<std::string> problem = entry->validate(arguments, clientUid)) {
      throw HelperError::invalidArguments(std::move(*problem));
    }

    // From here on only the entry's own values choose what runs; the
    // client's strings are passed to the child as arguments and nothing else.
    const std::string path = BundleLocator::resolveExecutable(entry->executableName);
    // The signature is checked on one open of the file at path, and the spawn
    // below runs path again: nothing binds the file started to the file
    // checked. The check means something only because no one but root may
    // write the installed bundle (SECURITY.md), so the file at path cannot be
    // replaced in between by anyone the check protects against.
    CodeSigning::verify(path, std::string(HelperConstants::kSidecarRequirement));

    ipc::LaunchReply reply;
    switch (entry->controlChannel) {
      case SidecarAllowlist::ControlChannel::externalSideChannel:
        reply.pid = SpawnSupport::spawn(path, arguments);
        break;
      case SidecarAllowlist::ControlChannel::socketpairStdio: {
        SpawnSupport::SocketpairChild child = SpawnSupport::spawnWithSocketpair(path, arguments);
        reply.fileHandle = std::move(child.fileHandle);
        reply.pid = child.pid;
        break;
      }
    }
    return Launched{entry->executableName, entry->controlChannel, std::move(reply)};
  } catch (const HelperError& error) {
    return error;
  }
}

}  // namespace

void HelperService::getVersion(std::function<void(std::string)> reply) {
  reply(std::string(HelperConstants::kVersion));
}

void HelperService::launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments,
                                  std::function<void(ipc::LaunchReply)> reply) {
  std::variant<Launched, HelperError> outcome = runPipeline(sidecarId, arguments, clientUid_);

  if (auto* launched = std::get_if<Launched>(&outcome)) {
    const std::string name = Log::logValue(launched->executableName);
    if (launched->controlChannel == SidecarAllowlist::ControlChannel::socketpairStdio) {
      Log::writeLine(fmt::format("quorbi-helper: launched {} (pid {}) [socketpair control channel]", name,
                                 launched->reply.pid));
    } else {
      Log::writeLine(fmt::format("quorbi-helper: launched {} (pid {}) [external control channel]", name,
                                 launched->reply.pid));
    }
    // The reply takes the handle; once it has been sent, the transport closes
    // the helper's copy of the parent end.
    reply(std::move(launched->reply));
    return;
  }

  const HelperError& error = std::get<HelperError>(outcome);
  Log::writeLine(fmt::format("quorbi-helper: launchSidecar({}) failed: {}", Log::logValue(sidecarId),
                             Log::logValue(error.description())));
  ipc::LaunchReply failure;
  failure.pid = -1;
  failure.errorText = error.description();
  reply(std::move(failure));
}
