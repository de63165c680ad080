# Sourced by the script tests in this folder.

# fail MESSAGE: reports a failed check and counts it in $failures; the test goes on, and exits 1 at its end when
# $failures is above 0.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# stop_service: ends the service started in the background whose process id $service_pid holds, if any (SIGTERM,
# then waits for it; its exit status is left in $service_status), and empties $service_pid.
service_pid=
service_status=
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill -TERM "$service_pid" 2>/dev/null || true
  service_status=0
  wait "$service_pid" 2>/dev/null || service_status=$?
  service_pid=
}

# wait_ready URL: waits up to 15 seconds for URL/readyz to answer 200 while $service_pid runs; fails when it never
# does.
wait_ready() {
  local _
  for _ in $(seq 1 150); do
    curl -fsS -m 2 "$1/readyz" >/dev/null 2>&1 && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  curl -fsS -m 2 "$1/readyz" >/dev/null 2>&1
}
