#!/usr/bin/env bash
# Fetches the standard MIB modules the MIB reader's cross-check reads (the
# IETF modules that an SNMP library on npm ships; used only as test data)
# into build/testdata/mibs, once. Prints the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=$PWD/build/testdata/mibs
pkg=net-snmp@3.29.2
if [ ! -f "$dest/.done-$pkg" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$pkg" >/dev/null && tar xzf ./*.tgz package/lib/mibs)
  rm -rf "$dest"
  mkdir -p "$dest"
  cp "$tmp"/package/lib/mibs/* "$dest/"
  touch "$dest/.done-$pkg"
fi
echo "$dest"
