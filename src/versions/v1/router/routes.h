// The API's one route table: each route's method, path, access policy and handler, declared once. The engine
// runs a route's token check on the request's head, before any byte of its body is read, and the handler
// receives the verified claims; the published API description is checked against the same table.
#pragma once

#include <span>
#include <string_view>

#include "platform/error/task.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "platform/http/router.h"
#include "versions/v1/models/token/access_token.h"

namespace rollbook::v1 {

class AssistantController;
class ClassController;
class StudentController;
class UserController;
class TokenModel;

// Who may call a route.
enum class Access {
  kAnyone,  // the sign-in: no token
  kToken,   // a valid access token in the Authentication header; refused with 401 before the body is read
};

// The controllers that the table's handlers call, built once at start.
struct Controllers {
  const UserController& user;
  const ClassController& classes;
  const AssistantController& assistants;
  const StudentController& students;
};

struct Route {
  http::Verb verb;
  std::string_view path;  // below the group's prefix: "/class/roster" for "/v1/class/roster"
  Access access;
  // The handler, given the caller's verified claims (empty for a route open to anyone).
  Task<http::Reply> (*handle)(const Controllers&, const http::Request&, const JWTCustomClaims& caller);
};

// The prefix of every route's path.
inline constexpr std::string_view kPathPrefix = "/v1";

std::span<const Route> RouteTable();

// Registers every route of the table in `group` (whose prefix is kPathPrefix), with `tokens` verifying the
// tokens of the routes that want one. `controllers` and `tokens` must outlive the router.
void RegisterRouteTable(http::Router::Group& group, const Controllers& controllers, const TokenModel& tokens);

}  // namespace rollbook::v1
