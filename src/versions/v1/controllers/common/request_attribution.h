// Who makes a request's writes, as the history records it: the route is the one that took the request, so
// no handler names its own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http/request.h"
#include "versions/v1/models/history/attribution.h"

namespace rollbook::v1 {

// The attribution of the request's writes: `actor` (0 for none) and the route that took the request, its
// method and the route table's path ("PATCH /v1/class").
inline Attribution AttributionOf(const http::Request& request, std::int64_t actor) {
  std::string route;
  route.reserve(request.Method().size() + 1 + request.Route().size());
  route.append(request.Method()).append(" ").append(request.Route());
  return Attribution(actor, std::move(route));
}

}  // namespace rollbook::v1
