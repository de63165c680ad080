// Start-up of the real binary: settings, .env, the fatal errors and their exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/migrations.h"
#include "support/http_client.h"
#include "support/keys.h"
#include "support/service.h"
#include "support/test_db.h"

namespace rollbook::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every message of the service's own is "YYYY/MM/DD HH:MM:SS message".
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// One start that must fail: `changes` is laid over DefaultOptions() and `message` must appear on
// standard error. `name` labels the trace, and one name also selects an extra check in the loop,
// so renaming that case would silently drop the check.
struct Fatal {
  std::string name;
  std::map<std::string, std::string> changes;  // "" removes the variable
  std::string message;
};

TEST(Startup, FatalErrorsLogTheirMessageAndExitWithStatusOne) {
  // The same key works in its PKCS#1 form, as KeyWithLeadingTextStarts shows; here only the
  // encoding is wrong. The expected message stops at the common prefix.
  std::string pkcs8 = TestKey().pkcs8_pem;
  std::string closed_port = std::to_string(FreePort());
  for (const Fatal& c : std::vector<Fatal>{
           {"database unreachable and key missing",
            {{"DB_PORT", closed_port}, {"PRIVATE_KEY", ""}},
            "Cannot connect to DB: "},
           {"key missing",
            {{"PRIVATE_KEY", ""}},
            "Failed to load private key: failed to parse PEM block containing the private key"},
           {"no PEM block",
            {{"PRIVATE_KEY", "not a key"}},
            "Failed to load private key: failed to parse PEM block containing the private key"},
           {"PKCS#8 key", {{"PRIVATE_KEY", pkcs8}}, "Failed to load private key: "},
           {"staff domain missing", {{"STAFF_MAIL_DOMAIN", ""}}, "STAFF_MAIL_DOMAIN"},
           {"student domain missing", {{"STUDENT_MAIL_DOMAIN", ""}}, "STUDENT_MAIL_DOMAIN"},
           {"student domain outside the staff domain",
            {{"STUDENT_MAIL_DOMAIN", "students.other.example"}},
            "is not a sub-domain of STAFF_MAIL_DOMAIN"},
           {"bad pool size", {{"DB_MAX_CONNECTIONS", "0"}}, "DB_MAX_CONNECTIONS"},
           {"no grace",
            {{"SHUTDOWN_GRACE", "0"}},
            "SHUTDOWN_GRACE must be a whole number above 0, not \"0\""},
           {"negative shutdown delay",
            {{"SHUTDOWN_DELAY", "-1"}},
            "SHUTDOWN_DELAY must be a whole number, not \"-1\""},
           {"database ports matching neither one host nor each",
            {{"DB_HOST", "127.0.0.1,127.0.0.1"}, {"DB_PORT", "1,2,3"}},
            "Cannot connect to DB: could not match 3 port numbers to 2 hosts"},
           {"token key missing", {{"JWT_KEY", ""}}, "JWT_KEY is not set"},
           {"listen address not an address",
            {{"LISTEN_ADDRESS", "uni.example"}},
            "Cannot serve HTTP: listen on uni.example:"},
           {"listen address not on this machine",
            {{"LISTEN_ADDRESS", "192.0.2.1"}},
            "Cannot serve HTTP: listen on 192.0.2.1:"},
       }) {
    SCOPED_TRACE(c.name);
    ServiceOptions options = DefaultOptions();
    for (const auto& [name, value] : c.changes) {
      // Because an empty value erases the variable, this table cannot express one that is set but
      // empty.
      if (value.empty()) {
        options.env.erase(name);
      } else {
        options.env[name] = value;
      }
    }
    // The process is expected to exit before it listens, so there is no listening port to wait
    // for.
    options.wait_until_listening = false;
    Service service(options);
    // Waiting for the exit first means that everything the process wrote to standard error is
    // there to be read.
    EXPECT_EQ(service.Wait(), 1);
    std::string err = service.Stderr();
    EXPECT_THAT(err, HasSubstr(c.message));
    std::size_t at = err.find(c.message);
    // Stops here when the message is missing: with npos, the search for the line start below would
    // pick an unrelated last line.
    ASSERT_NE(at, std::string::npos);
    // Cuts from the start of the line that holds the message. In "one\ntwo msg" the message is at
    // 8 and the newline before it at 3, so the cut starts at 4. It runs to the end of the output,
    // which does no harm as only the prefix is matched.
    std::string line = err.substr(err.rfind('\n', at) + 1);  // npos + 1 == 0: the first line
    EXPECT_TRUE(std::regex_search(line, kLogPrefix)) << err;
    // Both settings are bad in this case, so the error that appears shows which step runs first.
    if (c.name == "database unreachable and key missing") {
      EXPECT_THAT(err, Not(HasSubstr("private key")));  // the database is reached first
    }
  }
}

