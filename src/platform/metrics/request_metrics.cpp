#include "platform/metrics/request_metrics.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace rollbook::metrics {
namespace {

constexpr std::size_t kBuckets = RequestMetrics::kBounds.size() + 1;  // the last: above every bound

// The bounds in nanoseconds, so that placing an observation compares integers.
constexpr std::array<std::int64_t, RequestMetrics::kBounds.size()> kBoundsNs = [] {
  std::array<std::int64_t, RequestMetrics::kBounds.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int64_t>(RequestMetrics::kBounds[i] * 1e9 + 0.5);
  return out;
}();

// The bucket of a duration: the first whose bound it does not exceed.
std::size_t bucketOf(std::chrono::nanoseconds took) {
  return static_cast<std::size_t>(std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), took.count()) -
                                  kBoundsNs.begin());
}

// The counts of one (method, route, status). The labels are set before the series is published and never
// change after; the counts are written by the shard's thread and read by scrapes.
struct Series {
  std::string method;
  std::string route;
  unsigned status = 0;
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
  std::atomic<std::uint64_t> sum_ns{0};
};

// Series live in chunks that never move, so a scrape can read a series while its thread adds others.
struct Chunk {
  static constexpr std::size_t kSize = 32;
  std::array<Series, kSize> series;
  std::atomic<Chunk*> next{nullptr};
};

struct KeyView {
  std::string_view method;
  std::string_view route;
  unsigned status;
  bool operator==(const KeyView&) const = default;
};

struct KeyHash {
  std::size_t operator()(const KeyView& key) const {
    std::size_t h = std::hash<std::string_view>{}(key.route);
    h = h * 31 + std::hash<std::string_view>{}(key.method);
    return h * 31 + key.status;
  }
};

// Every thread that has counted for this instance, and the shard it counts into; usually one entry.
thread_local std::vector<std::pair<std::uint64_t, RequestMetrics::Shard*>> t_shards;

std::atomic<std::uint64_t> g_next_id{1};

}  // namespace

// One thread's counts: appended to and counted by that thread alone, read by any scrape.
struct alignas(64) RequestMetrics::Shard {
  Shard() = default;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard() {
    for (Chunk* chunk = first.next.load(); chunk != nullptr;) {
      Chunk* next = chunk->next.load();
      delete chunk;
      chunk = next;
    }
  }

  // The series of these labels, made on first sight.
  Series& Find(std::string_view method, std::string_view route, unsigned status) {
    if (auto it = index.find(KeyView{method, route, status}); it != index.end()) return *it->second;
    if (count > 0 && count % Chunk::kSize == 0) {
      auto* chunk = new Chunk;
      tail->next.store(chunk, std::memory_order_release);
      tail = chunk;
    }
    Series& series = tail->series[count % Chunk::kSize];
    series.method = method;
    series.route = route;
    series.status = status;
    published.store(++count, std::memory_order_release);
    index.emplace(KeyView{series.method, series.route, status}, &series);
    return series;
  }

  // Calls `visit` with every published series; any thread.
  template <class Visit>
  void ForEach(Visit visit) const {
    const std::size_t n = published.load(std::memory_order_acquire);
    const Chunk* chunk = &first;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0 && i % Chunk::kSize == 0) chunk = chunk->next.load(std::memory_order_acquire);
      visit(chunk->series[i % Chunk::kSize]);
    }
  }

  std::atomic<std::int64_t> in_flight{0};
  Chunk first;
  std::atomic<std::size_t> published{0};
  // The owning thread's alone.
  Chunk* tail = &first;
  std::size_t count = 0;
  std::unordered_map<KeyView, Series*, KeyHash> index;
};

RequestMetrics::RequestMetrics() : id_(g_next_id.fetch_add(1)) {}
RequestMetrics::~RequestMetrics() = default;

RequestMetrics::Shard& RequestMetrics::local() {
  for (const auto& [id, shard] : t_shards)
    if (id == id_) return *shard;
  std::lock_guard lock(mutex_);
  shards_.push_back(std::make_unique<Shard>());
  t_shards.emplace_back(id_, shards_.back().get());
  return *shards_.back();
}

void RequestMetrics::Observe(std::string_view method, std::string_view route, unsigned status,
                             std::chrono::nanoseconds took) {
  took = std::max(took, std::chrono::nanoseconds(0));
  Series& series = local().Find(method, route, status);
  series.buckets[bucketOf(took)].fetch_add(1, std::memory_order_relaxed);
  series.sum_ns.fetch_add(static_cast<std::uint64_t>(took.count()), std::memory_order_relaxed);
}

RequestMetrics::InFlight::InFlight(RequestMetrics& metrics) : gauge_(&metrics.local().in_flight) {
  gauge_->fetch_add(1, std::memory_order_relaxed);
}

RequestMetrics::InFlight::~InFlight() {
  gauge_->fetch_sub(1, std::memory_order_relaxed);
}

namespace {

struct Totals {
  std::array<std::uint64_t, kBuckets> buckets{};
  std::uint64_t sum_ns = 0;

  void Add(const Totals& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) buckets[i] += other.buckets[i];
    sum_ns += other.sum_ns;
  }
  std::uint64_t Count() const {
    std::uint64_t n = 0;
    for (std::uint64_t b : buckets) n += b;
    return n;
  }
};

using StatusKey = std::tuple<std::string, std::string, unsigned>;  // method, route, status
using RouteKey = std::pair<std::string, std::string>;              // method, route

void writeCounts(Exposition& out, const std::map<StatusKey, Totals>& by_status) {
  out.Family("rollbook_http_requests_total", "counter",
             "Requests answered, by method, route (the route's path, or unmatched) and status.");
  for (const auto& [key, totals] : by_status) {
    const auto& [method, route, status] = key;
    const std::string code = std::to_string(status);
    out.Sample("rollbook_http_requests_total", {{"method", method}, {"route", route}, {"status", code}},
               totals.Count());
  }
}

void writeDurations(Exposition& out, const std::map<StatusKey, Totals>& by_status) {
  std::map<RouteKey, Totals> by_route;
  for (const auto& [key, totals] : by_status) by_route[{std::get<0>(key), std::get<1>(key)}].Add(totals);
  out.Family("rollbook_http_request_duration_seconds", "histogram",
             "Time from a request's head to its answer written, by method and route.");
  for (const auto& [key, totals] : by_route) {
    out.Histogram("rollbook_http_request_duration_seconds", {{"method", key.first}, {"route", key.second}},
                  RequestMetrics::kBounds, totals.buckets, static_cast<double>(totals.sum_ns) / 1e9);
  }
}

}  // namespace

void RequestMetrics::Collect(Exposition& out) const {
  std::map<StatusKey, Totals> by_status;  // sorted, so that scrapes list series in one order
  std::int64_t in_flight = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& shard : shards_) {
      in_flight += shard->in_flight.load(std::memory_order_relaxed);
      shard->ForEach([&](const Series& series) {
        Totals& totals = by_status[StatusKey{series.method, series.route, series.status}];
        for (std::size_t i = 0; i < kBuckets; ++i)
          totals.buckets[i] += series.buckets[i].load(std::memory_order_relaxed);
        totals.sum_ns += series.sum_ns.load(std::memory_order_relaxed);
      });
    }
  }
  writeCounts(out, by_status);
  writeDurations(out, by_status);
  out.Family("rollbook_http_requests_in_flight", "gauge", "Requests read and not yet answered.");
  out.Sample("rollbook_http_requests_in_flight", {}, in_flight);
}

}  // namespace rollbook::metrics
