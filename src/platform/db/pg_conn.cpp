#include "platform/db/pg_conn.h"

#include <poll.h>

#include <optional>
#include <vector>

namespace rollbook::db {

std::string Trimmed(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

namespace {

Error serverError(const PGresult* r) {
  if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) return Fail(primary).error();
  return Fail(Trimmed(PQresultErrorMessage(r))).error();  // raised by libpq itself, e.g. a lost connection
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
  return !broken_ && PQstatus(raw()) == CONNECTION_OK && PQtransactionStatus(raw()) == PQTRANS_IDLE &&
         !PQisBusy(raw());
}

bool PgConn::ClosedByServer() const {
  pollfd p{PQsocket(raw()), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

Task<Result<PgResult>> PgConn::Exec(std::string_view sql, std::span<const Param> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    // Text parameters travel as C strings: a NUL would silently cut the value short. The server's own words.
    if (p && p->find('\0') != std::string::npos)
      co_return Fail("invalid byte sequence for encoding \"UTF8\": 0x00");
    values.push_back(p ? p->c_str() : nullptr);
  }
  std::string text, fresh;
  const std::string* name = &fresh;
  if (auto known = statements_.find(sql); known != statements_.end()) {
    name = &known->second;
  } else {
    text = sql;
    fresh = "s" + std::to_string(statements_.size() + 1);
  }
  bool preparing = name == &fresh;
  // Pipeline mode lets the first use send Parse with Bind/Execute: one round trip either way. No parameter
  // types are declared, so the server infers them.
  broken_ = true;  // until the whole result has been read
  if ((preparing && !PQsendPrepare(raw(), name->c_str(), text.c_str(), 0, nullptr)) ||
      !PQsendQueryPrepared(raw(), name->c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                           nullptr, 0) ||
      !PQpipelineSync(raw()))
    co_return std::unexpected(connError());
  if (auto sent = co_await flush(); !sent) co_return std::unexpected(std::move(sent.error()));
  auto out = co_await readResults(preparing);
  if (!out) co_return std::unexpected(std::move(out.error()));
  broken_ = false;
  if (out->prepared) statements_.emplace(std::move(text), std::move(fresh));
  if (out->refused) co_return std::unexpected(std::move(*out->refused));
  co_return PgResult(out->result.release());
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

Task<Result<PgConn::Outcome>> PgConn::readResults(bool preparing) {
  Outcome out;
  bool first = true;
  // A lost connection reports best as the server's last word, e.g. "terminating connection due to
  // administrator command", when it sent one.
  auto lost = [&] { return std::unexpected(out.refused ? *out.refused : connError()); };
  for (;;) {
    if (auto ready = co_await awaitResult(); !ready) co_return lost();
    PgResultPtr r{PQgetResult(raw())};
    if (!r) {
      // Each command's results end with a null; on a dead connection nothing follows it.
      if (PQstatus(raw()) != CONNECTION_OK) co_return lost();
      continue;
    }
    bool is_prepare = preparing && first;
    first = false;
    switch (PQresultStatus(r.get())) {
      case PGRES_PIPELINE_SYNC:
        // Drained: libpq gives one last null and the connection is idle again.
        if (PgResultPtr extra{PQgetResult(raw())}) co_return Fail("unexpected result after the sync point");
        co_return out;
      case PGRES_FATAL_ERROR:
        if (!out.refused) out.refused = serverError(r.get());
        break;
      case PGRES_PIPELINE_ABORTED:  // skipped after an earlier error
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
