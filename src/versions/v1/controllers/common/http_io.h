// What every handler shares: reading a JSON body and writing the answer bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/error/task.h"
#include "platform/form/form.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "platform/json/json_reader.h"

namespace rollbook::v1 {

// The refusal of the permission check, the same on every route.
inline constexpr std::string_view kMsgNoPermission = "You dont have permission";

// Reads the request's form (multipart or url-encoded); a body on disk, which may be large, is read on the
// blocking pool so that the event loop goes on serving meanwhile.
Task<form::Form> ReadForm(const http::Request& request);

// Reads the request body's first JSON value into the record's fields, whatever the content type says. A body
// over `limit` bytes is not parsed: it fails as too large. No JSON body of the API comes near a
// megabyte, so parsing never holds more than a small limit in memory.
Status ReadJsonBody(const http::Request& request, std::span<const json::Field> fields, std::uint64_t limit);

namespace reply {

// A JSON answer: `body` is the compact JSON text.
http::Reply Json(unsigned status, std::string body);
// 401 {"message":"Unauthorized"}: the token is missing or not accepted.
http::Reply Unauthorized();
// {"error":message}
http::Reply Error(unsigned status, std::string_view message);
// {"error":message}, carrying the failure behind it, which the engine writes on standard error with the
// route.
http::Reply Error(unsigned status, std::string_view message, rollbook::Error failure);
// The status that answers a failure of this kind: the one map of kinds to answers.
unsigned StatusOf(ErrorKind kind);
// The answer to a failed operation, {"error":...} with its kind's status. A failure the operation understood
// (any kind but internal) tells its own text; an internal one tells `message` (the error's own text when
// `message` is empty) and carries the failure.
http::Reply Failed(rollbook::Error error, std::string_view message = {});
// The permission check's refusal, 401 {"error":"You dont have permission"}, carrying the database failure
// when one made the check fail; none when the check permits.
std::optional<http::Reply> Refusal(const Result<bool>& permitted);
// {"message":message}
http::Reply Message(unsigned status, std::string_view message);
// 200 {}: a change succeeded.
http::Reply Done();
// The answer to a JSON body that could not be read: one past the limit as Failed answers it (413
// {"error":"Request body too large"}), any other 400 with the handler's message.
http::Reply BadBody(const rollbook::Error& error, std::string_view message);

}  // namespace reply
}  // namespace rollbook::v1
