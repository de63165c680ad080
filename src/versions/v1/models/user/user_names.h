// The stored names of users by address, as a roster check compares them with a file's names.
#pragma once

#include <span>
#include <string>
#include <unordered_map>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::v1 {

// The name of each user that has one of `emails` (valid UTF-8 without NUL bytes), by address; a statement
// per batch of addresses, so a large file costs a few round trips and no statement grows with it.
Task<Result<std::unordered_map<std::string, std::string>>> ReadUserNames(db::PgPool& db,
                                                                         std::span<const std::string> emails);

}  // namespace rollbook::v1
