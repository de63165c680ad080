// An asynchronous PostgreSQL pool on libpq and Asio, shared by every request.
//
// Statements are sent with untyped text parameters (the server infers their types), prepared once per
// connection and reused. A broken connection, or one whose server refused a write as read-only (a primary
// demoted to a standby), is dropped and replaced on the next use; the number of open connections is capped
// and callers beyond the cap wait for a free one.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/db/pg_result.h"
#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::db {

// One statement parameter: text, or NULL when empty.
using Param = std::optional<std::string>;

// Parameter helpers, so that call sites read as the values they send.
inline Param Text(std::string_view v) {
  return std::string(v);
}
inline Param Int(std::int64_t v) {
  return std::to_string(v);
}
inline Param Bool(bool v) {
  return std::string(v ? "true" : "false");
}
inline Param Null() {
  return std::nullopt;
}

// A statement's parameters, $1 first, written as a braced list: `{Int(id), Text(email), Null()}`. Owned by
// the call, so a task may be awaited later. (Not a std::initializer_list: g++ 12 rejects a braced list of one
// inside a co_await expression.)
class Params {
 public:
  Params() = default;
  template <class... P>
  requires(sizeof...(P) > 0 && (std::convertible_to<P, Param> && ...))
      Params(P&&... values) {  // implicit, for the braces at the call site
    values_.reserve(sizeof...(P));
    (values_.emplace_back(std::forward<P>(values)), ...);
  }

  // For a statement whose parameters are gathered at run time.
  explicit Params(std::vector<Param> values) : values_(std::move(values)) {}

  const std::vector<Param>& Values() const { return values_; }

 private:
  std::vector<Param> values_;
};

// How the statements of a pipeline are committed: each on its own, so that a statement after a refused one
// still runs; or together, as one transaction that sees one snapshot of the database, where a refused
// statement skips those after it. Together needs one sync point for all, so it is one write to the server.
enum class Commit { kEach, kTogether };

// One statement of a pipeline: its text (borrowed) and its parameters.
struct Statement {
  std::string_view sql;
  Params params;
};

// A read sent in one round trip behind another statement (a permission check, say): that statement's result,
// then the read's own.
template <class T>
struct Checked {
  Result<PgResult> check;
  Result<T> value;
};

class PgConn;

// A connection held by one caller for a run of statements (a roster import, say), so they need no pool
// round trip each and can change the session's settings. Given back when the holder goes; a connection
// whose settings could not be restored is closed instead (Discard).
class PgHold {
 public:
  PgHold(PgHold&&) noexcept;
  PgHold& operator=(PgHold&&) = delete;
  ~PgHold();

  // As PgPool::Query and Exec, on the held connection.
  Task<Result<PgResult>> Query(std::string_view sql, Params params = {});
  Task<Status> Exec(std::string_view sql, Params params = {});
  // As PgPool::Pipeline, on the held connection.
  Task<std::vector<Result<PgResult>>> Pipeline(std::span<const Statement> statements,
                                               Commit commit = Commit::kEach);
  // Closes the connection when the hold ends instead of handing it on.
  void Discard();

