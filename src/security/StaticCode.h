// An open file about to have its signature checked.
//
// Creating one is the first step of every check: the file must open (never
// blocking, never becoming our terminal), be a regular file, and have its end
// read, which tells whether a signature trailer is there. A StaticCode always
// owns its descriptor, also when made from one the caller opened (it holds a
// close-on-exec duplicate), so the file it examined stays the file it checks
// for as long as it lives, and nothing it holds outlives it. Nothing is
// mapped: a file truncated while mapped would raise SIGBUS in the daemon, so
// every later read is a pread. Nothing about validity is decided here; an
// unsigned file is a valid StaticCode.
#pragma once

#include <cstdint>
#include <string>

#include "core/FileHandle.h"
#include "security/Status.h"

namespace security {

class StaticCode {
 public:
  // Opens the path (relative to the working directory when relative) with
  // O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY.
  [[nodiscard]] static Status createWithPath(const std::string& path, StaticCode& out);

  // Works on a close-on-exec duplicate of an already-open descriptor, which
  // stays the caller's: closing it afterwards does not disturb the check. The
  // duplicate shares the open file, so its offset is never moved either.
  [[nodiscard]] static Status createWithOpenFile(int fd, StaticCode& out);

  [[nodiscard]] int fd() const noexcept { return file_.get(); }
  [[nodiscard]] std::uint64_t fileSize() const noexcept { return fileSize_; }
  // True when the file ends in the signature trailer.
  [[nodiscard]] bool hasTrailer() const noexcept { return hasTrailer_; }
  // The trailer's block length, as written (not yet checked against the file).
  [[nodiscard]] std::uint64_t declaredBlockLength() const noexcept { return blockLength_; }

  // Where the signature block lies: Status::ok with its offset (which is also
  // the length of the original bytes) and length when the trailer's length
  // fits the file; unsignedCode without a trailer, blockOutOfRange when the
  // length is 0 or reaches past the start of the file. The block's size is
  // not bounded here.
  [[nodiscard]] Status signatureBlockBounds(std::uint64_t& offset, std::uint64_t& length) const noexcept;

 private:
  [[nodiscard]] Status examine();

  core::FileHandle file_;
  std::uint64_t fileSize_ = 0;
  bool hasTrailer_ = false;
  std::uint64_t blockLength_ = 0;
};

// Reads exactly length bytes at offset, retrying on EINTR and short reads;
// false on error or end of file.
[[nodiscard]] bool readFully(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length) noexcept;

}  // namespace security
