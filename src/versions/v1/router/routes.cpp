/*
 * Binds the service's HTTP paths to its controllers from two constant tables, one for the API
 * under its prefix and one for the pages outside it. RegisterRouteTable walks both and hands each
 * row to registerRoute, which wraps the row's function pointer in a closure that the router calls
 * per request. For a row that needs a token, tokenGate first turns the request's head into claims
 * or a 401, and the closure then takes those claims from the request.
 */
#include "versions/v1/router/routes.h"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "docs/page/embedded.h"
#include "versions/v1/controllers/assistant/assistant_controller.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/common/http_io.h"
#include "versions/v1/controllers/docs/docs_controller.h"
#include "versions/v1/controllers/feed/changes_controller.h"
#include "versions/v1/controllers/student/student_controller.h"
#include "versions/v1/controllers/user/user_controller.h"
#include "versions/v1/models/token/token_model.h"

namespace rollbook::v1 {
namespace {

using http::Request;
using http::Verb;
using C = const Controllers&;
using Claims = const JWTCustomClaims&;

// Each handler is a plain function, not a coroutine: it returns the controller's coroutine, whose frame keeps
// the request and the claims by reference; both live until the answer is written.
constexpr Route kRoutes[] = {
    {Verb::post, "/callback", Access::kAnyone,
     [](C c, const Request& r, Claims) { return c.user.Callback(r); }},
    {Verb::post, "/class", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.CreateClassHandler(r, who); }},
    {Verb::patch, "/class", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.EditClassHandler(r, who); }},
    {Verb::get, "/class", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.GetClassesHandler(r, who); }},
    {Verb::get, "/class/roster", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.ExportRosterHandler(r, who); }},
    {Verb::post, "/class/roster/check", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.CheckRosterHandler(r, who); }},
    {Verb::get, "/class/changes", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.changes.StreamChangesHandler(r, who); }},
    {Verb::get, "/class/history", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.GetHistoryHandler(r, who); }},
    {Verb::get, "/class/members", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.GetMembersHandler(r, who); }},
    {Verb::post, "/class/undo", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.UndoOperationHandler(r, who); }},
    {Verb::get, "/section", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.GetSectionsHandler(r, who); }},
    {Verb::get, "/group", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.classes.GetGroupsHandler(r, who); }},
    {Verb::post, "/TA", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.assistants.InsertAssistantHandler(r, who); }},
    {Verb::delete_, "/TA", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.assistants.RemoveAssistantHandler(r, who); }},
    {Verb::get, "/TA", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.assistants.GetAssistantListHandler(r, who); }},
    {Verb::post, "/student", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.students.AddStudentHandler(r, who); }},
    {Verb::delete_, "/student", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.students.DeleteStudentHandler(r, who); }},
    {Verb::patch, "/student", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.students.PatchStudentHandler(r, who); }},
    {Verb::get, "/student", Access::kToken,
     [](C c, const Request& r, Claims who) { return c.students.GetStudentsHandler(r, who); }},
    {Verb::get, "/openapi.yaml", Access::kAnyone,
     [](C c, const Request&, Claims) { return c.docs.OpenApiYamlHandler(); }},
    {Verb::get, "/openapi.json", Access::kAnyone,
     [](C c, const Request&, Claims) { return c.docs.OpenApiJsonHandler(); }},
};

// Outside the prefix, for people rather than programs: the page (which renders GET /v1/openapi.json).
constexpr Route kPageRoutes[] = {
    {Verb::get, "/docs", Access::kAnyone, [](C c, const Request&, Claims) { return c.docs.PageHandler(); }},
};

// The token check of a route: the verified claims for the handler, or the 401 that refuses the request.
http::Gate tokenGate(const TokenModel& tokens) {
  // An Admission carries either a reply, which ends the request, or no reply and the value that
  // the handler's closure later finds in Caller().
  return [&tokens](const Request& head) -> http::Admission {
    auto claims = tokens.GetJWTClaims(head.Header("Authentication"));
    // Whatever error the check gives, the client gets the same 401.
    if (!claims) return {reply::Unauthorized(), {}};
    // The stored type matters: the std::any_cast in registerRoute names JWTCustomClaims and throws
    // std::bad_any_cast if the request carries anything else.
    return {std::nullopt, std::move(*claims)};
  };
}

// The access policy is settled once, at registration, not per request. Only kAnyone is tested for,
// so a value added to Access would get the token gate until this function treats it otherwise.
void registerRoute(http::Router::Group& group, const Route& route, const Controllers& controllers,
                   const TokenModel& tokens) {
  // Static because the handler's coroutine keeps the claims by reference: an object local to this
  // call would be gone before the first request. It is const, and the open routes share it.
  static const JWTCustomClaims kNobody;
  if (route.access == Access::kAnyone) {
    group.Handle(route.verb, route.path, [&controllers, handle = route.handle](const Request& r) {
      return handle(controllers, r, kNobody);
    });
    // Without this return the open route would be registered a second time, behind the gate.
    return;
  }
  group.Handle(
      route.verb, route.path,
      [&controllers, handle = route.handle](const Request& r) {
        // Casts to a reference, not a value: a copy would be a temporary that dies when this
        // lambda returns, while the coroutine it started still refers to the claims.
        return handle(controllers, r, std::any_cast<const JWTCustomClaims&>(r.Caller()));
      },
      tokenGate(tokens));
}

}  // namespace

std::span<const Route> RouteTable() {
  return kRoutes;
}

std::span<const Route> PageRouteTable() {
  return kPageRoutes;
}

void RegisterRouteTable(http::Router& router, const Controllers& controllers, const TokenModel& tokens) {
  http::Router::Group api = router.MakeGroup(std::string(kPathPrefix));
  for (const Route& route : kRoutes) registerRoute(api, route, controllers, tokens);
  // An empty prefix leaves the paths as the table has them, so "/docs" is served at /docs and not
  // at /v1/docs.
  http::Router::Group outside = router.MakeGroup("");
  for (const Route& route : kPageRoutes) registerRoute(outside, route, controllers, tokens);
  // Each of the page's files is counted and logged under its own path, as a route is.
  for (const apidocs::File& asset : apidocs::PageAssets()) {
    // The capture refers to the listed file itself, not to the loop variable, so the files
    // PageAssets() hands out must outlast the router. These paths bypass registerRoute, having
    // neither a token gate nor claims to pass.
    outside.Handle(Verb::get, asset.path,
                   [&docs = controllers.docs, &asset](const Request&) { return docs.AssetHandler(asset); });
  }
}

}  // namespace rollbook::v1
