#include "versions/v1/controllers/user/user_controller.h"

#include <string>

#include "platform/json/json_writer.h"
#include "versions/v1/controllers/common/http_io.h"
#include "versions/v1/controllers/common/request_attribution.h"

namespace rollbook::v1 {

Task<http::Reply> UserController::Callback(const http::Request& request) const {
  std::string key, credential;
  const json::Field body[] = {{"key", &key}, {"credential", &credential}};
  if (Status read = ReadJsonBody(request, body, json_body_limit_); !read)
    co_return reply::BadBody(read.error(), "invalid JSON");
  if (IsDev && credential.empty()) co_return reply::Error(400, "missing credential");
  if (!IsDev && (key.empty() || credential.empty())) co_return reply::Error(400, "missing key or credential");
  // The signed-in user is the actor of what their new row changes (assistant rights recorded by address);
  // their id exists only once the row does, so the model names it.
  Attribution who = AttributionOf(request, 0);
  auto token = co_await Service.Callback(key, credential, who);
  if (!token) co_return reply::Failed(std::move(token.error()));
  co_return reply::Json(
      200, json::JsonWriter().BeginObject().Key("access-token").String(*token).EndObject().Take());
}

}  // namespace rollbook::v1
