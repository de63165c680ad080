// The names of the API's routes, kept apart from the handlers so that tests and the published API
// description can be checked against them.
#pragma once

#include <span>
#include <string_view>

namespace rollbook::v1 {

struct RouteName {
  std::string_view method;  // "GET", "POST", ...
  std::string_view path;    // the whole path, "/v1/class/roster"
};

// Every route of the API, as RegisterRoutes registers them (it checks at start that the two agree).
std::span<const RouteName> RouteTable();

}  // namespace rollbook::v1
