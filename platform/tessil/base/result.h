#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessil/base/status.h"

namespace tessil {

/// Why a call failed: the status, and for STATUS_SERVICE_ERROR the service's own code and text.
struct CallError {
  CallError() = default;
  /// A failure with `status`; for STATUS_SERVICE_ERROR, with the service's code and text.
  CallError(Status failure, int32_t serviceCode = 0, std::string text = {})
      : status(failure), code(serviceCode), message(std::move(text)) {}

  Status status = STATUS_BAD_VALUE;
  int32_t code = 0;
  std::string message;
};

/// A service error with the interface's code and a text, for a handler to return.
inline CallError serviceError(int32_t code, std::string message) {
  return CallError{STATUS_SERVICE_ERROR, code, std::move(message)};
}

namespace detail {

/// The type of the STATUS_ constants, told apart from a plain int32_t so that `return STATUS_BAD_VALUE;`
/// fails a Result<int64_t> rather than making it the value -22.
using StatusConstant = decltype(STATUS_OK);

/// A failure never claims success: STATUS_OK given as a failure reads as STATUS_INVALID_OPERATION.
inline CallError failureOf(CallError error) {
  if (error.status == STATUS_OK) error.status = STATUS_INVALID_OPERATION;
  return error;
}

inline const CallError& noError() {
  static const CallError none{STATUS_OK, 0, {}};
  return none;
}

}  // namespace detail

/// The value of a call, or why it failed. A failure built from STATUS_OK (which has no value to give) is
/// STATUS_INVALID_OPERATION. Where an int32_t could be taken for the value as well as for a status (T a
/// number, or an optional number), a Status held in a variable does not convert: write CallError(status); a
/// STATUS_ constant always means the failure.
template <class T>
class [[nodiscard]] Result {
 public:
  /// Success.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  /// Failure.
  Result(CallError error) : state_(std::in_place_index<1>, detail::failureOf(std::move(error))) {}
  /// Failure with no code or text.
  Result(detail::StatusConstant status) : Result(CallError{status, 0, {}}) {}
  Result(Status status) requires(!std::is_convertible_v<Status, T>) : Result(CallError{status, 0, {}}) {}
  /// An int32_t that could be either the value or a status is refused at compile time.
  template <class U>
  requires(std::is_same_v<U, Status>&& std::is_convertible_v<Status, T> && !std::is_same_v<T, Status>)
      Result(U)
  = delete;

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// The value; only when ok() (otherwise it throws std::bad_variant_access, which a host answers as
  /// STATUS_INVALID_OPERATION).
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// Why it failed; when ok(), a CallError with STATUS_OK.
  const CallError& error() const { return ok() ? detail::noError() : std::get<1>(state_); }
  /// STATUS_OK when ok().
  Status status() const { return error().status; }

 private:
  std::variant<T, CallError> state_;
};

/// The outcome of a call that gives no value. Here STATUS_OK given as a status is success, so that a handler
/// may return the status of what it did.
template <>
class [[nodiscard]] Result<void> {
 public:
  /// Success.
  Result() = default;
  /// Failure; STATUS_OK in a CallError reads as STATUS_INVALID_OPERATION.
  Result(CallError error) : error_(detail::failureOf(std::move(error))) {}
  /// Success for STATUS_OK, otherwise failure with no code or text.
  Result(Status status) : error_{status, 0, {}} {}

  bool ok() const { return error_.status == STATUS_OK; }
  explicit operator bool() const { return ok(); }
  /// Why it failed; when ok(), a CallError with STATUS_OK.
  const CallError& error() const { return error_; }
  /// STATUS_OK when ok().
  Status status() const { return error_.status; }

 private:
  CallError error_{STATUS_OK, 0, {}};
};

}  // namespace tessil
