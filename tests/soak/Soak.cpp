// The soak run: concurrent signed clients against real helpers for a fixed
// time, issuing a mix of version queries, launches of both kinds and every
// kind of refusal, each reply checked as it arrives. Three helpers run, each
// from its own bundle: a sound one, one whose sidecars fail location and
// signature, one whose sidecar cannot be executed, so that every stage of
// the pipeline gets its refusal.
//
// At the end every helper must be back where it started: the same
// descriptor table, no child left (running or zombie), resident memory back
// to its level after warm-up, and a log that holds exactly the line each
// launch request should have written, one per request.
//
// usage: quorbi_soak SECONDS CLIENTS   (run as root; exits 0 on a pass)

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <iterator>
#include <mutex>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <nlohmann/json.hpp>

#include "EndToEnd.h"
#include "quorbi/HelperClient.h"
#include "support/Eventually.h"
#include "support/OpenDescriptors.h"

using namespace e2e;
using nlohmann::json;
using quorbi::testing::descriptorCount;

namespace {

// Finds the line that begins with the label and parses what follows its six characters: std::stol
// skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long residentKiB(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when no line carries the label, as with a zombie, which has no memory left to report.
  return -1;
}

// Children of pid: {all, zombies}.
std::pair<int, int> childrenOf(pid_t pid) {
  int all = 0, zombies = 0;
  DIR* proc = ::opendir("/proc");
  // If /proc could not be opened, proc is null, the loop body never runs and the result is {0, 0}.
  // Only entries whose name starts with a digit are processes.
  while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    // The command name stands in parentheses and may itself hold blanks or a ')', so fields are
    // counted from the last one. "42 (a) b) S 7 ..." yields state S and parent 7; splitting from
    // the front would misread it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == std::to_string(pid)) {
      ++all;
      // A zombie is counted in both figures, so the first alone tells whether any child is left.
      zombies += state == "Z" ? 1 : 0;
    }
  }
  if (proc) ::closedir(proc);
  return {all, zombies};
}

// Making the bundle and starting the process are separate steps so that main can damage a bundle
// in between. Until start() has run, process is null and socket() and pid() must not be called.
// The mutex makes the object immovable, which suits the references that clients hold to it.
struct Helper {
  Helper(const fs::path& root, const char* name) : app(root / name) { makeBundle(app); }
  void start(const fs::path& root, const std::string& tag) {
    process = std::make_unique<HelperProcess>(app / "Contents/MacOS/quorbi-helper", root / (tag + ".sock"),
                                              root / (tag + ".log"));
  }
  fs::path sidecar(const char* name) const { return app / "Contents/Resources" / name; }
  std::string socket() const { return process->socketPath().string(); }
  pid_t pid() const { return process->pid(); }

  fs::path app;
  std::unique_ptr<HelperProcess> process;
  // The log lines the requests sent to this helper must have written.
  std::mutex mutex;
  // A multiset, because identical requests write identical lines and each must be found: two
  // refusals with the same text need two log lines.
  std::multiset<std::string> expectedLines;
  // Called from many client threads at once, hence the lock. main reads the set without it, but
  // only after soak() has joined them.
  void expect(std::string line) {
    std::lock_guard lock(mutex);
    expectedLines.insert(std::move(line));
  }
};

// Shared by reference among the clients. Both containers are guarded by the mutex while threads
// run; main reads them directly between and after the soaks.
struct Tally {
  std::mutex mutex;
  std::map<std::string, long> done;
  std::vector<std::string> faults;
  void count(const std::string& kind) {
    std::lock_guard lock(mutex);
    ++done[kind];
  }
  void fault(const std::string& what) {
    std::lock_guard lock(mutex);
    // The cap keeps a run that fails on each request from filling memory and the report. One entry
    // is enough to fail the run, so the verdict loses nothing.
    if (faults.size() < 50) faults.push_back(what);
  }
};

