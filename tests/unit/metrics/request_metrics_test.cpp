/*
 * Drives RequestMetrics through Observe and its in-flight guard, then reads the results back from
 * the exposition text, as a scraper would. Each check renders an instance with scrape and looks up
 * one series with sample, so expected values are strings as printed, not numbers. Exact totals
 * under threads are compared after the counting threads have been joined, because a scrape taken
 * earlier may see part of the counts.
 */
#include "platform/metrics/request_metrics.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rollbook::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string scrape(const RequestMetrics& metrics) {
  Exposition out;
  metrics.Collect(out);
  return out.Text();
}

// The value of the sample whose name and labels are `series` exactly, or nullopt when there is none.
std::optional<std::string> sample(const std::string& text, const std::string& series) {
  // The newline ties the match to the start of a line and the space to the end of the series, so a
  // longer name that contains this one is not taken for it.
  const std::string head = "\n" + series + " ";
  // The added newline lets a series on the very first line match too, and shifts positions by one.
  // With text "x 5" and series "x", the head is 3 long and found at 0, so the value starts at 0 +
  // 3 - 1 = 2.
  std::size_t at = ("\n" + text).find(head);
  if (at == std::string::npos) return std::nullopt;
  at += head.size() - 1;  // in `text`
  return text.substr(at, text.find('\n', at) - at);
}

TEST(RequestMetrics, CountsByMethodRouteAndStatus) {
  RequestMetrics metrics;
  metrics.Observe("GET", "/v1/student", 200, milliseconds(2));
  metrics.Observe("GET", "/v1/student", 200, milliseconds(3));
  metrics.Observe("GET", "/v1/student", 401, microseconds(100));
  metrics.Observe("POST", "/v1/student", 200, milliseconds(1));
  metrics.Observe("GET", "unmatched", 404, microseconds(50));
  const std::string text = scrape(metrics);
  struct Case {
    std::string series;
    std::string value;
  };
  // Buckets are cumulative. The GET durations are 2 ms, 3 ms and 0.1 ms, which sum to 0.0051 s;
  // the 0.1 ms one alone is within 0.0005, the 2 ms one joins it by 0.0025 and the 3 ms one by
  // 0.005.
  for (const auto& [series, value] : std::initializer_list<Case>{
           {R"(rollbook_http_requests_total{method="GET",route="/v1/student",status="200"})", "2"},
           {R"(rollbook_http_requests_total{method="GET",route="/v1/student",status="401"})", "1"},
           {R"(rollbook_http_requests_total{method="POST",route="/v1/student",status="200"})", "1"},
           {R"(rollbook_http_requests_total{method="GET",route="unmatched",status="404"})", "1"},
           // The histogram is by method and route: the GET /v1/student answers of both statuses.
           {R"(rollbook_http_request_duration_seconds_count{method="GET",route="/v1/student"})", "3"},
           {R"(rollbook_http_request_duration_seconds_sum{method="GET",route="/v1/student"})", "0.0051"},
           {R"(rollbook_http_request_duration_seconds_bucket{method="GET",route="/v1/student",le="0.0005"})",
            "1"},
           {R"(rollbook_http_request_duration_seconds_bucket{method="GET",route="/v1/student",le="0.0025"})",
            "2"},
           {R"(rollbook_http_request_duration_seconds_bucket{method="GET",route="/v1/student",le="0.005"})",
            "3"},
           {R"(rollbook_http_request_duration_seconds_bucket{method="GET",route="/v1/student",le="+Inf"})",
            "3"},
           {R"(rollbook_http_request_duration_seconds_count{method="POST",route="/v1/student"})", "1"},
           {"rollbook_http_requests_in_flight", "0"}}) {
    SCOPED_TRACE(series);
    EXPECT_EQ(sample(text, series), value);
  }
  // POST and 401 were both seen, but not together, so their combination must have no sample at
  // all, not one with value 0.
  EXPECT_FALSE(
      sample(text, R"(rollbook_http_requests_total{method="POST",route="/v1/student",status="401"})"));
}

