// Reads a result's rows column by column into a model's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/pg_result.h"

namespace rollbook::db {

// Reads the columns of one row in order into the given fields; the first failing read gives the error, and
// the reads after it go on without overwriting it.
class RowReader {
 public:
  RowReader(const PgResult& result, std::size_t row) : result_(result), row_(row) {}

  RowReader& Int(std::int64_t& out) { return take(result_.Int(row_, column_++), out); }
  RowReader& Text(std::string& out) { return take(result_.Text(row_, column_++), out); }
  RowReader& Bool(bool& out) { return take(result_.Bool(row_, column_++), out); }
  RowReader& OptText(std::optional<std::string>& out) {
    if (auto v = result_.OptText(row_, column_++)) out = std::string(*v);
    return *this;
  }
  RowReader& OptInt(std::optional<std::int64_t>& out) {
    if (result_.IsNull(row_, column_)) {
      ++column_;
      return *this;
    }
    std::int64_t value = 0;
    Int(value);
    out = value;
    return *this;
  }

  std::optional<Error> error;

 private:
  template <class Value, class Field>
  RowReader& take(Result<Value> value, Field& out) {
    if (value)
      out = Field(*value);
    else if (!error)
      error = std::move(value.error());
    return *this;
  }

  const PgResult& result_;
  const std::size_t row_;
  std::size_t column_ = 0;
};

// Every row of a result read by `read(RowReader&, T&)`, or the statement's failure, or the first failing
// read.
template <class T, class Read>
Result<std::vector<T>> ReadRows(const Result<PgResult>& result, Read read) {
  if (!result) return std::unexpected(result.error());
  std::vector<T> rows(result->Rows());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowReader reader{*result, i};
    read(reader, rows[i]);
    if (reader.error) return std::unexpected(std::move(*reader.error));
  }
  return rows;
}

}  // namespace rollbook::db
