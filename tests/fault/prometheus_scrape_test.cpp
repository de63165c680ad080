// A real Prometheus server scrapes the real service every second, and its query API gives back the number
// of requests sent: the exposition is read by the consumer it is made for, not only by our own parser.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"
#include "support/http_client.h"

namespace rollbook::test::fault {
namespace {

std::string urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Debian's prometheus on a free loopback port, with its storage in a directory of its own, scraping one
// target every second; stopped (and its directory removed) when this goes.
class PrometheusServer {
 public:
  explicit PrometheusServer(int target_port) : port_(FreePort()) {
    char pattern[] = "/tmp/rollbook-prometheus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n"
                                               "  scrape_interval: 1s\n"
                                               "  evaluation_interval: 1s\n"
                                               "scrape_configs:\n"
                                               "  - job_name: rollbook\n"
                                               "    static_configs:\n"
                                               "      - targets: ['127.0.0.1:"
                                            << target_port << "']\n";
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = {"prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                                     "--storage.tsdb.path=" + dir_ + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = dir_ + "/log";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execvp("prometheus", argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~PrometheusServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // The first value of an instant query's vector; nullopt while the server is not up or the vector empty.
  std::optional<double> Query(const std::string& promql) const {
    HttpResponse r;
    try {
      r = Send("GET",
               "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query?query=" + urlEncode(promql));
    } catch (const std::exception&) {
      return std::nullopt;  // not listening yet
    }
    std::smatch m;
    static const std::regex kValue(R"re("value":\[[^,\]]+,"([^"]+)"\])re");
    if (r.status != 200 || !std::regex_search(r.body, m, kValue)) return std::nullopt;
    return std::stod(m[1]);
  }

  // Asks `promql` until it gives `want`, for at most `limit`; the last answer.
  std::optional<double> AwaitValue(const std::string& promql, double want, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    std::optional<double> got;
    while (Clock::now() < deadline) {
      got = Query(promql);
      if (got == want) break;
      ::usleep(200'000);
    }
    return got;
  }

  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

class PrometheusScrape : public FaultTest {};

TEST_F(PrometheusScrape, QueryGivesTheRequestCountSent) {
  auto service = Start({});
  const std::string url = "http://127.0.0.1:" + std::to_string(service->Port());
  const std::string sent =
      R"(sum(rollbook_http_requests_total{job="rollbook",route="/v1/student",method="GET",status="401"}))";
  // Refused at the token check: counted under the route's path whatever the query string.
  auto refuse = [&](int times) {
    for (int i = 0; i < times; ++i)
      ASSERT_EQ(Send("GET", url + "/v1/student?class_id=" + std::to_string(i)).status, 401);
  };
  refuse(25);
  PrometheusServer prometheus(service->Port());
  // Bounds that a failure reaches at most once each: a server that never starts or never scrapes ends the
  // test at its first wait; once it scrapes, a later scrape is a second away.
  ASSERT_EQ(prometheus.AwaitValue(R"(up{job="rollbook"})", 1, 30s), 1) << prometheus.Log();
  ASSERT_EQ(prometheus.AwaitValue(sent, 25, 15s), 25) << prometheus.Log();
  // Later requests show in a later scrape: the counter grows by what was sent.
  refuse(12);
  EXPECT_EQ(prometheus.AwaitValue(sent, 37, 15s), 37) << prometheus.Log();
  // The histogram reads as one: its count by route is the same number.
  EXPECT_EQ(prometheus.AwaitValue(
                R"(sum(rollbook_http_request_duration_seconds_count{job="rollbook",route="/v1/student"}))",
                37, 15s),
            37);
}

}  // namespace
}  // namespace rollbook::test::fault
