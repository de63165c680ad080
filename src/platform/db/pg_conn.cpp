#include "platform/db/pg_conn.h"

#include <poll.h>

#include <optional>
#include <vector>

#include "platform/db/sqlstate.h"

namespace rollbook::db {

std::string Trimmed(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

namespace {

// The server's primary message and its SQLSTATE; libpq's own message (a lost connection, say) has no
// SQLSTATE.
Error serverError(const PGresult* r) {
  Error error;
  if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) {
    error.text = primary;
    if (const char* sqlstate = PQresultErrorField(r, PG_DIAG_SQLSTATE)) error.code = sqlstate;
  } else {
    error.text = Trimmed(PQresultErrorMessage(r));
  }
  return error;
}

}  // namespace

// The results of one pipeline: [the prepare's], the statement's, then the sync point.
struct PgConn::Outcome {
  bool prepared = false;         // the statement now exists on the server under its new name
  PgResultPtr result;            // the statement's result, when it ran
  std::optional<Error> refused;  // the server's first error
};

Error PgConn::connError() const {
  std::string text = Trimmed(PQerrorMessage(raw()));
  return Fail(text.empty() ? "database connection failed" : std::move(text)).error();
}

bool PgConn::Idle() const {
  return !broken_ && !read_only_ && PQstatus(raw()) == CONNECTION_OK &&
         PQtransactionStatus(raw()) == PQTRANS_IDLE && !PQisBusy(raw());
}

bool PgConn::ClosedByServer() const {
  if (std::chrono::steady_clock::now() - used_ < kIdleUnchecked) return false;
  pollfd p{PQsocket(raw()), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

namespace {

// Text parameters travel as C strings: a NUL would silently cut the value short, so such a value is refused
// with the server's own words and code before anything is sent.
Result<std::vector<const char*>> paramValues(std::span<const Param> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    if (p && p->find('\0') != std::string::npos)
      return std::unexpected(Error{"invalid byte sequence for encoding \"UTF8\": 0x00", nullptr,
                                   ErrorKind::kInternal, std::string(sqlstate::kCharacterNotInRepertoire)});
    values.push_back(p ? p->c_str() : nullptr);
  }
  return values;
}

}  // namespace

// Queues one statement and, when `sync`, a sync point; else a flush request, so that the server sends the
// statement's results at once instead of holding them until the next sync point (a caller past its deadline
// keeps them). Pipeline mode lets the first use send Parse with Bind/Execute: one round trip either way. No
// parameter types are declared, so the server infers them. Every preparation gets a name never used before
// on this connection, even when a pipeline prepares the same text twice. (libpq writes what is queued at
// each sync point, not at a flush request.)
Result<PgConn::Sent> PgConn::send(std::string_view sql, std::span<const char* const> values, bool sync) {
  Sent sent;
  if (auto known = statements_.find(sql); known != statements_.end()) {
    sent.name = known->second;
  } else {
    sent.text = sql;
    sent.name = "s" + std::to_string(++names_);
    sent.preparing = true;
  }
  if ((sent.preparing && !PQsendPrepare(raw(), sent.name.c_str(), sent.text.c_str(), 0, nullptr)) ||
      !PQsendQueryPrepared(raw(), sent.name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                           nullptr, 0) ||
      !(sync ? PQpipelineSync(raw()) : PQsendFlushRequest(raw())))
    return std::unexpected(connError());
  sent.synced = sync;
  return sent;
}

Result<PgResult> PgConn::settle(Sent& sent, Outcome& outcome) {
  if (outcome.prepared) statements_.emplace(std::move(sent.text), std::move(sent.name));
  if (outcome.refused && outcome.refused->code == sqlstate::kReadOnlySqlTransaction) read_only_ = true;
  if (outcome.refused) return std::unexpected(std::move(*outcome.refused));
  return PgResult(outcome.result.release());
}

Task<Result<PgResult>> PgConn::Exec(std::string_view sql, std::span<const Param> params) {
  auto values = paramValues(params);
  if (!values) co_return std::unexpected(std::move(values.error()));
  broken_ = true;  // until the whole result has been read
  auto sent = send(sql, *values);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (auto flushed = co_await flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  auto out = co_await readResults(*sent);
  if (!out) co_return std::unexpected(std::move(out.error()));
  broken_ = false;
  used_ = std::chrono::steady_clock::now();
  co_return settle(*sent, *out);
}

Task<Status> PgConn::ExecPipeline(std::span<const Statement> statements, Commit commit,
                                  std::vector<Result<PgResult>>& results) {
  std::vector<Sent> sent;
  sent.reserve(statements.size());
  std::optional<Error> unsent;  // why the statements after the last result were not run
  bool lost = false;            // the connection failed, rather than a value that cannot be sent
  broken_ = true;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto values = paramValues(statements[i].params.Values());
    if (!values) {
      unsent = std::move(values.error());
      break;
    }
    auto one = send(statements[i].sql, *values, commit == Commit::kEach || i + 1 == statements.size());
    if (!one) {
      unsent = std::move(one.error());
      lost = true;
      break;
    }
    sent.push_back(std::move(*one));
  }
  // Statements committed together and cut short by a value that cannot be sent still need their sync point.
  if (!lost && !sent.empty() && !sent.back().synced) {
    if (PQpipelineSync(raw())) {
      sent.back().synced = true;
    } else {
      unsent = connError();
      lost = true;
    }
  }
  if (auto flushed = co_await flush(); !flushed) {
    unsent = flushed.error();
    lost = true;
  }
  for (std::size_t i = 0; i < sent.size() && !lost; ++i) {
    auto out = co_await readResults(sent[i], i + 1 == sent.size());
    if (!out) {
      unsent = out.error();
      lost = true;
      break;
    }
    results.push_back(settle(sent[i], *out));
  }
  broken_ = lost;
  used_ = std::chrono::steady_clock::now();
  if (unsent) co_return std::unexpected(std::move(*unsent));
  co_return Status{};
}

Task<Status> PgConn::flush() {
  for (;;) {
    int pending = PQflush(raw());
    if (pending == 0) co_return Status{};
    if (pending < 0) co_return std::unexpected(connError());
    // The server may be waiting for us to read before it reads on: take its input while waiting to write.
    if (auto ready = co_await socket_.Wait(Ready::ReadOrWrite); !ready) co_return ready;
    if (!PQconsumeInput(raw())) co_return std::unexpected(connError());
  }
}

// Busy means libpq has read all it can use and needs more bytes, so the socket is awaited before reading: a
// speculative read would mostly find nothing yet. The wait re-arms the registration, so bytes already queued
// wake it at once.
Task<Status> PgConn::awaitResult() {
  while (PQisBusy(raw())) {
    if (auto ready = co_await socket_.Wait(Ready::Read); !ready) co_return ready;
    if (!PQconsumeInput(raw())) co_return std::unexpected(connError());
  }
  co_return Status{};
}

namespace {

void takeNotifications(PGconn* conn, std::vector<std::string>& payloads) {
  while (PGnotify* heard = PQnotifies(conn)) {
    payloads.emplace_back(heard->extra);
    PQfreemem(heard);
  }
}

}  // namespace

// Notifications arrive on their own, between statements: libpq keeps those that came with a statement's
// results, so they are taken before the socket is awaited.
Task<Result<std::vector<std::string>>> PgConn::AwaitNotifications(std::chrono::milliseconds limit) {
  std::vector<std::string> payloads;
  takeNotifications(raw(), payloads);
  if (!payloads.empty()) co_return payloads;
  socket_.Arm(limit);
  Status waited;
  while (payloads.empty() && waited) {
    waited = co_await socket_.Wait(Ready::Read);
    if (waited && !PQconsumeInput(raw())) waited = std::unexpected(connError());
    takeNotifications(raw(), payloads);
  }
  const bool expired = socket_.Disarm();
  used_ = std::chrono::steady_clock::now();
  if (!waited && (!expired || PQstatus(raw()) != CONNECTION_OK)) {
    broken_ = true;
    co_return std::unexpected(std::move(waited.error()));
  }
  co_return payloads;
}

Task<Result<PgConn::Outcome>> PgConn::readResults(const Sent& sent, bool last) {
  Outcome out;
  bool first = true;
  // Without a sync point of its own, a statement's results end with the null after its last command.
  int commands_left = sent.preparing ? 2 : 1;
  // A lost connection reports best as the server's last word, e.g. "terminating connection due to
  // administrator command", when it sent one.
  auto lost = [&] { return std::unexpected(out.refused ? *out.refused : connError()); };
  for (;;) {
    if (auto ready = co_await awaitResult(); !ready) co_return lost();
    PgResultPtr r{PQgetResult(raw())};
    if (!r) {
      // Each command's results end with a null; on a dead connection nothing follows it.
      if (PQstatus(raw()) != CONNECTION_OK) co_return lost();
      if (--commands_left == 0 && !sent.synced) co_return out;
      continue;
    }
    bool is_prepare = sent.preparing && first;
    first = false;
    switch (PQresultStatus(r.get())) {
      case PGRES_PIPELINE_SYNC:
        // The next statement's results follow; after the last sync point libpq gives one last null and the
        // connection is idle again.
        if (!last) co_return out;
        if (PgResultPtr extra{PQgetResult(raw())}) co_return Fail("unexpected result after the sync point");
        co_return out;
      case PGRES_FATAL_ERROR:
        if (!out.refused) out.refused = serverError(r.get());
        break;
      case PGRES_PIPELINE_ABORTED:  // skipped after an earlier error: its own, or another statement's
        if (!out.refused)
          out.refused = Fail("not run: an earlier statement of its transaction failed").error();
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (is_prepare)
          out.prepared = true;
        else
          out.result = std::move(r);
        break;
      default:  // COPY and the like need a conversation this loop does not have
        co_return Fail(std::string("unsupported result: ") + PQresStatus(PQresultStatus(r.get())));
    }
  }
}

}  // namespace rollbook::db
