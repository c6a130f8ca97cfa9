# Test database servers: a PostgreSQL 15 and a MariaDB 10.11 server, each in
# a temporary folder on a free loopback port, never touching the machine's
# own clusters or /etc.
#
#   source scripts/testdb.sh
#   testdb_start        # exports ORVO_TEST_PG_DSN and ORVO_TEST_MYSQL_DSN
#   ...
#   testdb_stop         # also run by the EXIT trap that testdb_start sets
#
# Run by hand, `scripts/testdb.sh env` starts both, prints the exports and
# leaves them running; `scripts/testdb.sh stop` (in the shell that ran the
# exports, or with DIR and PID) stops such a pair.

_testdb_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( (RANDOM << 15 | RANDOM) % 30000 + 20000 ))
    if ! ss -Hltn "sport = :$p" | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  echo "testdb: no free port found" >&2
  return 1
}

# Runs a command as the postgres user when we are root (PostgreSQL refuses
# to run as root), else as ourselves.
_testdb_pg() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

testdb_start() {
  local pgbin=/usr/lib/postgresql/15/bin
  TESTDB_DIR=$(mktemp -d /tmp/orvo-testdb.XXXXXX)
  export TESTDB_DIR
  # Whatever starts from here is stopped on exit, also when a later step fails.
  trap testdb_stop EXIT
  chmod 0755 "$TESTDB_DIR"

  # PostgreSQL
  local pgdir=$TESTDB_DIR/pg pgport
  mkdir -p "$pgdir"
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$pgdir"
  pgport=$(_testdb_port) || return 1
  _testdb_pg "$pgbin/initdb" -D "$pgdir/data" -U postgres --auth=trust -E UTF8 --no-sync >"$TESTDB_DIR/pg-init.log" 2>&1 ||
    { cat "$TESTDB_DIR/pg-init.log" >&2; return 1; }
  _testdb_pg "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -t 60 \
    -o "-p $pgport -k $pgdir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null || { cat "$pgdir/server.log" >&2; return 1; }
  TESTDB_PG_DATA=$pgdir/data
  export TESTDB_PG_DATA
  _testdb_pg psql -h 127.0.0.1 -p "$pgport" -U postgres -qAtc "CREATE DATABASE orvo_test" postgres >/dev/null || return 1
  export ORVO_TEST_PG_DSN="postgres://postgres@127.0.0.1:$pgport/orvo_test?sslmode=disable"

  # MariaDB
  local mydir=$TESTDB_DIR/mysql myport user
  mkdir -p "$mydir"
  myport=$(_testdb_port) || return 1
  user=$(id -un)
  mariadb-install-db --no-defaults --datadir="$mydir/data" --user="$user" \
    --auth-root-authentication-method=normal --skip-test-db >"$TESTDB_DIR/mysql-init.log" 2>&1 ||
    { cat "$TESTDB_DIR/mysql-init.log" >&2; return 1; }
  /usr/sbin/mariadbd --no-defaults --datadir="$mydir/data" --user="$user" --socket="$mydir/sock" \
    --pid-file="$mydir/pid" --port="$myport" --bind-address=127.0.0.1 --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --max-connections=300 \
    --log-error="$mydir/server.log" >/dev/null 2>&1 &
  TESTDB_MY_PID=$!
  export TESTDB_MY_PID
  local ok=
  for _ in $(seq 1 300); do
    if mariadb --no-defaults -S "$mydir/sock" -uroot -e "SELECT 1" >/dev/null 2>&1; then ok=1; break; fi
    sleep 0.1
  done
  [ -n "$ok" ] || { echo "testdb: mariadb did not start" >&2; cat "$mydir/server.log" >&2; return 1; }
  mariadb --no-defaults -S "$mydir/sock" -uroot -e "
    CREATE DATABASE orvo_test;
    CREATE USER 'orvo'@'127.0.0.1' IDENTIFIED BY 'orvo';
    GRANT ALL ON *.* TO 'orvo'@'127.0.0.1';" || return 1
  export ORVO_TEST_MYSQL_DSN="orvo:orvo@tcp(127.0.0.1:$myport)/orvo_test"
}

testdb_stop() {
  [ -n "${TESTDB_DIR:-}" ] || return 0
  if [ -n "${TESTDB_PG_DATA:-}" ] && [ -d "$TESTDB_PG_DATA" ]; then
    _testdb_pg /usr/lib/postgresql/15/bin/pg_ctl -D "$TESTDB_PG_DATA" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [ -n "${TESTDB_MY_PID:-}" ]; then
    kill "$TESTDB_MY_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$TESTDB_MY_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$TESTDB_MY_PID" 2>/dev/null || true
  fi
  rm -rf "$TESTDB_DIR"
  TESTDB_DIR=
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    env)
      testdb_start
      trap - EXIT
      echo "export ORVO_TEST_PG_DSN='$ORVO_TEST_PG_DSN'"
      echo "export ORVO_TEST_MYSQL_DSN='$ORVO_TEST_MYSQL_DSN'"
      echo "export TESTDB_DIR='$TESTDB_DIR' TESTDB_MY_PID='$TESTDB_MY_PID'"
      echo "# stop with: scripts/testdb.sh stop"
      ;;
    stop)
      TESTDB_DIR=${2:-${TESTDB_DIR:-}}
      TESTDB_MY_PID=${3:-${TESTDB_MY_PID:-}}
      [ -n "$TESTDB_DIR" ] || { echo "testdb: which servers? (scripts/testdb.sh stop DIR PID)" >&2; exit 2; }
      TESTDB_PG_DATA=$TESTDB_DIR/pg/data
      testdb_stop
      ;;
    *) echo "usage: scripts/testdb.sh env | stop [DIR PID]" >&2; exit 2 ;;
  esac
fi
