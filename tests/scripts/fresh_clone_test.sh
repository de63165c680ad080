#!/usr/bin/env bash
# scripts/run as a new user first meets it: a fresh `git clone` of this checkout (its committed tree: no .env,
# no .local, no build), run with nothing in its environment but what a login has (PATH, HOME, USER), so that it
# installs what is missing, builds, makes its cluster and its .env, and serves. The first sign-in is answered;
# then SIGTERM to the script alone (what a supervisor or `timeout` sends) stops the service and the cluster.
#
# usage: fresh_clone_test.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
. "$src/scripts/pg-lib.sh"

work=$(mktemp -d /tmp/rollbook-fresh-clone.XXXXXX)
checkout=$work/rollbook
git clone -q "$src" "$checkout"
if [ "$(id -u)" -eq 0 ]; then
  pg_dir=$(getent passwd postgres | cut -d: -f6)/rollbook-$(printf '%s' "$checkout" | sha256sum | cut -c1-16)
else
  pg_dir=$checkout/.local/pg
fi

run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  [ -d "$pg_dir/data" ] && pg_stop "$pg_dir"
  rm -rf "$work" "$pg_dir"
}
trap cleanup EXIT

. "$src/tests/scripts/check-lib.sh"  # fail

# The README's port, unless something on this machine holds it: then another, which the run reads as a user's
# PORT would be.
port=5000
extra=()
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  port=$(free_port)
  extra=(PORT="$port")
  echo "port 5000 is taken on this machine; the clone runs on $port" >&2
fi

env -i --default-signal=INT PATH="$PATH" HOME="${HOME:-/root}" USER="$(id -un)" "${extra[@]}" \
  setsid "$checkout/scripts/run" >"$work/run.out" 2>"$work/run.err" &
run_pid=$!

# The first answer: a development sign-in, once the service listens (building takes minutes).
token=
for _ in $(seq 1 3000); do
  kill -0 "$run_pid" 2>/dev/null || break
  token=$(curl -fsS -m 2 "http://127.0.0.1:$port/v1/callback" -d '{"credential": "teacher@uni.example"}' \
    2>/dev/null | jq -r '."access-token" // empty' 2>/dev/null) && [ -n "$token" ] && break
  sleep 0.2
done
if [ -z "$token" ]; then
  echo "--- stdout"; cat "$work/run.out"; echo "--- stderr"; tail -n 40 "$work/run.err"
  fail "the fresh clone's scripts/run never answered a sign-in"
  exit 1
fi >&2
[ "$(head -n 1 "$work/run.out")" = "scripts/run: serving on 127.0.0.1 port $port, loopback only (set LISTEN_ADDRESS to listen elsewhere)" ] ||
  fail "first line: $(head -n 1 "$work/run.out")"
[ -f "$checkout/.env" ] || fail "no .env was written"
service=$(ss -Hltnp "sport = :$port" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
[ -n "$service" ] || fail "nothing listens on $port"

# SIGTERM to the script alone: the service drains and ends, then the script stops the cluster it started.
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=
[ "$status" -eq 0 ] || fail "scripts/run ended with status $status after SIGTERM"
[ -n "$service" ] && kill -0 "$service" 2>/dev/null && fail "the service outlived the script's SIGTERM"
as_pg "$PG_BIN/pg_ctl" -D "$pg_dir/data" status >/dev/null 2>&1 && fail "the cluster outlived the script's SIGTERM"

[ "$failures" -eq 0 ] || exit 1
echo "fresh clone: scripts/run served and stopped"
