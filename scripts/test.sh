#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and the ThreadSanitizer build of the parts
# with threads of their own, and runs every test of both, with the database
# servers the store tests use started here and stopped at the end. The
# README's ports are held meanwhile, as a running orvo holds them: a test
# that binds one fails.
#
#   scripts/test.sh [ctest arguments...]      e.g. scripts/test.sh -R store
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh --test

jobs=$(nproc)
build=$root/build/test
cmake -S . -B "$build" -G Ninja -DORVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$build" -j "$jobs" orvo
# The UI, typed from this build's API document, goes into the executable
# (rebuilt below) so that the UI's browser run can drive a real `orvo serve`.
scripts/ui.sh build "$build/cmd/orvo/orvo"
ninja -C "$build" -j "$jobs"
# Races are found by ThreadSanitizer in the tests of the parts that run
# threads of their own (ORVO_TSAN_PARTS), in a build of their own.
tsan=$root/build/tsan
cmake -S . -B "$tsan" -G Ninja -DORVO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$tsan" -j "$jobs"

# Standard MIB modules for the MIB reader's cross-check with smidump.
ORVO_MIB_TESTDATA=$(scripts/mib-testdata.sh)
export ORVO_MIB_TESTDATA

source scripts/testdb.sh
testdb_start

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The ports of the README's orvo (scripts/run.sh) and serve's defaults,
# held until this script ends (the holder ends when its input closes).
held="tcp:8443 udp:10162 udp:162"
# shellcheck disable=SC2086
coproc HOLD { exec "$build/cmake/checks/hold_ports" $held; }
if ! read -r ready <&"${HOLD[0]}" || [ "$ready" != ready ]; then
  echo "test: cannot hold the ports $held" >&2
  exit 1
fi
export ORVO_HELD_PORTS=$held

# The stores' cluster tests run against the cluster of ORVO_TEST_VMCLUSTER
# (.ci/run gives ../shared/vmcluster when there is one) and skip without it.
if [ -n "${ORVO_TEST_VMCLUSTER:-}" ]; then
  echo "test: the stores' cluster tests run against $ORVO_TEST_VMCLUSTER"
else
  echo "test: no ORVO_TEST_VMCLUSTER: the stores' cluster tests skip"
fi

status=0
passed=() failed=()
# stage NAME CMD...: runs one stage, whose outcome the last line names.
stage() {
  local name=$1 rc=0
  shift
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then passed+=("$name"); else failed+=("$name"); status=$rc; fi
}
# tests NAME DIR [ARGS...]: the tests of the build in DIR, counted.
tests() {
  local name=$1 dir=$2 out rc=0 bad all
  shift 2
  out=$(mktemp)
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 1200 "$@" | tee "$out" || rc=$?
  # "100% tests passed, 0 tests failed out of 1186"
  read -r bad all < <(sed -n 's/.* \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$out" | tail -n1) || true
  rm -f "$out"
  if [ "$rc" -eq 0 ]; then passed+=("${all:-no} $name tests"); else failed+=("${bad:-?} of ${all:-?} $name tests"); status=$rc; fi
}
# The locking of the whole tree, checked by clang's thread safety analysis,
# and its layout, by clang-format.
stage "thread safety" scripts/thread-safety.sh "$build"
stage format scripts/format.sh --check
# The browser UI: type check against this build's API document, unit tests,
# and its screens in Chromium against the stand-in server and `orvo serve`.
if [ $# -eq 0 ]; then
  stage UI scripts/ui.sh test "$build/cmd/orvo/orvo"
fi
tests ASan "$build" "$@"
# A report fails its test (exit code 66).
TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1 history_size=4} tests TSan "$tsan" "$@"

if [ -x scripts/fuzz.sh ] && [ $# -eq 0 ]; then
  stage fuzz scripts/fuzz.sh 60
fi
# One line that says what passed, and what did not.
summary() {
  local out="" x
  for x in "$@"; do out+="${out:+, }$x"; done
  echo "$out"
}
if [ ${#failed[@]} -eq 0 ]; then
  echo "test: passed: $(summary "${passed[@]}")"
else
  echo "test: FAILED: $(summary "${failed[@]}"); passed: $(summary "${passed[@]}")"
fi
exit $status
