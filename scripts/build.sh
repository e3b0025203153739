#!/usr/bin/env bash
# Configures and builds the program into build/ (bin/ossilan with bin/engine).
# Steps in scripts/build.d/ run first, in name order (cached outside the clone
# where they are heavy); each gets the build folder as its first argument.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OSSILAN_BUILD_DIR:-$root/build}
export OSSILAN_CACHE=${OSSILAN_CACHE:-/var/cache/ossilan}
mkdir -p "$build" "$OSSILAN_CACHE"

for step in "$root"/scripts/build.d/*.sh; do
  [[ -e "$step" ]] || continue
  echo "build: $(basename "$step")"
  bash "$step" "$build"
done

cmake -S "$root" -B "$build" -G Ninja "$@"
cmake --build "$build" -j "$(nproc)"
