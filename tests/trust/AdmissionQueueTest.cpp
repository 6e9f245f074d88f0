// The queue of accepted sockets waiting to be admitted: persons take turns, a
// uid held by a worker is passed over, each uid's sockets keep their order,
// and the bounds close what they refuse.
#include "trust/internal/AdmissionQueue.h"

#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestServer.h"

namespace trust::internal {
namespace {

using ipc::testing::openDescriptorCount;

// A socket stand-in whose descriptor the queue owns; its pid names it.
// Its person is its uid unless told otherwise.
AdmissionQueue::Entry entry(uid_t uid, pid_t name) {
  return {core::FileHandle(::eventfd(0, EFD_CLOEXEC)), PeerCredentials{name, uid, uid}, uid, {}};
}
AdmissionQueue::Entry entryOf(uid_t person, uid_t uid, pid_t name) {
  return {core::FileHandle(::eventfd(0, EFD_CLOEXEC)), PeerCredentials{name, uid, uid}, person, {}};
}

// Takes one socket and says whose it was, as "uid:name".
std::string takeOne(AdmissionQueue& queue) {
  auto taken = queue.take();
  if (!taken) return "nothing";
  return std::to_string(taken->entry.credentials.uid) + ":" + std::to_string(taken->entry.credentials.pid);
}

TEST(AdmissionQueue, UidsTakeTurnsAndAHeldUidWaitsForItsWorker) {
  AdmissionQueue queue(16, 64);
  for (pid_t name = 1; name <= 3; ++name) ASSERT_TRUE(queue.add(entry(1000, name)).queued);
  ASSERT_TRUE(queue.add(entry(2000, 1)).queued);
  ASSERT_TRUE(queue.add(entry(3000, 1)).queued);

  // Three workers: each takes the next uid in turn, none takes a uid that
  // another holds, so uid 1000's second socket waits although it came first.
  EXPECT_EQ(takeOne(queue), "1000:1");
  EXPECT_EQ(takeOne(queue), "2000:1");
  EXPECT_EQ(takeOne(queue), "3000:1");
  ASSERT_TRUE(queue.add(entry(4000, 1)).queued);
  EXPECT_EQ(takeOne(queue), "4000:1");

  // Done with 1000's first: its next goes to the back of the round, after
  // any uid waiting already.
  ASSERT_TRUE(queue.add(entry(2000, 2)).queued);
  queue.finished(2000);
  queue.finished(1000);
  EXPECT_EQ(takeOne(queue), "2000:2");
  EXPECT_EQ(takeOne(queue), "1000:2");
  queue.finished(1000);
  EXPECT_EQ(takeOne(queue), "1000:3");
  EXPECT_EQ(queue.waiting(1000), 0U);
}

TEST(AdmissionQueue, BoundsCloseWhatTheyRefuseAndReportAFullQueue) {
  const std::size_t before = openDescriptorCount();
  {
    AdmissionQueue queue(2, 3);
    EXPECT_TRUE(queue.add(entry(1000, 1)).room);
    EXPECT_TRUE(queue.add(entry(1000, 2)).queued);
    // Over the uid's bound: closed at once, and the others are not touched.
    const auto over = queue.add(entry(1000, 3));
    EXPECT_FALSE(over.queued);
    EXPECT_EQ(openDescriptorCount(), before + 2);
    EXPECT_EQ(queue.waiting(1000), 2U);

    // The third socket in all fills the queue.
    const auto last = queue.add(entry(2000, 1));
    EXPECT_TRUE(last.queued);
    EXPECT_FALSE(last.room);
    EXPECT_TRUE(queue.full());
    auto taken = queue.take();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->wasFull);
    EXPECT_FALSE(queue.full());
    taken.reset();
    EXPECT_EQ(openDescriptorCount(), before + 2);

    // Closing wakes every worker with nothing and closes what still waits.
    queue.close();
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(takeOne(queue), "nothing");
    EXPECT_FALSE(queue.add(entry(3000, 1)).queued);
    EXPECT_EQ(openDescriptorCount(), before);
    queue.finished(1000);  // a worker that was admitting when it closed

    queue.reopen();
    EXPECT_TRUE(queue.add(entry(1000, 4)).queued);
    EXPECT_EQ(takeOne(queue), "1000:4");
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

// With the total bound reached the queue takes every new socket and sheds
// the newest of the person with the most waiting, the new one itself when
// its person has the most, so that only those persons lose sockets and a
// person with nothing waiting is queued and admitted after at most one
// socket of each person ahead of it.
TEST(AdmissionQueue, AFullQueueShedsTheNewestOfThePersonWithTheMostWaiting) {
  const std::size_t before = openDescriptorCount();
  {
    AdmissionQueue queue(8, 4);
    // One account's subordinate uids are one person: four sockets under
    // four uids fill the queue.
    constexpr uid_t kOwner = 1000;
    for (pid_t name = 1; name <= 4; ++name) {
      ASSERT_TRUE(queue.add(entryOf(kOwner, 100000 + static_cast<uid_t>(name), name)).queued);
    }
    ASSERT_TRUE(queue.full());
    EXPECT_EQ(queue.waiting(kOwner), 4U);

    // Others are queued, each at the expense of the owner's newest.
    EXPECT_TRUE(queue.add(entry(2000, 1)).queued);
    EXPECT_TRUE(queue.add(entry(3000, 1)).queued);
    EXPECT_EQ(queue.waiting(kOwner), 2U);
    EXPECT_EQ(openDescriptorCount(), before + 4) << "a shed socket was not closed";
    // Another of the owner's, now that it has the most, sheds itself.
    EXPECT_FALSE(queue.add(entryOf(kOwner, 100009, 9)).queued);
    EXPECT_EQ(queue.waiting(kOwner), 2U);
    // At one each (2000 and 3000) and two (the owner), the owner still
    // loses; at one each, a person with nothing waiting takes the place of
    // one with something, and the one with one waiting sheds itself.
    EXPECT_TRUE(queue.add(entry(4000, 1)).queued);
    EXPECT_EQ(queue.waiting(kOwner), 1U);
    EXPECT_FALSE(queue.add(entry(2000, 2)).queued);
    EXPECT_TRUE(queue.add(entry(5000, 1)).queued);
    EXPECT_EQ(openDescriptorCount(), before + 4);
    std::size_t waiting = 0;
    for (const uid_t person : {kOwner, uid_t{2000}, uid_t{3000}, uid_t{4000}, uid_t{5000}}) {
      waiting += queue.waiting(person);
    }
    EXPECT_EQ(waiting, 4U);
    EXPECT_EQ(queue.waiting(5000), 1U);

    // Persons take turns, each socket's uid notwithstanding, and the
    // owner's first socket, the oldest of all, keeps its place.
    std::vector<std::string> order;
    for (std::size_t i = 0; i < 4; ++i) {
      auto taken = queue.take();
      ASSERT_TRUE(taken);
      order.push_back(std::to_string(taken->entry.person) + ":" + std::to_string(taken->entry.credentials.pid));
      queue.finished(taken->entry.person);
    }
    EXPECT_EQ(order.front(), "1000:1");
    EXPECT_EQ(order.back(), "5000:1");
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace trust::internal
