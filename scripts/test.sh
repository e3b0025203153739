#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Desktop tests run under
# a virtual X server. Extra suites (sanitizer builds) live in scripts/test.d/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OSSILAN_BUILD_DIR:-$root/build}

bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"

for suite in "$root"/scripts/test.d/*.sh; do
  [[ -e "$suite" ]] || continue
  echo "test: $(basename "$suite")"
  bash "$suite" "$build"
done

cd "$build"
xvfb-run -a -s "-screen 0 1600x1200x24" \
  ctest --output-on-failure --timeout 600 -j "$(nproc)"
