#!/usr/bin/env bash
# Tests scripts/setup.sh without installing anything: stand-ins for id,
# dpkg-query, sudo, apt-get, tee, chmod and rm come first on PATH and write
# down what they were asked to do, and as whom.
#
#   scripts/setup_test.sh [setup script]     (default: scripts/setup.sh)
#
# The stand-in id answers FAKE_UID; the stand-in sudo runs its command with
# FAKE_UID=0 and, like sudo, without the caller's environment beyond the
# VAR=value assignments it is given (or all of it with -E). The privileged
# stand-ins refuse to run unless FAKE_UID is 0, as apt-get does.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=${1:-$here/setup.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"

cat >"$bin/id" <<'EOF'
#!/usr/bin/env bash
if [ "${1:-}" = -u ]; then echo "$FAKE_UID"; exit 0; fi
echo "id stand-in: only -u is known" >&2
exit 1
EOF

cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# Every package is installed at STANDIN_VERSION, or none when it is empty.
[ -n "${STANDIN_VERSION:-}" ] || exit 1
printf 'install ok installed %s' "$STANDIN_VERSION"
EOF

cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >>"$STANDIN_LOG"
keep=
if [ "${1:-}" = -E ]; then keep=1; shift; fi
case "${1:-}" in
  -*) echo "sudo stand-in: option $1 not known" >&2; exit 1 ;;
esac
assign=()
while [ $# -gt 0 ] && [[ $1 == [A-Za-z_]*=* ]]; do assign+=("$1"); shift; done
[ $# -gt 0 ] || { echo "usage: sudo command" >&2; exit 1; }
if [ -n "$keep" ]; then
  exec env FAKE_UID=0 "${assign[@]}" "$@"
fi
exec env -i PATH="$PATH" STANDIN_LOG="$STANDIN_LOG" STANDIN_APT_STATUS="${STANDIN_APT_STATUS:-0}" \
  FAKE_UID=0 "${assign[@]}" "$@"
EOF

# apt-get, tee, chmod, rm: write down the call; only root may.
cat >"$bin/privileged" <<'EOF'
#!/usr/bin/env bash
name=$(basename "$0")
echo "$name uid=$FAKE_UID frontend=${DEBIAN_FRONTEND:-} $*" >>"$STANDIN_LOG"
[ "$name" = tee ] && cat >/dev/null
if [ "$FAKE_UID" != 0 ]; then
  echo "$name: permission denied (are you root?)" >&2
  exit 100
fi
if [ "$name" = apt-get ] && [ "${1:-}" = install ]; then exit "${STANDIN_APT_STATUS:-0}"; fi
exit 0
EOF
for n in apt-get tee chmod rm; do ln -s privileged "$bin/$n"; done
chmod +x "$bin"/*

failures=0
fail() {
  echo "FAIL $case_name: $*"
  sed 's/^/    /' "$log" "$work/stderr"
  failures=$((failures + 1))
}

# run_setup NAME UID VERSION APT_STATUS [setup args...]: runs the script,
# leaving its calls in $log and its exit status in $status.
run_setup() {
  case_name=$1 uid=$2 version=$3 apt=$4
  shift 4
  log=$work/$case_name.log
  : >"$log"
  env PATH="$bin:$PATH" FAKE_UID="$uid" STANDIN_VERSION="$version" STANDIN_APT_STATUS="$apt" \
    STANDIN_LOG="$log" DEBIAN_FRONTEND= bash "$script" "$@" >/dev/null 2>"$work/stderr" </dev/null
  status=$?
}

expect_status() {
  if [ "$status" != "$1" ]; then fail "exit status $status, want $1"; fi
}
has() { grep -qE -- "$1" "$log" || fail "no call matching /$1/"; }
lacks() { ! grep -qE -- "$1" "$log" || fail "a call matching /$1/"; }
# Every privileged call ran as root, installs with the non-interactive front
# end (a prompt would hang an unattended run).
all_as_root() {
  if grep -vE '^sudo ' "$log" | grep -vE '^[a-z-]+ uid=0 ' | grep -q .; then fail "a call not as root"; fi
  if grep -E '^apt-get .* install ' "$log" | grep -vE ' frontend=noninteractive ' | grep -q .; then
    fail "apt-get install without DEBIAN_FRONTEND=noninteractive"
  fi
}

pinned='victoria-metrics=1\.79\.5\+ds1-2\+b5'

# As root on a fresh machine: apt-get directly, never sudo.
run_setup root-fresh 0 "" 0
expect_status 0
has '^apt-get uid=0 frontend=noninteractive update -q$'
has "^apt-get uid=0 frontend=noninteractive install -y -q --no-install-recommends --allow-downgrades g\+\+ .*$pinned"
lacks '^sudo '
lacks 'install .* snmpd'
all_as_root

# As a user with sudo, with the test packages: everything through sudo.
run_setup user-fresh 1000 "" 0 --test
expect_status 0
has '^sudo .*apt-get update -q$'
has '^sudo .*apt-get install '
has "^apt-get uid=0 frontend=noninteractive install .*$pinned.* snmpd "
all_as_root

# Everything installed, the store executable at another version: only it.
run_setup user-wrong-pin 1000 "1.0" 0
expect_status 0
has "^apt-get uid=0 frontend=noninteractive install -y -q --no-install-recommends --allow-downgrades $pinned\$"
all_as_root

# Nothing missing: nothing run, as root or not.
for uid in 0 1000; do
  run_setup "nothing-missing-$uid" "$uid" "1.79.5+ds1-2+b5" 0 --test
  expect_status 0
  lacks '.'
done

# A failed install fails the script.
for uid in 0 1000; do
  run_setup "install-fails-$uid" "$uid" "" 100
  [ "$status" != 0 ] || fail "exit status 0 after a failed install"
done

if [ "$failures" -gt 0 ]; then
  echo "setup_test: $failures failures"
  exit 1
fi
echo "setup_test: ok"
