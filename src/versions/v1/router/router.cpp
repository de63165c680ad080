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
#include "platform/db/pg_listener.h"
#include "platform/db/pg_pool.h"
#include "platform/log/log.h"
#include "versions/v1/controllers/assistant/assistant_controller.h"
#include "versions/v1/controllers/class/class_controller.h"
#include "versions/v1/controllers/common/http_io.h"
#include "versions/v1/controllers/docs/docs_controller.h"
#include "versions/v1/controllers/feed/changes_controller.h"
#include "versions/v1/controllers/student/student_controller.h"
#include "versions/v1/controllers/user/user_controller.h"
#include "versions/v1/models/mail/mail_domains.h"
#include "versions/v1/models/permission/permission_model.h"
#include "versions/v1/models/token/token_model.h"
#include "versions/v1/router/metric_families.h"
#include "versions/v1/router/routes.h"
#include "versions/v1/router/schema_version.h"

namespace rollbook::v1 {

// What start-up makes, kept for the life of the process.
struct Application::Parts {
  std::unique_ptr<db::PgPool> db;
  std::unique_ptr<db::PgPool> long_db;  // the long work's own connections
  std::unique_ptr<LongWork> long_work;
  crypto::RsaPrivateKey privKey;
  std::string jwt_key;
  bool is_dev = false;
  MailDomains domains;
  std::unique_ptr<TokenModel> tokens;
  std::unique_ptr<PermissionModel> permission;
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
  std::unique_ptr<ChangeFeed> feed;
  std::unique_ptr<db::PgListener> listener;  // wakes the feed's streams
  std::unique_ptr<ChangesController> changes_controller;
  DocsController docs_controller;
  std::unique_ptr<Controllers> controllers;
};

namespace {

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

// DB_MAX_CONNECTIONS shared out: the long work's share (LONG_WORK_MAX, at most all but one), and the rest for
// everything else; each has at least one.
struct PoolSizes {
  std::size_t requests = 0;
  std::size_t long_work = 0;
};
PoolSizes poolSizes(const Settings& settings) {
  const std::size_t total = settings.db.max_connections;
  const std::size_t wanted = settings.long_work_max;
  const std::size_t long_work = std::max<std::size_t>(1, std::min(wanted, total - 1));
  return {std::max<std::size_t>(1, total - long_work), long_work};
}

// A host on this machine: a socket directory, the default socket, or a loopback name or address.
bool isLocal(std::string_view host) {
  return host.empty() || host.starts_with('/') || host.starts_with('@') || host == "localhost" ||
         host == "::1" || host.starts_with("127.");
}

// A database on another machine is reached over a network that may not be ours: unless the server's
// certificate is checked against its name, anyone on the way may read the rosters or answer in the server's
// place.
void warnIfUnverified(const DatabaseSettings& db) {
  if (db.tls.mode == "verify-full") return;
  std::string_view hosts = db.host;
  while (true) {
    const std::size_t comma = hosts.find(',');
    const std::string_view host = hosts.substr(0, comma);
    if (!isLocal(host)) {
      log::Line(
          fmt::format("DB_SSLMODE is {}: the database server {} is not verified and may be impersonated; "
                      "use verify-full with DB_SSLROOTCERT",
                      db.tls.mode, host));
      return;
    }
    if (comma == std::string_view::npos) return;
    hosts.remove_prefix(comma + 1);
  }
}

// The pool of short requests, a slice per event loop, and the long work's, one slice for every loop, so that
// any loop's long work may take any of its connections. That slice lives on the last loop, which is destroyed
// last: a long request left suspended at the stop on another loop gives its connection back to a loop that is
// still there.
std::string connectionString(const DatabaseSettings& db) {
  return db::PgPool::ConnInfo(db.host, db.port, db.user, db.password, db.name, db.tls);
}

void initDB(Application::Parts& p, const Settings& settings, http::EventLoops& loops) {
  const DatabaseSettings& db = settings.db;
  std::string connStr = connectionString(db);
  warnIfUnverified(db);
  const PoolSizes sizes = poolSizes(settings);
  const db::PgDeadlines& deadlines = db.deadlines;
  p.db = std::make_unique<db::PgPool>(loops.Executors(), connStr, sizes.requests, deadlines);
  p.long_db =
      std::make_unique<db::PgPool>(loops.Executors().back(), std::move(connStr), sizes.long_work, deadlines);
  if (Status ping = runToCompletion(loops.First(), p.db->Ping()); !ping)
    log::Fatal("Cannot connect to DB: " + ping.error().text);
  CheckSchemaAtStart(db);
  p.long_work = std::make_unique<LongWork>(sizes.long_work, settings.long_work_wait);
}

// The shortest token key that starts without a warning: the size of an HMAC-SHA256 output.
constexpr std::size_t kMinTokenKeyBytes = 32;

// The token key must be set: with an empty key anyone could sign tokens. RFC 7518 asks for at least as many
// key bytes as the hash has (32 for HS256); a shorter key is weak, not open, so it only warns.
std::string loadTokenKey(const Settings& settings) {
  const std::string& key = settings.jwt_key;
  if (key.empty()) log::Fatal("JWT_KEY is not set");
  if (key.size() < kMinTokenKeyBytes) {
    log::Line(
        fmt::format("JWT_KEY has {} bytes; use at least {} random bytes", key.size(), kMinTokenKeyBytes));
  }
  return key;
}

MailDomains loadMailDomains(const Settings& settings) {
  MailDomains domains{settings.staff_mail_domain, settings.student_mail_domain};
  if (domains.staff.empty()) log::Fatal("STAFF_MAIL_DOMAIN is not set");
  if (domains.student.empty()) log::Fatal("STUDENT_MAIL_DOMAIN is not set");
  if (!domains.student.ends_with("." + domains.staff)) {
    log::Fatal(fmt::format("STUDENT_MAIL_DOMAIN \"{}\" is not a sub-domain of STAFF_MAIL_DOMAIN \"{}\"",
                           domains.student, domains.staff));
  }
  return domains;
}

// The change feed, and its one connection that listens for the classes' notifications (channel rollbook_feed,
// schema/migrations/0008_change_feed.sql) on the first loop. Its heartbeat also numbers the changes of runs
// whose service went away before ending them.
void initFeed(Application::Parts& p, const Settings& settings, http::EventLoops& loops) {
  p.feed = std::make_unique<ChangeFeed>(loops.Executors(), *p.db, settings.feed, EventStreamFormat());
  ChangeFeed& feed = *p.feed;
  db::PgListener::Events events{[&feed](std::string_view payload) {
                                  std::int64_t classID = 0;
                                  auto [end, error] = std::from_chars(
                                      payload.data(), payload.data() + payload.size(), classID);
                                  if (error == std::errc() && end == payload.data() + payload.size())
                                    feed.Heard(classID);
                                },
                                [&feed] { feed.HeardAll(); }};
  p.listener = std::make_unique<db::PgListener>(
      loops.Executors().front(), connectionString(settings.db), "rollbook listen", "rollbook_feed",
      "SELECT feed_close_abandoned()", settings.feed.recheck, std::move(events));
  p.listener->Start();
  p.changes_controller = std::make_unique<ChangesController>(feed, *p.permission);
}

}  // namespace

Application::Application(const Settings& settings, http::EventLoops& loops, log::BufferedOutput& stdout_lines)
    : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  initDB(p, settings, loops);
  auto key = crypto::LoadPkcs1PrivateKeyPem(settings.private_key);
  if (!key) log::Fatal("Failed to load private key: " + key.error().text);
  p.privKey = std::move(*key);
  p.jwt_key = loadTokenKey(settings);
  p.is_dev = settings.development;
  p.domains = loadMailDomains(settings);