TEST(Startup, KeyWithLeadingTextStarts) {
  ServiceOptions options = DefaultOptions();
  // Text before the BEGIN line is not part of a PEM block and must be skipped, not refused.
  options.env["PRIVATE_KEY"] = "some words first\n" + TestKey().pkcs1_pem;
  Service service(options);
  EXPECT_EQ(Send("GET", service.Url("/v1/none")).status, 404);
}

TEST(Startup, PortTakenLogsAndExitsWithStatusOne) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  // The port in addr is still zero, so the kernel picks a free one; getsockname then writes it
  // back into addr.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  ServiceOptions options = DefaultOptions();
  // sin6_port is in network byte order. Without ntohs, port 8080 (0x1F90) would read as 36895
  // (0x901F) on a little-endian machine.
  options.env["PORT"] = std::to_string(ntohs(addr.sin6_port));
  options.wait_until_listening = false;
  Service service(options);
  EXPECT_EQ(service.Wait(), 1);
  // No LISTEN_ADDRESS is set here, so the message has nothing between "on " and the colon.
  EXPECT_THAT(service.Stderr(), HasSubstr("Cannot serve HTTP: listen on :" + options.env["PORT"]));
  ::close(fd);
}

// A key shorter than an HMAC-SHA256 output is weak but works: start-up warns and goes on.
TEST(Startup, ShortTokenKeyStartsWithAWarning) {
  ServiceOptions options = DefaultOptions();
  options.env["JWT_KEY"] = "short";
  Service service(options);
  EXPECT_THAT(service.Stderr(), HasSubstr("JWT_KEY has 5 bytes; use at least 32 random bytes"));
  // The counterpart: with the default key the log does not mention JWT_KEY, so the warning depends
  // on the length.
  EXPECT_THAT(Service(DefaultOptions()).Stderr(), Not(HasSubstr("JWT_KEY")));
  EXPECT_EQ(Send("GET", service.Url("/v1/none")).status, 404);
}

// Whether a TCP connection to address:port is made (not refused).
bool Connects(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  // The kernel completes the handshake for a listening socket, so this succeeds even before the
  // service accepts the connection.
  bool made = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return made;
}

// Every 127.0.0.0/8 address reaches this machine's loopback interface, so 127.0.0.2 stands for "another local
// address": a listener on 127.0.0.1 alone must refuse it, one on every address must take it.
TEST(Startup, ListenAddressChoosesWhereTheServiceListens) {
  // `warns` is true just in the cases that combine development mode with a listener reachable from
  // other addresses; either condition alone gives no warning.
  struct Case {
    std::string name;
    std::string address;  // empty: unset
    bool development;
    bool other_address_served;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{
           {"every address", "", false, true, false},
           {"every address in development", "", true, true, true},
           {"IPv4 loopback in development", "127.0.0.1", true, false, false},
           {"localhost in development", "localhost", true, false, false},
           {"an explicit non-loopback address in development", "0.0.0.0", true, true, true},
       }) {
    SCOPED_TRACE(c.name);
    ServiceOptions options = DefaultOptions();
    if (!c.address.empty()) options.env["LISTEN_ADDRESS"] = c.address;
    if (c.development) options.env["SERVICE_ENV"] = "development";
    Service service(options);
    const int port = std::stoi(options.env["PORT"]);
    EXPECT_TRUE(Connects("127.0.0.1", port));
    EXPECT_EQ(Connects("127.0.0.2", port), c.other_address_served);
    const std::string warning = "development mode: sign-in takes a bare address; listening on ";
    // Compares both ways: the warning must be there when expected and absent otherwise.
    EXPECT_EQ(service.Stderr().find(warning) != std::string::npos, c.warns) << service.Stderr();
  }
}

