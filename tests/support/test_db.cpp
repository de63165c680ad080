/*
 * Sends the tests' SQL over one libpq connection that lives as long as the object. Exec and Scalar
 * both go through Rows, so a failed statement throws from there with its SQL and the server's
 * message.
 */
#include "support/test_db.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

namespace rollbook::test {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable becomes empty text, as a std::string must not be built from a null pointer.
  return value == nullptr ? std::string() : value;
}

}  // namespace

TestDb::TestDb(const std::string& dbname) {
  std::string conninfo = "host='" + env("DB_HOST") + "' port='" + env("DB_PORT") + "' user='" +
                         env("DB_USER") + "' password='" + env("DB_PASSWORD") + "' dbname='" +
                         (dbname.empty() ? env("DB_NAME") : dbname) + "'";
  conn_ = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    // PQconnectdb hands back an object to be freed even when connecting fails. The message is
    // copied first because PQfinish frees it.
    std::string message = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("test database: " + message);
  }
}

TestDb::~TestDb() {
  PQfinish(conn_);
}

void TestDb::Exec(const std::string& sql) {
  Rows(sql);
}

RowSet TestDb::Rows(const std::string& sql) {
  // Given several statements, PQexec returns the result of the last one.
  PGresult* result = PQexec(conn_, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    throw std::runtime_error(sql + ": " + message);
  }
  RowSet rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
  }
  PQclear(result);
  return rows;
}

std::string TestDb::Scalar(const std::string& sql) {
  auto rows = Rows(sql);
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(sql + ": not one value");
  return rows[0][0];
}

void TestDb::Reset() {
  Exec(R"(DO $$ DECLARE t text; BEGIN
            SELECT string_agg(format('%I.%I', schemaname, tablename), ', ') INTO t
              FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'schema_migrations';
            IF t IS NOT NULL THEN EXECUTE 'TRUNCATE ' || t || ' RESTART IDENTITY CASCADE'; END IF;
          END $$)");
}

}  // namespace rollbook::test
