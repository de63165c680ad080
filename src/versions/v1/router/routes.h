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
class ChangesController;
class ClassController;
class DocsController;
class StudentController;
class UserController;
class TokenModel;

// Who may call a route.
enum class Access {
  kAnyone,  // no token: the sign-in, the API's description and its page
  kToken,   // a valid access token in the Authentication header; refused with 401 before the body is read
};

// The controllers that the table's handlers call, built once at start.
struct Controllers {
  const UserController& user;
  const ClassController& classes;
  const AssistantController& assistants;
  const StudentController& students;
  const ChangesController& changes;
  const DocsController& docs;
};

struct Route {
  http::Verb verb;
  std::string_view path;  // below the prefix: "/class/roster" for "/v1/class/roster"; whole outside it
  Access access;
  // The handler, given the caller's verified claims (empty for a route open to anyone).
  Task<http::Reply> (*handle)(const Controllers&, const http::Request&, const JWTCustomClaims& caller);
};

// The prefix of the API's routes.
inline constexpr std::string_view kPathPrefix = "/v1";

// The API's routes, below kPathPrefix.
std::span<const Route> RouteTable();

// The routes outside the prefix, at their whole paths: the page that renders the API's description (GET
// /docs). The files it loads from beside it (apidocs::PageAssets()) are parts of the page, not routes.
std::span<const Route> PageRouteTable();

// Registers every route of both tables in `router`, with `tokens` verifying the tokens of the routes that
// want one, and the page's files at their paths. `controllers` and `tokens` must outlive the router.
void RegisterRouteTable(http::Router& router, const Controllers& controllers, const TokenModel& tokens);

}  // namespace rollbook::v1