TEST(RequestMetrics, ABoundBelongsToItsOwnBucket) {
  struct Case {
    nanoseconds took;
    std::string le;     // the smallest bucket that counts it
    std::string below;  // the bucket before, which does not
  };
  // Upper bounds are inclusive: 500 µs counts under 0.0005, and one nanosecond more moves it to
  // 0.001. Past the last finite bound just +Inf counts it, and a negative duration lands in the
  // lowest bucket.
  for (const auto& [took, le, below] :
       std::initializer_list<Case>{{microseconds(500), "0.0005", ""},
                                   {microseconds(500) + nanoseconds(1), "0.001", "0.0005"},
                                   {milliseconds(10), "0.01", "0.005"},
                                   {std::chrono::seconds(10), "10", "5"},
                                   {std::chrono::seconds(11), "+Inf", "10"},
                                   {nanoseconds(-5), "0.0005", ""}}) {
    SCOPED_TRACE(le);
    // A fresh instance for each case keeps the counts at 0 or 1, whatever the earlier cases
    // observed.
    RequestMetrics metrics;
    metrics.Observe("GET", "/r", 200, took);
    const std::string text = scrape(metrics);
    const std::string bucket =
        R"(rollbook_http_request_duration_seconds_bucket{method="GET",route="/r",le=")";
    EXPECT_EQ(sample(text, bucket + le + "\"}"), "1");
    if (!below.empty()) {
      EXPECT_EQ(sample(text, bucket + below + "\"}"), "0");
    }
  }
}

TEST(RequestMetrics, InFlightWhileTheGuardLives) {
  RequestMetrics metrics;
  // Held in an optional so that reset() can end the guard at a chosen moment and from another
  // thread; in_place builds it there without a move.
  std::optional<RequestMetrics::InFlight> first(std::in_place, metrics);
  {
    RequestMetrics::InFlight second(metrics);
    EXPECT_EQ(sample(scrape(metrics), "rollbook_http_requests_in_flight"), "2");
  }
  EXPECT_EQ(sample(scrape(metrics), "rollbook_http_requests_in_flight"), "1");
  // Ended on another thread than it began (a frame destroyed elsewhere): still counted down.
  std::thread([&] { first.reset(); }).join();
  EXPECT_EQ(sample(scrape(metrics), "rollbook_http_requests_in_flight"), "0");
}

// Threads count new and old series while scrapes read them: every count is in the sum, none twice.
TEST(RequestMetrics, ThreadsCountIntoTheirOwnShardsWhileScraped) {
  RequestMetrics metrics;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  constexpr int kRoutes = 100;  // several chunks of series per thread
  std::atomic<bool> done{false};
  // Scrapes until `done` is set, which happens after the workers are joined, so reading and
  // counting can overlap.
  std::thread scraper([&] {
    while (!done.load()) scrape(metrics);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics] {
      for (int i = 0; i < kPerThread; ++i) {
        // kRoutes is even, so a route's number has the parity of i and each route sees a single
        // method. With three statuses, a thread touches 300 request series, each new once and old
        // afterwards.
        const std::string route = "/r" + std::to_string(i % kRoutes);
        metrics.Observe(i % 2 == 0 ? "GET" : "POST", route, 200 + i % 3, microseconds(i % 700));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  scraper.join();
  const std::string text = scrape(metrics);
  // Route /r7 sees i = 7, 107, ...: odd i, so POST; i % 3 cycles through all three statuses.
  std::uint64_t total = 0;
  // i = 7 gives status 201, 107 gives 202 and 207 gives 200, so all three series must exist.
  for (int status : {200, 201, 202}) {
    auto value = sample(text, R"(rollbook_http_requests_total{method="POST",route="/r7",status=")" +
                                  std::to_string(status) + "\"}");
    ASSERT_TRUE(value) << status;
    total += std::stoull(*value);
  }
  // Each thread meets /r7 20000 / 100 = 200 times, so four threads make 800. The histogram has no
  // status label and must show the same 800 in one series.
  EXPECT_EQ(total, std::uint64_t{kThreads} * (kPerThread / kRoutes));
  EXPECT_EQ(sample(text, R"(rollbook_http_request_duration_seconds_count{method="POST",route="/r7"})"),
            std::to_string(kThreads * (kPerThread / kRoutes)));
}

// Both instances are fed from the same thread with the same labels, so counts kept by thread or
// label alone would mix and show 3.
TEST(RequestMetrics, InstancesCountApart) {
  RequestMetrics a;
  RequestMetrics b;
  a.Observe("GET", "/x", 200, microseconds(1));
  b.Observe("GET", "/x", 200, microseconds(1));
  b.Observe("GET", "/x", 200, microseconds(1));
  EXPECT_EQ(sample(scrape(a), R"(rollbook_http_requests_total{method="GET",route="/x",status="200"})"), "1");
  EXPECT_EQ(sample(scrape(b), R"(rollbook_http_requests_total{method="GET",route="/x",status="200"})"), "2");
}

}  // namespace
}  // namespace rollbook::metrics
