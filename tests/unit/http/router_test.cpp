/*
 * Checks route lookup on small tables: an exact match of path and method gives a handler, and a
 * path that differs only by its trailing slash gives a redirect target instead. Nothing is served;
 * the tests inspect the returned match and the plain 404 reply.
 */
#include "platform/http/router.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rollbook::http {
namespace {

Task<Reply> answer(const Request&) {
  co_return Reply::Empty(200);
}

TEST(Router, MatchesExactPathThenMethodThenTrailingSlash) {
  Router router;
  Router::Group v1 = router.MakeGroup("/v1");
  v1.Handle(Verb::get, "/student", answer);
  v1.Handle(Verb::post, "/student", answer);
  v1.Handle(Verb::get, "/folder/", answer);

  struct Case {
    Verb verb;
    std::string_view path;
    bool found;
    std::string_view redirect;
  };
  // A redirect needs a route for the same method, in either direction: "/v1/folder" leads to
  // "/v1/folder/" and "/v1/student/" to "/v1/student".
  for (auto [verb, path, found, redirect] : std::initializer_list<Case>{
           {Verb::get, "/v1/student", true, ""},
           {Verb::post, "/v1/student", true, ""},
           {Verb::delete_, "/v1/student", false, ""},  // known path, other method: 404, never 405
           {Verb::head, "/v1/student", false, ""},
           {Verb::options, "/v1/student", false, ""},
           {Verb::get, "/v1/Student", false, ""},  // case-sensitive
           {Verb::get, "/v1/student/", false, "/v1/student"},
           {Verb::post, "/v1/student/", false, "/v1/student"},
           {Verb::delete_, "/v1/student/", false, ""},  // no DELETE route to redirect to
           {Verb::get, "/v1/folder", false, "/v1/folder/"},
           {Verb::get, "/", false, ""},
           {Verb::unknown, "/v1/student", false, ""},
       }) {
    SCOPED_TRACE(path);
    Router::Match match = router.Find(verb, path);
    EXPECT_EQ(match.handler != nullptr, found);
    EXPECT_EQ(match.redirect, redirect);
    // The route is named only for a real match, so a redirect leaves it empty.
    EXPECT_EQ(match.route, found ? path : std::string_view());
  }
}

// The matched route's path is the table's own, valid after the request's path is gone: the metrics keep it
// as a label.
TEST(Router, MatchNamesTheRegisteredPath) {
  Router router;
  router.MakeGroup("/v1").Handle(Verb::get, "/class/roster", answer);
  std::string_view route;
  {
    std::string path = "/v1/class/roster";
    route = router.Find(Verb::get, path).route;
    // Overwrites the characters in place, so a route that still pointed into this string would
    // read as x's.
    path.assign(path.size(), 'x');
  }
  EXPECT_EQ(route, "/v1/class/roster");
}

TEST(Router, NotFoundIsThePlainText) {
  Reply r = NotFound();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "404 page not found");
}

}  // namespace
}  // namespace rollbook::http
