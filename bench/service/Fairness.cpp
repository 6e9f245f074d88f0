#include "Fairness.h"

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Attacks.h"
#include "Processes.h"
#include "Statistics.h"
#include "ipc/Limits.h"
#include "protocol/Wire.h"
#include "support/HostileBlocks.h"
#include "support/SubordinateUids.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUser = 65534;
// Rounds of the other user per turn, turns of each attack and its control.
constexpr int kVictimRounds = 7;
constexpr int kTurns = 3;
constexpr int kShapeConnections = 1024;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- Where the section runs: two CPUs, the least busy ones, for the helper,
// the other user, the attackers and the controls alike (all inherit this
// thread's affinity), so that a machine loaded by other work loads both
// sides of every pair the same.

struct CpuTimes {
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> busyAndTotal;  // per CPU
};

CpuTimes readCpuTimes() {
  CpuTimes times;
  std::istringstream stat(readText("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    std::uint64_t value = 0, total = 0, idle = 0;
    for (int i = 0; fields >> value; ++i) {
      total += value;
      if (i == 3 || i == 4) idle += value;  // idle, iowait
    }
    times.busyAndTotal[cpu] = {total - idle, total};
  }
  return times;
}

// Busy fraction of each CPU between two samples.
std::map<int, double> busyBetween(const CpuTimes& before, const CpuTimes& after) {
  std::map<int, double> busy;
  for (const auto& [cpu, end] : after.busyAndTotal) {
    const auto start = before.busyAndTotal.find(cpu);
    if (start == before.busyAndTotal.end()) continue;
    const double total = static_cast<double>(end.second - start->second.second);
    busy[cpu] = total > 0 ? static_cast<double>(end.first - start->second.first) / total : 0;
  }
  return busy;
}

struct Pinning {
  cpu_set_t previous{};
  std::vector<int> cpus;
  double busyBefore = 0;  // the pinned CPUs' busy fraction, other work, before the section
  std::string loadAverage;

  Pinning() {
    if (::sched_getaffinity(0, sizeof previous, &previous) != 0) throw std::runtime_error("sched_getaffinity");
    const CpuTimes first = readCpuTimes();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto busy = busyBetween(first, readCpuTimes());
    std::vector<std::pair<double, int>> allowed;
    for (const auto& [cpu, fraction] : busy) {
      if (CPU_ISSET(static_cast<std::size_t>(cpu), &previous)) allowed.push_back({fraction, cpu});
    }
    std::sort(allowed.begin(), allowed.end());
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (std::size_t i = 0; i < allowed.size() && i < 2; ++i) {
      cpus.push_back(allowed[i].second);
      busyBefore += allowed[i].first / static_cast<double>(std::min<std::size_t>(allowed.size(), 2));
      CPU_SET(static_cast<std::size_t>(allowed[i].second), &pinned);
    }
    if (cpus.empty() || ::sched_setaffinity(0, sizeof pinned, &pinned) != 0) throw std::runtime_error("pinning");
    loadAverage = readText("/proc/loadavg");
    loadAverage = loadAverage.substr(0, loadAverage.find(' ', loadAverage.find(' ', loadAverage.find(' ') + 1) + 1));
  }
  ~Pinning() { (void)::sched_setaffinity(0, sizeof previous, &previous); }
  Pinning(const Pinning&) = delete;
  Pinning& operator=(const Pinning&) = delete;

  [[nodiscard]] std::string text() const {
    char line[160];
    std::snprintf(line, sizeof line, "pinned to CPUs %d%s%s (%.0f%% busy with other work just before; load average %s)",
                  cpus.front(), cpus.size() > 1 ? "," : "", cpus.size() > 1 ? std::to_string(cpus[1]).c_str() : "",
                  busyBefore * 100, loadAverage.c_str());
    return line;
  }
};

// --- What the attackers spend: the CPU time of the processes rooted at the
// given pids, their reaped children included. A live process's time is
// read in nanoseconds (schedstat, per thread): /proc/PID/stat counts whole
// clock ticks per process, which for many processes that each run less
// than a tick (connect-and-close loops spread over dozens of uids) adds up
// to nothing. Reaped children's time is summed by the kernel before it is
// shown in ticks, so stat's counts serve for them.

// The CPU time of a live process's threads, in seconds; nothing where the
// kernel keeps no schedstat. Read only for the processes charged.
std::optional<double> liveThreadsSeconds(const std::string& process) {
  DIR* tasks = ::opendir((process + "/task").c_str());
  if (tasks == nullptr) return std::nullopt;
  double seconds = 0;
  bool any = false;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::istringstream schedstat(readText(process + "/task/" + entry->d_name + "/schedstat"));
    unsigned long long onCpu = 0;
    if (!(schedstat >> onCpu)) continue;
    seconds += static_cast<double>(onCpu) * 1e-9;
    any = true;
  }
  ::closedir(tasks);
  return any ? std::optional<double>(seconds) : std::nullopt;
}

