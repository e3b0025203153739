#!/usr/bin/env bash
# chat_close_mid_reply.sh <expect_exit.sh> <test host> <program path> <model> <page script>
# Runs the test host with the test model as its only catalog row and the
# engine beside <program path>; the page prepares it, starts a reply and
# closes the window at the first token. Passes when the program exits with 0
# after its exit hook and no server process is left, then or later.
# Run under run_isolated.sh (a private XDG_DATA_HOME).
set -uo pipefail
expect=$1 host=$2 program=$3 model=$4 script=$5
models="$XDG_DATA_HOME/app.ossilan.desktop/models"
mkdir -p "$models"
cp "$model" "$models/tiny.gguf"
digest=$(sha256sum "$models/tiny.gguf" | cut -d' ' -f1)
bytes=$(stat -c %s "$models/tiny.gguf")
export OSSILAN_TEST_CATALOG="[{\"id\":\"tiny\",\"name\":\"Tiny\",\"url\":\"https://hub.invalid/t/tiny.gguf\",\"sha256\":\"$digest\",\"bytes\":$bytes,\"kv_bytes\":1}]"
export OSSILAN_TEST_PROGRAM="$program" OSSILAN_TEST_SCRIPT="$script"
# The server inherits this: one computing thread, as other tests run beside it.
export LLAMA_ARG_THREADS=1
# The exit hook has returned only once no server of the program was left.
output=$("$expect" 0 "^servers at exit: 0$" "" "$host")
status=$?
echo "$output"
# The count of servers saw the one that streamed, so its 0 above means gone.
if ! grep -q "^servers before exit: 1$" <<<"$output"; then
  echo "FAIL the server was not counted before the exit hook"
  status=1
fi
if ! grep -q "^ok   a token streamed" <<<"$output"; then
  echo "FAIL no token streamed before the close"
  status=1
fi
# Nothing started for this run's model is running now either.
if pgrep -f -- "$models/tiny.gguf" >/dev/null; then
  echo "FAIL a server outlived the program:"
  pgrep -af -- "$models/tiny.gguf"
  status=1
fi
exit $status