TEST(Startup, DotEnvFillsWhatTheEnvironmentLacks) {
  ServiceOptions options = DefaultOptions();
  std::string port = options.env["PORT"];
  // With the variable gone from the environment, only the file can supply this required setting.
  options.env.erase("STAFF_MAIL_DOMAIN");
  options.env["PORT"] = std::to_string(FreePort());  // the environment wins over the file
  // The file also covers a comment line and an "export" prefix, and gives PORT a value that
  // differs from the environment's.
  options.dotenv = "# settings\nexport STAFF_MAIL_DOMAIN=uni.example\nPORT=" + port + "\n";
  Service service(options);
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("No .env file found")));
  EXPECT_EQ(Send("GET", service.Url("/v1/none")).status, 404);
}

TEST(Startup, DotEnvThatFailsToParseSetsNothing) {
  ServiceOptions options = DefaultOptions();
  options.env.erase("STAFF_MAIL_DOMAIN");
  // The good line comes before the broken one, so a parser that applied settings as it read would
  // have set the domain.
  options.dotenv = "STAFF_MAIL_DOMAIN=uni.example\nBROKEN\n";
  options.wait_until_listening = false;
  Service service(options);
  EXPECT_EQ(service.Wait(), 1);
  // A file that cannot be parsed is reported with the same text as one that does not exist.
  EXPECT_THAT(service.Stderr(), HasSubstr("No .env file found"));
  EXPECT_THAT(service.Stderr(), HasSubstr("STAFF_MAIL_DOMAIN is not set"));
}

TEST(Startup, NoDotEnvIsLoggedAndStartUpGoesOn) {
  Service service(DefaultOptions());
  std::string err = service.Stderr();
  EXPECT_THAT(err, HasSubstr("No .env file found"));
  EXPECT_TRUE(std::regex_search(err, kLogPrefix)) << err;
  // The token key's value must never reach the log.
  EXPECT_THAT(err, Not(HasSubstr(kJwtKey)));
}

