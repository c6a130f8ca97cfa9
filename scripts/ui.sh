#!/usr/bin/env bash
# The browser UI in ui/: its client types come from the OpenAPI document of
# the orvo executable given, so a changed API fails the UI's type check.
#
#   scripts/ui.sh build ORVO   types, type check, Vite build into internal/webui/dist
#   scripts/ui.sh test ORVO    types, type check, unit tests, and every screen in
#                              Chromium against the stand-in API server of ui/e2e
#                              (screenshots in build/ui-screens/)
#   scripts/ui.sh bench ORVO   the bundle's gzipped sizes, then the browser run, which
#                              prints the time each screen takes to draw
#
# Without npm, `build` says so and leaves internal/webui/dist alone, so orvo
# still builds and serves its placeholder page.
set -euo pipefail
mode=${1:?usage: scripts/ui.sh build|test|bench ORVO}
orvo=${2:?usage: scripts/ui.sh build|test|bench ORVO}
case "$orvo" in /*) ;; *) orvo=$PWD/$orvo ;; esac
cd "$(dirname "$0")/.."
root=$PWD

if ! command -v npm >/dev/null 2>&1; then
  if [ "$mode" = build ]; then
    echo "ui: npm not found; orvo serves its placeholder page instead of the UI" >&2
    exit 0
  fi
  echo "ui: npm not found: run scripts/setup.sh --test" >&2
  exit 1
fi

cd "$root/ui"
# Installs the pinned packages once per lock file (install scripts off).
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat node_modules/.orvo-lock 2>/dev/null || true)" != "$lock_sum" ]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > node_modules/.orvo-lock
fi

"$orvo" openapi > openapi.json.tmp
mv openapi.json.tmp openapi.json
node_modules/.bin/openapi-typescript openapi.json -o src/api/schema.d.ts >/dev/null
node_modules/.bin/tsc --noEmit -p .

# browserRun builds the UI aside, serves it with the stand-in API server and
# drives every screen in Chromium; with "sizes" it first prints the bundle's
# gzipped sizes.
browserRun() {
  local chromium=${CHROMIUM:-/usr/bin/chromium}
  if [ ! -x "$chromium" ]; then
    if [ "${CI:-}" = true ]; then
      echo "ui: $chromium missing: run scripts/setup.sh --test" >&2
      return 1
    fi
    echo "ui: $chromium missing; browser run skipped" >&2
    return 0
  fi
  tmp=$(mktemp -d)
  server=
  trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$tmp"' EXIT
  node_modules/.bin/vite build --logLevel warn --outDir "$tmp/dist" --emptyOutDir
  if [ "${1:-}" = sizes ]; then
    for f in "$tmp"/dist/assets/*; do
      printf '%s: %d bytes, %d gzipped\n' "${f##*/}" "$(wc -c < "$f")" "$(gzip -9c "$f" | wc -c)"
    done
  fi
  node e2e/fixture-server.mjs 0 "$tmp/dist" > "$tmp/server.out" &
  server=$!
  for _ in $(seq 100); do [ -s "$tmp/server.out" ] && break; sleep 0.1; done
  CHROMIUM=$chromium node e2e/screens.mjs "$(head -n1 "$tmp/server.out")" "$root/build/ui-screens"
}

case "$mode" in
  test)
    node_modules/.bin/vitest run
    browserRun
    ;;
  bench)
    browserRun sizes
    ;;
  build)
    node_modules/.bin/vite build
    # Vite empties the folder; its placeholder file stays in the repository.
    touch "$root/internal/webui/dist/.gitkeep"
    ;;
  *)
    echo "ui: unknown mode $mode" >&2
    exit 2
    ;;
esac
