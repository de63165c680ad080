// The deployment kit agrees with itself and with the service: the settings example names every documented
// setting, the balancer's, the unit's and the service's timings fit together, haproxy and systemd accept the
// files, and the balancer keeps /metrics inside and sets the client's address itself.
#include "fault/deploy_kit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

// A haproxy time ("500ms", "2s", "1m", a bare number of milliseconds) in milliseconds.
long HaproxyMs(const std::string& text) {
  size_t digits = 0;
  long value = std::stol(text, &digits);
  const std::string unit = text.substr(digits);
  if (unit.empty() || unit == "ms") return value;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60'000;
  throw std::runtime_error("haproxy time: " + text);
}

// The word after `key` on the first line of `text`, comments left out, that has `key` as a whole word (e.g.
// "inter" in a server line, "server" after "timeout").
std::string WordAfter(const std::string& text, const std::string& key) {
  const std::string code = std::regex_replace(text, std::regex("#[^\\n]*"), "");
  std::smatch match;
  if (!std::regex_search(code, match, std::regex("(?:^|\\s)" + key + "\\s+(\\S+)")))
    throw std::runtime_error("not found: " + key);
  return match[1];
}

std::map<std::string, long> NumericSettings() {
  std::map<std::string, long> out;
  for (const auto& [name, value] : KitSettings())
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
      out[name] = std::stol(value);
  return out;
}

int ShellStatus(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeployKit, TimingsOfBalancerUnitAndServiceFitTogether) {
  const std::string haproxy = KitFile("haproxy.cfg");
  const std::string unit = KitFile("rollbook.service");
  std::map<std::string, long> settings = NumericSettings();
  const long inter = HaproxyMs(WordAfter(haproxy, "inter"));
  const long fall = std::stol(WordAfter(haproxy, "fall"));
  const long check_timeout = HaproxyMs(WordAfter(haproxy, "timeout check"));
  const long purge = HaproxyMs(WordAfter(haproxy, "pool-purge-delay"));
  const long server_timeout = HaproxyMs(WordAfter(haproxy, "timeout server"));
  const long client_timeout = HaproxyMs(WordAfter(haproxy, "timeout client"));
  std::smatch stop;
  ASSERT_TRUE(std::regex_search(unit, stop, std::regex("\\nTimeoutStopSec=(\\d+)\\n")));

  struct Case {
    const char* relation;
    long smaller;
    long larger;
  };
  for (const Case& c : std::initializer_list<Case>{
           // The balancer takes a stopping instance out of its pool before the instance starts its drain.
           {"fall x inter + timeout check < SHUTDOWN_DELAY", fall * inter + check_timeout,
            settings.at("SHUTDOWN_DELAY") * 1000},
           // An idle connection to an instance is closed by the balancer before the instance closes it.
           {"pool-purge-delay < HTTP_IDLE_TIMEOUT", purge, settings.at("HTTP_IDLE_TIMEOUT") * 1000},
           // A slow statement is answered by the service (its deadline), not cut off by the balancer.
           {"DB_STATEMENT_TIMEOUT < timeout server", settings.at("DB_STATEMENT_TIMEOUT") * 1000,
            server_timeout},
           // A change stream sends a byte at least every FEED_KEEPALIVE seconds, so neither side of the
           // balancer
           // finds it idle and closes it.
           {"FEED_KEEPALIVE < timeout client", settings.at("FEED_KEEPALIVE") * 1000, client_timeout},
           {"FEED_KEEPALIVE < timeout server", settings.at("FEED_KEEPALIVE") * 1000, server_timeout},
           // The service manager waits for the delay, the grace and the file work's two seconds before it
           // kills.
           {"SHUTDOWN_DELAY + SHUTDOWN_GRACE + 2 < TimeoutStopSec",
            settings.at("SHUTDOWN_DELAY") + settings.at("SHUTDOWN_GRACE") + 2, std::stol(stop[1])},
       }) {
    EXPECT_LT(c.smaller, c.larger) << c.relation;
  }
}

TEST(DeployKit, HaproxyAcceptsTheConfiguration) {
  const std::string dir = ::testing::TempDir() + "/rollbook-kit-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/haproxy.cfg")
      << BalancerConfig(ListenPort(), {ListenPort(), ListenPort()}, dir + "/sock");
  EXPECT_EQ(ShellStatus("PATH=\"$PATH:/usr/sbin\" haproxy -q -c -f '" + dir + "/haproxy.cfg'"), 0);
  std::filesystem::remove_all(dir);
}

