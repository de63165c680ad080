// The engine's request counts: how many requests were answered, by method, route and status; how long they
// took, as a histogram by method and route; and how many are in flight.
//
// Counting takes no lock and shares no written cache line between threads: each thread (in the engine, each
// event loop) counts into a shard of its own, registered once in a list; a scrape reads every shard with
// relaxed loads and sums them. Labels must come from bounded sets (a route's pattern, never a raw path).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/metrics/exposition.h"

namespace rollbook::metrics {

class RequestMetrics {
 public:
  // Upper bounds of the duration histogram's buckets, in seconds: from a cached read to a large upload.
  static constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  RequestMetrics();
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // Counts one answered request that took `took` from its head to its answer.
  void Observe(std::string_view method, std::string_view route, unsigned status,
               std::chrono::nanoseconds took);

  // A request in flight while this lives.
  class InFlight {
   public:
    explicit InFlight(RequestMetrics& metrics);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::atomic<std::int64_t>* gauge_;  // in the shard of the thread that began the request
  };

  // rollbook_http_requests_total, rollbook_http_request_duration_seconds and
  // rollbook_http_requests_in_flight.
  void Collect(Exposition& out) const;

  struct Shard;

 private:
  Shard& local();

  const std::uint64_t id_;    // tells this instance's shards apart in a thread's list
  mutable std::mutex mutex_;  // guards shards_: taken when a thread counts for the first time, and by scrapes
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace rollbook::metrics
