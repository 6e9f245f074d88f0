// Page hashing spread over threads: the same hashes and the same statuses
// as one pass in file order, also when the file changes under the walk or
// threads cannot be started, one budget of extra threads for the whole
// process, and nothing left behind.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "TestPki.h"
#include "core/FileHandle.h"
#include "security/CodeSigning.h"
#include "security/PageHashing.h"
#include "security/Signer.h"
#include "security/Status.h"
#include "security/TrustStore.h"
#include "support/OpenDescriptors.h"

namespace {

using security::Status;
using Bytes = std::vector<unsigned char>;

constexpr const char* kTeam = "TEAMPAGES1";

struct Signing {
  TestPki::Identity root = TestPki::makeRoot("Page Hashing Root");
  TestPki::Identity leaf;
  security::TrustStore anchors;

  Signing() {
    TestPki::CertificateProfile profile;
    profile.organizationalUnit = kTeam;
    leaf = TestPki::issue(root, profile);
    if (security::TrustStore::fromPem(TestPki::toPem(root.certificate.get()), anchors) != Status::ok) {
      throw std::runtime_error("trust store");
    }
  }
};

Signing& signing() {
  static Signing instance;
  return instance;
}

// Well above the size from which walks go parallel, and not a whole number
// of units, so the last unit and the last page are short.
constexpr std::size_t kLargeLength = 3 * security::kParallelHashingFrom + 12345;

void signInPlace(const std::string& path, std::uint8_t pageSizeLog2 = security::kDefaultPageSizeLog2) {
  security::SigningOptions options;
  options.identifier = "io.quorbi.desktop";
  options.pageSizeLog2 = pageSizeLog2;
  const security::Result problem = security::signFile(path, TestPki::signingIdentity(signing().leaf), options);
  if (!problem.ok()) throw std::runtime_error(problem.text());
}

Status check(const std::string& path) { return CodeSigning::check(path, std::nullopt, &signing().anchors).status; }

// The ids of this process's threads that are not among known.
std::vector<std::string> tasksBesides(const std::set<std::string>& known) {
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (!known.contains(entry.path().filename().string())) others.push_back(entry.path().filename().string());
  }
  return others;
}

// The starters the tests put into the seam. A starter is a plain function,
// so what it does is set in these before a walk.
std::atomic<int> startCalls{0};
std::atomic<int> startsToRefuse{0};   // refuse this many starts, then start for real
std::function<void()> onFirstStart;   // run once, at the first start of a walk
std::mutex onFirstStartMutex;

struct Counted {
  void* (*run)(void*);
  void* argument;
};
std::atomic<int> liveHelpers{0};
std::atomic<int> mostLiveHelpers{0};

void* countedRun(void* raw) {
  const Counted counted = *static_cast<Counted*>(raw);
  delete static_cast<Counted*>(raw);
  const int live = liveHelpers.fetch_add(1) + 1;
  for (int most = mostLiveHelpers.load(); live > most && !mostLiveHelpers.compare_exchange_weak(most, live);) {
  }
  void* result = counted.run(counted.argument);
  liveHelpers.fetch_sub(1);
  return result;
}

int testStarter(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*), void* argument) {
  startCalls.fetch_add(1);
  {
    const std::lock_guard lock(onFirstStartMutex);
    if (onFirstStart) std::exchange(onFirstStart, nullptr)();
  }
  for (int refuse = startsToRefuse.load(); refuse > 0;) {
    if (startsToRefuse.compare_exchange_weak(refuse, refuse - 1)) return EAGAIN;
  }
  auto* counted = new Counted{run, argument};
  const int status = ::pthread_create(thread, attributes, countedRun, counted);
  if (status != 0) delete counted;
  return status;
}

class PageHashingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (security::hashingThreadsPerWalk() < 2) GTEST_SKIP() << "one usable CPU: every walk stays on one thread";
    startCalls = 0;
    startsToRefuse = 0;
    onFirstStart = nullptr;
    mostLiveHelpers = 0;
    security::internal::setHashingThreadStarter(testStarter);
  }
  void TearDown() override { security::internal::setHashingThreadStarter(nullptr); }

  // A signed large file at path; returns its bytes.
  Bytes makeSigned(const std::string& path, std::uint8_t pageSizeLog2 = security::kDefaultPageSizeLog2) {
    TestPki::writeFile(path, TestPki::sampleCode(kLargeLength));
    signInPlace(path, pageSizeLog2);
    return TestPki::readFile(path);
  }

  TestPki::TempDir dir_;
};

