/*
 * Registers handlers under exact paths and looks them up by path, then verb; a miss is retried
 * once with the trailing slash added or removed, which yields a redirect target instead of a
 * handler.
 */
#include "platform/http/router.h"

namespace rollbook::http {

void Router::Group::Handle(Verb verb, std::string_view path, Handler handler, Gate gate) {
  router_.Handle(verb, prefix_ + std::string(path), std::move(handler), std::move(gate));
}

void Router::Handle(Verb verb, std::string path, Handler handler, Gate gate) {
  // Routes sharing a path keep registration order, so for a repeated verb the first one wins.
  // Growing this vector can invalidate handler and gate pointers that Find gave out earlier.
  routes_[std::move(path)].push_back(Route{verb, std::move(handler), std::move(gate)});
}

const Router::Route* Router::find(Verb verb, std::string_view path, std::string_view* registered) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) return nullptr;
  for (const Route& route : it->second) {
    if (route.verb != verb) continue;
    if (registered != nullptr) *registered = it->first;
    return &route;
  }
  return nullptr;
}

Router::Match Router::Find(Verb verb, std::string_view path) const {
  std::string_view registered;
  if (const Route* route = find(verb, path, &registered))
    return Match{&route->handler, route->gate ? &route->gate : nullptr, registered, {}};
  // Dropping the slash of "/" would leave an empty path.
  if (verb == Verb::unknown || path == "/") return {};
  // A route of the same method whose path has, or lacks, one trailing "/".
  std::string other;
  if (path.ends_with('/')) {
    other = path.substr(0, path.size() - 1);
  } else {
    other = std::string(path) + '/';
  }
  if (find(verb, other) != nullptr) return Match{nullptr, nullptr, {}, std::move(other)};
  return {};
}

Reply NotFound() {
  return Reply{404, "text/plain", "404 page not found", {}};
}

}  // namespace rollbook::http
