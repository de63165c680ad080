// The route table: exact paths, then the method, then the trailing-slash redirect, else 404.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/task.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "platform/text/text_map.h"

namespace rollbook::http {

using Handler = std::function<Task<Reply>(const Request&)>;

// What a route's access check decides from a request's head: the answer that refuses the request, or, when
// there is none, what the handler is to know of the caller (Request::Caller()). A plain record rather than an
// expected<any, Reply>: clang over libstdc++ 12 cannot check the constraints of an expected that holds an
// any.
struct Admission {
  std::optional<Reply> refusal;
  std::any caller;
};

// A route's access check, run on the request's head alone, before any byte of its body is read or stored.
using Gate = std::function<Admission(const Request& head)>;

class Router {
 public:
  // Routes registered under a common path prefix ("/v1").
  class Group {
   public:
    Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    void Handle(Verb verb, std::string_view path, Handler handler, Gate gate = {});

   private:
    Router& router_;
    std::string prefix_;
  };

  struct Match {
    const Handler* handler = nullptr;  // the route's handler, with
    const Gate* gate = nullptr;        // its access check (none when null), and
    std::string_view route;            // its path as registered, which lives as long as the router; or
    std::string redirect;  // where to send a path that differs only by a trailing "/", or neither: 404
  };

  Group MakeGroup(std::string prefix) { return Group(*this, std::move(prefix)); }
  void Handle(Verb verb, std::string path, Handler handler, Gate gate = {});
  Match Find(Verb verb, std::string_view path) const;

 private:
  struct Route {
    Verb verb;
    Handler handler;
    Gate gate;
  };
  // The route of `verb` at `path`, and in `registered` (when given) the path's key in the table.
  const Route* find(Verb verb, std::string_view path, std::string_view* registered = nullptr) const;

  text::TextMap<std::vector<Route>> routes_;
};

// The engine's answer when no route matches.
Reply NotFound();

}  // namespace rollbook::http
