# Shared by scripts/run, scripts/with-pg and bench/: a PostgreSQL 15 cluster in a directory of ours.
# PostgreSQL refuses to run as root, so when we are root its tools run as the postgres user.

PG_BIN=/usr/lib/postgresql/15/bin

as_pg() {
  # From /, since the postgres user may not be able to enter the current directory (a checkout under /root).
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# free_port: prints a TCP port that nothing listens on, below the range the kernel hands out to outgoing
# connections: a port in that range can be any client's at any moment, and a listener cannot then bind it.
free_port() {
  local port low=32768
  [ -r /proc/sys/net/ipv4/ip_local_port_range ] && read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 12000 ] || low=32768
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# pg_init DIR USER: creates a cluster in DIR/data whose superuser is USER, trusted on loopback only.
pg_init() {
  local dir=$1 user=$2
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  as_pg "$PG_BIN/initdb" -D "$dir/data" -U "$user" --auth=trust -E UTF8 --locale=C >/dev/null
}

# pg_start DIR PORT [extra postgres options]: starts the cluster on 127.0.0.1:PORT, its socket in DIR.
pg_start() {
  local dir=$1 port=$2
  shift 2
  if ! as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 $*" start >/dev/null; then
    # The reason is in the server's log, which a throwaway cluster's clean-up would remove.
    tail -n 20 "$dir/server.log" >&2 || true
    return 1
  fi
}

pg_stop() {
  as_pg "$PG_BIN/pg_ctl" -D "$1/data" -m fast -w stop >/dev/null 2>&1 || true
}

# pg_migrate BINARY [DATABASE]: makes or brings up to date the schema of DATABASE (PGDATABASE by default) on the
# server that PGHOST and PGPORT name, as PGUSER, with the service binary's own `rollbook migrate`.
pg_migrate() {
  DB_HOST=$PGHOST DB_PORT=$PGPORT DB_USER=$PGUSER DB_PASSWORD= DB_NAME=${2:-$PGDATABASE} "$1" migrate >/dev/null
}
