#!/usr/bin/env bash
# Installs the page's npm packages (the four fonts and the page-test driver)
# into ui/node_modules, only when package-lock.json changed since the last
# install, so repeated builds skip it. npm's cache lives outside the clone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
ui=$root/ui
stamp=$ui/node_modules/.installed-lock.sha256

want=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi

export npm_config_cache=${OSSILAN_CACHE:-/var/cache/ossilan}/npm
mkdir -p "$npm_config_cache"
echo "ui: npm ci"
(cd "$ui" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
echo "$want" > "$stamp"
