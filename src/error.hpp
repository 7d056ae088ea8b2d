#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvath {

// What a caller may need to recognise inside a chain of wrapped errors.
enum class ErrorKind {
  Other,
  AlreadyExists,     // a path that was to be created exclusively exists, or a rename's target is taken
  NotFound,          // a path or one of its folders does not exist
  NotFoundOnPath,    // a program was not found on the search path
  Timeout,           // a time limit ran out
  Transport,         // no exchange with the server: name, connection, TLS or proxy failed
  NotPublished,      // the store answered 404 or 403: it has no such object for us
};

// An error value: a message, optionally with a cause whose message it already contains.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // "<context>: <cause message>", keeping the cause reachable for kind queries.
  static Error wrap(const std::string& context, Error cause) {
    Error e(context + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error from the system: "<operation> <path>: <strerror(err)>".
  static Error fromErrno(const std::string& operation, const std::string& path, int err);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  bool holds(ErrorKind wanted) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == wanted) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace corvath
