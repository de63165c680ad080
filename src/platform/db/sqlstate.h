// The SQLSTATE codes that the service tells apart (an Error's `code` for a database failure), by their
// PostgreSQL names.
#pragma once

#include <string_view>

namespace rollbook::db::sqlstate {

// Class 22, data exception.
inline constexpr std::string_view kNumericValueOutOfRange = "22003";
inline constexpr std::string_view kDivisionByZero = "22012";
inline constexpr std::string_view kCharacterNotInRepertoire = "22021";  // invalid byte sequence for UTF8
inline constexpr std::string_view kInvalidTextRepresentation = "22P02";
// Class 23, integrity constraint violation.
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kUniqueViolation = "23505";
// Class 25, invalid transaction state: a write on a server that no longer takes writes.
inline constexpr std::string_view kReadOnlySqlTransaction = "25006";
// Class 28, the login refused: bad credentials or no right to connect.
inline constexpr std::string_view kInvalidAuthorization = "28000";
// Class 40, transaction rollback.
inline constexpr std::string_view kSerializationFailure = "40001";
// Class 42, syntax error or access rule violation.
inline constexpr std::string_view kSyntaxError = "42601";
inline constexpr std::string_view kUndefinedTable = "42P01";
// Class 57, operator intervention: a statement cancelled (by its deadline or statement_timeout).
inline constexpr std::string_view kQueryCanceled = "57014";

}  // namespace rollbook::db::sqlstate
