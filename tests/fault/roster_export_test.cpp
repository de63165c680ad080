// The roster export of a large class to clients that stop reading part way: the file is one snapshot of the
// database however long the client takes, read whole into a spool at the database's pace, so that no client
// holds a database connection while it dawdles; a database failure while it is read is answered as a failure,
// never as a shorter file; and sixteen stalled exports leave everyone else served.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault_support.h"

namespace rollbook::test::fault {
namespace {

// Members of the class, each line about 1,530 bytes: some 9 MB, more than the service's and the client's
// socket buffers hold, so that the service waits for its client while the export is part way.
constexpr int kMembers = 6000;
constexpr int kStatementTimeoutSeconds = 1;
const std::string kExport = "/v1/class/roster?class_id=10";

// A client whose receive buffer is small, so that a pause in its reading soon stops the service's writes.
class SlowClient {
 public:
  explicit SlowClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("connect failed");
  }
  ~SlowClient() { Close(); }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  void Send(const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads until `received` holds at least `bytes` bytes, or the peer closes, or the deadline passes.
  void ReadAtLeast(std::size_t bytes, Clock::time_point deadline) {
    while (received.size() < bytes && readSome(deadline)) {
    }
  }
  // Reads until the peer closes the connection; false when the deadline passed first.
  bool ReadToEnd(Clock::time_point deadline) {
    while (readSome(deadline)) {
    }
    return closed_;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string received;

 private:
  bool readSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
};

// A chunked answer as received: the head, the body's bytes, and whether the last chunk came.
struct Chunked {
  std::string head;
  std::string body;
  bool complete = false;
};

Chunked Dechunk(const std::string& raw) {
  Chunked out;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  out.head = raw.substr(0, head_end + 2);
  std::size_t at = head_end + 4;
  for (;;) {
    const std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) return out;
    const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    if (size == 0) {
      out.complete = raw.compare(line_end, 4, "\r\n\r\n") == 0;
      return out;
    }
    if (raw.size() < line_end + 2 + size + 2) {
      out.body += raw.substr(line_end + 2);
      return out;
    }
    out.body += raw.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

int Lines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

class RosterExport : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    // Student ids 7000001 on, after the seeded two (6400005, 6400006) in byte order; long names.
    db_.Exec(
        "INSERT INTO \"user\" (id, email, name, picture) OVERRIDING SYSTEM VALUE SELECT 10000 + n, "
        "'m' || n || '@students.uni.example', 'Member ' || n || ' ' || repeat('n', 1500), '' "
        "FROM generate_series(1, " +
        std::to_string(kMembers) +
        ") AS n;"
        "INSERT INTO student SELECT 10000 + n, (7000000 + n)::text FROM generate_series(1, " +
        std::to_string(kMembers) +
        ") AS n;"
        "INSERT INTO class_student (class_id, user_id, section_id, group_id) SELECT 10, 10000 + n, "
        "100 + n % 2, 110 FROM generate_series(1, " +
        std::to_string(kMembers) + ") AS n;");
    // A request that finds every connection taken fails after two seconds, not ten.
    service_ =
        Start({{"DB_STATEMENT_TIMEOUT", std::to_string(kStatementTimeoutSeconds)}, {"DB_POOL_TIMEOUT", "2"}});
  }

  // The whole export as a client that reads at once gets it.
  std::string Export() {
    auto r = Fetch(service_->Port(), "GET", kExport, {AuthHeader(1)}, {}, 30s);
    if (!r || r->status != 200)
      return "no export: " + (r ? std::to_string(r->status) + " " + r->body : "none");
    return r->body;
  }

  // Database sessions in a transaction other than the test's own: an export part way would hold one.
  std::string OpenTransactions() {
    return db_.Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid() AND xact_start IS NOT NULL");
  }

  // Starts the export on `client`, reads its head and first `bytes` and stops reading.
  void StallExport(SlowClient& client, std::size_t bytes = 64 * 1024) {
    client.Send(RequestText("GET", kExport, {AuthHeader(1)}));
    client.ReadAtLeast(bytes, Clock::now() + 10s);
  }

  TestDb db_;
  std::unique_ptr<Service> service_;
};

// While the client holds the export up, the export holds no database connection or transaction: a change
// committed meanwhile is not in the file, even in the part not yet sent. A later export sees it.
TEST_F(RosterExport, TheFileIsOneSnapshotAndTheClientHoldsNoConnection) {
  const std::string before = Export();
  ASSERT_EQ(Lines(before), kMembers + 3) << before.substr(0, 200);

  SlowClient client(service_->Port());
  StallExport(client);
  ASSERT_GE(client.received.size(), 64u * 1024) << "the export did not begin";
  EXPECT_EQ(OpenTransactions(), "0") << "the export keeps a transaction open while its client dawdles";
  // Members that sort first and last removed, one that sorts first added, one in the middle renamed.
  db_.Exec(R"sql(
    DELETE FROM class_student WHERE class_id = 10 AND user_id IN (5, 10000 + )sql" +
           std::to_string(kMembers) + R"sql();
    INSERT INTO "user" (id, email, name, picture) OVERRIDING SYSTEM VALUE
      VALUES (9999, 'first@students.uni.example', 'First', '');
    INSERT INTO student VALUES (9999, '1');
    INSERT INTO class_student (class_id, user_id, section_id) VALUES (10, 9999, 100);
    UPDATE "user" SET name = 'Renamed' WHERE id = 10000 + )sql" +
           std::to_string(kMembers / 2) + ";");
  // Past the statement deadline and the server's own timeout a second after it: nothing is left to fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(kStatementTimeoutSeconds * 1000 + 1500));

