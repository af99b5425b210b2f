#!/usr/bin/env bash
# scripts/demo.sh with the programs of a build directory: it completes against
# the sandbox, and against a model service that rejects its key it stops at
# once, saying why. Usage: demo_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
model_pid=""
cleanup() {
  [ -n "$model_pid" ] && kill "$model_pid" 2>/dev/null && wait "$model_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_in() {  # text, fragment
  case "$1" in *"$2"*) ;; *) fail "missing from the output: $2" ;; esac
}

echo "-- the demo completes"
out=$(TEV_DEMO_BUILD_DIR=$build timeout 60 "$root/scripts/demo.sh" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "demo exited with $status"
expect_in "$out" "Agent response:"
expect_in "$out" "MCP connection resumed: 3 tools, 4 resources"
expect_in "$out" "Event: task created - Plan the next sprint"
expect_in "$out" "== agent exited with status 0"

echo "-- a model service that rejects the key"
"$build/tev-sandbox" serve --port 0 --port-file "$work/port" --model-key right-key 2>"$work/model.log" &
model_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { fail "the model service did not start"; exit 1; }
start=$SECONDS
out=$(OPENAI_API_KEY=wrong-key OPENAI_BASE_URL="http://127.0.0.1:$(cat "$work/port")/v1" OPENAI_MODEL=m \
  TEV_DEMO_BUILD_DIR=$build timeout 60 "$root/scripts/demo.sh" 2>&1)
status=$?
elapsed=$((SECONDS - start))
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "demo exited with $status (124: it hung)"
[ "$elapsed" -le 10 ] || fail "demo took $elapsed s to fail"
expect_in "$out" "demo: the agent exited early with status 1; the last lines of its log:"
expect_in "$out" "Failed to connect to OpenAI API: failed to connect to OpenAI API: error, status code: 401"
expect_in "$out" "Incorrect API key provided"
case "$out" in *"timed out"*) fail "it waited for a time-out" ;; esac

if [ "$failures" -ne 0 ]; then
  echo "$out"
  exit 1
fi
echo "ok"
