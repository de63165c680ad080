// An asynchronous PostgreSQL pool on libpq and Asio, shared by every request.
//
// Statements are sent with untyped text parameters (the server infers their types), prepared once per
// connection and reused. A broken connection is dropped and replaced on the next use; the number of open
// connections is capped and callers beyond the cap wait for a free one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

class PgPool {
 public:
  // `conninfo` is a libpq key=value connection string. Nothing is opened until the first statement.
  PgPool(boost::asio::any_io_executor executor, std::string conninfo, std::size_t max_connections);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Runs one statement and gives its whole result. `sql` must outlive the pool (a string literal or a static
  // constant): it keys the per-connection prepared statement cache. A statement the server refuses, or a
  // broken connection, comes back as an Error whose text is the server's (or libpq's) message without a
  // trailing newline.
  Task<Result<PgResult>> Query(std::string_view sql, std::initializer_list<Param> params = {});

  // One round trip on a fresh or idle connection ("SELECT 1"); the first call opens the first connection.
  Task<Status> Ping();

  // Builds a key=value connection string whose values are quoted, so white space and quotes in them survive.
  static std::string ConnInfo(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view password, std::string_view dbname);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rollbook::db
