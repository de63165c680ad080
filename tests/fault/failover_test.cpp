// Database failover: a primary with a synchronous streaming standby, the service given both (the standby
// listed first), writes under way. The primary dies, the standby is promoted, and writes are answered again
// soon after, with every write that was acknowledged on the new primary. Once over Unix sockets, once over
// TCP with TLS, each server's certificate verified against its host name.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

// The most that writes may take to be answered again after the promotion began; what it takes is printed.
constexpr double kAnsweredAgainBound = 10.0;

// Runs a PostgreSQL tool as the postgres user when we are root (the server refuses to run as root); throws
// when it fails.
void pgTool(const std::string& args) {
  std::string command = "cd / && ";
  if (::geteuid() == 0) command += "runuser -u postgres -- ";
  command += "/usr/lib/postgresql/15/bin/" + args + " >/dev/null 2>&1";
  if (int rc = std::system(command.c_str()); rc != 0)
    throw std::runtime_error(args + ": exit status " + std::to_string(rc));
}

// Sets environment variables for its lifetime (TestDb reads the DB_* variables), then restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs a shell command; throws when it fails.
void shell(const std::string& command) {
  if (int rc = std::system(("(" + command + ") >/dev/null 2>&1").c_str()); rc != 0)
    throw std::runtime_error(command + ": exit status " + std::to_string(rc));
}

// An authority and a server certificate for "localhost" that it signed, in `dir` (ca.crt, server.crt,
// server.key).
void makeCertificates(const std::string& dir) {
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  shell("cd '" + dir + "' && openssl req -x509" + ec +
        " -keyout ca.key -out ca.crt -days 2 -subj '/CN=rollbook failover test'");
  shell("cd '" + dir + "' && openssl req -new" + ec +
        " -keyout server.key -out server.csr -subj /CN=localhost");
  shell("cd '" + dir +
        "' && printf 'subjectAltName=DNS:localhost\\n' >san && openssl x509 -req -in server.csr" +
        " -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile san && chmod 600 "
        "server.key");
}

// One cluster of the pair: its data directory, and a socket directory of its own; with TLS, also a TCP
// listener on loopback that takes TLS with the certificates in `tls`.
struct Node {
  std::string data, socket, port, log, tls;

  std::map<std::string, std::string> Env(const std::string& db) const {
    return {{"DB_HOST", socket}, {"DB_PORT", port}, {"DB_USER", "rollbook"}, {"DB_NAME", db}};
  }
  void Start(const std::string& options) const {
    const std::string listen = tls.empty()
                                   ? " -c listen_addresses=''"
                                   : " -c listen_addresses=127.0.0.1 -c ssl=on -c ssl_cert_file=" + tls +
                                         "/server.crt -c ssl_key_file=" + tls + "/server.key";
    pgTool("pg_ctl -D '" + data + "' -l '" + log + "' -w -t 30 -o \"-p " + port + " -k " + socket + listen +
           " -c fsync=off -c full_page_writes=off " + options + "\" start");
  }
  void StopImmediately() const { pgTool("pg_ctl -D '" + data + "' -m immediate -w stop"); }
  void Promote() const { pgTool("pg_ctl -D '" + data + "' -w -t 30 promote"); }
};

