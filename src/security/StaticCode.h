// An open file about to have its signature checked.
//
// Creating one is the first step of every check: the file must open (never
// blocking, never becoming our terminal), be a regular file, and have its end
// read, which tells whether a signature trailer is there. Nothing is mapped:
// a file truncated while mapped would raise SIGBUS in the daemon, so every
// later read is a pread. Nothing about validity is decided here; an unsigned
// file is a valid StaticCode.
#pragma once

#include <cstdint>
#include <string>

#include "core/FileHandle.h"
#include "security/Status.h"

namespace Security {

class StaticCode {
 public:
  // Opens the path (relative to the working directory when relative) with
  // O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY.
  [[nodiscard]] static Status createWithPath(const std::string& path, StaticCode& out);

  // Uses an already-open descriptor without taking it over; it must stay open
  // while the StaticCode is used. The descriptor's offset is never moved.
  [[nodiscard]] static Status createWithOpenFile(int fd, StaticCode& out);

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] std::uint64_t fileSize() const noexcept { return fileSize_; }
  // True when the file ends in the signature trailer.
  [[nodiscard]] bool hasTrailer() const noexcept { return hasTrailer_; }
  // The trailer's block length, as written (not yet checked against the file).
  [[nodiscard]] std::uint64_t declaredBlockLength() const noexcept { return blockLength_; }

 private:
  [[nodiscard]] Status examine();

  FileHandle owned_;
  int fd_ = -1;
  std::uint64_t fileSize_ = 0;
  bool hasTrailer_ = false;
  std::uint64_t blockLength_ = 0;
};

// Reads exactly length bytes at offset, retrying on EINTR and short reads;
// false on error or end of file.
[[nodiscard]] bool readFully(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length) noexcept;

}  // namespace Security
