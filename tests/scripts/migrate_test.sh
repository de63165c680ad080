#!/usr/bin/env bash
# `rollbook migrate` on databases made before migrations were recorded, one per released schema
# (tests/scripts/schema_releases/) and per path of the README's old hand-made upgrades, each filled with rows
# through its own shape: every one is adopted at its version and migrated, and then (a) its schema dumps exactly
# as a database migrated from empty, (b) every row is still there, and (c) a write records history. A shape that
# no version had is refused and left as it was. Also: two runs at once on an empty database (one applies, the
# other finds nothing left), --status before and after, and an applied migration whose text changed.
#
# usage: migrate_test.sh SOURCE_DIR ROLLBOOK_BINARY   (under scripts/with-pg, whose role may create databases)
set -euo pipefail
src=$1
binary=$(realpath "$2")
releases=$src/tests/scripts/schema_releases

work=$(mktemp -d /tmp/rollbook-migrate-test.XXXXXX)
cleanup() {
  local db
  for db in $(psql -X -q -t -A -d postgres \
    -c "SELECT datname FROM pg_database WHERE datname LIKE 'migrate\_test\_%\_$$'"); do
    psql -X -q -d postgres -c "DROP DATABASE $db WITH (FORCE)" || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

. "$src/tests/scripts/check-lib.sh"  # fail

# new_database NAME [SQL FILE...]: an empty database of its own, loaded with the files in order.
new_database() {
  local db=migrate_test_$1_$$
  shift
  psql -X -q -d postgres -v ON_ERROR_STOP=1 -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" -c "CREATE DATABASE $db" \
    2>/dev/null
  for file in "$@"; do psql -X -q -d "$db" -v ON_ERROR_STOP=1 -f "$file" >/dev/null; done
  echo "$db"
}
# migrate DB [ARGS...]: the binary's migrate on DB, from an empty directory (no .env); its output in files.
migrate() {
  local db=$1
  shift
  (cd "$work" && DB_NAME=$db "$binary" migrate "$@" >"$work/$db.out" 2>"$work/$db.err")
}
q() { psql -X -q -t -A -d "$1" -c "$2"; }
# The schema as pg_dump writes it, without the random key of its \restrict lines.
schema_of() { pg_dump --schema-only -d "$1" | grep -v '^\\\(un\)\?restrict '; }
# Every row of the tables a database had before it was migrated, table by table, in a stable order.
tables_of() { q "$1" "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"; }
rows_of() {
  local table
  for table in $2; do
    echo "\\echo -- $table"
    echo "COPY (SELECT * FROM \"$table\" AS r ORDER BY r::text) TO STDOUT;"
  done | psql -X -q -d "$1" -v ON_ERROR_STOP=1
}

# The reference: an empty database migrated by two runs at once.
fresh=$(new_database fresh)
(cd "$work" && DB_NAME=$fresh "$binary" migrate >"$work/first.out" 2>&1) &
first=$!
(cd "$work" && DB_NAME=$fresh "$binary" migrate >"$work/second.out" 2>&1) &
second=$!
wait "$first" || fail "the first of two runs at once failed: $(cat "$work/first.out")"
wait "$second" || fail "the second of two runs at once failed: $(cat "$work/second.out")"
latest=$(ls "$src/schema/migrations" | wc -l)
[ "$(cat "$work/first.out" "$work/second.out" | grep -c '^applying ')" = "$latest" ] ||
  fail "two runs at once applied other than each migration once: $(cat "$work/first.out" "$work/second.out")"
grep -qx "nothing to apply" "$work/first.out" "$work/second.out" || fail "neither run found nothing left to apply"
recorded=$(q "$fresh" "SELECT string_agg(version::text, ' ' ORDER BY version) FROM schema_migrations")
[ "$recorded" = "$(seq -s ' ' 1 "$latest")" ] ||
  fail "the versions recorded by two runs at once: $(q "$fresh" "TABLE schema_migrations")"
schema_of "$fresh" >"$work/fresh.schema"
migrate "$fresh" --status || fail "--status of a current database exited $?: $(cat "$work/$fresh.out")"
grep -q "^0001_baseline  *applied " "$work/$fresh.out" || fail "--status: $(cat "$work/$fresh.out")"

# id | what it is | files made before migrations (a release's schema, the rows, then hand-made upgrades) | the
# version it is adopted at. Databases brought up by hand lack the class list's indexes and keep the old trigger
# arguments; a NOT VALID reference is checked by 0003.
while IFS='|' read -r id name files version; do
  paths=()
  for file in $files; do paths+=("$releases/$file"); done
  db=$(new_database "$id" "${paths[@]}")
  tables=$(tables_of "$db")
  rows_of "$db" "$tables" >"$work/$id.rows"
  if [ "$version" = 1 ]; then
    if migrate "$db" --status; then fail "$name: --status exited 0 before the database was adopted"; fi
    grep -q "^0001_baseline  *present, not yet recorded" "$work/$db.out" ||
      fail "$name: --status: $(cat "$work/$db.out")"
  fi
  migrate "$db" || { fail "$name: migrate exited $?: $(cat "$work/$db.err")"; continue; }
  adopted=$(sed -n 's/.*they match \([0-9]*\)_.*/\1/p' "$work/$db.out")
  [ "$((10#${adopted:-0}))" = "$version" ] ||
    fail "$name: adopted at ${adopted:-no version}, not $version: $(cat "$work/$db.out")"
  [ "$(grep -c '^applying ' "$work/$db.out")" = "$((latest - version))" ] ||
    fail "$name: applied: $(cat "$work/$db.out")"
  schema_of "$db" >"$work/$id.schema"
  diff -u "$work/fresh.schema" "$work/$id.schema" >"$work/$id.diff" ||
    fail "$name: the schema differs from a database migrated from empty:
$(head -40 "$work/$id.diff")"
  rows_of "$db" "$tables" | cmp -s - "$work/$id.rows" ||
    fail "$name: rows changed: $(rows_of "$db" "$tables" | diff "$work/$id.rows" - | head -20)"
  # A write records history, and a membership's section must belong to its class.
  q "$db" "UPDATE class_student SET withdrawn = true WHERE class_id = 1 AND user_id = 3" >/dev/null
  [ "$(q "$db" "SELECT count(*) FROM history WHERE entity = 'class_student' AND class_id = 1 AND entity_key = '3'
                  AND (after ->> 'withdrawn')::boolean")" = 1 ] || fail "$name: the write recorded no history"
  if q "$db" "INSERT INTO class_student (class_id, user_id, section_id) VALUES (2, 3, 1)" >/dev/null 2>&1; then
    fail "$name: a membership took a section of another class"
  fi
done <<'CASES'
release1|first release|1_baseline.sql fill.sql|1
release2|memberships tied to their class|2_memberships_in_class.sql fill.sql|3
release3|history read through jsonb|3_history.sql fill.sql|4
release4|last before migrations|4_history_trigger_reads_columns.sql fill.sql|5
not_valid|first release, references added NOT VALID by hand|1_baseline.sql fill.sql by_hand_1_memberships_not_valid.sql|2
by_hand|first release, every step by hand|1_baseline.sql fill.sql by_hand_1_memberships.sql by_hand_2_history.sql by_hand_3_history_trigger.sql|4
CASES

# History added by hand without the references first: no version had that shape, so nothing is done to it.
odd=$(new_database odd "$releases/1_baseline.sql" "$releases/fill.sql" "$releases/by_hand_2_history.sql")
schema_of "$odd" >"$work/odd.before"
if migrate "$odd"; then fail "a database of no known shape was migrated: $(cat "$work/$odd.out")"; fi
grep -q "history is recorded but class_student still has its single-column references" "$work/$odd.err" ||
  fail "the refusal of an unknown shape: $(cat "$work/$odd.err")"
schema_of "$odd" | cmp -s - "$work/odd.before" || fail "a refused database was changed"

# An applied migration whose text changed (as a database recorded it) stops migrate and --status, naming it.
q "$fresh" "UPDATE schema_migrations SET checksum = repeat('0', 64) WHERE version = 2" >/dev/null
for args in "" --status; do
  if migrate "$fresh" $args; then fail "migrate $args accepted a changed migration"; fi
  grep -q "0002_memberships_in_class was changed after it was applied" "$work/$fresh.err" ||
    fail "migrate $args on a changed migration: $(cat "$work/$fresh.out" "$work/$fresh.err")"
done

[ "$failures" -eq 0 ] || exit 1
echo "migrate: every upgrade path ends at the migrated schema"
