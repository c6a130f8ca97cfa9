#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time on a scratch copy of its seed corpus (so new inputs never land in the
# committed corpus). Fails when a target finds a crash, a hang or a leak.
#
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
build=$PWD/build/fuzz
cmake -S . -B "$build" -G Ninja -DORVO_FUZZ=ON -DORVO_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
ninja -C "$build" snmp_decode_fuzz

scratch=$(mktemp -d /tmp/orvo-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in snmp_decode; do
  mkdir -p "$scratch/$target" "$scratch/$target-artifacts"
  echo "fuzz: $target for ${secs}s"
  if ! "$build/fuzz/${target}_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/$target-artifacts/" -print_final_stats=1 \
      "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1; then
    tail -50 "$scratch/$target.log" >&2
    for f in "$scratch/$target-artifacts"/*; do
      [ -e "$f" ] && { echo "fuzz: failing input $(basename "$f"):" >&2; od -An -tx1 "$f" | head -20 >&2; }
    done
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$scratch/$target.log" | tail -2
  fi
done
exit $status
