#!/usr/bin/env bash
# Installs the Debian packages orvo needs that are missing, and nothing else.
# Safe to run again. Works as root or as a user with sudo.
#
#   scripts/setup.sh          build and run
#   scripts/setup.sh --test   also what the tests use (database servers,
#                             net-snmp, clang for the fuzz target, clang-format,
#                             Chromium for the UI's browser run, xz for the
#                             test cluster's executables)
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build ccache pkg-config git gzip
  libsqlite3-dev libpq-dev libmariadb-dev libssl-dev zlib1g-dev libcurl4-openssl-dev
  libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libfmt-dev
  libhowardhinnant-date-dev tzdata ca-certificates
  curl jq
  libzstd1 "victoria-metrics=1.79.5+ds1-2+b5"
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15 mariadb-server mariadb-client
  snmpd snmp libsnmp-dev smitools nodejs npm snmpsim
  clang libclang-rt-14-dev clang-format-14
  iproute2 procps util-linux
  chromium
  xz-utils
)

pkgs=("${build_pkgs[@]}")
# npm fetches swagger-ui for the documentation page (and the OpenAPI
# validator of the tests). Debian's nodejs and npm, unless a node with its
# own npm is already there.
if ! command -v npm >/dev/null 2>&1; then
  pkgs+=(nodejs npm)
fi
if [ "${1:-}" = "--test" ]; then
  pkgs+=("${test_pkgs[@]}")
fi

# Runs a command as root: directly when we are root, else through sudo
# (keeping DEBIAN_FRONTEND, which sudo would otherwise drop).
as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  else
    sudo DEBIAN_FRONTEND="${DEBIAN_FRONTEND:-}" "$@"
  fi
}

missing=()
for p in "${pkgs[@]}"; do
  name=${p%%=*}
  # A Node.js from elsewhere (one that bundles npm and conflicts with
  # Debian's npm package) serves as well as Debian's.
  case "$name" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  want=
  [ "$name" != "$p" ] && want=${p#*=}
  have=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true)
  case "$have" in
    "install ok installed "*)
      if [ -n "$want" ] && [ "${have#install ok installed }" != "$want" ]; then
        missing+=("$p")
      fi
      ;;
    *) missing+=("$p") ;;
  esac
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  # Package installs must not start the distribution's own database or SNMP
  # services: the tests start servers of their own.
  export DEBIAN_FRONTEND=noninteractive
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 0755 /usr/sbin/policy-rc.d
    trap 'as_root rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends --allow-downgrades "${missing[@]}"
fi
