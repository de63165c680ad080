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
  if (request.Body().Size() > limit) return Fail("request body too large", 413);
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

http::Reply Failed(rollbook::Error error, std::string_view message) {
  if (error.status >= 400 && error.status < 500)
    return Error(static_cast<unsigned>(error.status), error.text);
  std::string text = message.empty() ? error.text : std::string(message);
  return Error(500, text, std::move(error));
}

std::optional<http::Reply> Refusal(const Result<bool>& permitted) {
  if (!permitted) return Error(401, kMsgNoPermission, permitted.error());
  if (!*permitted) return Error(401, kMsgNoPermission);
  return std::nullopt;
}

http::Reply Message(unsigned status, std::string_view message) {
  return Json(status, json::JsonWriter().BeginObject().Key("message").String(message).EndObject().Take());
}

http::Reply Done() {
  return Json(200, "{}");
}

http::Reply BadBody(const rollbook::Error& error, std::string_view message) {
  if (error.status == 413) return Error(413, "Request body too large");
  return Error(400, message);
}

}  // namespace reply
}  // namespace rollbook::v1
