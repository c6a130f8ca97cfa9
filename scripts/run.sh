#!/usr/bin/env bash
# Installs what is missing, builds orvo and runs it on loopback with a data
# folder (.data/) and a secret key file (.secret/secret.key) under the
# checkout. Extra arguments go to the command.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF >/dev/null
ninja -C "$build" orvo

mkdir -p "$root/.secret"
chmod 0700 "$root/.secret"
exec "$build/cmd/orvo/orvo" migrate --data-dir "$root/.data" "$@"
