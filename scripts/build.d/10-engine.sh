#!/usr/bin/env bash
# Installs the inference engine as "$1/bin/engine": llama-server, the shared
# libraries it loads through its $ORIGIN run path, and "components.json" with
# the SHA-256 of each of those files. The build itself is cached outside the
# clone (tools/llama/build.sh); this step only copies and hashes.
set -euo pipefail
export LC_ALL=C  # byte order for the file list
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: 10-engine.sh <build folder>}

staged=$(bash "$root/tools/llama/build.sh")
source_dir=$(bash "$root/tools/llama/build.sh" --source)

engine=$build/bin/engine
# Start empty: a file left from an older build would not be in the manifest.
rm -rf "$engine"
mkdir -p "$engine"
for file in "$staged"/*; do
  cp "$file" "$engine/"
done

manifest=$engine/components.json.tmp
{
  printf '{'
  sep=
  for file in "$engine"/*; do
    name=$(basename "$file")
    [[ "$name" == components.json* ]] && continue
    if [[ ! "$name" =~ ^[A-Za-z0-9._-]+$ ]]; then
      echo "10-engine: unexpected file name in the engine folder: $name" >&2
      exit 1
    fi
    digest=$(sha256sum "$file" | cut -d' ' -f1)
    printf '%s\n  "%s": "%s"' "$sep" "$name" "$digest"
    sep=,
  done
  printf '\n}\n'
} >"$manifest"
mv "$manifest" "$engine/components.json"

# The tests make their model with the gguf package of this very source.
printf '%s\n' "$source_dir" >"$build/llama-source-dir.txt"
