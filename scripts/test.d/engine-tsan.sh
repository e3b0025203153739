#!/usr/bin/env bash
# Builds the engine library and its tests with ThreadSanitizer in a second
# tree beside the build folder and runs them; any report fails the suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: engine-tsan.sh <build folder>}
tsan="$build-tsan"

cmake -S "$root" -B "$tsan" -G Ninja -DOSSILAN_TSAN=ON -DOSSILAN_ENGINE_ONLY=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target engine_tests engine_fake_server engine_fake_nvml

cd "$tsan"
TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 exitcode=66 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
  ctest -L engine --output-on-failure --timeout 300 -j "$(nproc)"
