#include "security/PageHashing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/Threads.h"
#include "security/OpenSsl.h"
#include "security/StaticCode.h"

namespace security {

namespace {

// Large sequential reads keep verification close to the cost of hashing alone.
constexpr std::size_t kReadChunkSize = 1024 * 1024;

// The calling thread reads through a heap buffer of at most this size,
// whatever the file (a read of kReadChunkSize made in pieces): it comes from
// a malloc arena (there are only a few) and is used again by the next check,
// without the page faults and the unmapping of a fresh mapping. Those took
// the process's memory-map lock for every check, so that checks of files
// above this size side by side waited for each other in the kernel, and cost
// a third of the check of a 700 KB file on one thread.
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
// is the start of a page and end the end of one (or the length). The bytes
// are read on a grid of readSize, each read made in pieces of bufferSize
// (which may be smaller, never with onBytes) and hashed as the pieces come;
// the pages a read completes are judged only once all of it has been read,
// so the walk reports exactly what one read of readSize would have made it
// report, whatever the buffer.
PageWalkResult walkRange(const PageWalk& walk, std::uint64_t begin, std::uint64_t end, unsigned char* buffer,
                         std::size_t bufferSize, std::size_t readSize, EVP_MD_CTX* context) {
  const std::uint64_t pageSize = std::uint64_t{1} << walk.pageSizeLog2;
  std::size_t page = static_cast<std::size_t>(begin >> walk.pageSizeLog2);
  std::uint64_t pageRemaining = std::min(pageSize, end - begin);
  std::vector<PageHash> finished;  // the pages the current read has completed, from firstFinished on
  finished.reserve(static_cast<std::size_t>(readSize / pageSize) + 1);
  if (begin < end && EVP_DigestInit_ex(context, walk.digest, nullptr) != 1) return PageWalkResult::hashFailed;
  for (std::uint64_t read = begin; read < end;) {
    const std::uint64_t readEnd = std::min<std::uint64_t>(read + readSize, end);
    const std::size_t firstFinished = page;
    finished.clear();
    for (std::uint64_t offset = read; offset < readEnd;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, readEnd - offset));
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
        PageHash& hash = finished.emplace_back();
        unsigned int hashLength = 0;
        if (EVP_DigestFinal_ex(context, hash.data(), &hashLength) != 1 || hashLength != hash.size()) {
          return PageWalkResult::hashFailed;
        }
        ++page;
        pageRemaining = std::min(pageSize, end - (offset + position));
        if (pageRemaining > 0 && EVP_DigestInit_ex(context, walk.digest, nullptr) != 1) {
          return PageWalkResult::hashFailed;
        }
      }
      offset += length;
    }
    for (std::size_t i = 0; i < finished.size(); ++i) {
      if (!walk.onPage(firstFinished + i, finished[i])) return PageWalkResult::pageRefused;
    }
    read = readEnd;
  }
  return PageWalkResult::ok;
}

// The budget of extra hashing threads, shared by every walk in the process.
// A walk takes what it can without waiting and gives it back once its
// threads are joined.
class HelperBudget {
 public:
  static HelperBudget& instance() noexcept {
    static HelperBudget budget(hashingThreadsPerWalk() - 1);
    return budget;
  }
  [[nodiscard]] std::size_t take(std::size_t wanted) noexcept {
    std::size_t available = free_.load(std::memory_order_relaxed);
    while (available > 0 && wanted > 0) {
      const std::size_t taken = std::min(available, wanted);
      if (free_.compare_exchange_weak(available, available - taken, std::memory_order_acquire)) return taken;
    }
    return 0;
  }
  void giveBack(std::size_t count) noexcept { free_.fetch_add(count, std::memory_order_release); }

 private:
  explicit HelperBudget(std::size_t size) noexcept : free_(size) {}
  std::atomic<std::size_t> free_;
};

std::atomic<internal::ThreadStarter> threadStarter{nullptr};

// A small stack: a hashing thread runs walkRange() and OpenSSL's digest,
// neither of which recurses.
constexpr std::size_t kHashingThreadStack = 128 * 1024;

// One walk spread over threads. The range is cut into units of whole pages,
// each read on the same grid of kReadChunkSize as a single pass would read
// it. Threads take units in increasing order; a unit that fails stops every
// thread from taking a later one, and of the units that failed the lowest
// decides, with the failure a single pass would have met first in it: every
// unit before it passed, so that is the failure of a pass in file order.
class SharedWalk {
 public:
  SharedWalk(const PageWalk& walk, std::uint64_t unitSize) noexcept
      : walk_(walk), unitSize_(unitSize), units_(static_cast<std::size_t>((walk.length + unitSize - 1) / unitSize)) {}

  [[nodiscard]] std::size_t units() const noexcept { return units_; }

  // Hashes units until none is left or one has failed.
  void work(unsigned char* buffer, std::size_t bufferSize, EVP_MD_CTX* context) noexcept {
    for (;;) {
      const std::size_t unit = next_.fetch_add(1, std::memory_order_relaxed);
      if (unit >= units_ || unit > lowestFailed_.load(std::memory_order_acquire)) return;
      const std::uint64_t begin = unit * unitSize_;
      const std::uint64_t end = std::min(begin + unitSize_, walk_.length);
      const PageWalkResult result = walkRange(walk_, begin, end, buffer, bufferSize, kReadChunkSize, context);
      if (result != PageWalkResult::ok) failed(unit, result);
    }
  }