TEST_F(PageHashingTest, ParallelWalkMatchesIndependentHashesForEveryPageSize) {
  // Every page reaches onPage exactly once with the hash of its bytes,
  // whether pages are smaller or larger than a unit of work.
  const Bytes original = TestPki::sampleCode(kLargeLength);
  const std::string path = dir_.file("plain");
  TestPki::writeFile(path, original);
  const core::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  for (const std::uint8_t log2 : {std::uint8_t{12}, std::uint8_t{16}, std::uint8_t{20}, std::uint8_t{21}, std::uint8_t{24}}) {
    SCOPED_TRACE("pages of 2^" + std::to_string(log2));
    const auto expected = TestPki::directoryFor(original, "x", kTeam, log2).pageHashes;
    std::vector<security::PageHash> seen(expected.size());
    std::vector<std::atomic<int>> visits(expected.size());
    security::PageWalk walk;
    walk.fd = fd.get();
    walk.length = original.size();
    walk.pageSizeLog2 = log2;
    walk.digest = EVP_sha256();
    walk.onPage = [&](std::size_t page, const security::PageHash& hash) {
      if (page >= seen.size()) return false;
      seen[page] = hash;
      visits[page].fetch_add(1);
      return true;
    };
    const int callsBefore = startCalls;
    EXPECT_EQ(security::walkPages(walk), security::PageWalkResult::ok);
    if (original.size() > (std::size_t{1} << log2)) {
      EXPECT_GT(startCalls, callsBefore) << "a file of several units must be hashed in parallel";
    }
    EXPECT_TRUE(seen == expected);
    EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](const std::atomic<int>& v) { return v == 1; }));
  }
}

TEST_F(PageHashingTest, ChangedBytesAreFoundInEveryUnit) {
  const std::string path = dir_.file("code");
  const Bytes file = makeSigned(path);
  EXPECT_EQ(check(path), Status::ok);
  EXPECT_GT(startCalls, 0);
  for (const std::size_t offset : {std::size_t{0}, security::kParallelHashingFrom - 1, security::kParallelHashingFrom,
                                   kLargeLength / 2, kLargeLength - 1}) {
    SCOPED_TRACE("byte " + std::to_string(offset));
    Bytes changed = file;
    changed[offset] ^= 0x01;
    TestPki::writeFile(path, changed);
    EXPECT_EQ(check(path), Status::contentModified);
  }
}

TEST_F(PageHashingTest, FileChangedUnderAParallelWalkFailsAsOnePassWould) {
  // The change is made when the walk starts its first extra thread: the
  // signature block has been read and hashing is under way.
  const std::string path = dir_.file("code");
  const std::string other = dir_.file("other");
  const struct {
    const char* name;
    std::function<void()> change;
    Status expected;
  } rows[] = {
      {"shrinks to half", [&] { ASSERT_EQ(::truncate(path.c_str(), kLargeLength / 2), 0); },
       Status::signedBytesReadFailed},
      {"a byte changed at the start, then shrunk to half (the change comes first in the file)",
       [&] {
         core::FileHandle file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
         const unsigned char byte = 0xff;
         ASSERT_EQ(::pwrite(file.get(), &byte, 1, 100), 1);
         ASSERT_EQ(::truncate(path.c_str(), kLargeLength / 2), 0);
       },
       Status::contentModified},
      {"shrinks to nothing", [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, Status::signedBytesReadFailed},
      {"shrinks by one byte of the code",
       [&] { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kLargeLength - 1)), 0); },
       Status::signedBytesReadFailed},
      {"grows", [&] {
         core::FileHandle file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         const Bytes more(1024 * 1024, 0x5a);
         ASSERT_EQ(::write(file.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
       },
       Status::ok},
      {"replaced by rename (the check keeps the file it opened)",
       [&] {
         TestPki::writeFile(other, TestPki::sampleCode(1000));
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       },
       Status::ok},
      {"a byte changed in place near the end", [&] {
         core::FileHandle file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
         const unsigned char byte = 0xff;
         ASSERT_EQ(::pwrite(file.get(), &byte, 1, static_cast<off_t>(kLargeLength - 10)), 1);
       },
       Status::contentModified},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    makeSigned(path);
    startCalls = 0;
    onFirstStart = row.change;
    EXPECT_EQ(security::statusName(security::code(check(path))), security::statusName(security::code(row.expected)));
    EXPECT_GT(startCalls, 0) << "the walk never went parallel, so the row tested nothing";
  }
}

