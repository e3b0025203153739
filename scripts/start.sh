#!/usr/bin/env bash
# Installs what is needed, builds, and starts Ossilan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OSSILAN_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
exec "$build/bin/ossilan"