  ASSERT_TRUE(client.ReadToEnd(Clock::now() + 30s));
  const Chunked got = Dechunk(client.received);
  EXPECT_TRUE(got.head.starts_with("HTTP/1.1 200 ")) << got.head;
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body, before);

  const std::string after = Export();
  EXPECT_EQ(Lines(after), kMembers + 2);
  EXPECT_TRUE(after.starts_with("ID,Name (English),Section,Group\r\n1,First,1,\r\n6400006,Bob Roe,2,\r\n"))
      << after.substr(0, 200);
  EXPECT_NE(after.find("\r\n" + std::to_string(7000000 + kMembers / 2) + ",Renamed,"), std::string::npos);
}

// The export's database session ends while the roster is read (held at a lock, then terminated): the answer
// is a failure, not a shorter file; the next export is whole again.
TEST_F(RosterExport, ADatabaseFailureWhileReadingIsAnsweredAsAFailure) {
  const std::string before = Export();
  ASSERT_EQ(Lines(before), kMembers + 3);

  TestDb locker;
  locker.Exec("BEGIN; LOCK TABLE class_student IN ACCESS EXCLUSIVE MODE");
  std::optional<RawResponse> answer;
  std::thread exporting([&] { answer = Fetch(service_->Port(), "GET", kExport, {AuthHeader(1)}, {}, 30s); });
  std::string pid;
  for (const auto deadline = Clock::now() + 10s; pid.empty() && Clock::now() < deadline;) {
    pid = db_.Scalar(
        "SELECT coalesce(max(pid)::text, '') FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND pid <> pg_backend_pid()");
    std::this_thread::sleep_for(10ms);
  }
  if (!pid.empty()) db_.Exec("SELECT pg_terminate_backend(" + pid + ")");
  locker.Exec("ROLLBACK");
  exporting.join();
  ASSERT_FALSE(pid.empty()) << "the export never waited at the lock";
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500) << answer->body.substr(0, 200);
  EXPECT_EQ(answer->body, R"({"error":"Failed to export roster"})");
  EXPECT_EQ(Export(), before);
}

// Sixteen clients (one more than the pool's connections for requests) each take the first kilobyte of the
// export and stop reading. Everyone else is served meanwhile, and the instance stays ready.
TEST_F(RosterExport, StalledExportsLeaveEveryoneElseServed) {
  std::vector<std::unique_ptr<SlowClient>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<SlowClient>(service_->Port()));
    StallExport(*stalled.back(), 1024);
    ASSERT_FALSE(stalled.back()->received.empty()) << "export " << i << " did not begin";
  }
  EXPECT_EQ(OpenTransactions(), "0") << "stalled exports hold transactions";
  int served = 0;
  std::vector<double> seconds;
  for (int i = 0; i < 50; ++i) {
    const auto asked = Clock::now();
    auto r = Fetch(service_->Port(), "GET", "/v1/student?class_id=10", {AuthHeader(1)}, {}, 20s);
    seconds.push_back(SecondsSince(asked));
    served += r && r->status == 200;
  }
  EXPECT_EQ(served, 50) << "requests failed while exports stalled";
  std::sort(seconds.begin(), seconds.end());
  std::cout << "GET /v1/student beside 16 stalled exports: median " << seconds[25] * 1000 << " ms, slowest "
            << seconds.back() * 1000 << " ms\n";
  auto ready = Fetch(service_->Port(), "GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200);
  // Each stalled export is still whole once read.
  ASSERT_TRUE(stalled.front()->ReadToEnd(Clock::now() + 30s));
  EXPECT_TRUE(Dechunk(stalled.front()->received).complete);
}

}  // namespace
}  // namespace rollbook::test::fault
