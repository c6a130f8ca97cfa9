#!/usr/bin/env bash
# Writes the API's documents and validates each with swagger-parser.
#   run.sh WRITE_DOCS LINT_DIR
set -euo pipefail
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$1" "$out"
node "$2/validate.mjs" "$out/openapi.json" "$out/openapi.yaml" "$out/openapi-3.0.json" "$out/openapi-3.0.yaml"