  // A thread of the walk's own: its buffer and context, then the units.
  static void* runHelper(void* argument) noexcept {
    auto* shared = static_cast<SharedWalk*>(argument);
    {
      EvpMdCtxPtr context(EVP_MD_CTX_new());
      const ReadBuffer buffer(kReadChunkSize);
      // Without them this thread does nothing; the others take its units.
      if (context && buffer.data() != nullptr) shared->work(buffer.data(), kReadChunkSize, context.get());
    }
    OPENSSL_thread_stop();  // OpenSSL's per-thread state goes with the thread
    return nullptr;
  }

  [[nodiscard]] PageWalkResult result() const noexcept {
    const std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  void failed(std::size_t unit, PageWalkResult result) noexcept {
    const std::lock_guard lock(mutex_);
    if (unit >= lowestFailed_.load(std::memory_order_relaxed)) return;
    result_ = result;
    lowestFailed_.store(unit, std::memory_order_release);
  }

  const PageWalk& walk_;
  const std::uint64_t unitSize_;
  const std::size_t units_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> lowestFailed_{SIZE_MAX};
  mutable std::mutex mutex_;
  PageWalkResult result_ = PageWalkResult::ok;
};

bool startHelper(SharedWalk& shared, pthread_t& thread) noexcept {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  bool started = false;
  if (::pthread_attr_setstacksize(&attributes, kHashingThreadStack) == 0) {
    const internal::ThreadStarter starter = threadStarter.load(std::memory_order_acquire);
    started = (starter != nullptr ? starter : ::pthread_create)(&thread, &attributes, SharedWalk::runHelper, &shared) == 0;
  }
  ::pthread_attr_destroy(&attributes);
  return started;
}

// The walk on the calling thread and the extra threads it can have.
PageWalkResult walkInParallel(const PageWalk& walk, unsigned char* buffer, std::size_t bufferSize,
                              EVP_MD_CTX* context) {
  const std::uint64_t pageSize = std::uint64_t{1} << walk.pageSizeLog2;
  SharedWalk shared(walk, std::max<std::uint64_t>(pageSize, kReadChunkSize));
  const std::size_t wanted = std::min<std::size_t>(hashingThreadsPerWalk() - 1, shared.units() - 1);
  HelperBudget& budget = HelperBudget::instance();
  std::array<pthread_t, 3> helpers{};
  const std::size_t granted = std::min(budget.take(wanted), helpers.size());
  std::size_t started = 0;
  while (started < granted && startHelper(shared, helpers[started])) ++started;
  // What could not be started goes back at once; the calling thread hashes
  // the units those threads would have taken.
  budget.giveBack(granted - started);
  shared.work(buffer, bufferSize, context);
  for (std::size_t i = 0; i < started; ++i) ::pthread_join(helpers[i], nullptr);
  budget.giveBack(started);
  return shared.result();
}

// The whole walk with the calling thread's buffer and digest context.
// errnoAfter is errno as the walk left it, before the buffer and the
// context are freed.
PageWalkResult walkAll(const PageWalk& walk, int& errnoAfter) {
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context) return PageWalkResult::hashFailed;
  // The calling thread reads through a small heap buffer, unless the
  // caller wants to see each read whole (onBytes).
  const std::uint64_t readSize = std::min<std::uint64_t>(kReadChunkSize, std::max<std::uint64_t>(walk.length, 1));
  const std::size_t bufferSize =
      static_cast<std::size_t>(walk.onBytes ? readSize : std::min<std::uint64_t>(kHeapBufferLimit, readSize));
  const ReadBuffer buffer(bufferSize);
  if (buffer.data() == nullptr) return PageWalkResult::hashFailed;
  const bool parallel = !walk.onBytes && walk.length >= kParallelHashingFrom && hashingThreadsPerWalk() > 1;
  const PageWalkResult result =
      parallel ? walkInParallel(walk, buffer.data(), bufferSize, context.get())
               : walkRange(walk, 0, walk.length, buffer.data(), bufferSize, static_cast<std::size_t>(readSize),
                           context.get());
  errnoAfter = errno;
  return result;
}

}  // namespace

unsigned hashingThreadsPerWalk() noexcept {
  static const unsigned threads = std::clamp(core::usableCpus(), 1U, 4U);
  return threads;
}

namespace internal {

void setHashingThreadStarter(ThreadStarter starter) noexcept { threadStarter.store(starter, std::memory_order_release); }

}  // namespace internal

PageWalkResult walkPages(const PageWalk& walk) noexcept {
  if (walk.digest == nullptr || !walk.onPage) return PageWalkResult::hashFailed;
  int errnoAfter = errno;
  PageWalkResult result = PageWalkResult::hashFailed;
  try {
    result = walkAll(walk, errnoAfter);
  } catch (const std::exception&) {  // allocation failure only
    result = PageWalkResult::hashFailed;
  }
  // The caller may report a failed read with its errno, which freeing the
  // buffer and the context must not change.
  errno = errnoAfter;
  return result;
}

}  // namespace security
