#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs them side by side,
# sharing a bounded time, each on a scratch copy of its seed corpus (so new
# inputs never land in the committed corpus). Fails when a target finds a
# crash, a hang or a leak.
#
#   scripts/fuzz.sh [seconds in all, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
build=$PWD/build/fuzz
cmake -S . -B "$build" -G Ninja -DORVO_FUZZ=ON -DORVO_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
targets=(snmp_decode http_request)
# The server's threads free a connection after its input returns, so a
# per-input leak check would scan the whole heap on every input; its leaks
# show in the server's tests instead.
declare -A extra=([http_request]=-detect_leaks=0)
ninja -C "$build" "${targets[@]/%/_fuzz}"

scratch=$(mktemp -d /tmp/orvo-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# Each target on a core of its own for the whole time, so the test command
# spends the time once however many targets there are.
run() {
  local target=$1
  mkdir -p "$scratch/$target" "$scratch/$target-artifacts"
  "$build/fuzz/${target}_fuzz" ${extra[$target]:-} -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$scratch/$target-artifacts/" -print_final_stats=1 \
    "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1
}
declare -A pids
for target in "${targets[@]}"; do
  echo "fuzz: $target for ${secs}s"
  run "$target" &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  if ! wait "${pids[$target]}"; then
    echo "fuzz: $target failed" >&2
    tail -50 "$scratch/$target.log" >&2
    for f in "$scratch/$target-artifacts"/*; do
      [ -e "$f" ] && { echo "fuzz: failing input $(basename "$f"):" >&2; od -An -tx1 "$f" | head -20 >&2; }
    done
    status=1
  else
    echo "fuzz: $target: $(grep -E 'stat::number_of_executed_units' "$scratch/$target.log" | tail -1)"
  fi
done
exit $status