// A primary and a synchronous standby made from it with pg_basebackup -R, in a directory of their own that
// goes with them, whatever the test did.
class ReplicatedPair {
 public:
  explicit ReplicatedPair(bool tls) {
    char pattern[] = "/tmp/rollbook-failover.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (tls) {
      tls_ = dir_ + "/tls";
      std::filesystem::create_directories(tls_);
      makeCertificates(tls_);
    }
    primary = node("primary", "6001");
    standby = node("standby", "6002");
    if (::geteuid() == 0) std::system(("chown -R postgres: '" + dir_ + "'").c_str());
    pgTool("initdb -D '" + primary.data + "' -U rollbook --auth=trust -E UTF8 --locale=C --no-sync");
    // On the command line, not in postgresql.conf, which the standby's copy would share: once promoted, the
    // standby waits for no standby of its own.
    primary.Start("-c wal_level=replica -c max_wal_senders=4 -c synchronous_standby_names='*'");
    primary_up_ = true;
    pgTool("pg_basebackup -h '" + primary.socket + "' -p " + primary.port + " -U rollbook -D '" +
           standby.data + "' -R -X stream -c fast --no-sync");
    standby.Start("-c hot_standby=on");
    standby_up_ = true;
  }
  ~ReplicatedPair() {
    for (auto [node, up] : {std::pair{&primary, primary_up_}, std::pair{&standby, standby_up_}}) {
      try {
        if (up) node->StopImmediately();
      } catch (const std::exception&) {  // already down
      }
    }
    std::filesystem::remove_all(dir_);
  }
  void KillPrimary() {
    primary.StopImmediately();
    primary_up_ = false;
  }
  std::string ServerLogs() const {
    std::string out;
    for (const Node* n : {&primary, &standby}) {
      std::ifstream in(n->log);
      out += "--- " + n->log + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // The authority that signed both servers' certificate; empty without TLS.
  std::string Authority() const { return tls_.empty() ? tls_ : tls_ + "/ca.crt"; }

  Node primary, standby;

 private:
  Node node(const std::string& name, const std::string& port) {
    std::filesystem::create_directories(dir_ + "/" + name + "-socket");
    return {dir_ + "/" + name, dir_ + "/" + name + "-socket", port, dir_ + "/" + name + ".log", tls_};
  }
  std::string dir_, tls_;
  bool primary_up_ = false, standby_up_ = false;
};

// Whether the standby streams from the primary and its acknowledgement is what a commit waits for.
bool Synchronous(const Node& primary) {
  ScopedEnv env(primary.Env("postgres"));
  TestDb db;
  return db.Scalar("SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") == "1";
}

// Writes from several threads, each a new assistant address of class 10, one after another; every write
// answered 200 is acknowledged, with the time its answer came.
class WriteLoad {
 public:
  WriteLoad(int port, int threads) : start_(Clock::now()) {
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([this, port, t] {
        for (int n = 0; !stop_; ++n) {
          const std::string email = "w" + std::to_string(t) + "-" + std::to_string(n) + "@uni.example";
          auto r = Fetch(port, "POST", "/v1/TA", {FaultTest::AuthHeader(1), "Content-Type: application/json"},
                         R"({"class_id":10,"email":")" + email + R"("})");
          const double answered = SecondsSince(start_);
          std::lock_guard lock(mutex_);
          if (r && r->status == 200) {
            acknowledged_.emplace_back(answered, email);
          } else {
            ++failed_;
            std::this_thread::sleep_for(20ms);  // no hammering while the database is away
          }
        }
      });
    }
  }
  ~WriteLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }
  double Now() const { return SecondsSince(start_); }
  std::size_t Acknowledged() {
    std::lock_guard lock(mutex_);
    return acknowledged_.size();
  }
  // The first acknowledgement that came at or after `since` (seconds of the load), if any.
  std::optional<double> FirstAckAfter(double since) {
    std::lock_guard lock(mutex_);
    std::optional<double> first;
    for (const auto& [at, email] : acknowledged_)
      if (at >= since && (!first || at < *first)) first = at;
    return first;
  }
  std::vector<std::string> AcknowledgedEmails() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& ack : acknowledged_) out.push_back(ack.second);
    return out;
  }
  int Failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  Clock::time_point start_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<std::pair<double, std::string>> acknowledged_;
  int failed_ = 0;
  std::vector<std::thread> workers_;
};

class Failover : public FaultTest {
 protected:
  void FailOverUnderLoad(bool tls);
};

TEST_F(Failover, WritesResumeOnThePromotedStandbyAndNoAcknowledgedWriteIsLost) {
  FailOverUnderLoad(/*tls=*/false);
}

TEST_F(Failover, OverVerifiedTlsToo) {
  FailOverUnderLoad(/*tls=*/true);
}

