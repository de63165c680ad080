/*
 * Holds one constant table that ties an environment variable to the check it must pass, its
 * default text, a description and the function that stores its value in a Settings. The loader
 * gets the table through SettingDeclarations, and a store writes only to the Settings it is
 * handed, so nothing here changes while the program runs. A store reads `text` where the check is
 * kText or kSecret and `number` where it is kPositive or kWhole, so a changed check may need its
 * store changed too. A new variable needs an entry here and, unless its store is nullptr, a member
 * in Settings.
 */
#include "versions/v1/router/settings.h"

#include <algorithm>
#include <array>
#include <limits>

namespace rollbook::v1 {
namespace {

using settings::Check;
using settings::Value;
using Declared = settings::Declaration<Settings>;

// Turns a checked number into the duration type of the timeout members, for stores such as
// HTTP_IDLE_TIMEOUT's, where 75 becomes 75 s. It looks at `number` alone, so it belongs with the
// kPositive and kWhole checks. Under kWhole a length of 0 is possible, as SHUTDOWN_DELAY's default
// shows.
std::chrono::seconds seconds(const Value& value) {
  // The constructor from a bare count is explicit, so the unit is spelled out here. A member of a
  // finer unit would still receive the right length by implicit conversion: 5 s arrives as 5000
  // ms.
  return std::chrono::seconds(value.number);
}

// In the order of the README's table. A store of nullptr: the variable is read where it is used, at each use.
constexpr std::array kDeclarations{
    Declared{"DB_HOST", Check::kText, "",
             "the database's host, address or socket directory; a list for failover",
             [](Settings& s, const Value& v) { s.db.host = v.text; }},
    Declared{"DB_PORT", Check::kText, "", "the database's port, or one per host",
             [](Settings& s, const Value& v) { s.db.port = v.text; }},
    Declared{"DB_USER", Check::kText, "", "the database login",
             [](Settings& s, const Value& v) { s.db.user = v.text; }},
    Declared{"DB_PASSWORD", Check::kSecret, "", "the database login's password",
             [](Settings& s, const Value& v) { s.db.password = v.text; }},
    Declared{"DB_NAME", Check::kText, "", "the database",
             [](Settings& s, const Value& v) { s.db.name = v.text; }},
    Declared{"DB_MAX_CONNECTIONS", Check::kPositive, "16", "database connections an instance opens at most",
             [](Settings& s, const Value& v) { s.db.max_connections = v.number; }},
    Declared{"LONG_WORK_MAX", Check::kPositive, "4",
             "long requests at once, each with a connection of its own",
             [](Settings& s, const Value& v) { s.long_work_max = v.number; }},
    Declared{"LONG_WORK_WAIT", Check::kPositive, "5", "seconds a long request waits for its turn before 503",
             [](Settings& s, const Value& v) { s.long_work_wait = seconds(v); }},
    Declared{"PRIVATE_KEY", Check::kSecret, "", "PEM of the RSA private key that unwraps the gateway's keys",
             [](Settings& s, const Value& v) { s.private_key = v.text; }},
    Declared{"JWT_KEY", Check::kSecret, "", "the HMAC-SHA256 key of access tokens, shared by every instance",
             [](Settings& s, const Value& v) { s.jwt_key = v.text; }},
    Declared{"STAFF_MAIL_DOMAIN", Check::kText, "", "the institution's bare mail domain",
             [](Settings& s, const Value& v) { s.staff_mail_domain = v.text; }},
    Declared{"STUDENT_MAIL_DOMAIN", Check::kText, "",
             "the students' mail domain, a sub-domain of the staff one",
             [](Settings& s, const Value& v) { s.student_mail_domain = v.text; }},
    Declared{"SERVICE_ENV", Check::kText, "", "development (exactly) signs anyone in by a bare address",
             [](Settings& s, const Value& v) { s.development = v.text == "development"; }},
    Declared{"PORT", Check::kText, "5000", "the port to listen on",
             [](Settings& s, const Value& v) { s.port = v.text; }},
    Declared{"LISTEN_ADDRESS", Check::kText, "", "the address to listen on; every local address when empty",
             [](Settings& s, const Value& v) { s.listen_address = v.text; }},
    Declared{"HTTP_HEADER_TIMEOUT", Check::kPositive, "30", "seconds a client has to send a request's head",
             [](Settings& s, const Value& v) { s.engine.header_timeout = seconds(v); }},
    Declared{"HTTP_BODY_TIMEOUT", Check::kPositive, "60", "seconds without progress on a body or an answer",
             [](Settings& s, const Value& v) { s.engine.body_timeout = seconds(v); }},
    Declared{"HTTP_IDLE_TIMEOUT", Check::kPositive, "75",
             "seconds a kept-alive connection waits for a request",
             [](Settings& s, const Value& v) { s.engine.idle_timeout = seconds(v); }},
    Declared{"HTTP_BODY_MIN_RATE", Check::kPositive, "1024", "bytes a second a request body must average",
             [](Settings& s, const Value& v) { s.engine.body_min_rate = v.number; }},
    Declared{"HTTP_BODY_RATE_GRACE", Check::kPositive, "10", "seconds before HTTP_BODY_MIN_RATE applies",
             [](Settings& s, const Value& v) { s.engine.body_rate_grace = seconds(v); }},
    Declared{"HTTP_HEADER_MIN_RATE", Check::kPositive, "1024", "bytes a second a request head must average",
             [](Settings& s, const Value& v) { s.engine.header_min_rate = v.number; }},
    Declared{"HTTP_HEADER_RATE_GRACE", Check::kPositive, "5", "seconds before HTTP_HEADER_MIN_RATE applies",
             [](Settings& s, const Value& v) { s.engine.header_rate_grace = seconds(v); }},
    Declared{"HTTP_MAX_CONNECTIONS", Check::kPositive, "10000", "client connections open at once",
             [](Settings& s, const Value& v) { s.engine.max_connections = v.number; }},
    Declared{"SHUTDOWN_GRACE", Check::kPositive, "20", "seconds requests in flight get to finish at a stop",
             [](Settings& s, const Value& v) { s.engine.shutdown_grace = seconds(v); }},
    Declared{"SHUTDOWN_DELAY", Check::kWhole, "0", "seconds of lame duck between the signal and the stop",
             [](Settings& s, const Value& v) { s.engine.shutdown_delay = seconds(v); }},
    Declared{"DB_CONNECT_TIMEOUT", Check::kPositive, "5", "seconds to open a database connection",
             [](Settings& s, const Value& v) { s.db.deadlines.connect = seconds(v); }},
    Declared{"DB_POOL_TIMEOUT", Check::kPositive, "10", "seconds a request waits for a free connection",
             [](Settings& s, const Value& v) { s.db.deadlines.pool_wait = seconds(v); }},
    Declared{"DB_STATEMENT_TIMEOUT", Check::kPositive, "30", "seconds a statement may take",
             [](Settings& s, const Value& v) { s.db.deadlines.statement = seconds(v); }},
    Declared{"DB_SSLMODE", Check::kText, "prefer", "how database connections are encrypted: libpq's sslmode",
             [](Settings& s, const Value& v) { s.db.tls.mode = v.text; }},
    Declared{"DB_SSLROOTCERT", Check::kText, "",
             "the authorities that sign the database server's certificate",
             [](Settings& s, const Value& v) { s.db.tls.root_cert = v.text; }},
    Declared{"DB_SSLCERT", Check::kText, "",
             "the service's client certificate, for a server that asks for one",
             [](Settings& s, const Value& v) { s.db.tls.cert = v.text; }},
    Declared{"DB_SSLKEY", Check::kText, "",
             "the client certificate's private key file, readable by its owner alone",
             [](Settings& s, const Value& v) { s.db.tls.key = v.text; }},
    Declared{"DB_MIGRATE", Check::kText, "",
             "auto: apply pending migrations at start; off: only check the version",
             [](Settings& s, const Value& v) { s.db.migrate = v.text; }},
    Declared{"JSON_BODY_LIMIT", Check::kPositive, "1048576", "bytes of a JSON body",
             [](Settings& s, const Value& v) { s.json_body_limit = v.number; }},
    Declared{"ROSTER_MAX_BYTES", Check::kPositive, "67108864", "bytes of a roster file",
             [](Settings& s, const Value& v) { s.roster.max_bytes = v.number; }},
    Declared{"ROSTER_MAX_ROWS", Check::kPositive, "200000", "records after a roster file's header",
             [](Settings& s, const Value& v) { s.roster.max_rows = v.number; }},
    Declared{"ROSTER_MAX_CELL", Check::kPositive, "1024", "bytes of one roster cell as read",
             [](Settings& s, const Value& v) { s.roster.max_cell = v.number; }},
    // A larger value than the database's integers hold counts as their largest less one.
    Declared{"HISTORY_PAGE_CHANGES", Check::kPositive, "1000",
             "changes a page of a class's history holds at most",
             [](Settings& s, const Value& v) {
               // This is 9223372036854775806, so the value and the value plus one both fit
               // std::int64_t. It is declared as std::uint64_t because std::min needs both
               // arguments of one type, that of `v.number`.
               constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max() - 1;
               // The bound has to come before the cast below. A setting of 9223372036854775808 is
               // cut to 9223372036854775806 here, while the cast alone would turn it into a
               // negative page size. The default of 1000 passes unchanged. A value that is too
               // large is lowered without an error or a warning.
               s.history_page_changes = std::min(v.number, kLargest);
               // One variable fills two members, and the feed's copy is taken from the bounded
               // member, not from `v.number`, so both hold the same page size. One is unsigned and
               // the other signed; the bound makes the conversion exact.
               s.feed.page_changes = static_cast<std::int64_t>(s.history_page_changes);
             }},
    Declared{"FEED_MAX_SUBSCRIBERS", Check::kPositive, "5000", "change streams an instance serves at once",
             [](Settings& s, const Value& v) { s.feed.max_subscribers = v.number; }},
    Declared{"FEED_QUEUE", Check::kPositive, "256",
             "changes a change stream may fall behind before it is ended (to resume from history)",
             [](Settings& s, const Value& v) { s.feed.queue = v.number; }},
    Declared{"FEED_KEEPALIVE", Check::kPositive, "15",
             "seconds of silence before a change stream's keep-alive",
             [](Settings& s, const Value& v) { s.feed.keepalive = std::chrono::seconds(v.number); }},
    Declared{"FEED_RECHECK", Check::kPositive, "30",
             "seconds between checks of a change stream's rights and of the database for missed changes",
             [](Settings& s, const Value& v) { s.feed.recheck = std::chrono::seconds(v.number); }},
    Declared{"FILES_PATH", Check::kText, "", "directory of stored cover pictures", nullptr},
};

}  // namespace

// Gives a view of the table without copying it. The table has static storage, so the span stays
// valid for the life of the program and the caller owns nothing. The entries come in the order
// written above, DB_HOST first and FILES_PATH last. The one whose store is nullptr is among them,
// so code that walks the span must test a store before calling it.
std::span<const settings::Declaration<Settings>> SettingDeclarations() {
  // The array converts to a span that carries its length, which is deduced from the entries, so an
  // added or removed declaration needs no change here.
  return kDeclarations;
}

// Runs the loader over the whole table and hands back its result as it is, a Settings or an error.
// `warnings` belongs to the caller and is passed on by reference, neither cleared nor read here.
// Calls share only the constant table. What a store derives is settled in the returned object:
// `development` is true for exactly "development", and false for "Development" or an empty value.
Result<Settings> LoadSettings(std::vector<std::string>& warnings) {
  // The table is taken through SettingDeclarations, so the loader and other callers of that
  // function go by the same checks and defaults.
  return settings::Load(SettingDeclarations(), warnings);
}

}  // namespace rollbook::v1