// The schema's version at start, each case in a database of its own: the service serves only a database that
// has every migration of the build, and newer ones only when they are marked compatible with older builds.
TEST(Startup, ServesOnlyADatabaseWithEveryMigrationOfTheBuild) {
  const int build = schema::Migrations().Latest();
  const std::string behind = "database schema is at version " + std::to_string(build - 1) +
                             ", this build needs " + std::to_string(build) + ": run `rollbook migrate`";
  // Left open on purpose: each case appends the `additive` value and the closing parenthesis,
  // "false)" or "true)".
  const std::string newer = "INSERT INTO schema_migrations (version, name, checksum, additive) VALUES (" +
                            std::to_string(build + 1) + ", '9999_newer', '', ";
  struct Case {
    std::string name;
    bool migrated;       // by `rollbook migrate` before the start
    std::string change;  // then this SQL
    std::string db_migrate;
    // An empty message matches any output, so the "current" case checks only that the service
    // starts and answers.
    std::string message;  // on standard error
    bool serves;
  };
  // Deleting the newest row from schema_migrations removes the record, not what the migration did.
  // "behind, migrated at start" therefore applies the build's last migration a second time over
  // its own result, and a new last migration must tolerate that for this case to pass.
  for (const Case& c : std::vector<Case>{
           {"empty database", false, "", "",
            "database schema is at version 0, this build needs " + std::to_string(build) +
                ": run `rollbook migrate`",
            false},
           {"behind", true, "DELETE FROM schema_migrations WHERE version = " + std::to_string(build), "",
            behind, false},
           {"ahead, not compatible", true, newer + "false)", "",
            "database schema is at version " + std::to_string(build + 1) + ", newer than this build's " +
                std::to_string(build) + ", and 9999_newer is not marked compatible with older builds",
            false},
           {"ahead, additive", true, newer + "true)", "",
            "9999_newer marked compatible with older builds: serving", true},
           {"current", true, "", "", "", true},
           {"migrated at start", false, "", "auto", "migrate: applying 0001_baseline", true},
           {"behind, migrated at start", true,
            "DELETE FROM schema_migrations WHERE version = " + std::to_string(build), "auto",
            "migrate: applying " + std::string(schema::Migrations().list.back().name), true},
           {"bad DB_MIGRATE", true, "", "sometimes", "DB_MIGRATE must be auto or off, not \"sometimes\"",
            false},
       }) {
    SCOPED_TRACE(c.name);
    // The process id keeps simultaneous runs apart. The cases share the name, so each must drop
    // the database before the next creates it.
    const std::string db = "startup_schema_" + std::to_string(::getpid());
    // PostgreSQL cannot drop the database a session is connected to, so creating and dropping go
    // through this separate connection.
    TestDb admin;
    admin.Exec("SET client_min_messages = warning");
    // Clears what an interrupted run may have left; FORCE ends sessions still connected to it.
    admin.Exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    admin.Exec("CREATE DATABASE " + db);
    if (c.migrated) {
      // A failure here leaves the whole test, not just this case, and skips the drop at the end of
      // the loop.
      ASSERT_EQ(std::system(("DB_NAME=" + db + " " ROLLBOOK_BINARY " migrate >/dev/null").c_str()), 0);
    }
    // The temporary connection lasts for this statement only, so it is gone before the service
    // starts.
    if (!c.change.empty()) TestDb(db).Exec(c.change);

    ServiceOptions options = DefaultOptions();
    options.env["DB_NAME"] = db;
    if (!c.db_migrate.empty()) options.env["DB_MIGRATE"] = c.db_migrate;
    options.wait_until_listening = c.serves;
    {
      // The block destroys the service before its database is dropped.
      Service service(options);
      if (c.serves) {
        EXPECT_EQ(Send("GET", service.Url("/v1/none")).status, 404);
        // A served start leaves the schema at the build's version, also when it had to migrate
        // first. Only the additive case stays one above, as the newer row is kept.
        EXPECT_EQ(TestDb(db).Scalar("SELECT max(version) FROM schema_migrations"),
                  std::to_string(c.name == "ahead, additive" ? build + 1 : build));
      } else {
        EXPECT_EQ(service.Wait(), 1);
      }
      EXPECT_THAT(service.Stderr(), HasSubstr(c.message));
    }
    admin.Exec("DROP DATABASE " + db + " WITH (FORCE)");
  }
}

// A stop is graceful: pending log lines are written and the exit status is 0.
TEST(Startup, TerminationWritesPendingRequestLogLinesAndExitsZero) {
  Service service(DefaultOptions());
  // The signal follows the last answer at once, so that request's log line may still be waiting to
  // be written.
  for (int i = 0; i < 20; ++i) Send("GET", service.Url("/v1/pending-" + std::to_string(i)));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  // The requests run one after another, so the last one's line is the likeliest to be lost in a
  // hasty exit.
  EXPECT_THAT(service.Stdout(), HasSubstr("\"/v1/pending-19\""));
}

}  // namespace
}  // namespace rollbook::test
