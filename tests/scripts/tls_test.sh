#!/usr/bin/env bash
# Database connections over TLS, against a PostgreSQL cluster of this test's own with ssl=on and certificates from
# an authority the test makes (openssl), and against the plain scripts/with-pg server: verify-full connects (every
# connection of the service encrypted, through a failover host list too) and `rollbook migrate` with it; a wrong
# host name, an unknown authority and a server without TLS are each refused with their reason, as is `require`
# without TLS; a client certificate is sent when the server asks for one; an unverified mode toward another machine
# warns. The secrets come from files (*_FILE), and none of them shows in the service's output, its /metrics or its
# environment.
#
# usage: tls_test.sh SOURCE_DIR ROLLBOOK_BINARY   (under scripts/with-pg)
set -euo pipefail
src=$1
binary=$(realpath "$2")
. "$src/scripts/pg-lib.sh"
. "$src/tests/scripts/check-lib.sh" # fail, stop_service

work=$(mktemp -d /tmp/rollbook-tls-test.XXXXXX)
chmod 755 "$work"
cleanup() {
  stop_service
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

# --- an authority, the server's certificate for "localhost" only, a client certificate, another authority
cd "$work"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
for ca in ca other-ca; do
  openssl req -x509 "${ec[@]}" -keyout $ca.key -out $ca.crt -days 2 -subj "/CN=rollbook test $ca" 2>/dev/null
done
sign() { # sign NAME CN [extension]
  openssl req -new "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" -days 2 \
    ${3:+-extfile <(printf '%s\n' "$3")} 2>/dev/null
}
sign server localhost "subjectAltName=DNS:localhost"
sign client rollbook_cert
chmod 600 client.key
[ "$(id -u)" -eq 0 ] && chown postgres: server.key
chmod 600 server.key

# --- the secrets, each in a file of its own
openssl genrsa -traditional -out gateway.key 2048 2>/dev/null
openssl rand -base64 48 >token.key
echo "db-pass-$RANDOM$RANDOM" >db.password
chmod 600 gateway.key token.key db.password
jwt_key=$(cat token.key)
db_password=$(cat db.password)

# --- the TLS cluster: password over TLS for the service's login, a certificate for rollbook_cert, nothing plain
port=$(free_port)
pg_init "$work/pg" rollbook
cat >"$work/hba" <<HBA
local all all trust
hostssl all rollbook_cert 127.0.0.1/32 trust clientcert=verify-full
hostssl all rollbook 127.0.0.1/32 scram-sha-256
HBA
[ "$(id -u)" -eq 0 ] && chown postgres: "$work/hba"
pg_start "$work/pg" "$port" -c ssl=on -c ssl_cert_file="$work/server.crt" -c ssl_key_file="$work/server.key" \
  -c ssl_ca_file="$work/ca.crt" -c hba_file="$work/hba"
as_pg_psql() { psql -X -q -h "$work/pg" -p "$port" -U rollbook "$@"; }
as_pg_psql -d postgres -c "ALTER ROLE rollbook PASSWORD '$db_password'" \
  -c "CREATE ROLE rollbook_cert LOGIN SUPERUSER" -c "CREATE DATABASE rollbook"

mkdir run && cd run # no .env here
base=(PATH="$PATH" HOME="$HOME" DB_USER=rollbook DB_NAME=rollbook DB_CONNECT_TIMEOUT=2
  PRIVATE_KEY_FILE="$work/gateway.key" JWT_KEY_FILE="$work/token.key" DB_PASSWORD_FILE="$work/db.password"
  STAFF_MAIL_DOMAIN=uni.example STUDENT_MAIL_DOMAIN=students.uni.example LISTEN_ADDRESS=127.0.0.1)
tls=(DB_HOST=localhost DB_PORT="$port" DB_SSLMODE=verify-full DB_SSLROOTCERT="$work/ca.crt")
plain=(DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" DB_USER="$DB_USER" DB_PASSWORD_FILE= DB_PASSWORD="$DB_PASSWORD")

if ! env -i "${base[@]}" "${tls[@]}" "$binary" migrate >"$work/migrate.out" 2>&1; then
  fail "rollbook migrate over verify-full: $(cat "$work/migrate.out")"
fi

# start NAME SETTINGS...: runs the service; it ends listening (the status 0, the process in $service_pid) or
# exited (its status). Its output is in $work/NAME.out and .err.
start() {
  local name=$1 http
  shift
  http=$(free_port)
  env -i "${base[@]}" PORT="$http" "$@" "$binary" >"$work/$name.out" 2>"$work/$name.err" &
  service_pid=$!
  for _ in $(seq 200); do
    if grep -q "Listening and serving HTTP" "$work/$name.err"; then
      url=http://127.0.0.1:$http
      return 0
    fi
    if ! kill -0 "$service_pid" 2>/dev/null; then
      local status=0
      wait "$service_pid" || status=$?
      service_pid=
      return "$status"
    fi
    sleep 0.1
  done
  fail "$name: neither listening nor ended"
  return 99
}

# refused NAME REASON SETTINGS...: start-up fails with status 1 and a line naming the reason.
refused() {
  local name=$1 reason=$2 status=0
  shift 2
  start "$name" "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    fail "$name: started"
    stop_service
  elif [ "$status" -ne 1 ]; then
    fail "$name: exit status $status"
  elif ! grep -qF -- "$reason" "$work/$name.err"; then
    fail "$name: no \"$reason\" in: $(cat "$work/$name.err")"
  fi
}

# --- verify-full: every connection of the service encrypted; the secrets nowhere to be seen
if start verified "${tls[@]}"; then
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/readyz")" = 200 ] || fail "verified: not ready"
  curl -s -o /dev/null -X POST -d '{"key":"k","credential":"c"}' "$url/v1/callback"
  curl -s -o /dev/null -H "Authorization: Bearer x.y.z" "$url/v1/class"
  curl -s "$url/metrics" >"$work/metrics"
  counts=$(as_pg_psql -d rollbook -At -c "SELECT count(*) FILTER (WHERE s.ssl), count(*) FILTER (WHERE NOT s.ssl)
    FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) WHERE a.usename = 'rollbook' AND a.client_port > 0")
  [[ $counts =~ ^[1-9][0-9]*\|0$ ]] || fail "verified: connections (encrypted|plain) are $counts"
  tr '\0' '\n' <"/proc/$service_pid/environ" >"$work/environ"
  stop_service
  grep -q "DB_SSLMODE" "$work/verified.err" && fail "verified: warned: $(cat "$work/verified.err")"
  for secret in "$jwt_key" "$db_password" "$(sed -n 2p "$work/gateway.key")"; do
    for file in verified.out verified.err metrics environ; do
      grep -qF -- "$secret" "$work/$file" && fail "a secret is in $file"
    done
  done
else
  fail "verified: did not start: $(cat "$work/verified.err")"
fi

# --- through a failover list whose first host is down, each host verified
closed=$(free_port)
if start failover "${tls[@]}" DB_HOST=localhost,localhost DB_PORT="$closed,$port"; then
  stop_service
else
  fail "failover list over verify-full: $(cat "$work/failover.err")"
fi

# --- a client certificate when the server asks for one
cert=(DB_USER=rollbook_cert DB_SSLCERT="$work/client.crt" DB_SSLKEY="$work/client.key")
if start client-cert "${tls[@]}" "${cert[@]}"; then stop_service; else fail "client certificate: $(cat "$work/client-cert.err")"; fi
refused no-client-cert "connection requires a valid client certificate" "${tls[@]}" DB_USER=rollbook_cert

# --- refusals, each with its reason
refused wrong-name 'does not match host name "127.0.0.1"' \
  "${tls[@]}" DB_HOST=127.0.0.1
refused unknown-authority "certificate verify failed" "${tls[@]}" DB_SSLROOTCERT="$work/other-ca.crt"
refused plain-server "server does not support SSL, but SSL was required" \
  "${plain[@]}" DB_SSLMODE=verify-full DB_SSLROOTCERT="$work/ca.crt"
refused require-plain "server does not support SSL, but SSL was required" "${plain[@]}" DB_SSLMODE=require
refused both-secret "JWT_KEY and JWT_KEY_FILE are both set: set one of them" "${tls[@]}" JWT_KEY="$jwt_key"

# --- warnings: an unverified mode toward another machine, a secret's file that others may read
refused unverified-remote "DB_SSLMODE is prefer: the database server 192.0.2.1 is not verified" \
  DB_HOST=192.0.2.1 DB_PORT=5432 DB_CONNECT_TIMEOUT=1
cp "$work/token.key" "$work/token-open.key" && chmod 644 "$work/token-open.key"
if start open-key "${plain[@]}" JWT_KEY_FILE="$work/token-open.key"; then
  stop_service
  grep -qF "JWT_KEY_FILE: $work/token-open.key may be read by other users than its owner" "$work/open-key.err" ||
    fail "open key file: no warning in $(cat "$work/open-key.err")"
  grep -q "DB_SSLMODE" "$work/open-key.err" && fail "prefer on loopback warned"
else
  fail "open key file: $(cat "$work/open-key.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "tls: every case passed"
