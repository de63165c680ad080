#include "versions/v1/router/router.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/crypto/rsa.h"
#include "platform/db/pg_pool.h"
#include "platform/dotenv/env.h"
#include "platform/log/log.h"
#include "versions/v1/controllers/assistant/assistant_controller.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/common/http_io.h"
#include "versions/v1/controllers/docs/docs_controller.h"
#include "versions/v1/controllers/student/student_controller.h"
#include "versions/v1/controllers/user/user_controller.h"
#include "versions/v1/models/utils/mail_domains.h"
#include "versions/v1/models/utils/utils_model.h"
#include "versions/v1/router/metric_families.h"
#include "versions/v1/router/routes.h"
#include "versions/v1/router/schema_version.h"

namespace rollbook::v1 {
namespace {

using dotenv::Env;

// Connections the pool opens at most, unless DB_MAX_CONNECTIONS says otherwise. PostgreSQL serves this
// service's statements best with a few connections per core; many more only make the server slower.
constexpr std::size_t kDefaultMaxConnections = 16;
// Long work at once, each with a connection of its own taken from DB_MAX_CONNECTIONS, unless LONG_WORK_MAX
// says otherwise; and how long a caller beyond waits for its turn (LONG_WORK_WAIT).
constexpr std::size_t kDefaultLongWork = 4;
constexpr std::uint64_t kDefaultLongWorkWaitSeconds = 5;

// The shortest token key that starts without a warning: the size of an HMAC-SHA256 output.
constexpr std::size_t kMinTokenKeyBytes = 32;

// Changes a page of a class's history holds at most, unless HISTORY_PAGE_CHANGES says otherwise: a page of an
// import's changes is then about a quarter of a megabyte.
constexpr std::uint64_t kDefaultHistoryPageChanges = 1000;

// What start-up makes, kept for the life of the process.
struct Process {
  std::unique_ptr<db::PgPool> db;
  std::unique_ptr<db::PgPool> long_db;  // the long work's own connections
  std::unique_ptr<LongWork> long_work;
  crypto::RsaPrivateKey privKey;
  std::string jwt_key;
  bool is_dev = false;
  MailDomains domains;
  std::unique_ptr<UtilsModel> utils;
  std::unique_ptr<ClassModel> class_model;
  std::unique_ptr<ClassService> class_service;
  std::unique_ptr<ClassController> class_controller;
  std::unique_ptr<UserModel> user_model;
  std::unique_ptr<UserService> user_service;
  std::unique_ptr<UserController> user_controller;
  std::unique_ptr<AssistantModel> assistant_model;
  std::unique_ptr<AssistantService> assistant_service;
  std::unique_ptr<AssistantController> assistant_controller;
  std::unique_ptr<StudentModel> student_model;
  std::unique_ptr<StudentService> student_service;
  std::unique_ptr<StudentController> student_controller;
  DocsController docs_controller;
  std::unique_ptr<Controllers> controllers;
};

// Never destroyed: the pool's connections belong to the event loops in main, which may end first.
Process& process() {
  static Process& p = *new Process;
  return p;
}

// Drives one start-up coroutine to its end on the not yet serving io_context.
template <class T>
T runToCompletion(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::uint64_t positive(const char* name, std::uint64_t fallback) {
  auto value = dotenv::EnvPositive(name, fallback);
  if (!value) log::Fatal(value.error().text);
  return *value;
}

// DB_CONNECT_TIMEOUT, DB_POOL_TIMEOUT and DB_STATEMENT_TIMEOUT, in seconds.
db::PgDeadlines dbDeadlines() {
  using std::chrono::seconds;
  db::PgDeadlines deadlines;
  deadlines.connect = seconds(positive("DB_CONNECT_TIMEOUT", 5));
  deadlines.pool_wait = seconds(positive("DB_POOL_TIMEOUT", 10));
  deadlines.statement = seconds(positive("DB_STATEMENT_TIMEOUT", 30));
  return deadlines;
}

// HISTORY_PAGE_CHANGES; a larger value than the database's integers hold counts as their largest less one.
std::int64_t historyPageChanges() {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max() - 1;
  return static_cast<std::int64_t>(
      std::min(positive("HISTORY_PAGE_CHANGES", kDefaultHistoryPageChanges), kLargest));
}

// DB_MAX_CONNECTIONS shared out: the long work's share (LONG_WORK_MAX, at most all but one), and the rest for
// everything else; each has at least one.
struct PoolSizes {
  std::size_t requests = 0;
  std::size_t long_work = 0;
};
PoolSizes poolSizes() {
  const std::size_t total = positive("DB_MAX_CONNECTIONS", kDefaultMaxConnections);
  const std::size_t wanted = positive("LONG_WORK_MAX", kDefaultLongWork);
  const std::size_t long_work = std::max<std::size_t>(1, std::min(wanted, total - 1));
  return {std::max<std::size_t>(1, total - long_work), long_work};
}

// The pool of short requests, a slice per event loop, and the long work's, one slice for every loop, so that
// any loop's long work may take any of its connections. That slice lives on the last loop, which is destroyed
// last: a long request left suspended at the stop on another loop gives its connection back to a loop that is
// still there.
void initDB(Process& p, http::EventLoops& loops) {
  std::string connStr = db::PgPool::ConnInfo(Env("DB_HOST"), Env("DB_PORT"), Env("DB_USER"),
                                             Env("DB_PASSWORD"), Env("DB_NAME"));
  const PoolSizes sizes = poolSizes();
  const db::PgDeadlines deadlines = dbDeadlines();
  p.db = std::make_unique<db::PgPool>(loops.Executors(), connStr, sizes.requests, deadlines);
  p.long_db =
      std::make_unique<db::PgPool>(loops.Executors().back(), std::move(connStr), sizes.long_work, deadlines);
  if (Status ping = runToCompletion(loops.First(), p.db->Ping()); !ping)
    log::Fatal("Cannot connect to DB: " + ping.error().text);
  CheckSchemaAtStart();
  p.long_work = std::make_unique<LongWork>(
      sizes.long_work, std::chrono::seconds(positive("LONG_WORK_WAIT", kDefaultLongWorkWaitSeconds)));
}

Result<crypto::RsaPrivateKey> loadPrivateKeyFromEnv() {
  return crypto::LoadPkcs1PrivateKeyPem(Env("PRIVATE_KEY"));
}

// The token key must be set: with an empty key anyone could sign tokens. RFC 7518 asks for at least as many
// key bytes as the hash has (32 for HS256); a shorter key is weak, not open, so it only warns.
std::string loadTokenKey() {
  std::string key = Env("JWT_KEY");
  if (key.empty()) log::Fatal("JWT_KEY is not set");
  if (key.size() < kMinTokenKeyBytes) {
    log::Line(
        fmt::format("JWT_KEY has {} bytes; use at least {} random bytes", key.size(), kMinTokenKeyBytes));
  }
  return key;
}

MailDomains loadMailDomains() {
  MailDomains domains{Env("STAFF_MAIL_DOMAIN"), Env("STUDENT_MAIL_DOMAIN")};
  if (domains.staff.empty()) log::Fatal("STAFF_MAIL_DOMAIN is not set");
  if (domains.student.empty()) log::Fatal("STUDENT_MAIL_DOMAIN is not set");
  if (!domains.student.ends_with("." + domains.staff)) {
    log::Fatal(fmt::format("STUDENT_MAIL_DOMAIN \"{}\" is not a sub-domain of STAFF_MAIL_DOMAIN \"{}\"",
                           domains.student, domains.staff));
  }
  return domains;
}

}  // namespace

bool IsDevelopment() {
  return process().is_dev;
}

void RegisterMetrics(metrics::Registry& registry) {
  const Process& p = process();  // never destroyed: the collector may run until the process ends
  registry.Add([&p](metrics::Exposition& out) {
    WritePoolFamilies(out, p.db->Stats() + p.long_db->Stats());
    WriteLongWorkFamilies(out, p.long_work->Snapshot());
    WriteRosterFamilies(out, p.class_service->Counts());
  });
}

Task<bool> Ready() {
  using boost::asio::experimental::awaitable_operators::operator||;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  auto done =
      co_await (process().db->Ping() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return done.index() == 0 && std::get<0>(done).has_value();
}

void RegisterRoutes(http::Router& router, http::EventLoops& loops, log::BufferedOutput& stdout_lines) {
  Process& p = process();
  initDB(p, loops);
  auto key = loadPrivateKeyFromEnv();
  if (!key) log::Fatal("Failed to load private key: " + key.error().text);
  p.privKey = std::move(*key);
  p.jwt_key = loadTokenKey();
  p.is_dev = Env("SERVICE_ENV") == "development";
  p.domains = loadMailDomains();
  LoadJsonBodyLimit();
  LoadRosterLimits();
  const std::int64_t history_page_changes = historyPageChanges();

  p.utils = std::make_unique<UtilsModel>(*p.db, p.jwt_key);
  p.class_model = std::make_unique<ClassModel>(
      *p.db, *p.long_db, [&stdout_lines](std::string_view line) { stdout_lines.Append(line); });
  p.class_service = std::make_unique<ClassService>(*p.class_model, *p.utils, p.domains, history_page_changes);
  p.class_controller = std::make_unique<ClassController>(*p.class_service, *p.long_work);
  p.user_model = std::make_unique<UserModel>(*p.db, p.domains);
  p.user_service = std::make_unique<UserService>(*p.user_model, p.privKey, p.is_dev, p.jwt_key, p.domains);
  p.user_controller = std::make_unique<UserController>(*p.user_service, p.is_dev);
  p.assistant_model = std::make_unique<AssistantModel>(*p.db);
  p.assistant_service = std::make_unique<AssistantService>(*p.assistant_model, *p.utils);
  p.assistant_controller = std::make_unique<AssistantController>(*p.assistant_service);
  p.student_model = std::make_unique<StudentModel>(*p.db);
  p.student_service = std::make_unique<StudentService>(*p.student_model, *p.utils);
  p.student_controller = std::make_unique<StudentController>(*p.student_service);
  p.controllers = std::make_unique<Controllers>(Controllers{*p.user_controller, *p.class_controller,
                                                            *p.assistant_controller, *p.student_controller,
                                                            p.docs_controller});
  RegisterRouteTable(router, *p.controllers, *p.utils);
}

}  // namespace rollbook::v1
