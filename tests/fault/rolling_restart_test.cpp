// A rolling restart as an operator runs it with the deployment kit: two instances on one database, settings
// from deploy/rollbook.env.example, haproxy from deploy/haproxy.cfg in front, clients sending a steady mix of
// reads and writes over kept-alive connections; each instance in turn is stopped by SIGTERM, waited for,
// started again and waited for until the balancer has it back. No request may fail and every write that was
// answered 200 must be in the database.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/deploy_kit.h"
#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

constexpr int kClients = 6;
constexpr int kRounds = 2;  // each instance is restarted this many times

// What the clients saw.
struct Tally {
  std::atomic<long> requests{0};
  std::atomic<long> reads{0};
  std::mutex mutex;
  std::vector<std::string> failures;      // what went wrong, one line per failed request
  std::vector<std::string> acknowledged;  // addresses whose POST /v1/TA was answered 200

  void Fail(std::string what) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  }
  void Acknowledge(std::string email) {
    std::lock_guard lock(mutex);
    acknowledged.push_back(std::move(email));
  }
};

struct Call {
  std::string method;
  std::string target;
  std::string body;  // a write's body; empty for a read
  std::string email;
};

// The n-th request of client `id`: two reads of class 10 (its roster, its sections: answers that stay the
// same size), then the recording of a new assistant address, which the test looks for in the database at the
// end.
Call NextCall(int id, long n) {
  switch (n % 3) {
    case 0:
      return {"GET", "/v1/student?class_id=10", {}, {}};
    case 1:
      return {"GET", "/v1/section?class_id=10", {}, {}};
    default: {
      std::string email = "ta" + std::to_string(id) + "-" + std::to_string(n) + "@students.uni.example";
      return {"POST", "/v1/TA", R"({"class_id":10,"email":")" + email + R"("})", email};
    }
  }
}

// Sends requests one after another on a kept-alive connection to the balancer until `stop`, opening a new
// connection only after an answer that closed the old one (or after a failure).
void RunClient(int front, int id, const std::string& auth, const std::atomic<bool>& stop, Tally& tally) {
  std::unique_ptr<Conn> conn;
  for (long n = 0; !stop; ++n) {
    const Call call = NextCall(id, n);
    ++tally.requests;
    const std::string what = call.method + " " + call.target;
    try {
      if (!conn) conn = std::make_unique<Conn>(front);
    } catch (const std::runtime_error& e) {
      tally.Fail(what + ": " + e.what());
      std::this_thread::sleep_for(10ms);
      continue;
    }
    const auto deadline = Clock::now() + 10s;
    std::vector<std::string> headers{auth};
    if (!call.body.empty()) headers.push_back("Content-Type: application/json");
    const bool sent = conn->Send(RequestText(call.method, call.target, headers, call.body, true), deadline);
    std::optional<RawResponse> answer = sent ? conn->Read(deadline) : std::nullopt;
    if (!answer) {
      tally.Fail(what + ": no answer" + (conn->PeerClosed() ? " (connection closed)" : ""));
      conn.reset();
      continue;
    }
    if (answer->status != 200) {
      tally.Fail(what + ": " + std::to_string(answer->status) + " " + answer->body);
    } else if (call.body.empty()) {
      ++tally.reads;
    } else {
      tally.Acknowledge(call.email);
    }
    if (answer->Header("connection") == "close" || conn->PeerClosed()) conn.reset();
  }
}

// The lines of haproxy's request log whose status is not 200 (and its own messages).
std::string UnansweredLines(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" 200 ") == std::string::npos) out += line + "\n";
  return out;
}

class RollingRestartTest : public FaultTest {
 protected:
  // An instance's settings: the kit's example, with the test database, keys and domains, and this port on
  // loopback over it (the environment wins over the settings file).
  ServiceOptions InstanceOptions(int port) {
    ServiceOptions options = DefaultOptions();
    for (const auto& [name, value] : KitSettings()) options.dotenv += name + "=" + value + "\n";
    options.env["PORT"] = std::to_string(port);
    options.env["LISTEN_ADDRESS"] = "127.0.0.1";
    options.env["FILES_PATH"] = files_.string();
    options.env["TMPDIR"] = files_.string();
    options.env["DB_SSLMODE"] = "prefer";  // the test database speaks no TLS (the kit verifies its server)
    return options;
  }

