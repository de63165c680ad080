// Reading a request's head and body while they keep their minimum rates: the deadlines of each read, the
// pace a drip falls behind, and the marks by which a connection receiving a slow head or body gives way at
// the connection cap. Apart from the exchange, which only asks for a head or a body and learns whether it
// came.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/http/link.h"
#include "platform/http/server.h"

namespace rollbook::http {

class Pacing {
 public:
  explicit Pacing(const Limits& limits) : limits_(limits) {}

  // The moment a head begun at `started` with `received` bytes so far falls below the minimum rate.
  std::chrono::steady_clock::time_point HeadDue(std::chrono::steady_clock::time_point started,
                                                std::uint64_t received) const;

  // Reads a request head whose first byte came at `started`, until `deadline` and while it keeps the minimum
  // rate once past the grace; marks the connection as receiving meanwhile, so that a head that drips gives
  // way at the connection cap.
  Task<beast::error_code> ReadHead(Link& link, HeadParser& head,
                                   std::chrono::steady_clock::time_point started,
                                   std::chrono::steady_clock::time_point deadline) const;

  // Reads the rest of a message with the body deadline renewed at each piece; it also ends (`too_slow`) when
  // the body's average rate since its first byte is below the minimum once past the grace, or when the body
  // gives way at the connection cap. The connection is marked as receiving meanwhile. For the parsers of a
  // stored body (SpoolBody) and of a dropped one (DiscardBody).
  template <class Parser>
  Task<beast::error_code> ReadBody(Link& link, Parser& parser, bool& too_slow) const;

 private:
  // The latest moment the next piece of a paced body may come: when its average rate would fall below the
  // minimum.
  std::chrono::steady_clock::time_point PaceDue(std::chrono::steady_clock::time_point first,
                                                std::uint64_t received) const;

  const Limits& limits_;
};

}  // namespace rollbook::http
