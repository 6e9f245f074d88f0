// The private core of SpawnSupport, visible to its tests.
//
// ChildLaunch makes a child in two steps. Creating one starts the child and
// lets it set up everything it will run with (its descriptor table, its
// signal dispositions and mask), while the starting thread goes on with
// other work, such as checking the file's signature; the child then waits.
// execute() lets it run the executable; destroying a ChildLaunch that was
// never executed ends the child before it has run anything of the
// executable, and reaps it. Either way the call returns only once the child
// has executed or is gone, so a failure is reported with its error number
// and leaves no child behind.
//
// The child shares the starter's memory until it executes, as a vfork child
// does, so it runs nothing but system calls made directly (no allocation, no
// lock, no errno), with every signal blocked while it is created. It reports
// back through that shared memory, not through a descriptor: a spawn needs
// no descriptor number in the helper, and a failed one leaves none.
//
// The set-up calls made in the starting process go through a SpawnCalls
// table, so that tests can make any one of them fail; production code always
// uses realSpawnCalls().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SpawnSupport::internal {

// A null-terminated array of C strings over owned copies, as execve wants
// them. The copies live as long as the array.
class CStringArray {
 public:
  void append(std::string text) { strings_.push_back(std::move(text)); }

  [[nodiscard]] const std::vector<std::string>& strings() const noexcept { return strings_; }

  // Pointers to the copies followed by a null pointer. Valid until the next
  // append() or the array's destruction.
  [[nodiscard]] char* const* terminated();

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// The PATH a child gets when the helper's environment has none.
inline constexpr const char* kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The child's environment: every "KEY=value" entry of environ in its own
// order, plus "PATH=" kDefaultPath when no key is exactly "PATH". A PATH that
// is present stays as it is, even empty. An entry without "=" has no key and
// no value (getenv can never find it), so it is left out. Cannot fail short
// of memory.
[[nodiscard]] CStringArray makeEnvp();

struct SpawnCalls {
  // The child's stack: size bytes, or nullptr with errno set.
  void* (*mapStack)(std::size_t size) = nullptr;
  // clone(2) as glibc offers it: the child's pid, or -1 with errno set.
  int (*clone)(int (*run)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid, void* tls,
               pid_t* childTid) = nullptr;
  // What the child opens as its descriptor 2, write-only.
  const char* standardError = "/dev/null";
};

[[nodiscard]] const SpawnCalls& realSpawnCalls() noexcept;

// What the child executes: the file open at fd when fd >= 0 (the file
// itself, whatever its path names by then), else the file at path. Either
// way path is the child's argument 0 and what failures name.
struct Executable {
  const std::string& path;
  int fd = -1;
};

// When the child is to execute. besideOtherWork: the starting thread has
// more to do first (a check), and the child waits, once set up, until it is
// told. The kernel may well leave the new child queued on the starting
// thread's CPU until that thread sleeps, so its set-up runs beside the other
// work only where the scheduler moves it. atOnce: the child executes as
// soon as it is set up, without waiting to be told.
enum class Timing { besideOtherWork, atOnce };

class ChildLaunch {
 public:
  // Starts the child: argument 0 = executable.path, then arguments; with
  // stdioFd, that descriptor becomes the child's 0 and 1, without, 0 and 1
  // are not open; 2 is calls.standardError write-only; nothing else is open
  // once it executes, also while other threads start children. The child
  // keeps the starting thread's signal mask and ignored signals; every
  // handled signal is back at its default. stdioFd and executable.fd stay
  // open and owned by the caller, who may close them as soon as this
  // returns. Throws HelperError::spawn("posix_spawn(<path>) failed:
  // <strerror(e)>") when the child cannot be made; then none exists.
  ChildLaunch(const Executable& executable, const std::vector<std::string>& arguments, std::optional<int> stdioFd,
              Timing timing = Timing::besideOtherWork, const SpawnCalls& calls = realSpawnCalls());
  ~ChildLaunch();
  ChildLaunch(ChildLaunch&&) noexcept;
  ChildLaunch& operator=(ChildLaunch&&) = delete;
  ChildLaunch(const ChildLaunch&) = delete;
  ChildLaunch& operator=(const ChildLaunch&) = delete;

  [[nodiscard]] pid_t pid() const noexcept;

  // Lets the child execute and returns its pid once it has. A failure (of
  // the child's set-up or of the exec) throws the same message as above
  // with the child's error number, after the child has been reaped. Called
  // at most once.
  pid_t execute();

  // Ends the child without executing anything and reaps it. Nothing after
  // it but destruction. Also what the destructor does with a child that was
  // not executed.
  void abandon() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The system's text for an error number; thread-safe, unlike strerror.
[[nodiscard]] std::string errorText(int errorNumber);

}  // namespace SpawnSupport::internal