TEST_F(PageHashingTest, ThreadsThatCannotStartLeaveTheWorkToTheCallingThread) {
  const std::string path = dir_.file("code");
  const Bytes file = makeSigned(path);
  Bytes changed = file;
  changed[kLargeLength - 1] ^= 0x01;
  const std::string changedPath = dir_.file("changed");
  TestPki::writeFile(changedPath, changed);
  for (const int refused : {1, 1000}) {
    SCOPED_TRACE(std::to_string(refused) + " starts refused");
    for (const auto& [name, expected] : {std::pair{path, Status::ok}, std::pair{changedPath, Status::contentModified}}) {
      startCalls = 0;
      startsToRefuse = refused;
      EXPECT_EQ(check(name), expected);
      EXPECT_GT(startCalls, 0);
    }
  }
  // Refused starts gave their share of the budget back: a later walk gets
  // its threads again.
  startsToRefuse = 0;
  startCalls = 0;
  EXPECT_EQ(check(path), Status::ok);
  EXPECT_EQ(startCalls, static_cast<int>(security::hashingThreadsPerWalk()) - 1);
}

TEST_F(PageHashingTest, ConcurrentChecksShareOneBudgetAndLeaveNothingBehind) {
  const std::string path = dir_.file("code");
  makeSigned(path);
  ASSERT_EQ(check(path), Status::ok);  // the process's one-time set-up, before counting
  // The threads there are now, by id: a hashing thread of the set-up check
  // that is joined but still listed while the kernel ends it may be among
  // them, and only threads that were not there are counted against the checks.
  const std::vector<std::string> listed = tasksBesides({});
  const std::set<std::string> tasksBefore(listed.begin(), listed.end());
  const std::size_t descriptorsBefore = quorbi::testing::descriptorCount();
  mostLiveHelpers = 0;
  constexpr int kChecks = 8;
  std::vector<Status> results(kChecks, Status::internalError);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kChecks; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) results[static_cast<std::size_t>(i)] = check(path);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (const Status status : results) EXPECT_EQ(status, Status::ok);
  EXPECT_GE(mostLiveHelpers, 1);
  EXPECT_LE(mostLiveHelpers, static_cast<int>(security::hashingThreadsPerWalk()) - 1);
  EXPECT_LE(mostLiveHelpers, 3);
  EXPECT_EQ(liveHelpers, 0);
  // A joined thread can still be listed for a moment while the kernel ends it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!tasksBesides(tasksBefore).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tasksBesides(tasksBefore), std::vector<std::string>{}) << "a hashing thread outlived its check";
  EXPECT_EQ(quorbi::testing::descriptorCount(), descriptorsBefore) << "a descriptor outlived its check";
}

}  // namespace

namespace {

TEST(PageHashingPiecesTest, ReadsInPiecesJudgeAsOneReadOfAMebibyte) {
  // The calling thread reads each 1 MiB of the grid in 64 KiB pieces. Every
  // page must still reach onPage once with the hash of its bytes, and the
  // pages of a read must be judged only once all of it has arrived: a walk
  // that refuses page 0 of a file shorter than the length it was given
  // fails the read when the missing bytes lie in the first 1 MiB (as one
  // read of it would), and refuses page 0 when they lie beyond.
  TestPki::TempDir dir;
  const struct {
    const char* name;
    std::size_t size;
    std::uint8_t pageSizeLog2;
  } files[] = {
      {"one piece", 60 * 1024, 12},
      {"just over one piece", 64 * 1024 + 1, 12},
      {"several pieces, 4 KiB pages", 300 * 1024, 12},
      {"several pieces, 64 KiB pages", 300 * 1024 + 7, 16},
      {"a page across two pieces", 200 * 1024, 17},
      {"over one read", 1024 * 1024 + 70 * 1024, 16},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const Bytes bytes = TestPki::sampleCode(file.size);
    const std::string path = dir.file("plain");
    TestPki::writeFile(path, bytes);
    const core::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const auto expected = TestPki::directoryFor(bytes, "x", kTeam, file.pageSizeLog2).pageHashes;
    std::vector<security::PageHash> seen(expected.size());
    std::vector<int> visits(expected.size());
    security::PageWalk walk;
    walk.fd = fd.get();
    walk.length = bytes.size();
    walk.pageSizeLog2 = file.pageSizeLog2;
    walk.digest = EVP_sha256();
    walk.onPage = [&](std::size_t page, const security::PageHash& hash) {
      if (page >= seen.size()) return false;
      seen[page] = hash;
      ++visits[page];
      return true;
    };
    EXPECT_EQ(security::walkPages(walk), security::PageWalkResult::ok);
    EXPECT_TRUE(seen == expected);
    EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; }));

    security::PageWalk shortFile = walk;
    shortFile.length = bytes.size() + 100;
    shortFile.onPage = [](std::size_t page, const security::PageHash&) { return page != 0; };
    const bool missingInFirstRead = shortFile.length <= 1024 * 1024;
    EXPECT_EQ(security::walkPages(shortFile),
              missingInFirstRead ? security::PageWalkResult::readFailed : security::PageWalkResult::pageRefused);
  }
}

}  // namespace
