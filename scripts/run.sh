#!/usr/bin/env bash
# Installs what is missing, builds orvo and runs `orvo serve` on loopback
# with SQLite, a data folder (.data/) and a secret key file
# (.secret/secret.key, outside the data folder) under the checkout. Extra
# arguments go to serve.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

build=$root/build/release
# Configured once; ninja configures again by itself when a CMake file changes.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF >/dev/null
fi
ninja -C "$build" orvo
# The UI's client is typed from this orvo's API document; the second build
# embeds the UI just built (only the web UI's part is rebuilt). Both are
# quick when nothing changed: ui.sh keeps the UI it built from the same
# sources and document.
scripts/ui.sh build "$build/cmd/orvo/orvo"
ninja -C "$build" orvo

mkdir -p "$root/.secret"
chmod 0700 "$root/.secret"
exec "$build/cmd/orvo/orvo" serve --insecure-http \
  --data-dir "$root/.data" \
  --secret-key-file "$root/.secret/secret.key" \
  --listen 127.0.0.1:8443 \
  --trap-listen 127.0.0.1:10162 \
  "$@"
