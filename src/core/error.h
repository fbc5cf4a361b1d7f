#pragma once

#include <string>
#include <utility>
#include <variant>

namespace talmor {

/// A failure as a value. It carries the complete sentence the user reads and is handed up
/// unchanged; an Error that holds no failure means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  static Error none() { return Error(); }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

  /// The same failure, also carrying what caused it (a transport's own reason, a status) for
  /// the operator's tools; the user's sentence stays as it is, and so does equality.
  Error withCause(std::string cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }
  /// What caused the failure, when its maker knew more than the sentence says; else empty.
  const std::string& cause() const { return cause_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.text_ == b.text_;
  }

 private:
  std::string text_;
  std::string cause_;
  bool failed_ = false;
};

/// Either a value or the failure that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  /// The failure; a success gives Error::none().
  Error error() const { return ok() ? Error() : std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace talmor
