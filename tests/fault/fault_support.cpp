/*
 * Gives the fault tests raw HTTP over loopback sockets and ways to stop, stall or restart the test
 * PostgreSQL cluster. A request goes from RequestText through Conn::Send; answers gather in the
 * connection's buffer, and parseAnswer cuts whole ones off its front for Conn::Read. The cluster
 * helpers find the server through ROLLBOOK_PG_DIR and drive it with pg_ctl or signals, with guard
 * objects that bring it back when they go out of scope. FaultTest checks that the cluster answers,
 * then resets and seeds the database before a test starts its service.
 */
#include "fault/fault_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <libpq-fe.h>

namespace rollbook::test::fault {
namespace {

std::string lower(std::string text) {
  // std::tolower is undefined for a negative char, so each byte passes through unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Milliseconds left for poll, from 0 to 60000. Less than a whole millisecond also gives 0, which
// callers take as the deadline reached; a longer wait is cut to a minute, and their loops then
// poll again.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Returns the descriptor, or the negated errno on failure, so one int carries both. The connect
// itself blocks; O_NONBLOCK is set only afterwards, for callers that go on to poll.
int connectTo(int port, bool nonblocking_result) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    return -error;
  }
  if (nonblocking_result) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Parses one answer at the start of `buffer`: its length in bytes when whole, 0 when more is needed.
// `at_end`: the connection has ended, so an answer without a length ends here.
size_t parseAnswer(const std::string& buffer, bool at_end, RawResponse& out) {
  size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  RawResponse r;
  std::istringstream head(buffer.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // The shortest status line accepted is like "HTTP/1.1 200", 12 characters; the code starts at
  // offset 9, after "HTTP/1.1 ".
  if (line.size() < 12 || !line.starts_with("HTTP/1."))
    throw std::runtime_error("not an HTTP answer: " + line);
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are stored in lower case because RawResponse::Header looks them up exactly as given.
    r.headers.emplace(lower(line.substr(0, colon)), value);
  }
  size_t pos = head_end + 4;
  if (lower(r.Header("transfer-encoding")).find("chunked") != std::string::npos) {
    while (true) {
      size_t eol = buffer.find("\r\n", pos);
      if (eol == std::string::npos) return 0;
      // The size is hexadecimal: "1a" means 26 bytes. stoul stops at the first character that is
      // no hex digit, so an extension after ';' is ignored.
      size_t size = std::stoul(buffer.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      if (size == 0) {
        size_t end = buffer.find("\r\n", pos);  // no trailers are expected
        if (end == std::string::npos) return 0;
        out = std::move(r);
        return end + 2;
      }
      // The chunk counts only once its closing CRLF is here too. Returning 0 drops the partial
      // result; the next call parses again from the start of the buffer, and `out` is untouched
      // until the answer is whole.
      if (buffer.size() < pos + size + 2) return 0;
      r.body.append(buffer, pos, size);
      pos += size + 2;
    }
  }
  std::string length = r.Header("content-length");
  if (!length.empty()) {
    size_t n = std::stoul(length);
    if (buffer.size() < pos + n) return 0;
    r.body = buffer.substr(pos, n);
    out = std::move(r);
    return pos + n;
  }
  // With neither length header, these statuses end at the blank line. A 100 Continue thus comes
  // out of Conn::Read as an answer of its own, and the final answer stays in the buffer.
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    out = std::move(r);
    return pos;
  }
  // Without a length the body runs until the peer closes, so it can't be called whole before then.
  if (!at_end) return 0;
  r.body = buffer.substr(pos);
  out = std::move(r);
  return buffer.size();
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// Runs a pg_ctl command for the cluster, as the postgres user when we are root; its exit status.
int pgCtl(const std::string& args) {
  const std::string dir = Cluster::Dir();
  std::string command = "cd / && ";
  // runuser keeps the working directory, which the postgres user may not be allowed to enter;
  // hence the cd to / first.
  if (::geteuid() == 0) command += "runuser -u postgres -- ";
  command += "/usr/lib/postgresql/15/bin/pg_ctl -D '" + dir + "/data' -l '" + dir + "/server.log' " + args +
             " >/dev/null 2>&1";
  // This is the raw wait status: an exit code of 1 comes back as 256. Callers only compare it with
  // 0 and print it.
  return std::system(command.c_str());
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and
  // parentheses, so fields are counted from the last ')'. A process that has already gone gives
  // empty text and -1.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(paren + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// A snapshot: a listed process may end before the caller looks at it, so parentOf and ServicePid
// tolerate a missing /proc entry.
std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string RawResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Conn::Conn(int port) {
  fd_ = connectTo(port, true);
  if (fd_ < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(-fd_));
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs
// here.
Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), closed_(other.closed_) {}

// Returns 0 when the port accepts a connection, otherwise the positive errno, such as
// ECONNREFUSED.
int Conn::TryConnect(int port) {
  int fd = connectTo(port, false);
  if (fd < 0) return -fd;
  ::close(fd);
  return 0;
}

// Appends what has arrived to the buffer. False means either the deadline or the end of the
// connection; closed_ tells them apart. It tries recv before looking at the clock, so bytes
// already here are taken even after the deadline.
bool Conn::readSome(Clock::time_point deadline) {
  if (closed_) return false;
  while (true) {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    // An orderly close and a hard error such as a reset both count as closed; only "nothing yet"
    // and an interrupted call go on to poll.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int timeout = msUntil(deadline);
    if (timeout == 0) return false;
    ::poll(&p, 1, timeout);
  }
}

bool Conn::Send(std::string_view data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would end the
    // whole test process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // Waits for input as well as room to write: a server may answer before it has read the whole
    // body, and those bytes are kept for Read.
    pollfd p{fd_, POLLOUT | POLLIN, 0};
    int timeout = msUntil(deadline);
    if (timeout == 0) return false;
    ::poll(&p, 1, timeout);
    if (p.revents & POLLIN) {
      // An early answer (or the close) while the rest of the request is still unsent.
      char chunk[65536];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) buffer_.append(chunk, static_cast<size_t>(got));
      if (got == 0) {
        closed_ = true;
        return false;
      }
    }
    if (p.revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

std::optional<RawResponse> Conn::Read(Clock::time_point deadline) {
  while (true) {
    RawResponse r;
    if (size_t used = parseAnswer(buffer_, closed_, r); used > 0) {
      buffer_.erase(0, used);
      return r;
    }
    // The connection may have closed inside readSome, after the parse above ran with closed_ still
    // false. Parsing once more with at_end set completes a body that has no length.
    if (closed_ || !readSome(deadline)) {
      if (closed_) {
        if (size_t used = parseAnswer(buffer_, true, r); used > 0) {
          buffer_.erase(0, used);
          return r;
        }
      }
      return std::nullopt;
    }
  }
}

// Bytes that arrive while waiting stay in the buffer, where Read can still find them. False means
// the deadline came first.
bool Conn::WaitClosed(Clock::time_point deadline) {
  while (!closed_) {
    if (!readSome(deadline) && !closed_) return false;
  }
  return true;
}

std::string RequestText(const std::string& method, const std::string& target,
                        const std::vector<std::string>& extra, const std::string& body, bool keep_alive) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!keep_alive) text += "Connection: close\r\n";
  for (const std::string& line : extra) text += line + "\r\n";
  // These methods announce their length even for an empty body, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "DELETE")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::optional<RawResponse> Fetch(int port, const std::string& method, const std::string& target,
                                 const std::vector<std::string>& extra, const std::string& body,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  try {
    Conn conn(port);
    // The result of Send is ignored on purpose: a server may refuse a request midway, and its
    // answer is then still there to read. Both steps share one deadline.
    conn.Send(RequestText(method, target, extra, body), deadline);
    return conn.Read(deadline);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

Multipart MultipartForm(const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& file_field, const std::string& filename, const std::string& file) {
  // The boundary is fixed, so field values and file contents must not contain it.
  const std::string boundary = "fault-test-boundary-7f3a9c";
  Multipart form;
  form.content_type = "Content-Type: multipart/form-data; boundary=" + boundary;
  for (const auto& [name, value] : fields)
    form.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                 value + "\r\n";
  if (!file_field.empty())
    form.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file_field +
                 "\"; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                 file + "\r\n";
  form.body += "--" + boundary + "--\r\n";
  return form;
}

bool Cluster::Known() {
  return !env("ROLLBOOK_PG_DIR").empty();
}

std::string Cluster::Dir() {
  std::string dir = env("ROLLBOOK_PG_DIR");
  if (dir.empty()) throw std::runtime_error("ROLLBOOK_PG_DIR is not set: run under scripts/with-pg");
  return dir;
}

void Cluster::Restart() {
  if (int rc = pgCtl("-w -t 30 -m fast restart"); rc != 0)
    throw std::runtime_error("pg_ctl restart failed: " + std::to_string(rc));
}

void Cluster::Stop() {
  if (int rc = pgCtl("-w -t 30 -m fast stop"); rc != 0)
    throw std::runtime_error("pg_ctl stop failed: " + std::to_string(rc));
}

// The first line of postmaster.pid is the postmaster's pid; the server's other processes are its
// direct children. The postmaster comes first in the result, which StalledCluster relies on.
std::vector<pid_t> Cluster::Processes() {
  std::ifstream in(Dir() + "/data/postmaster.pid");
  pid_t postmaster = -1;
  if (!(in >> postmaster) || postmaster <= 0) throw std::runtime_error("no postmaster.pid");
  std::vector<pid_t> pids{postmaster};
  for (pid_t pid : allPids())
    if (parentOf(pid) == postmaster) pids.push_back(pid);
  return pids;
}

bool Cluster::Answers() {
  std::string conninfo = "host='" + env("DB_HOST") + "' port='" + env("DB_PORT") + "' user='" +
                         env("DB_USER") + "' password='" + env("DB_PASSWORD") + "' dbname='" +
                         env("DB_NAME") + "' connect_timeout=2";
  // connect_timeout bounds only the connecting; the query below has no limit of its own.
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* result = PQexec(conn, "SELECT 1");
    ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
  }
  // libpq needs PQfinish even when the connection failed, to free the object.
  PQfinish(conn);
  return ok;
}

StoppedCluster::StoppedCluster() {
  Cluster::Stop();
  stopped_ = true;
}

StoppedCluster::~StoppedCluster() {
  try {
    // An exception must not leave a destructor, so a failed start is reported as a test failure
    // instead.
    Start();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

void StoppedCluster::Start() {
  if (!stopped_) return;
  // Cleared before the attempt, so that when a test's own Start call throws, the destructor
  // doesn't try again.
  stopped_ = false;
  Cluster::Restart();  // pg_ctl restart starts a stopped cluster with the options it last ran with
}

StalledCluster::StalledCluster() {
  // This first listing serves only to find the postmaster; children are listed again once it is
  // frozen. Stopped processes keep their sockets open, so clients meet silence and not a refused
  // connection.
  std::vector<pid_t> pids = Cluster::Processes();
  // The postmaster first, so that it starts nothing more while its processes are listed and stopped.
  ::kill(pids.front(), SIGSTOP);
  pids_.push_back(pids.front());
  try {
    for (pid_t pid : Cluster::Processes())
      if (pid != pids.front() && ::kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
  } catch (...) {
    Resume();  // no destructor runs for a constructor that throws
    throw;
  }
}

StalledCluster::~StalledCluster() {
  Resume();
}

void StalledCluster::Resume() {
  for (pid_t pid : pids_) ::kill(pid, SIGCONT);
  // Emptied so that a second call, such as the destructor's after an explicit Resume, signals
  // nothing, not even a pid since reused.
  pids_.clear();
}

pid_t ServicePid() {
  pid_t found = -1;
  for (pid_t pid : allPids()) {
    if (parentOf(pid) != ::getpid()) continue;
    std::error_code ignored;
    // The error_code form doesn't throw when the process has just ended; the path is then empty
    // and matches nothing.
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
    if (exe == std::filesystem::path(ROLLBOOK_BINARY)) found = pid;
  }
  return found;
}

void FaultTest::SetUp() {
  // A failed ASSERT returns from SetUp at once, and googletest then skips the test body, so
  // nothing touches a database that isn't there.
  ASSERT_TRUE(Cluster::Known()) << "ROLLBOOK_PG_DIR is not set: run under scripts/with-pg";
  ASSERT_TRUE(Cluster::Answers()) << "the test database does not answer";
  TestDb db;
  db.Reset();
  Seed(db);
}

std::unique_ptr<Service> FaultTest::Start(const std::map<std::string, std::string>& env) {
  ServiceOptions options = DefaultOptions();
  // The test's settings are applied last and replace defaults of the same name.
  for (const auto& [name, value] : env) options.env[name] = value;
  return std::make_unique<Service>(std::move(options));
}

std::string FaultTest::TokenFor(std::int64_t user_id, const std::string& role) {
  return AccessTokenFor(user_id, role);
}

// Needs empty tables, since the ids are fixed for tests to name. The closing setval moves the
// sequences to 5000, so rows added later get ids from 5001 and don't collide with these.
void FaultTest::Seed(TestDb& db) {
  db.Exec(PeopleSql({kTeacher, kAdmin, kAnn, kBob, kCat}) + R"sql(
    INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE VALUES
      (10, 261, 'Ten', 1, 2024, 1);
    INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (100, 10, 1), (101, 10, 2);
    INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES (110, 10, 'A');
    INSERT INTO class_student (id, class_id, user_id, section_id, group_id) OVERRIDING SYSTEM VALUE VALUES
      (1000, 10, 5, 100, 110), (1001, 10, 6, 101, NULL);
    SELECT setval(pg_get_serial_sequence(t, 'id'), 5000)
      FROM unnest(ARRAY['"user"', 'picture', 'class', 'section', '"group"', 'class_student']) AS t;
  )sql");
}

// Status and body must match as a pair: a 500 with another text is not counted as a listing
// failure.
bool IsListingFailure(const RawResponse& r) {
  return (r.status == 401 && r.body == kNoPermission) || (r.status == 500 && r.body == kFetchStudentsFailed);
}

// Counts lines, not occurrences: a line that holds `needle` twice adds one.
int CountLines(const std::string& text, const std::string& needle) {
  int count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

}  // namespace rollbook::test::fault