TEST(DeployKit, SystemdAcceptsTheUnits) {
  if (ShellStatus("command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "no systemd-analyze on this machine";
  for (const char* name : {"rollbook.service", "rollbook-migrate.service"}) {
    SCOPED_TRACE(name);
    // systemd ignores an unknown key or a bad value with a warning and runs the unit without it: every line
    // about the unit counts (lines about other units of the machine do not).
    const std::string unit = std::string(ROLLBOOK_DEPLOY_DIR) + "/" + name;
    FILE* verify = ::popen(("systemd-analyze verify '" + unit + "' 2>&1").c_str(), "r");
    ASSERT_NE(verify, nullptr);
    std::string complaints;
    char line[4096];
    while (std::fgets(line, sizeof line, verify) != nullptr)
      if (std::string_view(line).find(name) != std::string_view::npos) complaints += line;
    const int status = ::pclose(verify);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(complaints, "");
  }
}

// The migrations run before the service, as the schema's owner, from the same settings file.
TEST(DeployKit, MigrationsRunBeforeTheServiceAsTheSchemasOwner) {
  const std::string service = KitFile("rollbook.service");
  const std::string migrate = KitFile("rollbook-migrate.service");
  for (const char* line : {"\nWants=rollbook-migrate.service\n", "\nAfter=rollbook-migrate.service\n"})
    EXPECT_NE(service.find(line), std::string::npos) << line;
  const size_t settings = migrate.find("\nEnvironmentFile=/etc/rollbook/rollbook.env\n");
  const size_t owner = migrate.find("\nEnvironmentFile=/etc/rollbook/migrate.env\n");
  ASSERT_NE(settings, std::string::npos);
  ASSERT_NE(owner, std::string::npos);
  EXPECT_LT(settings, owner) << "the owner's login must come after the service's, to replace it";
  EXPECT_NE(migrate.find("\nType=oneshot\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(migrate, std::regex("\nExecStart=.*/usr/local/bin/rollbook migrate'?\n")));
  std::set<std::string> names;
  std::istringstream example(KitFile("migrate.env.example"));
  for (std::string line; std::getline(example, line);)
    if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find('=')));
  EXPECT_EQ(names, (std::set<std::string>{"DB_USER", "DB_PASSWORD"}));
}

class KitBalancerTest : public FaultTest {};

TEST_F(KitBalancerTest, KeepsMetricsInsideAndSetsTheClientAddress) {
  const int port = ListenPort();
  ServiceOptions options = DefaultOptions();
  for (const auto& [name, value] : KitSettings()) options.dotenv += name + "=" + value + "\n";
  options.env["PORT"] = std::to_string(port);
  options.env["LISTEN_ADDRESS"] = "127.0.0.1";
  options.env["SHUTDOWN_DELAY"] = "0";   // nothing to drain here: the test ends sooner
  options.env["DB_SSLMODE"] = "prefer";  // the test database speaks no TLS (the kit verifies its server)
  Service instance(options);
  const int front = ListenPort();
  Balancer balancer(front, {port, port});  // both of the kit's servers at the one instance
  ASSERT_TRUE(balancer.WaitUp("app1", 30)) << balancer.Log();

  struct Case {
    const char* target;
    int outside;  // through the balancer
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/metrics", 403},
           {"/metrics?name=x", 403},
           {"/%6detrics", 403},
           {"/metrics/", 403},
           {"/healthz", 200},
       }) {
    SCOPED_TRACE(c.target);
    std::optional<RawResponse> answer = Fetch(front, "GET", c.target);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.outside);
  }
  std::optional<RawResponse> inside = Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->status, 200) << "the instance's own address serves the scrape";

  // Addresses a client claims are replaced by the one the balancer saw, which the request log shows.
  ASSERT_TRUE(
      Fetch(front, "GET", "/v1/kit-probe", {"X-Forwarded-For: 203.0.113.9", "X-Real-IP: 198.51.100.7"}));
  ASSERT_TRUE(instance.WaitForStdout("/v1/kit-probe"));
  const std::string log = instance.Stdout();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\| +127\.0\.0\.1 \| GET +"/v1/kit-probe")"))) << log;
}

}  // namespace
}  // namespace rollbook::test::fault