  p.tokens = std::make_unique<TokenModel>(p.jwt_key);
  p.permission = std::make_unique<PermissionModel>(*p.db);
  p.class_model = std::make_unique<ClassModel>(
      *p.db, *p.long_db, [&stdout_lines](std::string_view line) { stdout_lines.Append(line); });
  p.class_service = std::make_unique<ClassService>(*p.class_model, *p.permission, p.domains, settings.roster,
                                                   static_cast<std::int64_t>(settings.history_page_changes));
  p.class_controller = std::make_unique<ClassController>(*p.class_service, *p.long_work);
  p.user_model = std::make_unique<UserModel>(*p.db, p.domains);
  p.user_service = std::make_unique<UserService>(*p.user_model, p.privKey, p.is_dev, p.jwt_key, p.domains);
  p.user_controller = std::make_unique<UserController>(*p.user_service, p.is_dev, settings.json_body_limit);
  p.assistant_model = std::make_unique<AssistantModel>(*p.db);
  p.assistant_service = std::make_unique<AssistantService>(*p.assistant_model, *p.permission);
  p.assistant_controller =
      std::make_unique<AssistantController>(*p.assistant_service, settings.json_body_limit);
  p.student_model = std::make_unique<StudentModel>(*p.db);
  p.student_service = std::make_unique<StudentService>(*p.student_model, *p.permission);
  p.student_controller = std::make_unique<StudentController>(*p.student_service, settings.json_body_limit);
  initFeed(p, settings, loops);
  p.controllers = std::make_unique<Controllers>(Controllers{*p.user_controller, *p.class_controller,
                                                            *p.assistant_controller, *p.student_controller,
                                                            *p.changes_controller, p.docs_controller});
}

Application::~Application() = default;

void Application::RegisterRoutes(http::Router& router) {
  RegisterRouteTable(router, *parts_->controllers, *parts_->tokens);
}

void Application::RegisterMetrics(metrics::Registry& registry) const {
  const Parts& p =
      *parts_;  // the application is never destroyed: the collector may run until the process ends
  registry.Add([&p](metrics::Exposition& out) {
    WritePoolFamilies(out, p.db->Stats() + p.long_db->Stats());
    WriteLongWorkFamilies(out, p.long_work->Snapshot());
    WriteRosterFamilies(out, p.class_service->Counts());
    WriteFeedFamilies(out, p.feed->Counters(), p.listener->Listening(), p.listener->Failures());
  });
}

void Application::StopStreams() {
  parts_->feed->Stop();
}

Task<bool> Application::Ready() const {
  using boost::asio::experimental::awaitable_operators::operator||;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  auto done =
      co_await (parts_->db->Ping() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return done.index() == 0 && std::get<0>(done).has_value();
}

}  // namespace rollbook::v1