double treeCpuSeconds(const std::vector<pid_t>& roots) {
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  struct Process {
    pid_t parent;
    double ownTicks;     // utime and stime, in seconds
    double reapedTicks;  // cutime and cstime, in seconds
  };
  std::map<pid_t, Process> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = readText(std::string("/proc/") + entry->d_name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field && fields.size() < 16;) fields.push_back(field);
    if (fields.size() < 15) continue;
    // After the name: state, ppid, ... utime (11), stime, cutime, cstime (14).
    processes[static_cast<pid_t>(std::atoi(entry->d_name))] = {
        static_cast<pid_t>(std::stol(fields[1])),
        static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) * tick,
        static_cast<double>(std::stol(fields[13]) + std::stol(fields[14])) * tick};
  }
  ::closedir(proc);
  double total = 0;
  for (const auto& [pid, process] : processes) {
    for (pid_t at = pid; at > 1;) {
      if (std::find(roots.begin(), roots.end(), at) != roots.end()) {
        // stat's ticks also count threads that have ended, which schedstat
        // no longer lists: whichever is more.
        const auto live = liveThreadsSeconds("/proc/" + std::to_string(pid));
        total += std::max(live.value_or(0), process.ownTicks) + process.reapedTicks;
        break;
      }
      const auto up = processes.find(at);
      if (up == processes.end()) break;
      at = up->second.parent;
    }
  }
  return total;
}

// --- The attacks.

// What one attack turn runs: its processes, and those it is charged.
// The holders go first: their processes, forked without an exec, hold the
// other processes' input pipes, which end those only once they are closed.
struct Running {
  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { end(); }
  void end() {
    holders.clear();
    processes.clear();
  }
  std::vector<std::unique_ptr<UserProcess>> processes;
  std::vector<std::unique_ptr<quorbi::testing::SubordinateUids>> holders;
  [[nodiscard]] std::vector<pid_t> roots() const {
    std::vector<pid_t> pids;
    for (const auto& p : processes) pids.push_back(p->pid());
    for (const auto& h : holders) pids.push_back(h->pid());
    return pids;
  }
};

struct Attack {
  std::string name;
  std::string what;
  int processes;  // how many the control runs
  std::function<void(Running&)> start;
  std::vector<double> attacked, controlled;
  double cpuPerSecond = 0;  // the attackers' CPU, in CPUs, averaged over the turns
  int turns = 0;
  int refused = 0;  // rounds under attack the other user was not served in
  // The control's mode of this program: burn spins; fork-burn forks clients
  // like the forking attack's against a listener of its own, since much of
  // what forking costs the machine (the exits, the reaping) is no spinning.
  std::string control = "burn";
};

// The other user's connect and GetVersion, timed in its own process; a
// round it was not served in adds to refused, when given, and no sample.
std::vector<double> victimRounds(const UserProcess& victim, int rounds, int* refused = nullptr) {
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    double elapsed = -1;
    if (!writeAll(victim.input(), "c", 1) || !readExactly(victim.output(), &elapsed, sizeof elapsed)) {
      throw std::runtime_error("the other user's client went away");
    }
    if (elapsed >= 0) {
      samples.push_back(elapsed);
    } else if (refused != nullptr) {
      ++*refused;
    } else {
      throw std::runtime_error("the other user was not served");
    }
  }
  return samples;
}

