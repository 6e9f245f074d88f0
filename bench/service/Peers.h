// The programs the helper is measured against, run as children of the
// benchmark: a raw Unix-socket ping-pong server (the physical limit of a
// round trip between two processes), a D-Bus service behind a private
// dbus-daemon (what a desktop program would use instead), and a launch relay
// (the least any process on the other side of a socket must do to launch a
// sidecar for a caller).
//
// The serve functions are the children's main functions; they return the
// process's exit status. Set-up failures in the parent throw
// std::runtime_error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct sd_bus;

namespace bench {

// Reads NUL-terminated requests on fd 0 (a stream socket) and answers each
// with replySize bytes, the last of them NUL, until end of input. With
// checkSender, every read goes through the helper's own check of each
// message's writer (the kernel's credentials with the read, compared with
// the process that made the pair while a pidfd shows it alive; the socket
// must pass credentials before anything is written to it) and every reply
// through its send: what the helper's serve loop cannot skip per request.
int servePingPong(std::size_t replySize, bool checkSender);

// Connects to the bus at address, takes the name io.quorbi.Bench and answers
// io.quorbi.Bench.GetVersion with a string of replyLength characters. Writes
// one byte to fd 1 once the name is owned.
int serveDbus(const std::string& address, std::size_t replyLength);

// The floor of a launch through another process: reads one-byte requests on
// fd 0 (a stream socket) and answers each by starting path with arguments
// exactly as the helper does (a socket pair, the child's end as its 0 and 1).
// RelayMode::check checks path's signature against the sidecar requirement
// with the helper's own verifier first, then spawns; RelayMode::prepared does
// what the helper does, the child prepared beside the check as soon as the
// file is open (SpawnSupport::PreparedBeside) and executing that open file
// once the check has passed. The reply is the
// child's pid and the stage times with our end of the pair attached.
// Nothing else of the helper runs: no protocol, no peer check, no
// allowlist, no log. Ends at end of input.
enum class RelayMode { spawn, check, prepared };
int serveLaunchRelay(const std::string& path, const std::vector<std::string>& arguments, RelayMode mode);

// Where a relay's launch spent its time, in microseconds: the signature check
// (in the prepared mode with the child's hand-over inside it), that
// hand-over alone (prepared mode: the child's making where the preparing
// thread was busy), and from the check's end until the child had
// executed (or the whole spawn).
struct RelayStages {
  float checkUs = 0;
  float prepareUs = 0;
  float startUs = 0;
};

// One request to such a relay on socket; returns the received socket end,
// or -1 when the relay did not answer with one.
int relayLaunch(int socket, RelayStages* stages = nullptr);

// A private message bus: dbus-daemon with the session configuration, ended
// when this object goes.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A client connection to that bus, calling the bench service's method.
class DbusClient {
 public:
  explicit DbusClient(const std::string& address);
  ~DbusClient();
  DbusClient(const DbusClient&) = delete;
  DbusClient& operator=(const DbusClient&) = delete;
  // One method call and its reply; returns the reply's string length, or -1.
  long call();

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace bench
