#!/usr/bin/env bash
# scripts/run in a checkout of its own (its scripts and the built service, which holds the schema's migrations;
# installing and building stubbed out): it says where it listens, listens on loopback only by default, and a
# second run on a taken port fails at once and leaves the first run and its database alone. A run that found the
# cluster running leaves it running; the last run out stops the cluster that a run started.
#
# usage: run_test.sh SOURCE_DIR ROLLBOOK_BINARY
set -euo pipefail
src=$1
binary=$2

work=$(mktemp -d /tmp/rollbook-run-test.XXXXXX)
checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/build"
cp "$src/scripts/run" "$src/scripts/pg-lib.sh" "$checkout/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$checkout/scripts/install-deps"
cp "$checkout/scripts/install-deps" "$checkout/scripts/build"
chmod +x "$checkout/scripts/install-deps" "$checkout/scripts/build"
ln -s "$binary" "$checkout/build/rollbook"
. "$src/scripts/pg-lib.sh"
if [ "$(id -u)" -eq 0 ]; then
  pg_dir=$(getent passwd postgres | cut -d: -f6)/rollbook-$(printf '%s' "$checkout" | sha256sum | cut -c1-16)
else
  pg_dir=$checkout/.local/pg
fi

. "$src/tests/scripts/check-lib.sh"  # fail
runs=()
# start NAME [VAR=value...]: scripts/run in the background, in a process group of its own, with SIGINT as a
# terminal's foreground job has it (a script's background jobs start with SIGINT ignored).
start() {
  local name=$1
  shift
  env -u LISTEN_ADDRESS -u PORT --default-signal=INT "$@" setsid "$checkout/scripts/run" \
    >"$work/$name.out" 2>"$work/$name.err" &
  runs+=($!)
  eval "${name}_pid=$!"
}
# stop PID [SIGNAL]: the signal (TERM by default) to the script alone, as a supervisor or `timeout` sends it;
# waits for the run to end.
stop() {
  kill -"${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# service_pid PORT: the pid of the process listening on PORT (the service a run started).
service_pid() { ss -Hltnp "sport = :$1" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1; }
ready() { curl -fsS -m 2 "http://127.0.0.1:$1/readyz" >/dev/null 2>&1; }
wait_ready() {
  for _ in $(seq 1 300); do
    ready "$1" && return 0
    sleep 0.2
  done
  return 1
}
cluster_running() { as_pg "$PG_BIN/pg_ctl" -D "$pg_dir/data" status >/dev/null 2>&1; }
cleanup() {
  for pid in "${runs[@]}"; do stop "$pid"; done
  [ -d "$pg_dir/data" ] && pg_stop "$pg_dir"
  rm -rf "$work" "$pg_dir"
}
trap cleanup EXIT

port_a=$(free_port)
port_c=$(free_port)
while [ "$port_c" = "$port_a" ]; do port_c=$(free_port); done

# The first run makes the cluster and serves on loopback only.
start a PORT="$port_a"
wait_ready "$port_a" || { cat "$work/a.out" "$work/a.err" >&2; fail "the first run never got ready"; exit 1; }
first_line=$(head -n 1 "$work/a.out")
[ "$first_line" = "scripts/run: serving on 127.0.0.1 port $port_a, loopback only (set LISTEN_ADDRESS to listen elsewhere)" ] ||
  fail "first line: $first_line"
listening=$(ss -Hltn "sport = :$port_a" | awk '{print $4}' | sort -u | tr '\n' ' ')
[ "$listening" = "127.0.0.1:$port_a " ] || fail "listening on: $listening (want 127.0.0.1:$port_a only)"

# A second run on the same port stops at once, before touching the cluster; the first keeps serving.
start b PORT="$port_a"
b_status=0
wait "$b_pid" || b_status=$?
[ "$b_status" -eq 1 ] || fail "second run on a taken port: exit status $b_status"
grep -q "port $port_a is already in use" "$work/b.err" || fail "second run's message: $(cat "$work/b.err")"
[ -s "$work/b.out" ] && fail "a run on a taken port said where it serves: $(cat "$work/b.out")"
ready "$port_a" || fail "the first run stopped answering after the second failed"
cluster_running || fail "the cluster stopped after the second run failed"

# A run on another port shares the cluster; ending it leaves the cluster to the first run.
# SIGINT to that run's script alone (a terminal's Ctrl-C) stops its service too.
start c PORT="$port_c" LISTEN_ADDRESS=127.0.0.1
wait_ready "$port_c" || fail "a run on another port never got ready: $(cat "$work/c.err")"
[ "$(head -n 1 "$work/c.out")" = "scripts/run: serving on 127.0.0.1 port $port_c (LISTEN_ADDRESS from the environment)" ] ||
  fail "first line with LISTEN_ADDRESS: $(head -n 1 "$work/c.out")"
c_service=$(service_pid "$port_c")
stop "$c_pid" INT
kill -0 "$c_service" 2>/dev/null && fail "the service outlived its run's SIGINT"
ready "$port_a" || fail "the first run stopped answering after another run ended"
cluster_running || fail "a run that did not start the cluster stopped it"

# The last run out stops the cluster that it started: SIGTERM to its script alone stops its service, then the
# cluster.
a_service=$(service_pid "$port_a")
stop "$a_pid" TERM
kill -0 "$a_service" 2>/dev/null && fail "the service outlived its run's SIGTERM"
cluster_running && fail "the cluster is still running after the last run ended"

[ "$failures" -eq 0 ] || exit 1
echo "scripts/run: all checks passed"
