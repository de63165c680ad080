// Helpers for the pool's tests against the PostgreSQL that scripts/with-pg starts.
#pragma once

#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/db/pg_pool.h"

namespace rollbook::db::testing {

namespace asio = boost::asio;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The test database, optionally with an application_name that tells this test's connections apart.
inline std::string Dsn(const std::string& application_name = "") {
  std::string dsn =
      PgPool::ConnInfo(Env("DB_HOST"), Env("DB_PORT"), Env("DB_USER"), Env("DB_PASSWORD"), Env("DB_NAME"));
  if (!application_name.empty()) dsn += " application_name='" + application_name + "'";
  return dsn;
}

// The value, or an exception with the error's text (which fails the test that awaited it).
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(*r);
}
inline void Must(const Status& s) {
  if (!s) throw std::runtime_error(s.error().text);
}

// Runs the io_context on `threads` threads until `co` and everything it spawned have finished.
inline void RunOn(asio::io_context& io, int threads) {
  std::vector<std::jthread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
}

// Drives a coroutine to completion on a fresh io_context and gives its value; its exception is rethrown.
template <class T>
T RunCo(Task<T> co, int threads = 1) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(co), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  RunOn(io, threads);
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

}  // namespace rollbook::db::testing
