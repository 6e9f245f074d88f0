// The framing: a byte stream appended in pieces of varying size, as reads
// from a client's socket would deliver it. Byte 0 picks the piece sizes; the
// rest is the stream. The buffer must hand out exactly the NUL-separated
// messages of the stream, in order, and report tooLarge exactly when the
// next message (or the unterminated tail) exceeds the limit: the same answer
// a plain split of the whole stream gives, however it was cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/Wire.h"

namespace {

// Small, so the fuzzer reaches the limit; the logic does not depend on it.
constexpr std::size_t kLimit = 32;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned schedule = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  protocol::MessageBuffer buffer(kLimit);
  std::size_t appended = 0;  // bytes of stream handed to the buffer
  std::size_t consumed = 0;  // bytes of stream accounted for by messages (NULs included)
  std::string message;
  for (unsigned piece = 0; appended < stream.size(); ++piece) {
    const std::size_t length = std::min<std::size_t>(1 + (schedule * 7 + piece * 13) % 41, stream.size() - appended);
    buffer.append(stream.substr(appended, length));
    appended += length;
    for (;;) {
      const auto status = buffer.next(message);
      const std::string_view pending = stream.substr(consumed, appended - consumed);
      const std::size_t nul = pending.find('\0');
      if (status == protocol::MessageBuffer::Status::message) {
        require(nul != std::string_view::npos);
        require(nul <= kLimit);
        require(message == pending.substr(0, nul));
        consumed += nul + 1;
        continue;
      }
      if (status == protocol::MessageBuffer::Status::tooLarge) {
        // Only a message or tail over the limit may end the connection.
        require(nul == std::string_view::npos ? pending.size() > kLimit : nul > kLimit);
        return 0;
      }
      // needMore: nothing complete is pending, and what is pending still fits.
      require(nul == std::string_view::npos);
      require(pending.size() <= kLimit);
      require(buffer.empty() == pending.empty());
      break;
    }
  }
  return 0;
}
