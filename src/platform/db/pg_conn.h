// One libpq connection in non-blocking pipeline mode, driven from coroutines. Used by one coroutine at a time
// (the pool's lease sees to that).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "platform/db/pg_cancel.h"
#include "platform/db/pg_pool.h"
#include "platform/db/pg_result.h"
#include "platform/db/pg_socket.h"
#include "platform/error/c_free.h"
#include "platform/text/text_map.h"

namespace rollbook::db {

// How long after its last statement a connection is taken as still open without asking the kernel. The
// server ends idle sessions (a restart, an idle timeout, an administrator, a balancer in between) long after
// their last use, not within moments of it; a connection busy under load, which is the one reused at once,
// is thus not polled before every statement. One closed within this time fails the one statement that finds
// it, as one closed while a statement runs does.
inline constexpr std::chrono::milliseconds kIdleUnchecked{1000};

using PgConnPtr = std::unique_ptr<PGconn, CFree<PQfinish>>;
using PgResultPtr = std::unique_ptr<PGresult, CFree<PQclear>>;

// libpq ends its messages with a line feed (sometimes more white space); errors carry the bare text.
std::string Trimmed(std::string_view text);

class PgConn {
 public:
  // Opens a connection from a key=value connection string without blocking the thread: a host name is
  // resolved through Asio, then PQconnectStartParams/PQconnectPoll run while the socket is awaited.
  // `server_options` are added to the connection's own `options` (settings for the server's session).
  static Task<Result<std::unique_ptr<PgConn>>> Connect(boost::asio::any_io_executor executor,
                                                       const std::string& conninfo,
                                                       std::string server_options = {});

  PgConn(const boost::asio::any_io_executor& executor, PgConnPtr conn)
      : socket_(executor), conn_(std::move(conn)) {}
  // A statement still running (past its deadline, or abandoned at a stop) is cancelled on the server: closing
  // the connection alone would leave it running there, and a change it makes would still commit.
  ~PgConn() {
    CancelRunningStatement(conn_.get());
    socket_.Forget();  // before conn_ closes the descriptor: members go in reverse order
  }

  // Runs one statement with text parameters, preparing it on this connection at its first use. The whole
  // result is read before this returns, so a refused statement leaves the connection idle and usable.
  Task<Result<PgResult>> Exec(std::string_view sql, std::span<const Param> params);

  // Runs the statements in order in one round trip and appends each one's outcome to `results` as it is read,
  // so a caller that stops waiting keeps the outcomes that came before. `commit` says whether each statement
  // is its own transaction (a statement after a refused one still runs) or all are one. When the rest cannot
  // be run (a value that cannot be sent, a lost connection), ends with why, their outcomes not appended. Both
  // are borrowed until the returned task completes.
  Task<Status> ExecPipeline(std::span<const Statement> statements, Commit commit,
                            std::vector<Result<PgResult>>& results);

  // Waits up to `limit` for notifications on the channels this connection listens on (LISTEN), and gives the
  // payloads of those received, none when `limit` passed first. Fails when the connection does (the server
  // ended it, or the network lost it).
  Task<Result<std::vector<std::string>>> AwaitNotifications(std::chrono::milliseconds limit);

  // Statements from now until EndDeadline fail once `limit` has passed, their connection left broken; the
  // end tells whether it passed.
  void StartDeadline(std::chrono::milliseconds limit) { socket_.Arm(limit); }
  bool EndDeadline() { return socket_.Disarm(); }

  // Whether the connection can be handed to another statement: open, outside any transaction, nothing
  // pending, and its server still accepts writes.
  bool Idle() const;
  // Whether the server has closed an idle connection (or is closing it: a shutdown or pg_terminate_backend
  // sends an error, then closes). An idle connection has nothing to read, so any readiness means it is gone.
  // No round trip: one poll(2) with a zero timeout, and only for a connection idle longer than
  // kIdleUnchecked.
  bool ClosedByServer() const;

 private:
  struct Outcome;
  struct Sent {
    std::string text;  // the statement text when it is prepared by this send, else empty
    std::string name;
    bool preparing = false;
    bool synced = false;  // a sync point follows it
  };

  PGconn* raw() const { return conn_.get(); }
  // Queues one statement, with a sync point after it when `sync`, else a flush request.
  Result<Sent> send(std::string_view sql, std::span<const char* const> values, bool sync = true);
  Result<PgResult> settle(Sent& sent, Outcome& outcome);
  Task<Status> handshake();
  Task<Status> flush();
  Task<Status> awaitResult();
  // Reads one statement's results: up to its sync point when it has one (`last`: the last one sent), else up
  // to the end of its own results.
  Task<Result<Outcome>> readResults(const Sent& sent, bool last = true);
  Error connError() const;

  PgSocket socket_;
  PgConnPtr conn_;
  // Statement text -> name of the statement prepared from it on this connection. Keyed by the text, not by
  // its address, so that a statement text built at run time is cached correctly too.
  text::TextMap<std::string> statements_;
  std::uint64_t names_ = 0;  // statements prepared so far, for fresh names
  bool broken_ = false;      // a failure left the connection in an unknown state
  // The server refused a write as read-only (SQLSTATE 25006): it has been demoted to a standby since the
  // connection was made, so the connection must not serve again; a new one finds the server that accepts
  // writes.
  bool read_only_ = false;
  // When the last statement's results were read (or the connection was made).
  std::chrono::steady_clock::time_point used_ = std::chrono::steady_clock::now();
};

}  // namespace rollbook::db
