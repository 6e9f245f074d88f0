// The framing of the Varlink wire format, for both ends: a byte stream of
// messages, each ended by a NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace protocol {

// Splits a byte stream into messages at each NUL. A message longer than the
// limit (or an unterminated tail longer than it) is reported as tooLarge
// before it is ever complete, so a peer can make the buffer hold at most the
// limit plus one read.
class MessageBuffer {
 public:
  explicit MessageBuffer(std::size_t maxMessageSize) noexcept : maxMessageSize_(maxMessageSize) {}

  void append(std::string_view bytes);

  // True when nothing is buffered after the last complete message.
  [[nodiscard]] bool empty() const noexcept { return start_ == buffer_.size(); }

  enum class Status { message, needMore, tooLarge };
  // On Status::message, message holds the next message without its NUL.
  [[nodiscard]] Status next(std::string& message);

 private:
  std::size_t maxMessageSize_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no NUL
};

}  // namespace protocol
