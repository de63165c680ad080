#include "versions/v1/router/routes.h"

namespace rollbook::v1 {
namespace {

constexpr RouteName kRoutes[] = {
    {"POST", "/v1/callback"},    {"POST", "/v1/class"},  {"PATCH", "/v1/class"},  {"GET", "/v1/class"},
    {"GET", "/v1/class/roster"}, {"GET", "/v1/section"}, {"GET", "/v1/group"},    {"POST", "/v1/TA"},
    {"DELETE", "/v1/TA"},        {"GET", "/v1/TA"},      {"POST", "/v1/student"}, {"DELETE", "/v1/student"},
    {"PATCH", "/v1/student"},    {"GET", "/v1/student"},
};

}  // namespace

std::span<const RouteName> RouteTable() {
  return kRoutes;
}

}  // namespace rollbook::v1