// Until the helper is back to its threads before the attack (bounded).
void waitSettled(pid_t helper, long threads) {
  for (int i = 0; i < 300 && threadCount(helper) > threads + 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

std::string median(const std::vector<double>& samples) {
  if (samples.empty()) return "(never served)";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", summarize(samples).median * 1e3);
  return text;
}

}  // namespace

UserPrograms layOutUserPrograms(const fs::path& self, const fs::path& scratch) {
  // Other users reach the scratch directory's files, none of its names.
  fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path programs = scratch / "users";
  fs::create_directories(programs);
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;
  fs::permissions(programs, readable);
  UserPrograms out{programs / "client", programs / "refused-bounded", programs / "refused-flood"};
  if (!fs::exists(out.client)) {
    fs::copy_file(self, out.client);  // signed: the copy keeps the signature
    fs::permissions(out.client, readable);
    quorbi::testing::copyWithBlock(self, out.boundedBlock, quorbi::testing::boundedHostileBlock());
    quorbi::testing::copyWithBlock(self, out.floodBlock, quorbi::testing::certificateFloodBlock());
  }
  return out;
}

std::vector<Figure> attackFigures(const std::string& helperExecutable, const UserPrograms& programs,
                                          const fs::path& scratch) {
  const Pinning pinning;
  std::printf("attacks: %s\n", pinning.text().c_str());
  std::fflush(stdout);
  const fs::path socket = scratch / "attacked.sock";
  const std::string path = socket.string();
  const std::string client = programs.client.string();
  std::vector<Figure> figures;
  const CpuTimes sectionStart = readCpuTimes();

  HelperProcess helper(helperExecutable, path, (scratch / "attacked.log").string());
  fs::permissions(socket, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  UserProcess victim(kOtherUser, {client, "vetting-client", path});
  (void)victimRounds(victim, 3);  // the helper's first checks out of the way
  const long threads = threadCount(helper.pid());
  std::vector<double> unloaded;

  auto processes = [&](Running& running, int count, uid_t uid, std::vector<std::string> argv) {
    for (int i = 0; i < count; ++i) {
      running.processes.push_back(std::make_unique<UserProcess>(uid, argv));
      if (!running.processes.back()->waitReady()) throw std::runtime_error("an attacker did not start");
    }
  };
  const std::string perPerson = std::to_string(ipc::limits::kConnectionsPerPerson);
  std::vector<Attack> attacks = {
      {"bounded_blocks",
       "4 processes keeping 256 connections each in flight, every one a refused client whose block holds 8 "
       "certificates of 16 KiB",
       4, [&](Running& r) { processes(r, 4, 4343, {programs.boundedBlock.string(), "attack-flood", path, "256"}); },
       {}, {}},
      {"flood_blocks", "the same with a 1 MiB block of thousands of certificates", 4,
       [&](Running& r) { processes(r, 4, 4343, {programs.floodBlock.string(), "attack-flood", path, "256"}); }, {}, {}},
      {"connect_and_exit",
       "4 processes forking one refused client after another, each exiting as soon as it has sent its request", 4,
       [&](Running& r) { processes(r, 4, 4344, {programs.boundedBlock.string(), "attack-exit", path}); }, {}, {},
       0, 0, 0, "fork-burn"},
      {"idle_subordinates", "4 subordinate uids of one account holding 288 silent connections each", 4,
       [&](Running& r) { r.holders.push_back(std::make_unique<quorbi::testing::SubordinateUids>(
             path, 4345, 400000, 4, 288, quorbi::testing::SubordinateUids::Mode::hold)); }, {},
       {}},
      {"subordinate_churn",
       "one account holding its 1024 connections while 32 of its subordinate uids connect and close as fast as "
       "they can",
       33,
       [&](Running& r) {
         processes(r, 1, 4348, {client, "hold-connections", path, perPerson});
         r.holders.push_back(std::make_unique<quorbi::testing::SubordinateUids>(
             path, 4348, 410000, 32, 0, quorbi::testing::SubordinateUids::Mode::churn));
       },
       {}, {}},
      {"idle_total", "4 accounts holding 1024 idle vetted connections each, every connection the helper may have", 4,
       [&](Running& r) {
         for (uid_t uid = 4360; uid < 4364; ++uid) processes(r, 1, uid, {client, "hold-connections", path, perPerson});
       },
       {}, {}},
      {"unread_replies",
       "1024 connections of a signed client, each sending 100 requests whose replies it never reads", 1,
       [&](Running& r) { processes(r, 1, 4349, {client, "attack-unread", path, perPerson}); }, {}, {}},
      {"worst_shapes",
       "1024 connections of a signed client, each sending the worst shape the bounds admit, then holding all of it "
       "but its NUL",
       1,
       [&](Running& r) {
         processes(r, 1, 4346, {client, "attack-shapes", path, std::to_string(kShapeConnections)});
         int held = 0;
         (void)readExactly(r.processes.back()->output(), &held, sizeof held);
       },
       {}, {}},
      {"pcap_children", "4 connections of a signed client launching pcap as fast as answered, every sidecar kept", 4,
       [&](Running& r) { processes(r, 4, 4347, {client, "attack-pcap", path}); }, {}, {}},
  };

  // QUORBI_BENCH_ATTACKS=NAME,NAME... runs only those attacks (a developer's
  // shortcut while working on one; the figures then cover only them).
  if (const char* only = std::getenv("QUORBI_BENCH_ATTACKS"); only != nullptr && *only != '\0') {
    const std::string names = std::string(",") + only + ",";
    std::erase_if(attacks, [&](const Attack& a) { return names.find("," + a.name + ",") == std::string::npos; });
    if (attacks.empty()) throw std::runtime_error("QUORBI_BENCH_ATTACKS names no attack");
  }

  double unreadQueuedMiB = 0;
  for (Attack& attack : attacks) {
    // Turns alternate which side comes first; the first turn's control
    // burns what the attack spent in it, so that one goes second.
    for (int turn = 0; turn < kTurns; ++turn) {
      const auto base = victimRounds(victim, kVictimRounds);
      unloaded.insert(unloaded.end(), base.begin(), base.end());
      auto runAttack = [&] {
        Running running;
        attack.start(running);
        // The attackers' CPU is read over the whole turn.
        const double cpuBefore = treeCpuSeconds(running.roots());
        const auto startedAt = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // under way
        const auto samples = victimRounds(victim, kVictimRounds, &attack.refused);
        if (attack.name == "unread_replies") {
          std::int64_t queued = 0;
          auto& attacker = *running.processes.front();
          if (writeAll(attacker.input(), "m", 1) && readExactly(attacker.output(), &queued, sizeof queued)) {
            unreadQueuedMiB = std::max(unreadQueuedMiB, static_cast<double>(queued) / (1024.0 * 1024.0));
          }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - startedAt).count();
        const double cpu = treeCpuSeconds(running.roots()) - cpuBefore;
        attack.cpuPerSecond = (attack.cpuPerSecond * attack.turns + cpu / wall) / (attack.turns + 1);
        ++attack.turns;
        attack.attacked.insert(attack.attacked.end(), samples.begin(), samples.end());
        running.end();
        waitSettled(helper.pid(), threads);
      };
      auto runControl = [&] {
        const double fraction = std::min(1.0, attack.cpuPerSecond / attack.processes);
        Running running;
        processes(running, attack.processes, 4390, {client, attack.control, std::to_string(fraction)});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto samples = victimRounds(victim, kVictimRounds);
        attack.controlled.insert(attack.controlled.end(), samples.begin(), samples.end());
      };
      if (turn % 2 == 0) {
        runAttack();
        runControl();
      } else {
        runControl();
        runAttack();
      }
    }
    std::printf("attack %-18s other user's connect and GetVersion %s under attack (%d of %d rounds refused), %s "
                "under its control (%d processes burning %.2f CPUs)\n",
                attack.name.c_str(), median(attack.attacked).c_str(), attack.refused, kTurns * kVictimRounds,
                median(attack.controlled).c_str(), attack.processes, attack.cpuPerSecond);
    std::fflush(stdout);
  }
  const auto busy = busyBetween(sectionStart, readCpuTimes());
  double pinnedBusy = 0;
  for (const int cpu : pinning.cpus) pinnedBusy += busy.at(cpu) / static_cast<double>(pinning.cpus.size());

  const Summary base = summarize(unloaded);
  const Attack* heaviest = &attacks.front();
  const Attack* leastFair = &attacks.front();
  Figure latency{"victim_latency_under_attack_ratio", 0, "ms", base.median * 1e3, 0, "<= 3", false, "", "", {}};
  Figure fairness{"victim_fairness_ratio", 0, "ms", 0, 0, "<= 2", false, "", "", {}};
  std::string each;
  int refused = 0;
  for (Attack& attack : attacks) {
    refused += attack.refused;
    // A refused round counts as the slowest there is.
    if (attack.attacked.empty()) attack.attacked.push_back(1e9);
  }
  for (const Attack& attack : attacks) {
    const Summary under = summarize(attack.attacked), control = summarize(attack.controlled);
    if (under.median > summarize(heaviest->attacked).median) heaviest = &attack;
    if (under.median / control.median > summarize(leastFair->attacked).median / summarize(leastFair->controlled).median) {
      leastFair = &attack;
    }
    latency.extra.push_back({attack.name + "_ratio", under.median / base.median});
    fairness.extra.push_back({attack.name + "_ratio", under.median / control.median});
    char text[160];
    std::snprintf(text, sizeof text, "%s%s %.2f ms (%.2fx unloaded, %.2fx its control of %.2f ms, %d refused)",
                  each.empty() ? "" : "; ", attack.name.c_str(), under.median * 1e3, under.median / base.median,
                  under.median / control.median, control.median * 1e3, attack.refused);
    each += text;
  }
  char context[256];
  std::snprintf(context, sizeof context,
                "; %d turns of each attack and of its control, alternating, %d rounds each, unloaded rounds before "
                "every turn; %s, %.0f%% busy during the section",
                kTurns, kVictimRounds, pinning.text().c_str(), pinnedBusy * 100);
  const Summary heavy = summarize(heaviest->attacked);
  latency.value = heavy.median * 1e3;
  latency.ratio = heavy.median / base.median;
  latency.met = latency.ratio <= 3 && refused == 0;
  latency.how = "another user's (uid 65534, a signed client) connect to its first GetVersion reply, timed in its own "
                "process, during the heaviest attack, " + heaviest->name + ": " + heaviest->what + " vs the same "
                "unloaded (n=" + std::to_string(base.count) + "); every attack: " + each + context;
  const Summary fair = summarize(leastFair->attacked), fairControl = summarize(leastFair->controlled);
  fairness.value = fair.median * 1e3;
  fairness.limit = fairControl.median * 1e3;
  fairness.ratio = fair.median / fairControl.median;
  fairness.met = fairness.ratio <= 2 && refused == 0;
  fairness.how = "the same latency during the attack whose cost is most the helper's, " + leastFair->name + ": " +
                 leastFair->what + ", vs during its control: as many processes, not touching the helper, each "
                 "burning its share of the CPU the attackers spent (read from /proc for every turn), by spinning or, for the forking "
                 "attack, by forking clients as it does against a listener of their own" + context;
  figures.push_back(latency);
  figures.push_back(fairness);

  // The kernel memory replies nobody reads pin, as the never-reading peer
  // sees it queued for it, while the helper still holds its connections.
  const double goalMiB = 16;
  figures.push_back({"unread_replies_queued_mib", unreadQueuedMiB, "MiB", goalMiB, unreadQueuedMiB / goalMiB,
                     "<= 16 MiB", unreadQueuedMiB <= goalMiB,
                     "the bytes queued for one person's 1024 connections that send 100 GetInterfaceDescription "
                     "requests each and never read (FIONREAD, summed), within the reply timeout; the kernel's own "
                     "accounting adds a few hundred bytes per buffer",
                     "", {}});
  return figures;
}

int attackFiguresMain(const std::string& bundle) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;  // inherited by the helper
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::string pattern = (fs::temp_directory_path() / "quorbi-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path scratch = pattern;
  const UserPrograms programs = layOutUserPrograms(fs::canonical("/proc/self/exe"), scratch);
  const auto figures = attackFigures((fs::path(bundle) / "Contents/MacOS/quorbi-helper").string(), programs, scratch);
  fs::remove_all(scratch);
  for (const Figure& f : figures) {
    std::printf("\n%s %.2f %s against %.2f: %.2f (goal %s, %s)\n  %s\n", f.name.c_str(), f.value, f.unit.c_str(),
                f.limit, f.ratio, f.goal.c_str(), f.met ? "met" : "MISSED", f.how.c_str());
    for (const auto& [key, value] : f.extra) std::printf("  %s %.2f\n", key.c_str(), value);
  }
  return 0;
}

int burnMain(double fraction) {
  if (!writeAll(STDOUT_FILENO, "r", 1)) return 1;
  constexpr auto kPeriod = std::chrono::milliseconds(10);
  const auto spin = std::chrono::duration_cast<Clock::duration>(kPeriod * fraction);
  for (;;) {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 0) return 0;  // end of input (nothing else is sent)
    const auto until = Clock::now() + spin;
    while (Clock::now() < until) {
    }
    if (fraction < 1) std::this_thread::sleep_for(kPeriod - spin);
  }
}

int attackUnreadMain(const std::string& socketPath, int count) {
  // A signed client the helper serves: it serves no dumpable process.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  std::string requests;
  const std::string request = std::string(
      "{\"method\":\"org.varlink.service.GetInterfaceDescription\",\"parameters\":{\"interface\":"
      "\"io.quorbi.desktop.helper\"}}") + '\0';
  for (int i = 0; i < 100; ++i) requests += request;
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !writeAll(fd, requests.data(), requests.size())) {
      ::close(fd);
      continue;
    }
    sockets.push_back(fd);
  }
  if (!writeAll(STDOUT_FILENO, "r", 1)) return 1;
  char command;
  while (readExactly(STDIN_FILENO, &command, 1)) {
    std::int64_t queued = 0;
    for (const int fd : sockets) {
      int bytes = 0;
      if (::ioctl(fd, FIONREAD, &bytes) == 0) queued += bytes;
    }
    if (!writeAll(STDOUT_FILENO, &queued, sizeof queued)) return 1;
  }
  for (const int fd : sockets) ::close(fd);
  return 0;
}

}  // namespace bench
