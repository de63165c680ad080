// Reads a result's rows column by column into a model's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/pg_result.h"

namespace rollbook::db {

// Reads the columns of one row in order into the given fields; the first failing read gives the error, and
// the reads after it go on without overwriting it. A field of std::string_view views the result, which must
// then outlive it. The Opt reads take NULL as none (the field is reset) and anything else as their plain
// read does.
class RowReader {
 public:
  RowReader(const PgResult& result, std::size_t row) : result_(result), row_(row) {}

  RowReader& Int(std::int64_t& out) { return take(result_.Int(row_, column_++), out); }
  RowReader& Text(std::string& out) { return take(result_.Text(row_, column_++), out); }
  RowReader& Text(std::string_view& out) { return take(result_.Text(row_, column_++), out); }
  RowReader& Bool(bool& out) { return take(result_.Bool(row_, column_++), out); }
  RowReader& OptInt(std::optional<std::int64_t>& out) { return readOpt(out, &RowReader::Int); }
  RowReader& OptBool(std::optional<bool>& out) { return readOpt(out, &RowReader::Bool); }
  RowReader& OptText(std::optional<std::string>& out) { return readOpt<std::string>(out, &RowReader::Text); }
  RowReader& OptText(std::optional<std::string_view>& out) {
    return readOpt<std::string_view>(out, &RowReader::Text);
  }
  // Passes over a column that this reading does not need.
  RowReader& Skip() {
    ++column_;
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

  template <class Value>
  RowReader& readOpt(std::optional<Value>& out, RowReader& (RowReader::*read)(Value&)) {
    if (result_.IsNull(row_, column_)) {
      out.reset();
      return Skip();
    }
    (this->*read)(out.emplace());
    return *this;
  }

  const PgResult& result_;
  const std::size_t row_;
  std::size_t column_ = 0;
};

// Every row of a result read by `read(RowReader&, T&)` into a T made empty, or the statement's failure, or
// the first failing read.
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
