// What a wrapper of a system call returns: the call's value, or the errno of
// the call that failed, never one without the other.
//
// The wrappers of the tree (one function per question put to the kernel)
// answer with a SysResult, so that a caller cannot take a failure for a value
// and the reason survives to whoever reports it. A SysResult is checked
// before its value is used: reading the value of a failed one is a broken
// invariant and ends the process, as reading an empty optional would be
// undefined. Header-only, like core/Io.h.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

namespace core {

// The errno of a failed call. Never 0: a call that failed without saying
// why (errno 0) counts as EIO, so that a failure cannot read as success.
struct SysError {
  int number = EIO;

  explicit SysError(int error) noexcept : number(error != 0 ? error : EIO) {}
};

// The errno the last call left, as a failure.
[[nodiscard]] inline SysError lastError() noexcept { return SysError(errno); }

template <class T>
class [[nodiscard]] SysResult {
 public:
  // Implicit both, so that a wrapper returns its value or lastError() as it is.
  SysResult(T value) : value_(std::move(value)) {}
  SysResult(SysError error) noexcept : error_(error.number) {}

  [[nodiscard]] bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // The errno of the failed call; 0 when the call succeeded.
  [[nodiscard]] int error() const noexcept { return error_; }

  [[nodiscard]] T& value() & { return checked(); }
  [[nodiscard]] const T& value() const& { return checked(); }
  [[nodiscard]] T&& value() && { return std::move(checked()); }
  [[nodiscard]] T& operator*() & { return checked(); }
  [[nodiscard]] const T& operator*() const& { return checked(); }
  [[nodiscard]] T* operator->() { return &checked(); }
  [[nodiscard]] const T* operator->() const { return &checked(); }

 private:
  T& checked() {
    if (!value_) std::abort();
    return *value_;
  }
  const T& checked() const {
    if (!value_) std::abort();
    return *value_;
  }

  std::optional<T> value_;
  int error_ = 0;
};

// A call that yields nothing but success or its errno.
template <>
class [[nodiscard]] SysResult<void> {
 public:
  SysResult() noexcept = default;
  SysResult(SysError error) noexcept : error_(error.number) {}

  [[nodiscard]] bool ok() const noexcept { return error_ == 0; }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] int error() const noexcept { return error_; }

 private:
  int error_ = 0;
};

}  // namespace core
