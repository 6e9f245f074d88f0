#include "security/StaticCode.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "security/CodeDirectory.h"

namespace security {

bool readFully(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length) noexcept {
  while (length > 0) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    const ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // the file is shorter than it was: treat as a failed read
    buffer += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

Status StaticCode::createWithPath(const std::string& path, StaticCode& out) {
  if (path.find('\0') != std::string::npos) return Status::invalidPath;
  // O_NONBLOCK so that a FIFO put in place of an executable cannot stall the
  // open; it is refused below as not a regular file. O_NOCTTY so that a
  // terminal device can never become the daemon's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return Status::codeNotFound;
      case EACCES:
      case EPERM:
        return Status::codeAccessDenied;
      default:
        return Status::codeOpenFailed;
    }
  }
  StaticCode code;
  code.file_.reset(fd);
  if (Status status = code.examine(); status != Status::ok) return status;
  out = std::move(code);
  return Status::ok;
}

Status StaticCode::createWithOpenFile(int fd, StaticCode& out) {
  if (fd < 0) return Status::codeOpenFailed;
  StaticCode code;
  code.file_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!code.file_) return Status::codeOpenFailed;
  if (Status status = code.examine(); status != Status::ok) return status;
  out = std::move(code);
  return Status::ok;
}

Status StaticCode::examine() {
  struct stat info {};
  if (::fstat(fd(), &info) != 0) return Status::codeOpenFailed;
  if (!S_ISREG(info.st_mode)) return Status::notRegularFile;
  fileSize_ = static_cast<std::uint64_t>(info.st_size);
  if (fileSize_ < kTrailerSize) return Status::ok;  // too short to be signed: unsigned, decided later
  std::array<unsigned char, kTrailerSize> trailer{};
  if (!readFully(fd(), fileSize_ - kTrailerSize, trailer.data(), trailer.size())) return Status::codeReadFailed;
  hasTrailer_ = decodeTrailer(std::span<const unsigned char, kTrailerSize>(trailer), blockLength_);
  return Status::ok;
}

Status StaticCode::signatureBlockBounds(std::uint64_t& offset, std::uint64_t& length) const noexcept {
  if (!hasTrailer_) return Status::unsignedCode;
  // fileSize_ >= kTrailerSize whenever there is a trailer.
  if (blockLength_ == 0 || blockLength_ > fileSize_ - kTrailerSize) return Status::blockOutOfRange;
  offset = fileSize_ - kTrailerSize - blockLength_;
  length = blockLength_;
  return Status::ok;
}

}  // namespace security
