#!/usr/bin/env bash
# Runs the SDK-driven end-to-end test of harkwell-mcp.
# Usage: run_sdk_test.sh <harkwell-mcp> <fixture program> <work folder in the build tree>
# Installs the pinned SDK into the work folder with `npm ci` (once; again only when the lock file
# changes), fills a fresh data folder with the fixture program, then runs the Node test script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
server="$1"
fixture="$2"
work="$3"

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
   [ ! -f "$work/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
fi
# The script runs from the work folder so that Node finds the installed SDK beside it.
cp "$here/sdk_e2e.mjs" "$work/sdk_e2e.mjs"

data="$(mktemp -d "${TMPDIR:-/tmp}/zc-mcp-sdk-XXXXXX")"
trap 'rm -rf "$data"' EXIT
"$fixture" "$data/data" > "$data/ids.json"
# Node ends with this script, also when ctest's time-out kills only the script (it would keep the
# test's output open); the server it drives ends at the end of its input, when Node is gone.
setpriv --pdeathsig KILL node "$work/sdk_e2e.mjs" "$server" "$data/data" "$data/ids.json"
