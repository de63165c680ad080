#!/usr/bin/env bash
# Checks that an OpenAPI document is valid OpenAPI 3.1 and that its schemas and examples agree (validate.cjs).
# The checker's npm packages, pinned by package-lock.json beside this script, are installed into TOOLS_DIR on first
# use and again only when the lock file changes.
#
# usage: openapi_valid.sh OPENAPI_YAML TOOLS_DIR
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 OPENAPI_YAML TOOLS_DIR" >&2
  exit 2
fi
doc=$1
tools=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

# The copy of the lock file that the last complete install leaves in node_modules.
stamp="$tools/node_modules/.rollbook-package-lock.json"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  mkdir -p "$tools"
  exec 9>"$tools/.install-lock"
  flock 9
  if ! cmp -s "$here/package-lock.json" "$stamp"; then
    echo "installing the OpenAPI checker into $tools" >&2
    cp "$here/package.json" "$here/package-lock.json" "$tools/"
    (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$here/package-lock.json" "$stamp"
  fi
  exec 9>&-
fi

exec node "$here/validate.cjs" "$doc" "$tools"