// The result is compared with whole log lines, so its wording and spacing must stay equal to what
// the helper writes.
std::string failedLine(const std::string& id, const std::string& description) {
  return "quorbi-helper: launchSidecar(" + id + ") failed: " + description;
}

// One client thread's work: pick a request kind, send it, check the reply.
struct Client {
  Helper& good;
  Helper& broken;      // tun not found, pcap signature broken
  Helper& unspawnable; // pcap not executable
  // The accepted and the refused value for the tun pipe directory: main gives the first mode 0755
  // and the second 0777.
  const fs::path& pipeDir;
  const fs::path& openDir;
  const fs::path& unsignedClient;
  Tally& tally;
  // Seeds the generator in run() and names the pipe, so clients differ from one another while each
  // repeats its own sequence in every soak.
  int index;

  void fault(const std::string& kind, const std::string& what) { tally.fault(kind + ": " + what); }

  // loggedId is the identifier as the log writes it (control characters escaped).
  void expectError(Helper& helper, quorbi::HelperClient& connection, const std::string& kind, const std::string& id,
                   const std::vector<std::string>& arguments, const std::string& error, bool prefixOnly = false,
                   const std::string& loggedId = {}, const std::string& loggedError = {}) {
    // A refusal must carry the expected text, no handle and a pid of -1. With prefixOnly just the
    // start of the text is compared, for messages whose tail is not fixed.
    quorbi::LaunchResult r = connection.launchSidecar(id, arguments);
    const bool matches = r.errorText && (prefixOnly ? r.errorText->rfind(error, 0) == 0 : *r.errorText == error);
    if (!matches || r.fileHandle || r.pid != -1) fault(kind, r.errorText.value_or("(no error)"));
    if (r.errorText) {
      // The expected line is built from the text really received, so a wrong message shows up as
      // one fault and not also as a log mismatch. The logged variants replace id or text where the
      // log escapes them.
      helper.expect(failedLine(loggedId.empty() ? id : loggedId, loggedError.empty() ? *r.errorText : loggedError));
    }
    // Counted even after a fault, because main compares the number of launch requests with the
    // number of log lines.
    tally.count(kind);
  }

