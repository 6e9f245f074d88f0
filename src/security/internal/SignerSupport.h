// What signing a file (Signer.cpp) and timestamping its signature
// (Timestamping.cpp) share: failures whose text carries their cause, the DER
// encoding of a finished block, and the in-place replacement of the file.
//
// The replacement is the one way either writes a file: a temporary file in
// the same directory gets the bytes, then the original's mode and (where
// permitted) owner, fsync, and a rename over the original. Until commit()
// succeeds the original is untouched and the temporary file is removed when
// the FileReplacement goes. Failures are Results (security/Status.h).
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>
#include <vector>

#include <openssl/cms.h>

#include "core/FileHandle.h"
#include "security/Status.h"

namespace security::internal {

// A failure with status whose text is text, then ": " and the reason of
// OpenSSL's last error when it has one; OpenSSL's error queue is cleared
// either way.
[[nodiscard]] Result openSslFailure(Status status, std::string text);

// A failure with status whose text is text, then ": " and the meaning of errno.
[[nodiscard]] Result systemFailure(Status status, std::string text);

// The DER encoding of a signature block, refused (blockTooLarge) when it
// would exceed kMaxBlockSize. out is set only on success.
[[nodiscard]] Result encodeSignatureBlock(const CMS_ContentInfo* cms, std::vector<unsigned char>& out);

class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Opens the regular file at path, never through a symbolic link: renaming
  // over a link would replace the link, not its target.
  [[nodiscard]] Result open(const std::string& path);

  // The temporary file beside the original, empty so far.
  [[nodiscard]] Result createTemporary();

  // Appends block and its trailer to the temporary file, gives it the
  // original's mode and owner, and renames it over the original.
  [[nodiscard]] Result commit(std::span<const unsigned char> block);

  [[nodiscard]] int source() const noexcept { return source_.get(); }
  [[nodiscard]] int target() const noexcept { return target_.get(); }
  [[nodiscard]] const std::string& temporary() const noexcept { return temporary_; }

 private:
  std::string path_;
  core::FileHandle source_;
  struct stat info_ {};
  std::string temporary_;
  core::FileHandle target_;
  bool committed_ = false;
};

}  // namespace security::internal
