// Opening a connection without blocking the event loop.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/pg_conn.h"
#include "platform/db/pg_hosts.h"
#include "platform/log/log.h"

namespace rollbook::db {
namespace {

namespace asio = boost::asio;

struct ConnParams {
  std::vector<std::string> keys, values;

  std::string* find(std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &values[i];
    return nullptr;
  }
};

using ConnInfoOptionsPtr = std::unique_ptr<PQconninfoOption, CFree<PQconninfoFree>>;

Result<ConnParams> parseConnInfo(const std::string& conninfo) {
  char* err = nullptr;
  ConnInfoOptionsPtr options{PQconninfoParse(conninfo.c_str(), &err)};
  if (!options) {
    std::string text = err ? Trimmed(err) : "out of memory";
    PQfreemem(err);
    return Fail(std::move(text));
  }
  ConnParams params;
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (!o->val) continue;  // not given
    params.keys.emplace_back(o->keyword);
    params.values.emplace_back(o->val);
  }
  return params;
}

// libpq would look a host name up inside PQconnectPoll, blocking the thread. Look the names up here instead
// (Asio's resolver works on a thread of its own) and give libpq the addresses as hostaddr, one entry each,
// with the name repeated in host for authentication and messages. Of a list of hosts, a name that is not
// found is left out, so that the others are still tried.
Task<Status> resolveHosts(const asio::any_io_executor& executor, ConnParams& params) {
  const std::string* host = params.find("host");
  if (!host || params.find("hostaddr")) co_return Status{};
  const std::vector<std::string> names = NamesToLookUp(*host);
  if (names.empty()) co_return Status{};
  std::map<std::string, std::vector<std::string>> addresses;
  std::optional<Error> failure;
  asio::ip::tcp::resolver resolver(executor);
  for (const std::string& name : names) {
    auto [ec, found] = co_await resolver.async_resolve(name, "", asio::ip::resolver_base::flags{},
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec || found.empty()) {
      const std::string why = ec ? ec.message() : "no address";
      if (!failure)
        failure = Fail("could not translate host name \"" + name + "\" to address: " + why).error();
      continue;
    }
    auto& list = addresses[name];
    for (const auto& entry : found) list.push_back(entry.endpoint().address().to_string());
  }
  const std::string* port = params.find("port");
  auto lists = ExpandHosts(*params.find("host"), port ? *port : std::string(), addresses);
  if (!lists) co_return Status{};  // ports that match no host count: libpq's own error says so
  if (lists->host.empty()) co_return std::unexpected(std::move(*failure));
  *params.find("host") = std::move(lists->host);
  if (lists->port) *params.find("port") = std::move(*lists->port);
  params.keys.emplace_back("hostaddr");
  params.values.push_back(std::move(lists->hostaddr));
  co_return Status{};
}

std::vector<const char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(t.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Task<Result<std::unique_ptr<PgConn>>> PgConn::Connect(asio::any_io_executor executor,
                                                      const std::string& conninfo,
                                                      std::string server_options) {
  auto params = parseConnInfo(conninfo);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (!server_options.empty()) {
    if (std::string* options = params->find("options")) {
      *options += ' ' + server_options;
    } else {
      params->keys.emplace_back("options");
      params->values.push_back(std::move(server_options));
    }
  }
  if (auto resolved = co_await resolveHosts(executor, *params); !resolved)
    co_return std::unexpected(std::move(resolved.error()));
  auto keys = cStrings(params->keys), values = cStrings(params->values);
  PgConnPtr handle{PQconnectStartParams(keys.data(), values.data(), 0)};
  if (!handle) co_return Fail("out of memory");
  auto conn = std::make_unique<PgConn>(executor, std::move(handle));
  if (auto up = co_await conn->handshake(); !up) co_return std::unexpected(std::move(up.error()));
  co_return conn;
}

namespace {

// The server's notices ("terminating connection due to administrator command", say) go to the service's own
// log with its time prefix rather than straight to standard error.
void noticeToLog(void*, const char* message) {
  log::Line("database: " + Trimmed(message));
}

}  // namespace

Task<Status> PgConn::handshake() {
  if (PQstatus(raw()) == CONNECTION_BAD) co_return std::unexpected(connError());
  // As libpq asks: begin as if PQconnectPoll had asked to wait for writing.
  for (auto step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK; step = PQconnectPoll(raw())) {
    if (step == PGRES_POLLING_FAILED) co_return std::unexpected(connError());
    if (auto tracked = socket_.Track(PQsocket(raw())); !tracked) co_return tracked;
    if (auto ready = co_await socket_.Wait(step == PGRES_POLLING_READING ? Ready::Read : Ready::Write);
        !ready)
      co_return ready;
  }
  PQsetNoticeProcessor(raw(), noticeToLog, nullptr);
  if (PQsetnonblocking(raw(), 1) != 0 || PQenterPipelineMode(raw()) != 1)
    co_return std::unexpected(connError());
  co_return Status{};
}

}  // namespace rollbook::db
