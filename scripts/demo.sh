#!/usr/bin/env bash
# Runs tev-agent end to end against the bundled sandbox (a local substitute for
# the TEV platform and, unless OPENAI_API_KEY is set, for the model service):
# a task is created, the agent receives the event, calls a tool, writes a note,
# and answers. Everything started here is stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

install_packages
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tev-agent tev-sandbox >/dev/null

work=$(mktemp -d)
sandbox_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # file, pattern, seconds
  local i=0
  while ! grep -q -- "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt $(($3 * 10)) ]; then
      echo "demo: timed out waiting for: $2" >&2
      return 1
    fi
    sleep 0.1
  done
}

email=agent@tev.local
password=sandbox
sandbox_args=(serve --port 0 --port-file "$work/port" --email "$email" --password "$password")
if [ -n "${OPENAI_API_KEY:-}" ]; then
  sandbox_args+=(--no-model)
fi
build/tev-sandbox "${sandbox_args[@]}" 2>"$work/sandbox.log" &
sandbox_pid=$!
wait_for "$work/port" . 10
url="http://127.0.0.1:$(cat "$work/port")"
export TEV_SANDBOX_URL="$url"
echo "== sandbox at $url"

if [ -n "${OPENAI_API_KEY:-}" ]; then
  model_key="$OPENAI_API_KEY"
  model_url="${OPENAI_BASE_URL:-}"
  model_name="${OPENAI_MODEL:-gpt-4o-mini}"
  echo "== model: $model_name at ${model_url:-the public OpenAI API}"
else
  model_key=sandbox
  model_url="$url/v1"
  model_name=sandbox-scripted
  echo "== model: the sandbox's scripted model (set OPENAI_API_KEY to use a real one)"
fi

# The agent runs in its own folder, so no .env of this checkout is picked up.
: >"$work/agent.log"
(cd "$work" && exec env -i PATH="$PATH" HOME="${HOME:-/tmp}" \
  TEV_URL="$url" TEV_USERNAME="$email" TEV_PASSWORD="$password" \
  OPENAI_API_KEY="$model_key" OPENAI_BASE_URL="$model_url" OPENAI_MODEL="$model_name" \
  TEV_AGENT_NAME="Demo Agent" TEV_LLM_RETRY_DELAY=1 \
  "$OLDPWD/build/tev-agent") 2>"$work/agent.log" &
agent_pid=$!
tail -n +1 -f "$work/agent.log" --pid "$agent_pid" | sed -u 's/^/agent | /' &
tail_pid=$!

wait_for "$work/agent.log" "Listening for events" 30
echo "== creating a task on the platform"
build/tev-sandbox task create "Write release notes" --content "Summarise what changed since the last release."
wait_for "$work/agent.log" "Agent response:" 120
sleep 0.2
echo "== the platform's store now"
build/tev-sandbox show
echo "== stopping the agent (SIGTERM)"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
echo "== agent exited with status $status"
[ "$status" -eq 0 ]
