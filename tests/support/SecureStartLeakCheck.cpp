// Linked into every executable of a sanitizer build (cmake/QuorbiTargets.cmake).
// LeakSanitizer looks for leaks at exit by stopping every thread from a task
// of its own, which the kernel does not allow in a securely started
// (setgid, non-dumpable) process of an unprivileged user: the check fails
// and turns the exit status into 1. Such a process, the installed client
// run by another user in the tests, goes without the leak check; every other
// process keeps it.
#include <sys/auxv.h>
#include <unistd.h>

extern "C" int __lsan_is_turned_off() { return ::getauxval(AT_SECURE) != 0 && ::geteuid() != 0; }
