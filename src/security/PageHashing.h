// The walk over a file's original bytes, page by page: the one place where
// pages are read and hashed, for the signer (which records the hashes) and
// the verifier (which compares them).
//
// Page k covers [k << pageSizeLog2, min((k + 1) << pageSizeLog2, length));
// the last page may be short and empty code has no pages. Bytes are read
// with pread only, so the descriptor's offset never moves and a file that
// shrinks under the walk is a failed read, never a signal. What the walk
// reports is what a single pass in file order would meet first: a page is
// judged as soon as its last byte is hashed, and a read that fails ends the
// walk at that read. Nothing is kept once walkPages() returns.
//
// Large files are hashed on several threads: the calling thread and up to
// three more, never more in all than the machine's usable CPUs, each with a
// read buffer of its own. Those extra threads come from one budget for the
// whole process, so however many checks run at once the helper never holds
// more than three of them (and their buffers); a check that finds the budget
// spent, or cannot start a thread, hashes on the threads it has, the calling
// thread at the least. Each extra thread is started for one walk and joined
// before walkPages() returns. Which thread hashes which pages changes
// nothing in the result: of all failures, the one a single pass in file
// order would have met first is reported. Small files, and walks with
// onBytes, stay on the calling thread. Bytes are read on a grid of 1 MiB
// (a file of up to 1 MiB in one go); the calling thread makes each such read
// in pieces of 64 KiB through a heap buffer (a file of up to 64 KiB in one
// read), judging the pages of a read once all of it has arrived, so what is
// reported is what one read of 1 MiB would have given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <pthread.h>

#include <openssl/types.h>

#include "security/CodeDirectory.h"

namespace security {

struct PageWalk {
  int fd = -1;
  std::uint64_t length = 0;  // how many bytes from the start are covered
  std::uint8_t pageSizeLog2 = kDefaultPageSizeLog2;
  const EVP_MD* digest = nullptr;  // SHA-256
  // Sees every page's hash; returning false ends the walk. Called from
  // several threads at once, for different pages, unless onBytes is set.
  std::function<bool(std::size_t page, const PageHash& hash)> onPage;
  // When set, sees every byte read, in file order, before the pages in it
  // are judged; returning false ends the walk. The walk then runs on the
  // calling thread alone.
  std::function<bool(std::span<const unsigned char> bytes)> onBytes;
};

enum class PageWalkResult {
  ok,           // every page was hashed and accepted
  readFailed,   // a read failed or met the end of the file (errno as the failed read left it
                // when the walk ran on the calling thread alone; unspecified after a
                // walk spread over several threads)
  hashFailed,   // the digest could not be computed, or no buffer could be had
  pageRefused,  // onPage returned false
  bytesRefused, // onBytes returned false (errno as onBytes left it)
};

[[nodiscard]] PageWalkResult walkPages(const PageWalk& walk) noexcept;

// From this length on a walk is spread over threads.
inline constexpr std::uint64_t kParallelHashingFrom = 4u * 1024 * 1024;

// How many threads one walk may use in all, the calling thread included:
// at most 4, and no more than the CPUs this process may run on.
[[nodiscard]] unsigned hashingThreadsPerWalk() noexcept;

namespace internal {

// The seam through which the extra hashing threads are started
// (pthread_create unless replaced). Tests put a starter here that fails, or
// that changes the file once the walk is under way; nullptr restores
// pthread_create. Not for concurrent use with running walks.
using ThreadStarter = int (*)(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*), void* argument);
void setHashingThreadStarter(ThreadStarter starter) noexcept;

}  // namespace internal

}  // namespace security