void Failover::FailOverUnderLoad(bool tls) {
  ReplicatedPair pair(tls);
  {
    ScopedEnv env(pair.primary.Env("postgres"));
    TestDb db;
    db.Exec("CREATE DATABASE rollbook");
  }
  {
    ScopedEnv env(pair.primary.Env("rollbook"));
    ASSERT_EQ(std::system(ROLLBOOK_BINARY " migrate >/dev/null"), 0);
    TestDb db;
    Seed(db);
  }
  bool synchronous = false;
  for (auto until = Clock::now() + 15s; !synchronous && Clock::now() < until;
       std::this_thread::sleep_for(50ms))
    synchronous = Synchronous(pair.primary);
  ASSERT_TRUE(synchronous) << "the standby never became synchronous\n" << pair.ServerLogs();

  // The standby first: connections must still go to the server that takes writes.
  std::map<std::string, std::string> settings{{"DB_HOST", pair.standby.socket + "," + pair.primary.socket},
                                              {"DB_PORT", pair.standby.port + "," + pair.primary.port},
                                              {"DB_CONNECT_TIMEOUT", "2"},
                                              {"DB_POOL_TIMEOUT", "2"},
                                              {"DB_STATEMENT_TIMEOUT", "5"}};
  if (tls) {
    settings["DB_HOST"] = "localhost,localhost";
    settings["DB_SSLMODE"] = "verify-full";
    settings["DB_SSLROOTCERT"] = pair.Authority();
  }
  auto service = Start(settings);
  WriteLoad load(service->Port(), 4);
  for (auto until = Clock::now() + 20s; load.Acknowledged() < 20 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(load.Acknowledged(), 20u) << "writes were not answered before the failover\n"
                                      << service->Stderr();

  pair.KillPrimary();
  const std::size_t before_kill = load.Acknowledged();
  std::this_thread::sleep_for(500ms);  // the outage: no server takes writes
  const double promote_began = load.Now();
  pair.standby.Promote();
  const double promoted = load.Now();
  std::optional<double> resumed;
  for (auto until = Clock::now() + 20s; !resumed && Clock::now() < until; std::this_thread::sleep_for(10ms))
    resumed = load.FirstAckAfter(promote_began);
  std::this_thread::sleep_for(500ms);  // some writes on the new primary too
  load.Stop();

  ASSERT_TRUE(resumed.has_value()) << "no write answered 20 s after the promotion\n" << service->Stderr();
  const double after_promotion = *resumed - promote_began;
  EXPECT_LT(after_promotion, kAnsweredAgainBound);

  const std::vector<std::string> acknowledged = load.AcknowledgedEmails();
  std::set<std::string> present;
  {
    ScopedEnv env(pair.standby.Env("rollbook"));
    TestDb db;
    for (const auto& row : db.Rows("SELECT email FROM assistant WHERE class_id = 10")) present.insert(row[0]);
    if (tls) {  // the service's connections to the new primary: every one over TLS
      const std::string plain = db.Scalar(
          "SELECT count(*) FILTER (WHERE NOT s.ssl) || '/' || count(*) FROM pg_stat_ssl s "
          "JOIN pg_stat_activity a USING (pid) WHERE a.client_port > 0 AND a.backend_type = 'client "
          "backend'");
      EXPECT_TRUE(plain.starts_with("0/") && plain != "0/0") << "plain/all connections: " << plain;
    }
  }
  std::vector<std::string> lost;
  for (const std::string& email : acknowledged)
    if (!present.contains(email)) lost.push_back(email);
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged writes missing, e.g. " << lost.front();
  std::printf(
      "[ failover%s ] first write answered %.2f s after the promotion began (pg_ctl promote took %.2f s); "
      "%zu "
      "writes acknowledged (%zu by the time the primary was down), %zu of them lost; %d requests failed\n",
      tls ? " over TLS" : "", after_promotion, promoted - promote_began, acknowledged.size(), before_kill,
      lost.size(), load.Failed());
  EXPECT_TRUE(service->Running());
}

}  // namespace
}  // namespace rollbook::test::fault