  // Writes the call straight to the socket of a fresh connection, so it can send what
  // launchSidecar() would not. Messages end with a zero byte in both directions. No log line is
  // expected, and main leaves these kinds out of its launch count.
  void rawRefusal(Helper& helper, const std::string& kind, const json& call, const std::string& errorName) {
    try {
      quorbi::HelperClient connection(helper.socket());
      const std::string bytes = call.dump() + std::string(1, '\0');
      // MSG_NOSIGNAL turns a connection closed by the helper into a failed send; otherwise SIGPIPE
      // would end the whole soak.
      if (::send(connection.socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        fault(kind, "send failed");
        return;
      }
      std::string reply;
      char c;
      while (::recv(connection.socket(), &c, 1, 0) == 1 && c != '\0') reply.push_back(c);
      // With exceptions off, a cut or malformed reply parses to a discarded value. is_object() has
      // to be tested first, since value() throws on anything that is not an object.
      const json value = json::parse(reply, nullptr, false);
      if (!value.is_object() || value.value("error", "") != errorName) fault(kind, reply);
      tally.count(kind);
    } catch (const std::exception& error) {
      // Caught here so the fault is filed under its own kind and does not reach the handler in
      // run(), which would replace all three standing connections.
      fault(kind, error.what());
    }
  }

  void run(std::chrono::steady_clock::time_point until) {
    // Reseeded on each call, so the warm-up and the measured run begin with the same choices.
    // Client 2 starts from 2 * 7919 + 1 = 15839.
    std::mt19937 random(static_cast<unsigned>(index) * 7919U + 1);
    const std::string pid = std::to_string(::getpid());
    const std::string pipe = "soak" + std::to_string(index);
    // Each thread has its own connection to each helper and reuses it across requests. They close
    // when run() returns, which lets the helpers fall back to their idle descriptor count.
    auto a = std::make_unique<quorbi::HelperClient>(good.socket());
    auto b = std::make_unique<quorbi::HelperClient>(broken.socket());
    auto c = std::make_unique<quorbi::HelperClient>(unspawnable.socket());
    // The order is significant: element 6 is the pipe directory, the one that the directory
    // refusal below replaces.
    const std::string tunGood[] = {"1", pipe, "127.0.0.1", "+1080", "1500", "0", pipeDir.string()};
    const std::vector<std::string> tunArguments(std::begin(tunGood), std::end(tunGood));
    // Bounded by count as well as by time.
    for (long op = 0; op < 1000000 && std::chrono::steady_clock::now() < until; ++op) {
      // A fresh connection now and then, so connections come and go too.
      if (op % 64 == 63) a = std::make_unique<quorbi::HelperClient>(good.socket());
      try {
        // Fourteen equal shares: version queries and pcap launches take two each, every other kind
        // one.
        switch (random() % 14) {
          case 0:
          case 1:
            if (a->getVersion() != "1") fault("version", "wrong version");
            tally.count("version");
            break;
          case 2:
          case 3: {
            // The argument is the pid of this process, since the sidecar expects its parent's pid.
            // Success needs both a handle and a positive pid.
            quorbi::LaunchResult r = a->launchSidecar("pcap", {pid});
            if (r.errorText || !r.fileHandle || r.pid <= 0) {
              fault("pcap launch", r.errorText.value_or("no handle or pid"));
              // A refused launch is already a fault; expecting its log line keeps it from being
              // reported a second time as an unexpected one.
              if (r.errorText) good.expect(failedLine("pcap", *r.errorText));
              break;
            }
            // Built from the pid in the reply, so the log comparison also proves that reply and
            // log name the same process.
            good.expect("quorbi-helper: launched quorbinetcap (pid " + std::to_string(r.pid) + ") [socketpair control channel]");
            // The turn number makes the text differ from launch to launch, so an echo left from an
            // earlier launch of this client would not match.
            const std::string ping = "ping " + std::to_string(op) + "\n";
            const int fd = r.fileHandle->get();
            if (::write(fd, ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) fault("pcap launch", "write");
            ::shutdown(fd, SHUT_WR);
            // The shutdown above marks the end of input. Without it a sidecar that echoes until
            // its input ends would keep its side open, and the read loop below would wait forever.
            std::string echo;
            char buffer[256];
            // Stops at end of stream or on an error; either way a short echo fails the comparison
            // that follows.
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) echo.append(buffer, static_cast<size_t>(n));
            if (echo != ping) fault("pcap launch", "echo was '" + echo + "'");
            tally.count("pcap launch");
            break;
          }
          case 4: {
            quorbi::LaunchResult r = a->launchSidecar("tun", tunArguments);
            // The reverse of a pcap launch: a handle here is a fault, because the control channel
            // is external and only a pid comes back.
            if (r.errorText || r.fileHandle || r.pid <= 0) {
              fault("tun launch", r.errorText.value_or("handle or no pid"));
              if (r.errorText) good.expect(failedLine("tun", *r.errorText));
              break;
            }
            good.expect("quorbi-helper: launched quorbitun (pid " + std::to_string(r.pid) + ") [external control channel]");
            tally.count("tun launch");
            break;
          }
          case 5:
            // The id tries the log writer twice: "%d" would be altered if used as a format, and a
            // raw newline would split one entry in two. For client 3 the reply holds the real
            // newline before "soak3", while the log must show a backslash and an n.
            expectError(good, *a, "unknown sidecar", "vpn%d\n" + pipe, {"1"}, "Unknown sidecar id: vpn%d\n" + pipe,
                        false, "vpn%d\\n" + pipe, "Unknown sidecar id: vpn%d\\n" + pipe);
            break;
          case 6:
            expectError(good, *a, "invalid pcap arguments", "pcap", {},
                        "Invalid arguments: expected 1 argument (parent pid), got 0");
            break;
          case 7: {
            // Works on a copy, since tunArguments is used again by later turns. Only the directory
            // changes, so that is the one reason left for a refusal.
            std::vector<std::string> open = tunArguments;
            open[6] = openDir.string();
            expectError(good, *a, "invalid tun directory", "tun", open,
                        "Invalid arguments: arg 6 (pipe directory) is writable by other users");
            break;
          }
          case 8:
            expectError(broken, *b, "bundle resolution", "tun", tunArguments,
                        "Could not resolve bundled sidecar: quorbitun not found under " + broken.app.string() +
                            " (looked in Contents/Resources, Contents/MacOS)");
            break;
          case 9:
            // The number after "OSStatus" is left open, hence the prefix comparison.
            expectError(broken, *b, "code signing", "pcap", {pid},
                        "Sidecar signature check failed: requirement not satisfied for " +
                            broken.sidecar("quorbinetcap").string() + " (OSStatus ",
                        /*prefixOnly=*/true);
            break;
          case 10:
            // Mode 0644 has no execute bit at all, which stops even root from executing the file.
            // The sidecar is found and passes its signature check, so the refusal comes from the
            // spawn itself.
            expectError(unspawnable, *c, "spawn", "pcap", {pid},
                        "Failed to launch sidecar: posix_spawn(" + unspawnable.sidecar("quorbinetcap").string() +
                            ") failed: Permission denied");
            break;
          case 11:
            rawRefusal(good, "invalid parameter",
                       json{{"method", "io.quorbi.desktop.helper.LaunchSidecar"}, {"parameters", {{"sidecarId", 5}}}},
                       "org.varlink.service.InvalidParameter");
            break;
          case 12:
            rawRefusal(good, "method not found", json{{"method", "io.quorbi.desktop.helper.Reboot"}},
                       "org.varlink.service.MethodNotFound");
            break;
          case 13:
            // A client outside the team, now and then: refused silently.
            if (random() % 8 == 0) {
              // Starts a whole process, so it runs in about one of 112 turns (1/14 times 1/8). It
              // must fail and print nothing; no log line is expected for it.
              ProcessResult r = helperctl(unsignedClient, good.socket(), {"launch", "pcap", pid});
              if (r.exitCode == 0 || !r.out.empty()) fault("unsigned client", "was served: " + r.out);
              tally.count("unsigned client");
            }
            break;
        }
      } catch (const std::exception& error) {
        // The exception does not tell which connection failed or how far it got, so all three are
        // replaced and no later request reads a leftover reply.
        fault("connection", error.what());
        a = std::make_unique<quorbi::HelperClient>(good.socket());
        b = std::make_unique<quorbi::HelperClient>(broken.socket());
        c = std::make_unique<quorbi::HelperClient>(unspawnable.socket());
      }
    }
  }
};

struct Figures {
  size_t fds;
  long rssKiB;
};

// The two values are read one after the other, not as one snapshot, so they are comparable only
// once quiet() has seen the helper settle.
Figures figures(const Helper& helper) { return {descriptorCount(helper.pid()), residentKiB(helper.pid())}; }

// Waits (bounded) until the helper has no connection and no child left.
bool quiet(const Helper& helper, size_t idleFds) {
  // Both conditions must hold in the same probe. idleFds has to be a count taken with no client
  // connected; false means the time ran out first.
  return quorbi::testing::eventually(
      [&] { return descriptorCount(helper.pid()) == idleFds && childrenOf(helper.pid()).first == 0; });
}

// One deadline is fixed before any thread starts, so all clients stop together, each after
// finishing its current request. The threads refer to elements of the vector, which must not grow
// until they are joined.
void soak(std::vector<Client>& clients, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (Client& client : clients) threads.emplace_back([&client, until] { client.run(until); });
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

// The order matters: bundles are damaged before their helpers start, idle figures are taken before
// any client connects, and the warm-up precedes the measured run. Returns 0 on a pass, 1 on a
// fault and 2 when the run could not begin.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quorbi_soak SECONDS CLIENTS\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  const int clientCount = std::atoi(argv[2]);
  // std::atoi gives 0 for text that is not a number, so the lower bounds refuse that too.
  if (seconds < 1 || seconds > 3600 || clientCount < 1 || clientCount > 512) {
    std::fprintf(stderr, "quorbi_soak: SECONDS must be 1..3600 and CLIENTS 1..512\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "quorbi_soak: the helper runs as root; run the soak as root\n");
    return 2;
  }

  // Declared before the helpers so that it is destroyed after them: their bundles, sockets and
  // logs lie inside it.
  TempDir root;
  Helper good(root.path(), "Good.app"), broken(root.path(), "Broken.app"), unspawnable(root.path(), "Unspawnable.app");
  fs::remove(broken.sidecar("quorbitun"));
  {
    // Opening for both reading and writing keeps the contents; writing alone would truncate the
    // file. One changed byte leaves the sidecar in place and findable, so the request gets as far
    // as the signature check.
    std::fstream f(broken.sidecar("quorbinetcap"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  ::chmod(unspawnable.sidecar("quorbinetcap").c_str(), 0644);
  good.start(root.path(), "good");
  broken.start(root.path(), "broken");
  unspawnable.start(root.path(), "unspawnable");

  const fs::path pipeDir = root.path() / "pipes", openDir = root.path() / "open";
  // create_directory is subject to the umask, so the modes that the tun cases depend on are set
  // explicitly below.
  fs::create_directory(pipeDir);
  fs::create_directory(openDir);
  ::chmod(pipeDir.c_str(), 0755);
  ::chmod(openDir.c_str(), 0777);
  const fs::path unsignedClient = root.path() / "unsigned-helperctl";
  fs::copy_file(binDir() / "quorbi-helperctl", unsignedClient);

  Helper* helpers[] = {&good, &broken, &unspawnable};
  std::vector<Figures> cold;
  for (Helper* helper : helpers) {
    // The result is not used: whatever figures() reads next becomes the idle level for the later
    // checks.
    quiet(*helper, 5);
    cold.push_back(figures(*helper));
  }

  Tally tally;
  std::vector<Client> clients;
  for (int i = 0; i < clientCount; ++i) {
    clients.push_back(Client{good, broken, unspawnable, pipeDir, openDir, unsignedClient, tally, i});
  }
  // A short warm-up settles what a process keeps once it has served
  // (malloc arenas of its threads, loaded tables); the run is then judged
  // against that level.
  soak(clients, 2);
  std::vector<Figures> warm;
  for (size_t i = 0; i < 3; ++i) {
    if (!quiet(*helpers[i], cold[i].fds)) tally.fault("warm-up: helper " + std::to_string(i) + " did not settle");
    warm.push_back(figures(*helpers[i]));
  }
  Tally warmTally;
  // Moves the warm-up counts away and leaves an empty map, so the totals and the rate cover the
  // measured run alone. Faults and expected lines stay, because the log spans both runs.
  std::swap(warmTally.done, tally.done);

  const auto started = std::chrono::steady_clock::now();
  soak(clients, seconds);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  bool pass = tally.faults.empty();
  const char* names[] = {"good", "broken", "unspawnable"};
  std::printf("soak: %d clients for %.1f s\n", clientCount, elapsed);
  long total = 0;
  for (const auto& [kind, count] : tally.done) {
    std::printf("  %-24s %ld\n", kind.c_str(), count);
    total += count;
  }
  std::printf("  %-24s %ld (%.0f/s)\n", "all requests", total, static_cast<double>(total) / elapsed);
  for (size_t i = 0; i < 3; ++i) {
    Helper& helper = *helpers[i];
    // Waiting first lets the last requests finish, so that the figures, the children and the log
    // are read at rest.
    const bool settled = quiet(helper, cold[i].fds);
    const Figures end = figures(helper);
    const auto [children, zombies] = childrenOf(helper.pid());
    // The log holds the start line and exactly the lines of the requests.
    std::vector<std::string> lines = helper.process->logLines();
    // Every line the requests (warm-up included) must have written, and no other.
    const std::multiset<std::string> logged(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
    const std::multiset<std::string>& expected = helper.expectedLines;
    std::vector<std::string> missing, unexpected;
    // Multisets iterate in sorted order, as set_difference requires, and repeats count: a line
    // expected three times and logged twice is missing once.
    std::set_difference(expected.begin(), expected.end(), logged.begin(), logged.end(), std::back_inserter(missing));
    std::set_difference(logged.begin(), logged.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
    std::printf("  helper %-12s fds idle %zu, after warm-up %zu, end %zu; RSS KiB idle %ld, after warm-up %ld, end %ld; "
                "children %d, zombies %d; log lines %zu\n",
                names[i], cold[i].fds, warm[i].fds, end.fds, cold[i].rssKiB, warm[i].rssKiB, end.rssKiB, children,
                zombies, logged.size());
    // printf returns a nonzero count, so its negation is false: the statement prints the fault and
    // clears pass together. The checks below do the same.
    if (!settled || end.fds != cold[i].fds) pass = !std::printf("  FAULT: descriptors not back to idle\n");
    if (children != 0 || zombies != 0) pass = !std::printf("  FAULT: children left behind\n");
    // Memory: back to the warm level, give or take a page-sized allocator margin.
    if (end.rssKiB > warm[i].rssKiB + 1024) pass = !std::printf("  FAULT: resident memory grew\n");
    if (!missing.empty()) pass = !std::printf("  FAULT: %zu expected log lines missing, e.g. %s\n", missing.size(), missing[0].c_str());
    if (!unexpected.empty()) pass = !std::printf("  FAULT: %zu unexpected log lines, e.g. %s\n", unexpected.size(), unexpected[0].c_str());
    // The first line was left out of the comparison above and is checked here instead.
    if (lines.empty() || lines[0].rfind("quorbi-helper: starting,", 0) != 0) pass = !std::printf("  FAULT: no start line\n");
  }
  // Lines per launch request, warm-up included: exactly one each.
  long launchRequests = 0, warmLaunches = 0;
  // The four kinds named here write no launch line; everything else counted is a launch, granted
  // or refused.
  for (const auto& [kind, count] : tally.done) {
    if (kind != "version" && kind != "invalid parameter" && kind != "method not found" && kind != "unsigned client") launchRequests += count;
  }
  for (const auto& [kind, count] : warmTally.done) {
    if (kind != "version" && kind != "invalid parameter" && kind != "method not found" && kind != "unsigned client") warmLaunches += count;
  }
  size_t allLines = 0;
  // Takes off the start line of each helper.
  for (Helper* helper : helpers) allLines += helper->process->logLines().size() - 1;
  std::printf("  launch requests %ld (+%ld in warm-up), log lines %zu\n", launchRequests, warmLaunches, allLines);
  // A second check, independent of the texts: these totals come from count(), the comparison above
  // from expect().
  if (static_cast<long>(allLines) != launchRequests + warmLaunches) pass = !std::printf("  FAULT: log lines != launch requests\n");
  for (const std::string& fault : tally.faults) std::printf("  FAULT: %s\n", fault.c_str());
  // Only a remark; a shorter or smaller run keeps its verdict and exit code.
  if (clientCount < 32 || seconds < 60) std::printf("  note: a pass needs at least 32 clients for 60 s\n");
  std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
