#!/usr/bin/env bash
# The README's "Try it" shell block, run as written against the real binary in development mode on the
# scripts/with-pg database (migrated by deploy/rollbook-migrate.service's command), started by
# deploy/rollbook.service's command with keys made by deploy/keys.sh, as a database role with the rights that the
# README's grant statements give; then what the block did is checked in the database and in its output: a class
# with its picture file and three members, the roster export, and a preview that planned the edit and wrote
# nothing.
#
# usage: readme_test.sh SOURCE_DIR ROLLBOOK_BINARY   (under scripts/with-pg)
set -euo pipefail
src=$1
binary=$(realpath "$2")

work=$(mktemp -d /tmp/rollbook-readme-test.XXXXXX)
. "$src/tests/scripts/check-lib.sh"  # fail, stop_service, wait_ready
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

# The fenced blocks of one README section in a language (sh by default), in order.
section_blocks() {
  awk -v section="$1" -v fence="\`\`\`${2:-sh}" '
    /^## / { inside = ($0 == "## " section) }
    inside && $0 == fence { block = 1; next }
    inside && block && /^```$/ { block = 0; next }
    inside && block { print }
  ' "$src/README.md"
}

section_blocks "Try it" >"$work/try-it.sh"
[ -s "$work/try-it.sh" ] || { echo "FAIL: the README has no sh block under \"## Try it\"" >&2; exit 1; }

# The database starts empty, as scripts/run's does on its first run.
psql -X -q -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
DO $$ DECLARE t text; BEGIN
  SELECT string_agg(format('%I.%I', schemaname, tablename), ', ') INTO t
    FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'schema_migrations';
  IF t IS NOT NULL THEN EXECUTE 'TRUNCATE ' || t || ' RESTART IDENTITY CASCADE'; END IF;
END $$;
SQL

# The service runs as the role that "A real deployment" describes, with the rights its grant statements give.
# (The GRANT statements and their continued lines; the section's other SQL is for upgrades.)
section_blocks "A real deployment" sql | awk '/^GRANT/ { grant = 1 } grant && !/^(GRANT|  )/ { exit } grant' \
  >"$work/grants.sql"
grep -q "^GRANT" "$work/grants.sql" || fail "the README's deployment section has no grant statements"
psql -X -q -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
DO $$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'rollbook_service') THEN CREATE ROLE rollbook_service LOGIN; END IF;
END $$;
SQL
psql -X -q -v ON_ERROR_STOP=1 -f "$work/grants.sql" >/dev/null || fail "the README's grant statements failed"
service_role=rollbook_service

# The kit migrates before the service starts: deploy/rollbook-migrate.service's command, the built binary in place
# of the installed one, as the schema's owner (the database's own role here). The database is current already.
migrate_start=$(sed -n 's/^ExecStart=//p' "$src/deploy/rollbook-migrate.service")
[ "${migrate_start/\/usr\/local\/bin\/rollbook/}" != "$migrate_start" ] ||
  fail "rollbook-migrate.service does not run /usr/local/bin/rollbook"
migrate_start=${migrate_start//\/usr\/local\/bin\/rollbook/$binary}
mkdir -p "$work/migrate"
(cd "$work/migrate" && eval "$migrate_start") >"$work/migrate.out" 2>&1 ||
  fail "the kit's migrate command failed: $(cat "$work/migrate.out")"
grep -q "^database schema is at version [0-9]*: current$" "$work/migrate.out" ||
  fail "the kit's migrate command printed: $(cat "$work/migrate.out")"

sh "$src/deploy/keys.sh" "$work/keys" >/dev/null
mkdir -p "$work/pictures" "$work/client"
. "$src/scripts/pg-lib.sh"
port=$(free_port)
# Under scripts/test --sanitize the binary is instrumented: it gets the run's sanitizer settings, and a report
# fails the test.
sanitizer_env=()
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!name:-}" ] || sanitizer_env+=("$name=${!name}")
done
# Started as deploy/rollbook.service starts it: its ExecStart line ("$$" is systemd's escape of "$"), the built
# binary in place of the installed one, and its credentials (LoadCredential=ID:/etc/rollbook/FILE) copied as
# systemd copies them, keys.sh's files and an empty database password (the service's role needs none here), into
# a directory that the unit's Environment= names as %d.
exec_start=$(sed -n 's/^ExecStart=//p' "$src/deploy/rollbook.service")
exec_start=${exec_start//\$\$/\$}
[ "${exec_start/\/usr\/local\/bin\/rollbook/}" != "$exec_start" ] || fail "ExecStart does not run /usr/local/bin/rollbook"
exec_start=${exec_start//\/usr\/local\/bin\/rollbook/$binary}
: >"$work/keys/db.password"
mkdir -m 0700 "$work/credentials"
while IFS=: read -r id source; do
  install -m 0400 "$work/keys/$(basename "$source")" "$work/credentials/$id"
done < <(sed -n 's/^LoadCredential=//p' "$src/deploy/rollbook.service")
unit_environment=$(sed -n 's/^Environment=//p' "$src/deploy/rollbook.service")
unit_environment=${unit_environment//%d/$work/credentials}
[ -n "$unit_environment" ] || fail "rollbook.service sets no Environment="
(
  cd "$work"
  eval exec env -i '"${sanitizer_env[@]}"' PATH='"$PATH"' DB_HOST='"$DB_HOST"' DB_PORT='"$DB_PORT"' \
    DB_USER='"$service_role"' DB_NAME='"$DB_NAME"' "$unit_environment" \
    STAFF_MAIL_DOMAIN=uni.example STUDENT_MAIL_DOMAIN=students.uni.example \
    SERVICE_ENV=development LISTEN_ADDRESS=127.0.0.1 PORT='"$port"' FILES_PATH='"$work/pictures"' "$exec_start"
) >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
wait_ready "http://127.0.0.1:$port" ||
  { cat "$work/service.err" >&2; echo "FAIL: the service never got ready, started as the unit starts it with keys.sh's keys" >&2; exit 1; }
! grep -q "key" "$work/service.err" || fail "the service's standard error at start: $(cat "$work/service.err")"

status=0
(cd "$work/client" && ROLLBOOK_URL="http://127.0.0.1:$port" bash -euo pipefail "$work/try-it.sh") \
  >"$work/try-it.out" 2>"$work/try-it.err" || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/try-it.out" "$work/try-it.err" >&2
  echo "FAIL: the README's Try it block exited with status $status" >&2
  exit 1
fi

q() { psql -X -q -t -A -c "$1"; }
[ "$(q "SELECT count(*) FROM class WHERE course_id = 261101 AND name = 'Programming I'")" = 1 ] ||
  fail "the class was not created once"
members=$(q "SELECT string_agg(s.student_id || ':' || sec.section_number || ':' || coalesce(g.group_name, ''), ' '
               ORDER BY s.student_id)
             FROM class_student cs JOIN student s ON s.user_id = cs.user_id
             JOIN section sec ON sec.id = cs.section_id LEFT JOIN \"group\" g ON g.id = cs.group_id")
[ "$members" = "6500001:1:A 6500002:1:A 6500003:2:" ] || fail "members after the preview: $members"
picture=$(q "SELECT p.path FROM class c JOIN picture p ON p.id = c.picture_id")
{ [ -n "$picture" ] && [ -f "$work/pictures/$picture" ]; } || fail "no stored picture file for the class ($picture)"

expected_export=$(printf 'ID,Name (English),Section,Group\r\n6500001,Ann Lee,1,A\r\n6500002,Bob Roe,1,A\r\n6500003,Cat Poe,2,\r\n')
[ "$(cat "$work/client/exported.csv")" = "$expected_export" ] ||
  fail "the exported roster: $(od -c "$work/client/exported.csv" | head -20)"

# The last JSON document the block printed (jq's from its "{" line on) is the preview's plan.
plan=$(awk '/^\{$/ { text = "" } { text = text $0 "\n" } END { printf "%s", text }' "$work/try-it.out")
[ "$(jq -r '[.roster.enrol[].student_id] | join(" ")' <<<"$plan")" = 6500004 ] || fail "preview enrols: $plan"
[ "$(jq -r '[.roster.move[].student_id] | join(" ")' <<<"$plan")" = 6500002 ] || fail "preview moves: $plan"
[ "$(jq -r '[.roster.remove[].student_id] | join(" ")' <<<"$plan")" = 6500003 ] || fail "preview removes: $plan"

# History is the service's to read and add to, never to change.
for statement in "DELETE FROM history" "UPDATE operation SET route = NULL"; do
  psql -X -q -c "SET ROLE $service_role; $statement" >/dev/null 2>&1 && fail "the service's role may run: $statement"
done

# An undo reads history through the schema's undo functions, which run with the rights of the caller: the grant
# statements give the service's role all that they read.
for call in "undo_keys(1, 1, 'class')" "undo_first_changes(1, 1, 'class')" "undo_old_rows(NULL::class, 1, 1, 'class')" \
  "undo_side_changes(1, 1)" "undo_rows(1, 1)" "undo_conflicts(1, 1)"; do
  psql -X -q -v ON_ERROR_STOP=1 -c "SET ROLE $service_role; SELECT count(*) FROM $call" >/dev/null 2>&1 ||
    fail "the service's role may not run: $call"
done

stop_service
[ "$service_status" -eq 0 ] || fail "the service exited with status $service_status after SIGTERM"
! grep -q "^SUMMARY: " "$work/service.err" || fail "the service reported: $(cat "$work/service.err")"

[ "$failures" -eq 0 ] || { echo "the block printed:" >&2; cat "$work/try-it.out" >&2; exit 1; }
echo "README Try it: all checks passed"
