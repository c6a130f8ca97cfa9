#!/usr/bin/env bash
# The browser UI in ui/: its client types come from the OpenAPI document of
# the orvo executable given, so a changed API fails the UI's type check.
#
#   scripts/ui.sh build ORVO   types, type check, Vite build into internal/webui/dist,
#                              unless the UI's sources and ORVO's API document are
#                              those of the last build
#   scripts/ui.sh test ORVO    types, type check, ESLint, unit and component tests,
#                              and every screen in Chromium, first against the
#                              stand-in API server of ui/e2e, then against ORVO
#                              serve with net-snmp's snmpd as its device (ORVO must
#                              embed the UI: build it after `scripts/ui.sh build`);
#                              screenshots in build/ui-screens/
#   scripts/ui.sh bench ORVO   the bundle's gzipped sizes, the browser run, which prints
#                              the time each screen takes to draw, the screens that list
#                              the whole fleet timed against the stand-in server with
#                              10,000 devices, and the screens timed against ORVO serve
#                              holding 1,000 devices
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
# What the built UI is made of: the API document and every source of the
# UI (its tests and what is generated from the document aside). A build of
# the same is not made again, so that a start with nothing changed does not
# wait for the type check and Vite.
sources=$( { cat openapi.json.tmp; find . \( -path ./node_modules -o -path ./e2e -o -path ./src/test \) -prune -o -type f \
  ! -name openapi.json ! -name openapi.json.tmp ! -path ./src/api/schema.d.ts ! -name '*.test.ts' ! -name '*.test.tsx' -print \
  | LC_ALL=C sort | xargs sha256sum; } | sha256sum | cut -d' ' -f1)
stamp=node_modules/.orvo-dist
if [ "$mode" = build ] && [ -f "$root/internal/webui/dist/index.html" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$sources" ]; then
  rm -f openapi.json.tmp
  echo "ui: sources and API document unchanged; the built UI stands" >&2
  exit 0
fi
rm -f "$stamp"
mv openapi.json.tmp openapi.json
node_modules/.bin/openapi-typescript openapi.json -o src/api/schema.d.ts >/dev/null
node_modules/.bin/tsc --noEmit -p .

server= fleet= snmpd= orvoserve= tmp=
cleanup() {
  local p
  for p in "$server" "$fleet" "$snmpd" "$orvoserve"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null
  done
  wait 2>/dev/null
  [ -n "$tmp" ] && rm -rf "$tmp"
  return 0
}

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
  trap cleanup EXIT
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

# fleetRun serves the UI that browserRun built with a stand-in server whose
# fleet has 10,000 devices, and times the screens that list all of them.
fleetRun() {
  [ -x "${CHROMIUM:-/usr/bin/chromium}" ] || return 0
  FIXTURE_DEVICES=10000 node e2e/fixture-server.mjs 0 "$tmp/dist" > "$tmp/fleet.out" &
  fleet=$!
  for _ in $(seq 100); do [ -s "$tmp/fleet.out" ] && break; sleep 0.1; done
  CHROMIUM=${CHROMIUM:-/usr/bin/chromium} node e2e/fleet-bench.mjs "$(head -n1 "$tmp/fleet.out")" 10000
}

# serveRun starts net-snmp's snmpd and `orvo serve` (which must embed the UI:
# build it with `scripts/ui.sh build` before building orvo) on loopback, and
# runs the browser script given (e2e/serve.mjs unless "bench") against them.
serveRun() {
  local script=serve.mjs interval=(--poll-interval 2s)
  if [ "${1:-}" = bench ]; then
    script=serve-bench.mjs
    interval=()
  fi
  [ -x "${CHROMIUM:-/usr/bin/chromium}" ] || return 0
  if [ ! -x /usr/sbin/snmpd ]; then
    echo "ui: /usr/sbin/snmpd missing: run scripts/setup.sh --test" >&2
    return 1
  fi
  local dir=$tmp/serve port
  mkdir -p "$dir"
  port=$(node -e 'const s=require("dgram").createSocket("udp4");s.bind(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  printf 'rocommunity orvo-ui-e2e 127.0.0.1\nsysName e2e-agent\n' > "$dir/snmpd.conf"
  /usr/sbin/snmpd -f -Lf "$dir/snmpd.log" -C -c "$dir/snmpd.conf" "udp:127.0.0.1:$port" &
  snmpd=$!
  "$orvo" serve --data-dir "$dir/data" --secret-key-file "$dir/secret.key" --insecure-http \
    --listen 127.0.0.1:0 --trap-listen "" "${interval[@]}" > "$dir/serve.log" 2>&1 &
  orvoserve=$!
  local addr=
  for _ in $(seq 600); do
    addr=$(grep -o 'serving plain HTTP.* addr=127\.0\.0\.1:[0-9]*' "$dir/serve.log" | sed 's/.*addr=//' || true)
    [ -n "$addr" ] && break
    kill -0 "$orvoserve" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$addr" ]; then
    echo "ui: orvo serve did not start:" >&2
    cat "$dir/serve.log" >&2
    return 1
  fi
  local status=0
  if [ "$script" = serve.mjs ]; then
    CHROMIUM=${CHROMIUM:-/usr/bin/chromium} node e2e/serve.mjs "http://$addr" "$root/build/ui-screens" "$port" orvo-ui-e2e || status=$?
  else
    CHROMIUM=${CHROMIUM:-/usr/bin/chromium} node "e2e/$script" "http://$addr" "$port" orvo-ui-e2e || status=$?
  fi
  kill -TERM "$orvoserve" && wait "$orvoserve" || status=1
  orvoserve=
  [ $status -eq 0 ] || tail -n 30 "$dir/serve.log" >&2
  return $status
}

case "$mode" in
  test)
    node_modules/.bin/eslint --max-warnings 0 .
    node_modules/.bin/vitest run
    browserRun
    serveRun
    ;;
  bench)
    browserRun sizes
    fleetRun
    serveRun bench
    ;;
  build)
    node_modules/.bin/vite build
    # Vite empties the folder; its placeholder file stays in the repository.
    touch "$root/internal/webui/dist/.gitkeep"
    echo "$sources" > "$stamp"
    ;;
  *)
    echo "ui: unknown mode $mode" >&2
    exit 2
    ;;
esac
