// The schema's migrations (schema/migrations/NNNN_name.sql, in order) and the query that adopts a database
// made before they were recorded (schema/adopt.sql), compiled into the binary from those files.
#pragma once

#include "platform/db/migrations.h"

namespace rollbook::schema {

const db::MigrationSet& Migrations();

}  // namespace rollbook::schema
