#include "security/PageHashing.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include <sys/mman.h>

#include <openssl/evp.h>

#include "security/OpenSsl.h"
#include "security/StaticCode.h"

namespace security {

namespace {

// Large sequential reads keep verification close to the cost of hashing alone.
constexpr std::size_t kReadChunkSize = 1024 * 1024;

// Files of up to this size are read through a heap buffer: it comes from
// a malloc arena (there are only a few) and is used again by the next check,
// without the page faults and the unmapping of a fresh mapping.
constexpr std::size_t kHeapBufferLimit = 64 * 1024;

// The read buffer. A large one is mapped for each walk and unmapped after
// it: from the heap it would, once glibc has raised its mmap threshold, come
// out of each connection thread's own arena and stay resident there for good.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size) noexcept : size_(size) {
    if (size_ <= kHeapBufferLimit) {
      heap_.reset(new (std::nothrow) unsigned char[size_]);
      data_ = heap_.get();
      return;
    }
    void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
  }
  ~ReadBuffer() {
    if (!heap_ && data_ != nullptr) ::munmap(data_, size_);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  [[nodiscard]] unsigned char* data() const noexcept { return data_; }

 private:
  std::size_t size_;
  std::unique_ptr<unsigned char[]> heap_;
  unsigned char* data_ = nullptr;
};

// Reads, hashes and judges the pages in [begin, end), in file order. begin
// is the start of a page and end the end of one (or the length).
PageWalkResult walkRange(const PageWalk& walk, std::uint64_t begin, std::uint64_t end, unsigned char* buffer,
                         std::size_t bufferSize, EVP_MD_CTX* context) {
  const std::uint64_t pageSize = std::uint64_t{1} << walk.pageSizeLog2;
  std::size_t page = static_cast<std::size_t>(begin >> walk.pageSizeLog2);
  std::uint64_t pageRemaining = std::min(pageSize, end - begin);
  if (begin < end && EVP_DigestInit_ex(context, walk.digest, nullptr) != 1) return PageWalkResult::hashFailed;
  for (std::uint64_t offset = begin; offset < end;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, end - offset));
    if (!readFully(walk.fd, offset, buffer, length)) return PageWalkResult::readFailed;
    if (walk.onBytes && !walk.onBytes(std::span<const unsigned char>(buffer, length))) {
      return PageWalkResult::bytesRefused;
    }
    std::size_t position = 0;
    while (position < length) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length - position, pageRemaining));
      if (EVP_DigestUpdate(context, buffer + position, take) != 1) return PageWalkResult::hashFailed;
      position += take;
      pageRemaining -= take;
      if (pageRemaining > 0) continue;
      PageHash hash{};
      unsigned int hashLength = 0;
      if (EVP_DigestFinal_ex(context, hash.data(), &hashLength) != 1 || hashLength != hash.size()) {
        return PageWalkResult::hashFailed;
      }
      if (!walk.onPage(page, hash)) return PageWalkResult::pageRefused;
      ++page;
      pageRemaining = std::min(pageSize, end - (offset + position));
      if (pageRemaining > 0 && EVP_DigestInit_ex(context, walk.digest, nullptr) != 1) return PageWalkResult::hashFailed;
    }
    offset += length;
  }
  return PageWalkResult::ok;
}

// The whole walk with its own buffer and digest context. errnoAfter is errno
// as the walk left it, before the buffer and the context are freed.
PageWalkResult walkAll(const PageWalk& walk, int& errnoAfter) {
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context) return PageWalkResult::hashFailed;
  const std::size_t bufferSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkSize, std::max<std::uint64_t>(walk.length, 1)));
  const ReadBuffer buffer(bufferSize);
  if (buffer.data() == nullptr) return PageWalkResult::hashFailed;
  const PageWalkResult result = walkRange(walk, 0, walk.length, buffer.data(), bufferSize, context.get());
  errnoAfter = errno;
  return result;
}

}  // namespace

PageWalkResult walkPages(const PageWalk& walk) noexcept {
  if (walk.digest == nullptr || !walk.onPage) return PageWalkResult::hashFailed;
  int errnoAfter = errno;
  const PageWalkResult result = walkAll(walk, errnoAfter);
  // The caller may report a failed read with its errno, which freeing the
  // buffer and the context must not change.
  errno = errnoAfter;
  return result;
}

}  // namespace security
