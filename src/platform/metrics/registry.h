// What GET /metrics shows: each part of the service registers a collector that writes its families when the
// metrics are scraped. Counting happens where the events are; collecting only reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/metrics/exposition.h"

namespace rollbook::metrics {

class Registry {
 public:
  using Collector = std::function<void(Exposition&)>;

  // Collectors are called in the order they were added; each writes whole families whose names no other
  // collector writes. What a collector reads must outlive the registry.
  void Add(Collector collector);
  // The text of every collector's families.
  std::string Scrape() const;

 private:
  mutable std::mutex
      mutex_;  // collectors added and scrapes taken on any loop; never held by the request path
  std::vector<Collector> collectors_;
};

// A count of events that are rare next to requests (a roster import counts its rows once), so one relaxed
// atomic on a cache line of its own is cheap enough; the per-request counts are kept per thread instead
// (RequestMetrics).
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<std::uint64_t> value_{0};
};

}  // namespace rollbook::metrics
