// Errors as values: every layer returns Result<T>; exceptions are reserved for crashes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace rollbook {

// An error's text is what callers show; `cause` keeps the error it wraps; `status` carries an HTTP status
// through the layers where an operation decides it (the sign-in path only), a server error unless one does;
// `code` is the failing system's own code where it gives one (a database error's SQLSTATE, e.g. "23505" for
// a duplicate key or "57014" for a cancelled statement).
struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;
  int status = 500;
  std::string code;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text, int status = 500) {
  return std::unexpected(Error{std::move(text), nullptr, status, {}});
}

// The fixed prefix followed by the cause's text; the cause stays attached.
inline Error Wrap(std::string_view prefix, Error inner) {
  std::string text{prefix};
  text += inner.text;
  int status = inner.status;
  std::string code = inner.code;
  return Error{std::move(text), std::make_shared<const Error>(std::move(inner)), status, std::move(code)};
}

}  // namespace rollbook
