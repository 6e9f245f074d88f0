/*
 * Checks two things against what the system itself reports: the number of usable CPUs against the
 * thread's affinity mask, and the stack size of a started thread against the fixed constant.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "core/Threads.h"

// The count follows the affinity mask, not the CPUs online: a thread pinned
// to fewer CPUs counts only those. Run on a thread of its own, since the
// mask is per thread.
TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<std::size_t> allowed;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // CPU numbers may have gaps, so the allowed ones are collected and the pinning below picks
    // from them; CPU 0 may not be among them.
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(core::usableCpus(), allowed.size());

  for (std::size_t pinned : {std::size_t{1}, std::size_t{2}}) {
    // On a machine or in a container that allows one CPU, the round with two is left out.
    if (pinned > allowed.size()) continue;
    SCOPED_TRACE(pinned);
    unsigned counted = 0;
    int setResult = -1;
    std::thread probe([&] {
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      for (std::size_t i = 0; i < pinned; ++i) CPU_SET(allowed[i], &narrowed);
      setResult = ::sched_setaffinity(0, sizeof narrowed, &narrowed);
      counted = core::usableCpus();
    });
    // The join must come before the two results are read, since the thread writes them through
    // references.
    probe.join();
    ASSERT_EQ(setResult, 0);
    EXPECT_EQ(counted, pinned);
  }
}

namespace {

// Returns 0 when the attributes cannot be read, which the comparison with the fixed size then
// shows as a failure.
std::size_t stackOfThisThread() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  (void)::pthread_attr_getstacksize(&attributes, &size);
  ::pthread_attr_destroy(&attributes);
  return size;
}

void* recordStack(void* out) {
  *static_cast<std::size_t*>(out) = stackOfThisThread();
  return nullptr;
}

}  // namespace

TEST(StartThread, RunsOnTheFixedStackAndJoins) {
  // The new thread writes here through the pointer it is given, so this must live until the join.
  std::size_t stack = 0;
  pthread_t thread;
  const core::SysResult<void> started = core::startThread(recordStack, &stack, core::ThreadEnd::joined, thread);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  EXPECT_EQ(stack, core::kThreadStack);
}
