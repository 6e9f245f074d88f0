// What signing a file (Signer.cpp) and timestamping its signature
// (Timestamping.cpp) share: error texts that carry their cause, the DER
// encoding of a finished block, and the in-place replacement of the file.
//
// The replacement is the one way either writes a file: a temporary file in
// the same directory gets the bytes, then the original's mode and (where
// permitted) owner, fsync, and a rename over the original. Until commit()
// succeeds the original is untouched and the temporary file is removed when
// the FileReplacement goes. Failures are error texts.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/cms.h>

#include "core/FileHandle.h"

namespace security::internal {

// text, then ": " and the reason of OpenSSL's last error when it has one;
// OpenSSL's error queue is cleared either way.
[[nodiscard]] std::string withOpenSslError(std::string text);

// text, then ": " and the meaning of errno.
[[nodiscard]] std::string withErrno(std::string text);

// The DER encoding of a signature block, refused when it would exceed
// kMaxBlockSize. out is set only on success.
[[nodiscard]] std::optional<std::string> encodeSignatureBlock(const CMS_ContentInfo* cms,
                                                              std::vector<unsigned char>& out);

class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Opens the regular file at path, never through a symbolic link: renaming
  // over a link would replace the link, not its target.
  [[nodiscard]] std::optional<std::string> open(const std::string& path);

  // The temporary file beside the original, empty so far.
  [[nodiscard]] std::optional<std::string> createTemporary();

  // Appends block and its trailer to the temporary file, gives it the
  // original's mode and owner, and renames it over the original.
  [[nodiscard]] std::optional<std::string> commit(std::span<const unsigned char> block);

  [[nodiscard]] int source() const noexcept { return source_.get(); }
  [[nodiscard]] int target() const noexcept { return target_.get(); }
  [[nodiscard]] const std::string& temporary() const noexcept { return temporary_; }

 private:
  std::string path_;
  FileHandle source_;
  struct stat info_ {};
  std::string temporary_;
  FileHandle target_;
  bool committed_ = false;
};

}  // namespace security::internal
