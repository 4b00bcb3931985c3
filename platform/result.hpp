// Error values. Operations that can fail return a Result<T> (or a Status when
// there is nothing else to return); nothing is thrown across subsystems.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// What kind of failure an error is, so that a caller can branch on it (a
// missing record is not a damaged one) without reading the text.
enum class ErrorCode {
  kNotFound,         // the thing asked for does not exist
  kCorruption,       // stored or received data does not decode or is inconsistent
  kUnavailable,      // a peer, service or resource cannot be reached or used now
  kIOError,          // the operating system or a library refused an operation
  kInvalidArgument,  // the caller's input is malformed or not allowed
};

// A failure: its code and the text that log lines and answers show.
struct Error {
  Error(ErrorCode error_code, std::string text) : code(error_code), message(std::move(text)) {}

  bool IsNotFound() const { return code == ErrorCode::kNotFound; }
  bool IsCorruption() const { return code == ErrorCode::kCorruption; }
  bool IsUnavailable() const { return code == ErrorCode::kUnavailable; }
  bool IsIOError() const { return code == ErrorCode::kIOError; }
  bool IsInvalidArgument() const { return code == ErrorCode::kInvalidArgument; }

  ErrorCode code;
  std::string message;
};

inline Error NotFound(std::string text) { return {ErrorCode::kNotFound, std::move(text)}; }
inline Error Corruption(std::string text) { return {ErrorCode::kCorruption, std::move(text)}; }
inline Error Unavailable(std::string text) { return {ErrorCode::kUnavailable, std::move(text)}; }
inline Error IOError(std::string text) { return {ErrorCode::kIOError, std::move(text)}; }
inline Error InvalidArgument(std::string text) {
  return {ErrorCode::kInvalidArgument, std::move(text)};
}

// Either a value of T or an Error. Cheap to move; not safe to share between
// threads without outside locking.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation that returns nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only when !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace platform
