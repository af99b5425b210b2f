#!/usr/bin/env bash
# Runs one client scenario of the MCP conformance suite (pinned in tests/peers)
# against tev-agent, through the adapter conformance_client.
#   tests/conformance/run_scenario.sh SCENARIO BUILD_DIR
# Exits 0 when the suite passes it, 77 (skipped) without Node.js 20 or the
# installed suite, and the suite's status otherwise. Results go to
# BUILD_DIR/conformance/.
set -euo pipefail
scenario=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
suite=$source_dir/tests/peers/node_modules/@modelcontextprotocol/conformance/dist/index.js
skip=77

if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is not on PATH: the conformance tests need Node.js 20 or later"
  exit $skip
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "SKIP: node $(node --version) is too old for the conformance suite: it needs Node.js 20 or later"
  exit $skip
fi
if [ ! -f "$suite" ]; then
  echo "SKIP: the conformance suite is not installed: run npm ci in tests/peers"
  exit $skip
fi

# The suite splits its client command at spaces.
adapter=$build/conformance_client
case $adapter in
  *" "*) echo "the build directory's path has a space, which the suite's client command cannot hold: $adapter"; exit 1 ;;
esac
[ -x "$adapter" ] || { echo "not built: $adapter"; exit 1; }

results=$build/conformance
mkdir -p "$results"
rm -rf "$results/$scenario"-*  # the last run only
# loopback.cjs keeps the suite's scenario servers on 127.0.0.1. The suite's own
# bound on the client stays above the adapter's (about 40 s at most). Its
# colours are taken out so that the log reads as text.
set +e
node --require "$source_dir/tests/conformance/loopback.cjs" "$suite" client \
  --command "$adapter" --scenario "$scenario" --timeout 45000 -o "$results" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "conformance scenario '$scenario' failed (status $status): the failed checks are listed above;" \
    "the files are in $results/$scenario-*"
fi
exit "$status"
