#!/usr/bin/env bash
# Runs entry_client.mjs with the MCP SDK pinned by libs/zc-mcp/tests/sdk.
# Usage: run_entry_client.sh <pinned sdk folder> <work folder> <configuration file> <tool>
# Installs the SDK into the work folder once (npm ci; again only when the lock file changes).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sdk="$1" work="$2" config="$3" tool="$4"
mkdir -p "$work"
# One installation at a time: test programs may run side by side.
exec 9>"$work/.lock"
flock 9
if ! cmp -s "$sdk/package-lock.json" "$work/package-lock.json" ||
   [ ! -f "$work/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  cp "$sdk/package.json" "$sdk/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error) >&2
fi
cp "$here/entry_client.mjs" "$work/entry_client.mjs"
flock -u 9
node "$work/entry_client.mjs" "$config" "$tool"
