// GET /metrics of the real binary: the Prometheus text that promtool accepts, the requests sent counted by
// method, route and status, the roster rows written, the database pool and the process figures.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/class_fixture.h"
#include "support/http_client.h"

namespace rollbook::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Samples = std::map<std::string, double>;  // "name{labels}" as written, and its value

Samples parse(const std::string& text) {
  Samples out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// What GET /metrics answers now, as samples; a failed scrape fails the test.
Samples scrape(const std::string& url) {
  HttpResponse r = Send("GET", url);
  EXPECT_EQ(r.status, 200);
  return parse(r.body);
}

std::string requests(const std::string& method, const std::string& route, int status) {
  return "rollbook_http_requests_total{method=\"" + method + "\",route=\"" + route + "\",status=\"" +
         std::to_string(status) + "\"}";
}

// The value of a sample that the scrape must hold; a missing one fails the test (and is NaN, which no check
// accepts).
double valueOf(const Samples& samples, const std::string& series) {
  auto it = samples.find(series);
  if (it != samples.end()) return it->second;
  ADD_FAILURE() << "the scrape has no " << series;
  return std::numeric_limits<double>::quiet_NaN();
}

// A counter's value before the requests that a test counts: a labelled series appears with its first count,
// so one not there yet stands at 0.
double countBefore(const Samples& samples, const std::string& series) {
  auto it = samples.find(series);
  return it == samples.end() ? 0 : it->second;
}

class Metrics : public ClassApiTest {
 protected:
  static Samples Scrape() { return scrape(Url("/metrics")); }
};

// promtool's own check: the format, the types, the names' conventions (counters end in _total, units in
// the name, a help text for each family).
TEST_F(Metrics, ScrapeIsPrometheusTextThatPromtoolAccepts) {
  Call("GET", "/v1/student?class_id=1", "");  // so that a request series and its histogram are there
  HttpResponse r = Send("GET", Url("/metrics"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  const std::string file = ::testing::TempDir() + "/rollbook_scrape.txt";
  std::ofstream(file) << r.body;
  FILE* promtool = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(promtool, nullptr);
  std::string said;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, promtool)) said.append(buffer, n);
  const int status = ::pclose(promtool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said << "\n" << r.body;
  for (const char* family :
       {"rollbook_http_requests_total counter", "rollbook_http_request_duration_seconds histogram",
        "rollbook_http_requests_in_flight gauge", "rollbook_db_connections gauge",
        "rollbook_db_waiters gauge", "rollbook_db_connect_failures_total counter",
        "rollbook_db_statement_timeouts_total counter", "rollbook_roster_rows_imported_total counter",
        "rollbook_roster_rows_reconciled_total counter", "rollbook_long_work gauge",
        "rollbook_long_work_max gauge", "rollbook_long_work_refused_total counter",
        "process_cpu_seconds_total counter", "process_resident_memory_bytes gauge", "process_open_fds gauge",
        "process_max_fds gauge", "process_start_time_seconds gauge"}) {
    EXPECT_THAT(r.body, HasSubstr(std::string("\n# TYPE ") + family + "\n"));
  }
}

TEST_F(Metrics, CountsTheRequestsSentByMethodRouteAndStatus) {
  struct Sent {
    std::string method, target;
    bool token;
    int times;
    std::string route;  // the label it is counted under
    int status;
  };
  const std::vector<Sent> sent = {
      {"GET", "/v1/student?class_id=1", false, 3, "/v1/student", 401},
      {"GET", "/v1/%73tudent?class_id=1", false, 1, "/v1/student", 401},  // the route's path, not the raw one
      {"GET", "/v1/class", true, 2, "/v1/class", 200},
      {"GET", "/v1/nothing", false, 2, "unmatched", 404},
      {"GET", "/v1/nothing/else?x=1", false, 1, "unmatched", 404},
      {"BREW", "/v1/student", false, 1, "unmatched", 404},  // a made-up method is counted as "other"
      {"GET", "/v1/student/", false, 1, "unmatched", 301},
      {"POST", "/healthz", false, 1, "unmatched", 404},
      {"GET", "/healthz", false, 2, "/healthz", 200},
      {"GET", "/readyz", false, 1, "/readyz", 200},
      {"GET", "/docs", false, 1, "/docs", 200},  // outside /v1, yet a route of the table
      {"GET", "/docs/init.js", false, 1, "/docs/init.js", 200},
      {"GET", "/v1/openapi.json", false, 1, "/v1/openapi.json", 200},
      {"GET", "/docs/", false, 1, "unmatched", 301},
  };
  const Samples before = Scrape();
  std::map<std::string, double> want;
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.method + " " + s.target);
    for (int i = 0; i < s.times; ++i)
      EXPECT_EQ(Call(s.method, s.target, s.token ? TokenFor(kTeacher) : "").status, s.status);
    want[requests(s.method == "BREW" ? "other" : s.method, s.route, s.status)] += s.times;
  }
  want[requests("GET", "/metrics", 200)] += 1;  // the scrape before
  const Samples after = Scrape();
  for (const auto& [series, count] : want) {
    SCOPED_TRACE(series);
    EXPECT_EQ(valueOf(after, series) - countBefore(before, series), count);
  }
  // The histogram is by method and route: both GET /v1/student paths, every bucket up to +Inf.
  const std::string student = R"({method="GET",route="/v1/student")";
  const std::string count = "rollbook_http_request_duration_seconds_count" + student + "}";
  EXPECT_EQ(valueOf(after, count) - countBefore(before, count), 4);
  const std::string inf = "rollbook_http_request_duration_seconds_bucket" + student + R"(,le="+Inf"})";
  EXPECT_EQ(valueOf(after, inf), valueOf(after, count));
  const std::string sum = "rollbook_http_request_duration_seconds_sum" + student + "}";
  EXPECT_GT(valueOf(after, sum), countBefore(before, sum));
  // The scrape that reads the gauge is itself in flight.
  EXPECT_EQ(valueOf(after, "rollbook_http_requests_in_flight"), 1);
}

