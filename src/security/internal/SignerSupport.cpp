/*
 * Turns OpenSSL and errno failures into Results, encodes a CMS structure as DER, and replaces a
 * file through a temporary one. A replacement has a fixed order: open() records the path and the
 * original's metadata, createTemporary() builds its name from that path, the caller fills target()
 * with the content, and commit() adds block and trailer and renames.
 */
#include "security/internal/SignerSupport.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>

#include "core/Io.h"
#include "security/CodeDirectory.h"

namespace security::internal {

Result openSslFailure(Status status, std::string text) {
  const unsigned long error = ERR_peek_last_error();
  if (error != 0) {
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return {status, std::move(text)};
}

Result systemFailure(Status status, std::string text) {
  text += ": ";
  text += std::strerror(errno);
  return {status, std::move(text)};
}

Result encodeSignatureBlock(const CMS_ContentInfo* cms, std::vector<unsigned char>& out) {
  const int length = i2d_CMS_ContentInfo(cms, nullptr);
  if (length <= 0) return openSslFailure(Status::signingFailed, "cannot encode the signature");
  std::vector<unsigned char> block(static_cast<std::size_t>(length));
  unsigned char* cursor = block.data();
  // The encoder advances the pointer it is given, so it gets a cursor apart from block.data().
  if (i2d_CMS_ContentInfo(cms, &cursor) != length) {
    return openSslFailure(Status::signingFailed, "cannot encode the signature");
  }
  if (block.size() > kMaxBlockSize) return {Status::blockTooLarge, "the signature block would exceed the size limit"};
  out = std::move(block);
  return {};
}

FileReplacement::~FileReplacement() {
  // target_ is set only once mkostemp has succeeded, so a name that never became a file is not
  // unlinked.
  if (target_ && !committed_) ::unlink(temporary_.c_str());
}

Result FileReplacement::open(const std::string& path) {
  path_ = path;
  struct stat linkInfo {};
  if (::lstat(path.c_str(), &linkInfo) != 0) return systemFailure(Status::fileNotReplaced, "cannot examine " + path);
  // Renaming over a symbolic link would replace the link, not its target.
  if (!S_ISREG(linkInfo.st_mode)) return {Status::notRegularFile, path + " is not a regular file"};
  source_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!source_) return systemFailure(Status::fileNotReplaced, "cannot open " + path);
  // Read from the open descriptor, so the mode and owner that commit() copies belong to the file
  // source() reads.
  if (::fstat(source_.get(), &info_) != 0) return systemFailure(Status::fileNotReplaced, "cannot examine " + path);
  return {};
}

Result FileReplacement::createTemporary() {
  const std::size_t slash = path_.rfind('/');
  // rename() cannot cross file systems, hence the same directory: "/opt/tool" gives
  // "/opt/.quorbi-sign.XXXXXX", and a bare "tool" gives a name in the current directory. mkostemp
  // then overwrites the X's in place.
  temporary_ = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + ".quorbi-sign.XXXXXX";
  target_.reset(::mkostemp(temporary_.data(), O_CLOEXEC));
  if (!target_) return systemFailure(Status::fileNotReplaced, "cannot create a temporary file beside " + path_);
  return {};
}

Result FileReplacement::commit(std::span<const unsigned char> block) {
  const auto trailer = encodeTrailer(block.size());
  if (!core::writeAll(target_.get(), block.data(), block.size()) ||
      !core::writeAll(target_.get(), trailer.data(), trailer.size())) {
    return systemFailure(Status::fileNotReplaced, "cannot write " + temporary_);
  }
  // Keep who may run it: same mode and, where permitted, same owner.
  if (::fchown(target_.get(), info_.st_uid, info_.st_gid) != 0 && errno != EPERM) {
    return systemFailure(Status::fileNotReplaced, "cannot set the owner of " + temporary_);
  }
  // Comes after fchown, because changing the owner can clear the set-user-ID and set-group-ID
  // bits.
  if (::fchmod(target_.get(), info_.st_mode & 07777) != 0) {
    return systemFailure(Status::fileNotReplaced, "cannot set the mode of " + temporary_);
  }
  // Flushed before the rename, so that a crash does not leave path_ naming a file whose bytes
  // never reached the disk.
  if (::fsync(target_.get()) != 0) return systemFailure(Status::fileNotReplaced, "cannot write " + temporary_);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return systemFailure(Status::fileNotReplaced, "cannot replace " + path_);
  }
  committed_ = true;
  return {};
}

}  // namespace security::internal
