/*
 * Looks up names by address in batches, each sent as a single array parameter, and gathers the
 * rows in one map. An address without a user is absent from the map, and the first failure ends
 * the read with an error and no partial result.
 */
#include "versions/v1/models/user/user_names.h"

#include <algorithm>

namespace rollbook::v1 {
namespace {

constexpr std::string_view kNamesSql = R"(SELECT email, name FROM "user" WHERE email = ANY($1::text[]))";
constexpr std::size_t kBatch = 1000;

// A PostgreSQL array literal of the texts, each quoted with its quotes and backslashes escaped.
std::string arrayLiteral(std::span<const std::string> texts) {
  std::string out = "{";
  for (const std::string& text : texts) {
    // The opening brace is already one character, so only a longer text means that an element
    // precedes this one.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace

Task<Result<std::unordered_map<std::string, std::string>>> ReadUserNames(
    db::PgPool& db, std::span<const std::string> emails) {
  std::unordered_map<std::string, std::string> names;
  // For 2500 addresses the batches hold 1000, 1000 and 500; for none, no statement runs and the
  // map is empty.
  for (std::size_t at = 0; at < emails.size(); at += kBatch) {
    const std::string batch = arrayLiteral(emails.subspan(at, std::min(kBatch, emails.size() - at)));
    auto rows = co_await db.Query(kNamesSql, {db::Text(batch)});
    if (!rows) co_return std::unexpected(Wrap("read user names: ", std::move(rows.error())));
    for (std::size_t r = 0; r < rows->Rows(); ++r) {
      auto email = rows->Text(r, 0);
      auto name = rows->Text(r, 1);
      if (!email || !name)
        co_return std::unexpected(Wrap("read user names: ", std::move(email ? name.error() : email.error())));
      names.emplace(*email, *name);
    }
  }
  co_return names;
}

}  // namespace rollbook::v1
