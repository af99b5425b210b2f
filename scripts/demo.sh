#!/usr/bin/env bash
# Runs tev-agent end to end against the bundled sandbox (a local substitute for
# the TEV platform and, unless OPENAI_API_KEY is set, for the model service):
# a task is created, the agent receives the event, calls a tool, writes a note,
# and answers; then the platform's event stream is ended, the agent resumes its
# session, and a second task gets its note too. Everything started here is
# stopped again.
#
# TEV_DEMO_BUILD_DIR=DIR uses the programs already built in DIR and skips
# installing and building (the tests use it).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

say() { echo "== $*"; }

work=$(mktemp -d)
sandbox_pid=""
agent_pid=""
tail_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null || true
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null && wait "$tail_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "${TEV_DEMO_BUILD_DIR:-}" ]; then
  build=$TEV_DEMO_BUILD_DIR
else
  install_packages "${DEMO_PACKAGES[@]}"
  # A build directory of its own, so the demo's Release build and the tests'
  # build/ never overwrite each other.
  build=build-demo
  if [ -x "$build/tev-agent" ] && [ -x "$build/tev-sandbox" ]; then
    say "building tev-agent and tev-sandbox in $build/ (only what changed)"
  else
    say "building tev-agent and tev-sandbox (Release) in $build/: the first build takes about a minute"
  fi
  start=$SECONDS
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTEV_BUILD_TESTS=OFF &&
    cmake --build "$build" -j"$(nproc)" --target tev-agent tev-sandbox; } >"$work/build.log" 2>&1; then
    echo "demo: the build failed; its last lines:" >&2
    tail -n 30 "$work/build.log" >&2
    exit 1
  fi
  say "built in $((SECONDS - start)) s"
fi

# A process the demo started is gone (zombies included, which kill -0 still finds).
gone() {
  ! kill -0 "$1" 2>/dev/null || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Ends the demo at once when the agent or the sandbox has exited on its own,
# with its exit status and the end of its log.
check_alive() {
  local name pid log status
  for name in sandbox agent; do
    if [ "$name" = sandbox ]; then pid=$sandbox_pid log=$work/sandbox.log; else pid=$agent_pid log=$work/agent.log; fi
    [ -n "$pid" ] && gone "$pid" || continue
    status=0
    wait "$pid" 2>/dev/null || status=$?
    if [ "$name" = sandbox ]; then sandbox_pid=""; else agent_pid=""; fi
    echo "demo: the $name exited early with status $status; the last lines of its log:" >&2
    tail -n 15 "$log" | sed 's/^/  /' >&2
    exit 1
  done
}

wait_for() {  # file, pattern, seconds[, a pattern that means failure]
  local i=0
  while ! grep -q -- "$2" "$1" 2>/dev/null; do
    check_alive
    if [ -n "${4:-}" ] && grep -q -- "$4" "$1"; then
      echo "demo: the agent reported a failure:" >&2
      grep -- "$4" "$1" | tail -n 3 | sed 's/^/  /' >&2
      exit 1
    fi
    i=$((i + 1))
    if [ "$i" -gt $(($3 * 10)) ]; then
      echo "demo: timed out after $3 s waiting for: $2; the last lines of the agent's log:" >&2
      tail -n 15 "$work/agent.log" 2>/dev/null | sed 's/^/  /' >&2
      exit 1
    fi
    sleep 0.1
  done
}

email=agent@tev.local
# Secrets are redacted wherever they appear in the log, so none is a word of it.
password=sandbox-pw
sandbox_args=(serve --port 0 --port-file "$work/port" --email "$email" --password "$password")
if [ -n "${OPENAI_API_KEY:-}" ]; then
  sandbox_args+=(--no-model)
fi
: >"$work/agent.log"
"$build/tev-sandbox" "${sandbox_args[@]}" 2>"$work/sandbox.log" &
sandbox_pid=$!
wait_for "$work/port" . 10
url="http://127.0.0.1:$(cat "$work/port")"
export TEV_SANDBOX_URL="$url"
say "sandbox at $url"

if [ -n "${OPENAI_API_KEY:-}" ]; then
  model_key="$OPENAI_API_KEY"
  model_url="${OPENAI_BASE_URL:-}"
  model_name="${OPENAI_MODEL:-gpt-4o-mini}"
  say "model: $model_name at ${model_url:-the public OpenAI API}"
else
  model_key=sandbox-key
  model_url="$url/v1"
  model_name=sandbox-scripted
  say "model: the sandbox's scripted model (set OPENAI_API_KEY to use a real one)"
fi

say "starting the agent"
# The agent runs in its own folder, so no .env of this checkout is picked up.
agent_bin="$(cd "$build" && pwd)/tev-agent"
(cd "$work" && exec env -i PATH="$PATH" HOME="${HOME:-/tmp}" \
  TEV_URL="$url" TEV_USERNAME="$email" TEV_PASSWORD="$password" \
  OPENAI_API_KEY="$model_key" OPENAI_BASE_URL="$model_url" OPENAI_MODEL="$model_name" \
  TEV_AGENT_NAME="Demo Agent" TEV_LLM_RETRY_DELAY=1 TEV_MCP_RESUME=true TEV_MCP_RECONNECT_DELAY=1 \
  "$agent_bin") 2>"$work/agent.log" &
agent_pid=$!
tail -n +1 -f "$work/agent.log" --pid "$agent_pid" | sed -u 's/^/agent | /' &
tail_pid=$!

wait_for "$work/agent.log" "Listening for events" 30
say "creating a task on the platform"
"$build/tev-sandbox" task create "Write release notes" --content "Summarise what changed since the last release."
wait_for "$work/agent.log" "Agent response:" 120 "Error processing"
sleep 0.2
say "the platform's store now"
"$build/tev-sandbox" show
say "ending the platform's event stream: the agent resumes its session"
"$build/tev-sandbox" drop-streams
wait_for "$work/agent.log" "MCP connection resumed" 30
say "creating a second task on the platform"
"$build/tev-sandbox" task create "Plan the next sprint"
# The second round's answer: a second "Agent response:" line.
i=0
until [ "$(grep -c "Agent response:" "$work/agent.log")" -ge 2 ]; do
  check_alive
  i=$((i + 1))
  if [ "$i" -gt 1200 ]; then
    echo "demo: timed out after 120 s waiting for the answer to the second task" >&2
    exit 1
  fi
  sleep 0.1
done
sleep 0.2
say "the platform's store after the second task"
"$build/tev-sandbox" show
say "stopping the agent (SIGTERM)"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
wait "$tail_pid" 2>/dev/null || true
tail_pid=""
say "agent exited with status $status"
[ "$status" -eq 0 ]
