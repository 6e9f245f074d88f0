/*
 * Keeps unread input behind a moving offset: append() reclaims consumed space and adds bytes,
 * next() then hands out one message per call.
 */
#include "protocol/Framing.h"

#include <cstring>

namespace protocol {

void MessageBuffer::append(std::string_view bytes) {
  // Drop what has been handed out before growing, so a long pipelined stream
  // does not accumulate.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > maxMessageSize_) {
    // scanned_ counts from start_, so it stays valid when the bytes shift.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

MessageBuffer::Status MessageBuffer::next(std::string& message) {
  const std::size_t from = start_ + scanned_;
  const auto* begin = buffer_.data();
  const void* nul = from < buffer_.size() ? std::memchr(begin + from, '\0', buffer_.size() - from) : nullptr;
  if (nul == nullptr) {
    // The next call searches only bytes appended since.
    scanned_ = buffer_.size() - start_;
    return scanned_ > maxMessageSize_ ? Status::tooLarge : Status::needMore;
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - begin);
  // The NUL is not counted: with a limit of 4, "abcd" passes and "abcde" does not.
  if (end - start_ > maxMessageSize_) return Status::tooLarge;
  message.assign(buffer_, start_, end - start_);
  start_ = end + 1;
  scanned_ = 0;
  return Status::message;
}

}  // namespace protocol
