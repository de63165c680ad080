#include "versions/v1/controllers/common/http_io.h"

#include "platform/fs/blocking.h"
#include "platform/json/json_writer.h"

namespace rollbook::v1 {

Task<form::Form> ReadForm(const http::Request& request) {
  if (!request.Body().Spilled()) co_return form::ReadForm(request.Header("Content-Type"), request.Body());
  form::Form form;
  const std::function<Status()> read = [&form, &request] {
    form = form::ReadForm(request.Header("Content-Type"), request.Body());
    return Status{};
  };
  co_await fs::RunBlocking(read);
  co_return form;
}

Status ReadJsonBody(const http::Request& request, std::span<const json::Field> fields, std::uint64_t limit) {
  if (request.Body().Size() > limit) return Fail("Request body too large", ErrorKind::kTooLarge);
  json::FirstValueParser parser;
  Status read = request.Body().Read([&parser](std::string_view chunk) { return parser.Write(chunk); });
  if (!read) return read;
  auto value = parser.Finish();
  if (!value) return std::unexpected(std::move(value.error()));
  return json::DecodeObject(*value, fields);
}

namespace reply {

http::Reply Json(unsigned status, std::string body) {
  return http::Reply{status, "application/json; charset=utf-8", std::move(body), {}};
}

http::Reply Unauthorized() {
  return Message(401, "Unauthorized");
}

http::Reply Error(unsigned status, std::string_view message) {
  return Json(status, json::JsonWriter().BeginObject().Key("error").String(message).EndObject().Take());
}

http::Reply Error(unsigned status, std::string_view message, rollbook::Error failure) {
  http::Reply answer = Error(status, message);
  // The log line reads as the answer's message followed by its cause, once.
  if (failure.text == message) {
    answer.failure = std::move(failure);
  } else {
    answer.failure = Wrap(std::string(message) + ": ", std::move(failure));
  }
  return answer;
}

unsigned StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal:
      break;
    case ErrorKind::kBadInput:
      return 400;
    case ErrorKind::kUnauthorized:
      return 401;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kTooLarge:
      return 413;
    case ErrorKind::kUnavailable:
      return 503;
  }
  return 500;
}

// An understood failure is the caller's to act on, and its text is written for them; an internal one is
// the service's, so its answer says only `message` and the failure goes to the log line.
http::Reply Failed(rollbook::Error error, std::string_view message) {
  const unsigned status = StatusOf(error.kind);
  if (error.kind != ErrorKind::kInternal) return Error(status, error.text);
  std::string text = message.empty() ? error.text : std::string(message);
  return Error(status, text, std::move(error));
}

// A check that failed hides its failure behind the same refusal, so the failure goes to the log line.
std::optional<http::Reply> Refusal(const Result<bool>& permitted) {
  const unsigned status = StatusOf(ErrorKind::kUnauthorized);
  if (!permitted) return Error(status, kMsgNoPermission, permitted.error());
  if (!*permitted) return Error(status, kMsgNoPermission);
  return std::nullopt;
}

http::Reply Message(unsigned status, std::string_view message) {
  return Json(status, json::JsonWriter().BeginObject().Key("message").String(message).EndObject().Take());
}

http::Reply Done() {
  return Json(200, "{}");
}

http::Reply BadBody(const rollbook::Error& error, std::string_view message) {
  if (error.kind == ErrorKind::kTooLarge) return Failed(error);
  return Error(StatusOf(ErrorKind::kBadInput), message);
}

}  // namespace reply
}  // namespace rollbook::v1
