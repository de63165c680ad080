/*
 * Holds one libpq result and turns its text cells into checked C++ values. The constructor takes
 * the row and column counts once; Text checks positions against them and refuses NULL. Int and
 * Bool parse what Text returns and pass its error on unchanged. Text views point into the result's
 * own memory, so they last only as long as it does.
 */
#include "platform/db/pg_result.h"

#include <charconv>
#include <string>
#include <utility>

#include <libpq-fe.h>

namespace rollbook::db {
namespace {

std::string columnName(const PGresult* r, std::size_t col) {
  const char* name = PQfname(r, static_cast<int>(col));
  return name ? name : std::to_string(col);
}

}  // namespace

PgResult::PgResult(pg_result* result)
    : result_(result),
      rows_(result ? static_cast<std::size_t>(PQntuples(result)) : 0),
      columns_(result ? static_cast<std::size_t>(PQnfields(result)) : 0) {}

// Moving the pointer empties the source, but plain counts would stay behind; zeroing them makes
// Text on the source fail its range check instead of handing libpq a null result.
PgResult::PgResult(PgResult&& other) noexcept
    : result_(std::move(other.result_)),
      rows_(std::exchange(other.rows_, 0)),
      columns_(std::exchange(other.columns_, 0)) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  result_ = std::move(other.result_);
  rows_ = std::exchange(other.rows_, 0);
  columns_ = std::exchange(other.columns_, 0);
  return *this;
}

void PgResult::Free::operator()(pg_result* r) const noexcept {
  PQclear(r);
}

std::size_t PgResult::Rows() const {
  return rows_;
}

std::size_t PgResult::AffectedRows() const {
  if (!result_) return 0;
  std::string_view tag = PQcmdTuples(result_.get());  // empty for statements that count no rows
  std::size_t n = 0;
  // An empty tag leaves n at 0, while "12" gives 12.
  std::from_chars(tag.data(), tag.data() + tag.size(), n);
  return n;
}

bool PgResult::IsNull(std::size_t row, std::size_t col) const {
  // Without a result every position reads as NULL, and libpq is not called.
  return !result_ || PQgetisnull(result_.get(), static_cast<int>(row), static_cast<int>(col));
}

Result<std::string_view> PgResult::Text(std::size_t row, std::size_t col) const {
  // Both counts are 0 when there is no result, so this also guards the libpq calls below.
  if (row >= rows_ || col >= columns_)
    return Fail("no value at row " + std::to_string(row) + ", column " + std::to_string(col));
  const PGresult* r = result_.get();
  int r_row = static_cast<int>(row), r_col = static_cast<int>(col);
  // libpq gives a NULL as an empty text, so only an empty one needs asking whether it is NULL.
  const char* value = PQgetvalue(r, r_row, r_col);
  if (*value == '\0' && PQgetisnull(r, r_row, r_col))
    return Fail("NULL value in column \"" + columnName(r, col) + "\"");
  return std::string_view(value, static_cast<std::size_t>(PQgetlength(r, r_row, r_col)));
}

Result<std::int64_t> PgResult::Int(std::size_t row, std::size_t col) const {
  auto text = Text(row, col);
  if (!text) return std::unexpected(std::move(text.error()));
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // Parsing must use up the whole text: "12a" stops at the "a" and fails, as does a number too
  // large for 64 bits.
  if (ec != std::errc{} || end != text->data() + text->size() || text->empty())
    return Fail("invalid integer in column \"" + columnName(result_.get(), col) + "\": \"" +
                std::string(*text) + "\"");
  return v;
}

Result<bool> PgResult::Bool(std::size_t row, std::size_t col) const {
  auto text = Text(row, col);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "t") return true;
  if (*text == "f") return false;
  return Fail("invalid boolean in column \"" + columnName(result_.get(), col) + "\": \"" +
              std::string(*text) + "\"");
}

std::optional<std::string_view> PgResult::OptText(std::size_t row, std::size_t col) const {
  auto text = Text(row, col);
  // Any failure of Text ends here, a position out of range as well as a NULL.
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace rollbook::db
