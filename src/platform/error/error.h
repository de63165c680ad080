// Errors as values: every layer returns Result<T>; exceptions are reserved for crashes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace rollbook {

// What a failure means to the caller, decided where the failure is understood (a size cap passed, input
// refused, a row that is not there) and answered by the version's one map of kinds to answers. Anything not
// understood is internal.
enum class ErrorKind { kInternal, kBadInput, kUnauthorized, kNotFound, kConflict, kTooLarge, kUnavailable };

// An error's text is what callers show; `cause` keeps the error it wraps; `kind` says what the failure means;
// `code` is the failing system's own code where it gives one (a database error's SQLSTATE, named in
// platform/db/sqlstate.h).
struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;
  ErrorKind kind = ErrorKind::kInternal;
  std::string code;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kInternal) {
  return std::unexpected(Error{std::move(text), nullptr, kind, {}});
}

// The fixed prefix followed by the cause's text; the cause stays attached, with its kind and code.
inline Error Wrap(std::string_view prefix, Error inner) {
  std::string text{prefix};
  text += inner.text;
  const ErrorKind kind = inner.kind;
  std::string code = inner.code;
  return Error{std::move(text), std::make_shared<const Error>(std::move(inner)), kind, std::move(code)};
}

// A text of its own in place of the cause's, which stays attached with its code, so the failure line still
// tells what happened; the kind is the new text's.
inline Error Restate(std::string text, Error cause, ErrorKind kind = ErrorKind::kInternal) {
  std::string code = cause.code;
  return Error{std::move(text), std::make_shared<const Error>(std::move(cause)), kind, std::move(code)};
}

}  // namespace rollbook
