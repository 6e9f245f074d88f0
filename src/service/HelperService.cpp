#include "service/HelperService.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "bundle/BundleLocator.h"
#include "core/HelperConstants.h"
#include "core/HelperError.h"
#include "core/Log.h"
#include "policy/SidecarAllowlist.h"
#include "security/CodeSigning.h"
#include "service/RequestRateLimiter.h"
#include "spawn/LiveChildren.h"
#include "spawn/PreparedBeside.h"
#include "spawn/SpawnSupport.h"

namespace service {

namespace {

// What a launch that got as far as a child hands to its log line and reply.
struct Launched {
  std::string_view executableName;
  SidecarAllowlist::ControlChannel controlChannel;
  protocol::LaunchReply reply;
};

// The pipeline. Every stage either yields its value or throws HelperError;
// this is the only place where those errors are caught.
std::variant<Launched, core::HelperError> runPipeline(const std::string& sidecarId,
                                                      const std::vector<std::string>& arguments,
                                                      const SidecarAllowlist::CallerIdentity& client, uid_t chargeUid) {
  try {
    std::optional<SidecarAllowlist::Entry> entry = SidecarAllowlist::entry(sidecarId);
    if (!entry) throw core::HelperError::unknownSidecar(sidecarId);

    if (std::optional<SidecarAllowlist::Problem> problem = entry->validate(arguments, client)) {
      throw core::HelperError::invalidArguments(std::move(problem->text));
    }

    // From here on only the entry's own values choose what runs; the
    // client's strings are passed to the child as arguments and nothing else.
    const std::string path = BundleLocator::resolveExecutable(entry->executableName);
    // The signature is checked on one open of the file at path, and the
    // child executes that open file itself, never path again: a path changed
    // after the check cannot start another file. As soon as the file is open
    // the child is handed to the preparing thread (PreparedBeside.h), which
    // the kernel wakes on another CPU, so that the child is made and sets
    // itself up there while this thread runs the rest of the check, and the
    // sidecar then starts off the CPU this thread replies from; where that
    // thread is busy or not yet running, this thread makes the child itself.
    // The check itself is this thread's own work from its open to its last
    // page, and reuses nothing of an earlier one. The child executes only
    // once the check has passed; a failed check ends it (or takes it back
    // unmade) before any of the file's code has run. It counts against
    // chargeUid's share from its creation until it has exited; over the
    // share, or when it cannot be made, the launch fails as a spawn the
    // system refused, and only after the check has passed, so that the
    // first failing stage is still the one reported.
    SpawnSupport::LiveChildren& children = SpawnSupport::LiveChildren::forHelper();
    const auto stdio = entry->controlChannel == SidecarAllowlist::ControlChannel::socketpairStdio
                           ? SpawnSupport::PreparedChild::Stdio::socketpair
                           : SpawnSupport::PreparedChild::Stdio::none;
    std::optional<SpawnSupport::PreparedBeside> child;
    CodeSigning::verify(path, std::string(HelperConstants::kSidecarRequirement), [&](int checkedFd) {
      child.emplace(children, chargeUid, stdio, checkedFd, path, arguments);
    });

    SpawnSupport::SocketpairChild started = child->finish().execute();
    protocol::LaunchReply reply;
    reply.pid = started.pid;
    if (started.fileHandle) reply.fileHandle = std::move(started.fileHandle);
    return Launched{entry->executableName, entry->controlChannel, std::move(reply)};
  } catch (const core::HelperError& error) {
    return error;
  }
}

// The journal fields of a request's line: who asked, for what, and how it
// ended. The sidecar id is the client's text, so it is escaped and bounded
// as in the line itself.
std::array<Log::Field, 6> requestFields(uid_t clientUid, pid_t clientPid, const std::string& sidecarId,
                                        std::string_view result, pid_t sidecarPid,
                                        std::chrono::nanoseconds waited) {
  const auto waitedMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
  return {{
      {"QUORBI_CLIENT_UID", std::to_string(clientUid)},
      {"QUORBI_CLIENT_PID", std::to_string(clientPid)},
      {"QUORBI_SIDECAR_ID", Log::logValue(sidecarId)},
      {"QUORBI_RESULT", std::string(result)},
      {"QUORBI_SIDECAR_PID", std::to_string(sidecarPid)},
      {"QUORBI_RATE_LIMIT_WAIT_USEC", std::to_string(waitedMicroseconds)},
  }};
}

}  // namespace

void HelperService::getVersion(std::function<void(std::string)> reply) {
  reply(std::string(HelperConstants::kVersion));
}

void HelperService::launchSidecar(const std::string& sidecarId, const std::vector<std::string>& arguments,
                                  std::function<void(protocol::LaunchReply)> reply) {
  // A user beyond its pace waits here, on its own connection's thread,
  // before anything of the request is done; its line is delayed, never lost.
  // A stop ends the wait, and the request is then left undone, with no reply
  // and no line: its connection closes as one waiting for a request does,
  // and the stop's bounds are left to the launches already under way.
  RequestRateLimiter& pace = RequestRateLimiter::forHelper();
  const std::chrono::nanoseconds wait = pace.acquire(chargeUid_);
  if (!pace.waitOut(wait)) return;

  std::variant<Launched, core::HelperError> outcome = runPipeline(sidecarId, arguments, client_, chargeUid_);

  if (auto* launched = std::get_if<Launched>(&outcome)) {
    const std::string name = Log::logValue(launched->executableName);
    const auto fields = requestFields(client_.uid, clientPid_, sidecarId, "launched", launched->reply.pid, wait);
    if (launched->controlChannel == SidecarAllowlist::ControlChannel::socketpairStdio) {
      Log::writeLine(fmt::format("quorbi-helper: launched {} (pid {}) [socketpair control channel]", name,
                                 launched->reply.pid),
                     fields);
    } else {
      Log::writeLine(fmt::format("quorbi-helper: launched {} (pid {}) [external control channel]", name,
                                 launched->reply.pid),
                     fields);
    }
    // The reply takes the handle; once it has been sent, the transport closes
    // the helper's copy of the parent end.
    reply(std::move(launched->reply));
    return;
  }

  const core::HelperError& error = std::get<core::HelperError>(outcome);
  Log::writeLine(fmt::format("quorbi-helper: launchSidecar({}) failed: {}", Log::logValue(sidecarId),
                             Log::logValue(error.description())),
                 requestFields(client_.uid, clientPid_, sidecarId, "failed", -1, wait));
  protocol::LaunchReply failure;
  failure.pid = -1;
  failure.errorText = error.description();
  reply(std::move(failure));
}

}  // namespace service
