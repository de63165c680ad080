// Tools of the fault and load tests: a raw HTTP/1.1 client with deadlines (for partial heads, stalled bodies,
// keep-alive and closed connections), control of the scripts/with-pg cluster (restart, stop, start, SIGSTOP),
// and a fixture that starts the real binary with short deadlines and seeds a class.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/people.h"
#include "support/service.h"
#include "support/test_db.h"

namespace rollbook::test::fault {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Allowance for lateness on top of a time that a check bounds (a deadline of the service, a signal's effect):
// a machine that other builds load, and the sanitizer build (-O0 with AddressSanitizer and
// UndefinedBehaviorSanitizer, three to five times slower, with a leak check at exit). A bound this far past
// the deadline still tells an answer at the deadline from a wait without end.
inline constexpr std::chrono::seconds kSlack{6};

// Seconds since `start`, for messages and bounds.
double SecondsSince(Clock::time_point start);

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// One client connection to 127.0.0.1:port, non-blocking underneath; every wait has a deadline.
class Conn {
 public:
  explicit Conn(int port);  // connects; throws std::runtime_error when the connection is not made
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;

  // errno of a connect to 127.0.0.1:port that fails at once (ECONNREFUSED), 0 when it is made.
  static int TryConnect(int port);

  // Sends all of `data`, reading whatever the peer answers meanwhile; false when the peer closed or reset
  // the connection, or the deadline passed, before everything was sent.
  bool Send(std::string_view data, Clock::time_point deadline);
  // One whole answer (Content-Length, chunked, or up to the close); nullopt when the connection ends or the
  // deadline passes first. What follows the answer stays for the next call.
  std::optional<RawResponse> Read(Clock::time_point deadline);
  // Waits until the peer closes or resets the connection: true when it did before the deadline. Bytes that
  // arrive meanwhile are kept in Received().
  bool WaitClosed(Clock::time_point deadline);
  // Bytes received and not yet taken by Read().
  const std::string& Received() const { return buffer_; }
  bool PeerClosed() const { return closed_; }

 private:
  bool readSome(Clock::time_point deadline);  // false on close, reset or time out
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// The text of a request: Host, and Content-Length for a body or a method that has one; `extra` lines as
// given.
std::string RequestText(const std::string& method, const std::string& target,
                        const std::vector<std::string>& extra = {}, const std::string& body = {},
                        bool keep_alive = false);

// One request on a new connection ("Connection: close"); nullopt when no whole answer came by the deadline.
std::optional<RawResponse> Fetch(int port, const std::string& method, const std::string& target,
                                 const std::vector<std::string>& extra = {}, const std::string& body = {},
                                 std::chrono::milliseconds timeout = 10s);

// A multipart/form-data body of text fields and at most one file field; its Content-Type header line.
struct Multipart {
  std::string content_type;
  std::string body;
};
Multipart MultipartForm(const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& file_field, const std::string& filename, const std::string& file);

// The cluster that scripts/with-pg started, found through ROLLBOOK_PG_DIR. Its tools run as the postgres user
// when we are root.
class Cluster {
 public:
  static bool Known();       // ROLLBOOK_PG_DIR is set
  static std::string Dir();  // ROLLBOOK_PG_DIR
  // pg_ctl restart (fast): the same port and options, read by pg_ctl from postmaster.opts. Also starts a
  // stopped cluster that way. Throws when pg_ctl fails.
  static void Restart();
  static void Stop();  // pg_ctl stop (fast), waiting until it is down
  // The postmaster (first) and every process it started.
  static std::vector<pid_t> Processes();
  // Whether a connection to the cluster answers a query now.
  static bool Answers();
};

// Stops the cluster for its lifetime and starts it again when it ends, whatever happened in between.
class StoppedCluster {
 public:
  StoppedCluster();
  ~StoppedCluster();
  void Start();  // starts it again before the end of the scope
 private:
  bool stopped_ = false;
};

// SIGSTOPs the postmaster and then its processes; SIGCONTs them all when it ends, even when a test fails.
class StalledCluster {
 public:
  StalledCluster();
  ~StalledCluster();
  void Resume();
  const std::vector<pid_t>& Stopped() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// The process id of the one rollbook binary that this process started and that still runs; -1 when none.
pid_t ServicePid();

// A fixture whose tests start their own service with the settings they need, on a seeded database.
// Seed(): the teacher (user 1), the administrator, Ann and Bob (students of class 10, sections 100 and 101)
// and Cat (a student of no class) of support/people.h; class 10 with its two sections and group 110.
class FaultTest : public ::testing::Test {
 public:
  // "Bearer <token>" for the user with the given role claim, valid for a day; the header that carries it.
  static std::string TokenFor(std::int64_t user_id, const std::string& role = "teacher");
  static std::string AuthHeader(std::int64_t user_id) { return "Authentication: " + TokenFor(user_id); }

 protected:
  void SetUp() override;

  // A service against the test database with DefaultOptions() and `env` over them.
  static std::unique_ptr<Service> Start(const std::map<std::string, std::string>& env);
  static void Seed(TestDb& db);
};

// The answers a class roster listing may give when its database fails: the permission check refuses, or the
// listing reports its failure.
bool IsListingFailure(const RawResponse& r);
inline constexpr const char* kNoPermission = R"({"error":"You dont have permission"})";
inline constexpr const char* kFetchStudentsFailed = R"({"error":"Failed to fetch students"})";

// Whole lines of `text` that contain `needle`.
int CountLines(const std::string& text, const std::string& needle);

}  // namespace rollbook::test::fault
