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
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <openssl/types.h>

#include "security/CodeDirectory.h"

namespace security {

struct PageWalk {
  int fd = -1;
  std::uint64_t length = 0;  // how many bytes from the start are covered
  std::uint8_t pageSizeLog2 = kDefaultPageSizeLog2;
  const EVP_MD* digest = nullptr;  // SHA-256
  // Sees every page's hash; returning false ends the walk.
  std::function<bool(std::size_t page, const PageHash& hash)> onPage;
  // When set, sees every byte read, in file order, before the pages in it
  // are judged; returning false ends the walk.
  std::function<bool(std::span<const unsigned char> bytes)> onBytes;
};

enum class PageWalkResult {
  ok,           // every page was hashed and accepted
  readFailed,   // a read failed or met the end of the file (errno as the failed read left it)
  hashFailed,   // the digest could not be computed, or no buffer could be had
  pageRefused,  // onPage returned false
  bytesRefused, // onBytes returned false (errno as onBytes left it)
};

[[nodiscard]] PageWalkResult walkPages(const PageWalk& walk) noexcept;

}  // namespace security
