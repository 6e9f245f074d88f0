// The one error type of the launch pipeline.
//
// Every stage (lookup, validation, location, signature check, spawn) fails
// with a HelperError; the launch handler catches it and uses description()
// alone, for the log line and for the reply's error text. The description is
// the case's fixed prefix followed directly by the message: nothing quoted,
// trimmed or escaped.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace core {

class HelperError final : public std::exception {
 public:
  enum class Case {
    unknownSidecar,
    invalidArguments,
    bundleResolution,
    codeSigning,
    spawn,
  };

  HelperError(Case errorCase, std::string message);

  static HelperError unknownSidecar(std::string message) { return {Case::unknownSidecar, std::move(message)}; }
  static HelperError invalidArguments(std::string message) { return {Case::invalidArguments, std::move(message)}; }
  static HelperError bundleResolution(std::string message) { return {Case::bundleResolution, std::move(message)}; }
  static HelperError codeSigning(std::string message) { return {Case::codeSigning, std::move(message)}; }
  static HelperError spawn(std::string message) { return {Case::spawn, std::move(message)}; }

  [[nodiscard]] Case errorCase() const noexcept { return errorCase_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::string& description() const noexcept { return description_; }

  // The case's fixed prefix, "Unknown sidecar id: " and so on.
  [[nodiscard]] static std::string_view prefix(Case errorCase) noexcept;

  [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const HelperError& a, const HelperError& b) {
    return a.errorCase_ == b.errorCase_ && a.message_ == b.message_;
  }

 private:
  Case errorCase_;
  std::string message_;
  std::string description_;
};

}  // namespace core