  struct Impl;
  explicit PgHold(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// How connections are encrypted: libpq's sslmode ("disable", "allow", "prefer", "require", "verify-ca",
// "verify-full"), and the files it reads for them (each empty: libpq's own default). With verify-ca or
// verify-full a connection never falls back to plain text, and verify-full also checks that the server's
// certificate names the host connected to.
struct PgTls {
  std::string mode = "prefer";
  std::string root_cert;  // the authorities that sign the server's certificate
  std::string cert;       // the client's certificate, for a server that asks for one
  std::string key;        // its private key: a file readable by its owner alone
};

// How long the pool waits for the database. A late statement is abandoned and its connection closed; the
// server's own statement_timeout, a little longer, ends it there too.
struct PgDeadlines {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds pool_wait{std::chrono::seconds(10)};  // for a free connection under the cap
  std::chrono::milliseconds statement{std::chrono::seconds(30)};
};

// The pool at a moment, summed over its slices, with what it has counted since it began.
struct PgPoolStats {
  std::size_t idle = 0;                  // open connections waiting for a caller
  std::size_t busy = 0;                  // connections leased to callers or being opened
  std::size_t waiters = 0;               // callers waiting for a connection, all taken
  std::size_t max = 0;                   // the cap
  std::uint64_t connect_failures = 0;    // connects refused, failed or timed out
  std::uint64_t statement_timeouts = 0;  // statements (or pipelines) abandoned at their deadline
  std::uint64_t wait_timeouts = 0;       // callers that waited for a connection past the pool-wait deadline

  // Two pools' counts together.
  friend PgPoolStats operator+(PgPoolStats a, const PgPoolStats& b) {
    a.idle += b.idle;
    a.busy += b.busy;
    a.waiters += b.waiters;
    a.max += b.max;
    a.connect_failures += b.connect_failures;
    a.statement_timeouts += b.statement_timeouts;
    a.wait_timeouts += b.wait_timeouts;
    return a;
  }
};

class PgPool {
 public:
  // `conninfo` is a libpq key=value connection string. Nothing is opened until the first statement. At most
  // `max_connections` (at least 1) are open at once; callers beyond that wait, first come first served, for
  // the next one given back. Connections live on `executor`'s io_context: destroy the pool before it.
  // After a failed connect, new connects wait (exponential back-off with jitter, under a second) and callers
  // meanwhile fail at once with that connect's error, so a database that is down is not flooded.
  PgPool(boost::asio::any_io_executor executor, std::string conninfo, std::size_t max_connections,
         PgDeadlines deadlines = {});
  // A pool with a slice per event loop (each loop run by one thread): a caller on one of the loops is served
  // by that loop's slice only, so a request and its connection stay on one thread. The cap holds in all and
  // is shared out evenly; callers wait for a connection of their own slice. With fewer connections than
  // loops, loops share slices (loop i uses slice i mod the connections).
  PgPool(std::span<const boost::asio::any_io_executor> loops, std::string conninfo,
         std::size_t max_connections, PgDeadlines deadlines = {});
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Runs one statement and gives its whole result. Each connection prepares a statement text at its first
  // use and reuses it after, so the text should be a constant with $n placeholders, never one with values
  // spliced in. `sql` is borrowed until the returned task completes. A statement the server refuses comes
  // back as an Error with the server's primary message (`invalid input syntax for type bigint: "abc"`), a
  // connection failure with libpq's message without its trailing newline.
  Task<Result<PgResult>> Query(std::string_view sql, Params params = {});

  // Runs one statement whose rows, if any, are of no interest: only whether it succeeded, as for Query.
  Task<Status> Exec(std::string_view sql, Params params = {});

  // Runs the statements in order in one round trip on one connection, committed as `commit` says, and gives
  // each one's outcome (with Commit::kEach a statement after a refused one still runs; with kTogether it
  // fails as not run). For statements that do not depend on one another's results. `statements` is borrowed
  // until the returned task completes.
  Task<std::vector<Result<PgResult>>> Pipeline(std::span<const Statement> statements,
                                               Commit commit = Commit::kEach);

  // Holds one connection (waiting for a slot as Query does) until the returned hold goes.
  Task<Result<PgHold>> Hold();

  // One round trip on a fresh or idle connection ("SELECT 1"); the first call opens the first connection.
  Task<Status> Ping();

  // For the metrics: takes each slice's lock briefly; the counts are relaxed atomics of each slice.
  PgPoolStats Stats() const;

  // Builds a key=value connection string, each value in single quotes with every backslash and single quote
  // escaped by a backslash, so that white space and quotes in values survive. `host` and `port` may be
  // comma-separated lists, as libpq takes them (one port for every host, or one per host): a connection goes
  // to the first host, in order, whose server accepts writes (target_session_attrs); `tls` applies to each.
  static std::string ConnInfo(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view password, std::string_view dbname, const PgTls& tls = {});

  struct State;

 private:
  // The slice of the loop of `here`, the calling coroutine's executor; the first slice for a caller on none
  // of the loops.
  const std::shared_ptr<State>& slice(const boost::asio::any_io_executor& here) const;

  std::vector<boost::asio::any_io_executor> loops_;
  std::vector<std::shared_ptr<State>> slices_;
};

}  // namespace rollbook::db
