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
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(core::usableCpus(), allowed.size());

  for (std::size_t pinned : {std::size_t{1}, std::size_t{2}}) {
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
    probe.join();
    ASSERT_EQ(setResult, 0);
    EXPECT_EQ(counted, pinned);
  }
}
