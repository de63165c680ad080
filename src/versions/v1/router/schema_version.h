// The schema's version: `rollbook migrate [--status]`, and the check at start-up that the database has every
// migration of this build (after migrating it first when DB_MIGRATE=auto).
#pragma once

#include <span>
#include <string_view>

#include "versions/v1/router/settings.h"

namespace rollbook::v1 {

// `rollbook migrate` applies what the database lacks, printing each step and its time; `--status` lists the
// applied and pending migrations, of the database that `db` names. The exit status: 0 only when the database
// has every migration of this build, 1 when it does not or on a failure, 2 for unknown arguments.
int MigrateCommand(std::span<const std::string_view> args, const DatabaseSettings& db);

// Migrates the database first when DB_MIGRATE=auto; then ends the process with a log line and exit status 1
// when the database lacks a migration of this build, or has a newer one that is not marked compatible with
// older builds.
void CheckSchemaAtStart(const DatabaseSettings& db);

}  // namespace rollbook::v1
