// Errors as values: a display text plus the lower-level error that caused it.
// Every subsystem returns Result<T>; only a boundary (a command, the CLI) turns
// an Error into what its caller needs, and only the top-level message is shown.
//
// Threads: plain values; any thread.

#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace krv {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The top-level text: what a user or the page is shown.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // "message: cause: cause..." for logs and the CLI.
  std::string chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& take_error() {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

struct Ok {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}                                                               // NOLINT
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }
  Error take_error() {
    assert(!ok());
    return *error_;
  }

 private:
  std::shared_ptr<Error> error_;
};

}  // namespace krv