TEST_F(Metrics, LeavesNoRequestLogLine) {
  const std::size_t mark = StdoutMark();
  Scrape();
  StdoutMark();  // its own request's line is there, so the scrape's would be too
  const std::string lines = service_->Stdout().substr(mark);
  EXPECT_THAT(lines, HasSubstr("\n"));
  EXPECT_THAT(lines, Not(HasSubstr("/metrics")));
}

TEST_F(Metrics, CountsRosterRowsImportedAndReconciled) {
  const std::string header = "ID,Name (English),Section,Group\n";
  const Samples before = Scrape();
  std::vector<FormPart> create = Fields({{"course_id", "261"}, {"name", "Counted"}, {"semester", "2024/1"}});
  create.push_back(
      File("students", "r.csv", header + "6500001,One,1,A\n6500002,Two,1,\n6500003,Three,2,B\n"));
  HttpResponse created = SendClassForm("POST", TokenFor(kTeacher, "teacher"), create);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = db_.Scalar("SELECT max(id) FROM class");
  // One row as it is and one new; the other two members are left out.
  std::vector<FormPart> edit = Fields({{"class_id", id}});
  edit.push_back(File("students", "r.csv", header + "6500001,One,1,A\n6500009,Nine,1,\n"));
  HttpResponse edited = SendClassForm("PATCH", TokenFor(kTeacher, "teacher"), edit);
  ASSERT_EQ(edited.status, 200) << edited.body;
  const Samples after = Scrape();
  struct Case {
    std::string series;
    double grew;
  };
  for (const auto& [series, grew] : std::initializer_list<Case>{
           {"rollbook_roster_rows_imported_total", 3},
           {"rollbook_roster_rows_reconciled_total", 2},
           {"rollbook_roster_members_removed_total", 2},
           {requests("POST", "/v1/class", 200), 1},
           {requests("PATCH", "/v1/class", 200), 1},
       }) {
    SCOPED_TRACE(series);
    EXPECT_EQ(valueOf(after, series) - countBefore(before, series), grew);
  }
}

TEST_F(Metrics, PoolAndProcessFigures) {
  Call("GET", "/v1/class", TokenFor(kTeacher));  // a connection has been opened
  const Samples now = Scrape();
  const double idle = valueOf(now, R"(rollbook_db_connections{state="idle"})");
  const double busy = valueOf(now, R"(rollbook_db_connections{state="busy"})");
  EXPECT_GE(idle, 1);
  EXPECT_EQ(busy, 0);  // nothing else runs
  EXPECT_LE(idle + busy, valueOf(now, "rollbook_db_connections_max"));
  EXPECT_EQ(valueOf(now, "rollbook_db_waiters"), 0);
  EXPECT_EQ(valueOf(now, "rollbook_db_statement_timeouts_total"), 0);

  // Bytes, not pages: the service holds more than a megabyte.
  EXPECT_GT(valueOf(now, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(valueOf(now, "process_open_fds"), 3);
  EXPECT_LT(valueOf(now, "process_open_fds"), valueOf(now, "process_max_fds"));
  // Seconds since the epoch: the service started during this test suite.
  const double now_s =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = valueOf(now, "process_start_time_seconds");
  EXPECT_LE(started, now_s + 1);
  EXPECT_GT(started, now_s - 3600);
  EXPECT_GE(valueOf(now, "process_cpu_seconds_total"), 0);
}

}  // namespace
}  // namespace rollbook::test
