#!/usr/bin/env bash
# setup_host_test.sh <test host> <hub program> <expect_exit.sh> <page script> <program beside the engine> [<hub ways>]
# Runs the test host with a catalog of one generated model served by a local
# hub, a set budget and set free space; the page script drives "inspect",
# "pull" and "transfer" and reports. The hub ways say how the hub answers its
# first requests (see setup_test_hub.cpp).
set -euo pipefail
host=$1 hub=$2 expect=$3 script=$4 program=$5 ways=${6:-}
tmp=$(mktemp -d)
hub_pid=
cleanup() {
  [[ -n "$hub_pid" ]] && kill "$hub_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

model=$tmp/tiny-Q4.gguf
head -c 3000000 /dev/urandom >"$model"
sha=$(sha256sum "$model" | cut -d' ' -f1)

coproc HUB { exec "$hub" "$model" "$tmp" ${ways:+"$ways"}; }
hub_pid=$HUB_PID
read -r port ca <&"${HUB[0]}"

export OSSILAN_TEST_CATALOG='[{"id":"tiny","name":"Tiny","url":"https://huggingface.co/test/tiny-GGUF/resolve/0123abc/tiny-Q4.gguf","sha256":"'$sha'","bytes":3000000,"kv_bytes":64}]'
export OSSILAN_TEST_HUB_PORT=$port OSSILAN_TEST_HUB_CA=$ca
export OSSILAN_TEST_BUDGET_MIB=4096 OSSILAN_TEST_FREE_BYTES=1099511627776
export OSSILAN_TEST_SCRIPT=$script OSSILAN_TEST_PROGRAM=$program
"$expect" 0 "exit hook ran" "" "$host"
