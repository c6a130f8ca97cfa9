#!/usr/bin/env bash
# The C++ sources in the layout of .clang-format, by clang-format 14 (another
# version lays out some lines otherwise).
#
#   scripts/format.sh --check [FILE...]   names each file that differs; exits 1 when any does
#   scripts/format.sh --fix [FILE...]     rewrites those files in place
#
# Without files: every tracked .cpp and .h file.
set -euo pipefail
usage="usage: scripts/format.sh --check|--fix [FILE...]"
mode=${1:-}
case "$mode" in
  --check | --fix) shift ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."

cf=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$cf" >/dev/null 2>&1; then
  echo "format: $cf not found: run scripts/setup.sh --test" >&2
  exit 1
fi
case "$("$cf" --version)" in
  *" version 14."*) ;;
  *)
    echo "format: $cf is not clang-format 14: $("$cf" --version)" >&2
    exit 1
    ;;
esac

files=()
if [ $# -gt 0 ]; then
  for f in "$@"; do
    [ -f "$f" ] || { echo "format: no such file: $f" >&2; exit 1; }
    files+=("$f")
  done
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi
[ ${#files[@]} -gt 0 ] || exit 0

if [ "$mode" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" "$cf" -i --style=file
  exit 0
fi

# --check: each worker prints the names of its files that differ.
export cf
differ=$(printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" sh -c '
  for f; do "$cf" --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh | LC_ALL=C sort)
if [ -n "$differ" ]; then
  printf '%s\n' "$differ"
  echo "format: $(printf '%s\n' "$differ" | wc -l) files differ from .clang-format: run scripts/format.sh --fix" >&2
  exit 1
fi
