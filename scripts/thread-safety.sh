#!/usr/bin/env bash
# Checks the locking of the whole tree with clang's thread safety analysis:
# every C++ file of a build's compile_commands.json, compiled syntax only
# with -Wthread-safety -Werror, in parallel. Ninja keeps a stamp per file and
# the headers each one read, so a second run checks only what changed.
#
#   scripts/thread-safety.sh [build dir, default build/test]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/test}" && pwd)
db=$build/compile_commands.json
out=$build/thread-safety
clang=${CLANGXX:-clang++}
[ -f "$db" ] || { echo "thread-safety: no $db (configure the build first)" >&2; exit 1; }
command -v "$clang" >/dev/null || { echo "thread-safety: $clang not found (scripts/setup.sh --test)" >&2; exit 1; }
mkdir -p "$out"

# The pass must see the annotations: a guarded member touched without its
# lock has to fail it.
probe='#include "base/mutex.h"
struct S {
    orvo::Mutex mu;
    int n GUARDED_BY(mu) = 0;
    void unlocked() { n++; }
};'
if msg=$(printf '%s\n' "$probe" | "$clang" -std=c++20 -Iinternal -fsyntax-only -Wthread-safety -Werror -x c++ - 2>&1) ||
   ! grep -q "requires holding mutex 'mu'" <<<"$msg"; then
  echo "thread-safety: clang no longer reports an unguarded access:" >&2
  echo "$msg" >&2
  exit 1
fi

# CMake writes one "directory", "command" and "file" line per entry; the
# command is a shell command line, JSON-escaped.
awk -v clang="$clang" '
function value(line,   s, r, i, c) {
    sub(/^[^:]*: "/, "", line)
    sub(/",?[ \t\r]*$/, "", line)
    r = ""
    for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\\") { i++; c = substr(line, i, 1) }
        r = r c
    }
    return r
}
function ninja(s) { gsub(/\$/, "$$", s); return s }
BEGIN {
    print "rule tsa"
    print "  command = cd $dir && $cmd -fsyntax-only -Wthread-safety -Werror -Wno-unknown-warning-option -MD -MF $out.d $in && touch $out"
    print "  depfile = $out.d"
    print "  deps = gcc"
    print "  description = thread-safety $in"
}
/^  "directory": / { dir = value($0) }
/^  "command": / { cmd = value($0) }
/^  "file": / {
    file = value($0)
    if (file !~ /\.cpp$/) next
    obj = cmd
    sub(/.* -o /, "", obj); sub(/ .*/, "", obj)
    flags = cmd
    sub(/^[^ ]+ /, "", flags)
    sub(/ -o [^ ]+/, "", flags)
    sub(/ -c [^ ]+$/, "", flags)
    printf "build %s.tsa: tsa %s\n  dir = %s\n  cmd = %s %s\n", obj, file, ninja(dir), clang, ninja(flags)
}
' "$db" >"$out/build.ninja.new"
if ! cmp -s "$out/build.ninja.new" "$out/build.ninja" 2>/dev/null; then
  mv "$out/build.ninja.new" "$out/build.ninja"
else
  rm -f "$out/build.ninja.new"
fi
ninja -C "$out" -j "${JOBS:-$(nproc)}" --quiet ${TSA_NINJA_ARGS:-}
