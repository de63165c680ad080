// The rows of one statement's result, read by column position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/error/error.h"

struct pg_result;

namespace rollbook::db {

// Owns a PGresult. Accessors return an Error when the value is NULL or does not read as the asked type, so a
// model maps a row with one check per column.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result);
  // A result moved from is empty, as a default one.
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;

  std::size_t Rows() const;
  std::size_t AffectedRows() const;  // of INSERT, UPDATE, DELETE
  bool IsNull(std::size_t row, std::size_t col) const;

  Result<std::string_view> Text(std::size_t row, std::size_t col) const;
  Result<std::int64_t> Int(std::size_t row, std::size_t col) const;
  Result<bool> Bool(std::size_t row, std::size_t col) const;
  // NULL reads as std::nullopt; any other value as for Text.
  std::optional<std::string_view> OptText(std::size_t row, std::size_t col) const;

 private:
  struct Free {
    void operator()(pg_result* r) const noexcept;
  };
  std::unique_ptr<pg_result, Free> result_;
  // Asked of libpq once: every value read is checked against them.
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
};

}  // namespace rollbook::db