  void SetUp() override {
    FaultTest::SetUp();
    files_ = std::filesystem::temp_directory_path() / ("rollbook-rolling-" + std::to_string(::getpid()));
    std::filesystem::create_directories(files_);
  }
  void TearDown() override { std::filesystem::remove_all(files_); }

  std::filesystem::path files_;
};

// Stops an instance as the service manager does and starts it again on the same port; true once the balancer
// has it back in its pool.
bool Restart(std::unique_ptr<Service>& instance, const ServiceOptions& options, const Balancer& balancer,
             const std::string& name) {
  instance->Signal(SIGTERM);
  const int status = instance->Wait(60);
  EXPECT_EQ(status, 0) << name << " did not exit cleanly after SIGTERM:\n" << instance->Stderr();
  if (status != 0) return false;
  instance.reset();
  instance = std::make_unique<Service>(options);
  return balancer.WaitUp(name, 30);
}

TEST_F(RollingRestartTest, BehindTheKitsBalancerLosesNoRequestAndNoWrite) {
  const std::vector<int> ports{ListenPort(), ListenPort()};
  const std::vector<std::string> names{"app1", "app2"};
  std::vector<ServiceOptions> options{InstanceOptions(ports[0]), InstanceOptions(ports[1])};
  std::vector<std::unique_ptr<Service>> instances;
  for (const ServiceOptions& o : options) instances.push_back(std::make_unique<Service>(o));
  const int front = ListenPort();
  Balancer balancer(front, ports);
  for (const std::string& name : names)
    ASSERT_TRUE(balancer.WaitUp(name, 30)) << name << "\n" << balancer.Log();

  const std::string auth = AuthHeader(1);  // the teacher, who may read and write class 10
  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id)
    clients.emplace_back(RunClient, front, id, std::cref(auth), std::cref(stop), std::ref(tally));

  const auto start = Clock::now();
  bool restarted = true;
  std::this_thread::sleep_for(500ms);  // load before the first stop
  for (int round = 0; round < kRounds && restarted; ++round) {
    for (size_t i = 0; i < instances.size() && restarted; ++i) {
      restarted = Restart(instances[i], options[i], balancer, names[i]);
      EXPECT_TRUE(restarted) << names[i] << " did not come back into the pool\n" << balancer.Log();
    }
  }
  std::this_thread::sleep_for(500ms);  // load after the last start
  stop = true;
  for (std::thread& client : clients) client.join();
  const double seconds = SecondsSince(start);

  TestDb db;
  std::set<std::string> stored;
  for (const auto& row : db.Rows("SELECT email FROM assistant WHERE class_id = 10")) stored.insert(row[0]);
  long lost = 0;
  for (const std::string& email : tally.acknowledged) lost += stored.contains(email) ? 0 : 1;

  // The balancer's own count of connections it could not make or answers it did not get, and of requests it
  // sent again: each is an instance that went away while still in the pool, which only retries hid from the
  // clients.
  std::map<std::string, long> balancer_errors;
  for (const char* field : {"econ", "eresp", "wretr", "wredis"})
    balancer_errors[field] = balancer.BackendStat(field);

  std::printf(
      "rolling restart: %d restarts in %.1f s; %ld requests through haproxy (%ld reads, %zu writes "
      "acknowledged), %zu failed, %ld acknowledged writes lost; haproxy: %ld connection errors, %ld response "
      "errors, %ld retries, %ld redispatches\n",
      kRounds * static_cast<int>(instances.size()), seconds, tally.requests.load(), tally.reads.load(),
      tally.acknowledged.size(), tally.failures.size(), lost, balancer_errors["econ"],
      balancer_errors["eresp"], balancer_errors["wretr"], balancer_errors["wredis"]);
  ASSERT_TRUE(restarted);
  EXPECT_GT(tally.acknowledged.size(), 0u);
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(tally.failures.empty()) << tally.failures.size() << " failed, the first: " << tally.failures[0]
                                      << "\nhaproxy's log of answers other than 200:\n"
                                      << UnansweredLines(balancer.Log());
  for (const auto& [field, count] : balancer_errors) EXPECT_EQ(count, 0) << "haproxy's " << field;
}

}  // namespace
}  // namespace rollbook::test::fault
