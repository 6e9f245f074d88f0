// The daemon's entry point: no options, no configuration. systemd starts it
// through socket activation and stops it with SIGTERM, after which it
// accepts nothing more (what is queued stays in the socket's backlog for the
// next start), answers the requests it has already been sent and exits 0,
// within a bound. It refuses to start when given arguments or when not
// running as root.

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/HelperConstants.h"
#include "core/Log.h"
#include "trust/ClientCheck.h"
#include "ipc/Listener.h"
#include "security/CodeSigning.h"
#include "quorbi/BuildSettings.h"
#include "service/HelperListenerDelegate.h"
#include "service/RequestRateLimiter.h"
#include "spawn/LiveChildren.h"
#include "spawn/SidecarScope.h"
#include "spawn/SpawnSupport.h"

// A launch begun just before the stop's first bound answers within the
// grace: the wait for its scope, with room for the check, the spawn and the
// reply. The two bounds together stay inside the unit's TimeoutStopSec=10,
// with a second left for the exit.
static_assert(ipc::limits::kStopGrace >= SpawnSupport::SidecarScope::kPlacementTimeout + std::chrono::seconds(2));
static_assert(ipc::limits::kStopTimeout + ipc::limits::kStopGrace <= std::chrono::seconds(9));

namespace {

constexpr int kMallocArenas = 4;

// Written once before the listener resumes, only read afterwards.
service::HelperListenerDelegate* delegate = nullptr;
ipc::Listener* listener = nullptr;

// A daemon started with descriptor 0, 1 or 2 closed would hand those numbers
// to its first sockets, and the log (standard error) would then be written
// into a client's connection or a sidecar's socket. Holding /dev/null there
// keeps every later descriptor above 2.
void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) std::_Exit(EXIT_FAILURE);
    if (opened != fd) {
      // A lower number was free after all; the loop's order makes this
      // impossible, but never leave a stray descriptor behind.
      close(opened);
      std::_Exit(EXIT_FAILURE);
    }
  }
}

// The helper takes no arguments and reads none as configuration: one given
// is refused, so that nobody takes it for an option that had an effect.
// Without root the helper could neither open its clients' executables nor
// lend a sidecar its privileges; it says so instead of failing every request.
// The exit statuses are systemd's (systemd.exec(5)).
constexpr int kExitInvalidArgument = 2;
constexpr int kExitNoPermission = 4;

int refuseUnfitStart(int argc, char** argv) {
  if (argc > 1) {
    Log::writeLine(fmt::format("quorbi-helper: takes no arguments, refusing to start (first argument: {})",
                               Log::logValue(argv[1])));
    return kExitInvalidArgument;
  }
  if (const uid_t uid = geteuid(); uid != 0) {
    Log::writeLine(fmt::format("quorbi-helper: must run as root, refusing to start (running as uid {})", uid));
    return kExitNoPermission;
  }
  return 0;
}

// Ignored dispositions and the signal mask survive exec, so whatever started
// the helper (a shell's background job ignores SIGINT and SIGQUIT, the
// service manager ignores SIGPIPE, a terminal or a test may block signals)
// would pass them on to every root sidecar. The helper needs none of them:
// its sends use MSG_NOSIGNAL and its log guards its own writes. So every
// signal starts from its default and none is blocked, before any thread
// exists to inherit the mask. The signals glibc keeps for itself refuse the
// change, which is what they should do.
void resetSignals() noexcept {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    (void)::sigaction(signal, &byDefault, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// SIGTERM, systemd's stop, only tells the accept loop to end: the handler
// stores a flag and writes an eventfd, both async-signal-safe. It is a
// handler, not an ignored or blocked signal, so a sidecar (whose handled
// signals exec puts back to their defaults) inherits nothing from it.
extern "C" void requestStop(int /*signal*/) {
  const int saved = errno;
  if (listener != nullptr) listener->stop();
  errno = saved;
}

void stopOnTerminate() {
  struct sigaction onTerminate {};
  onTerminate.sa_handler = requestStop;
  sigemptyset(&onTerminate.sa_mask);
  onTerminate.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &onTerminate, nullptr) != 0) {
    throw std::system_error(errno, std::system_category(), "sigaction SIGTERM");
  }
}

}  // namespace

int main(int argc, char** argv) {
  resetSignals();
  occupyStandardDescriptors();
  if (const int refused = refuseUnfitStart(argc, argv); refused != 0) return refused;
  // Before anything else touches OpenSSL: the helper reads no configuration,
  // and a system-wide openssl.cnf (or OPENSSL_CONF) could load provider
  // modules into this root process. Its error texts are never shown either.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return EXIT_FAILURE;
  }
  // Every connection has a thread of its own, and glibc would give each of
  // up to eight threads per core an arena that keeps what it once held. A
  // few arenas serve a daemon whose requests are short just as well.
  mallopt(M_ARENA_MAX, kMallocArenas);
  SpawnSupport::reapExitedChildren();
  // Run as its service under systemd, the helper puts each sidecar in a
  // unit of its own, where it outlives the helper; those an earlier helper
  // left running still count against their persons' bounds.
  if (SpawnSupport::SidecarScope::enableForService()) {
    for (auto& running : SpawnSupport::SidecarScope::runningSidecars()) {
      SpawnSupport::LiveChildren::forHelper().countRunning(running.person, std::move(running.pidfd));
    }
  }

  try {
    static service::HelperListenerDelegate theDelegate;
    delegate = &theDelegate;

    static ipc::Listener theListener(HelperConstants::kMachServiceName);
    listener = &theListener;

    // Fixed when the helper was built; a named group is looked up once, here
    // (the package creates it before the helper first starts). A group that
    // does not exist stops the start: serving everyone instead would quietly
    // drop the demand.
    if (const auto group = trust::resolveClientGroup(QUORBI_CLIENT_GROUP)) listener->setRequiredClientGroup(*group);
    listener->setDelegate(delegate);
    listener->setConnectionCodeSigningRequirement(std::string(HelperConstants::kClientRequirement));
    CodeSigning::prepare();
    listener->setPeerCheck([](int executableFd, std::string_view requirement) {
      const std::int32_t status = CodeSigning::verifyOpenFile(executableFd, requirement);
      // The check leaves OpenSSL's per-thread state behind (its error queue
      // and the like); an idle connection has no use for it until its next
      // launch, which makes it afresh.
      OPENSSL_thread_stop();
      return status == 0 ? ipc::PeerCheckOutcome::passed : ipc::PeerCheckOutcome::refused;
    });

    Log::writeLine(fmt::format("quorbi-helper: starting, vending Mach service {} (version {})",
                               Log::logValue(HelperConstants::kMachServiceName),
                               Log::logValue(HelperConstants::kVersion)));
    stopOnTerminate();
    listener->resume();
    listener->run();
  } catch (const std::exception& error) {
    // Only start-up can get here (no socket to adopt or bind); systemd
    // records the exit status.
    Log::writeLine(fmt::format("quorbi-helper: cannot serve: {}", Log::logValue(error.what())));
    return EXIT_FAILURE;
  }
  // Stopped. A request still held back by its pace is not served: its wait
  // ends now and its connection closes. A stop that ran out of time has
  // ended the connections it could; systemd records how long it took.
  // Connection threads may still run, so the process ends here, without the
  // destructors of objects they use.
  service::RequestRateLimiter::forHelper().stopWaiting();
  (void)listener->drainConnections();
  std::_Exit(EXIT_SUCCESS);
}
