// Direct SQL on the test database, for setting up rows that no route makes and for checking what routes
// wrote.
#pragma once

#include <string>
#include <vector>

struct pg_conn;

namespace rollbook::test {

// Query rows, each column as text.
using RowSet = std::vector<std::vector<std::string>>;

class TestDb {
 public:
  // Connects with the DB_* variables of this process, to `dbname` when one is given.
  explicit TestDb(const std::string& dbname = "");
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // Runs statements; throws on failure.
  void Exec(const std::string& sql);
  // The rows of a query, each column as text ("" for NULL, "t"/"f" for booleans).
  RowSet Rows(const std::string& sql);
  // The one value of a one-row, one-column query.
  std::string Scalar(const std::string& sql);
  // Empties every table but the record of migrations and restarts the ids.
  void Reset();

 private:
  pg_conn* conn_;
};

}  // namespace rollbook::test
