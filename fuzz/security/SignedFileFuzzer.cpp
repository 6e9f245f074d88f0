// A whole file through the full check: trailer, block, CMS, chain against
// a fixed fuzzing root (FuzzRoot.h, so seeds signed under it stay valid in
// every build), signer, directory and page hashes. The input becomes the
// contents of an anonymous in-memory file, read exactly as the helper reads
// code on disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "FuzzRoot.h"
#include "core/FileHandle.h"
#include "security/CodeSigning.h"
#include "security/TrustStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::FileHandle file(::memfd_create("fuzz-code", MFD_CLOEXEC));
  if (!file) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t written = ::write(file.get(), data + done, size - done);
    if (written <= 0) return 0;
    done += static_cast<std::size_t>(written);
  }
  static const security::TrustStore* const anchors = [] {
    static security::TrustStore store;
    return security::TrustStore::fromPem(kFuzzRootPem, store) == security::Status::ok ? &store : nullptr;
  }();
  if (anchors == nullptr) return 0;
  (void)CodeSigning::check(file.get(), "anchor apple generic", anchors);
  return 0;
}
