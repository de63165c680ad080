// Opening a connection without blocking the event loop.
#include <string>
#include <vector>

#include "platform/db/pg_conn.h"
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

// A socket directory, an abstract socket, a list of hosts (left to libpq) or an address: nothing to look up.
bool needsNoLookup(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return host.starts_with('/') || host.starts_with('@') || host.find(',') != std::string::npos || !ec;
}

// libpq would look a host name up inside PQconnectStart, blocking the thread. Look it up here instead (Asio's
// resolver works on a thread of its own) and give libpq the addresses as hostaddr, one entry each, with the
// name repeated in host for authentication and messages.
Task<Status> resolveHost(const asio::any_io_executor& executor, ConnParams& params) {
  std::string* host = params.find("host");
  if (!host || host->empty() || params.find("hostaddr") || needsNoLookup(*host)) co_return Status{};
  asio::ip::tcp::resolver resolver(executor);
  auto [ec, found] = co_await resolver.async_resolve(*host, "", asio::ip::resolver_base::flags{},
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail("could not translate host name \"" + *host + "\" to address: " + ec.message());
  std::string names, addresses;
  for (const auto& entry : found) {
    if (!addresses.empty()) names += ',', addresses += ',';
    names += *host;
    addresses += entry.endpoint().address().to_string();
  }
  *host = std::move(names);
  params.keys.emplace_back("hostaddr");
  params.values.push_back(std::move(addresses));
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
  if (auto resolved = co_await resolveHost(executor, *params); !resolved)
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
