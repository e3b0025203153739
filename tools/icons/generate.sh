#!/usr/bin/env bash
# Redraws the application icons into icons/ (the results are committed).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc -O2 -o "$tmp/draw_icons" "$root/tools/icons/draw_icons.c" $(pkg-config --cflags --libs cairo) -lm
"$tmp/draw_icons" "$root/icons"
