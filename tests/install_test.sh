#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the files land where the README
# says, the binary is stripped, and the installed binary knows its version and
# its installed README. Usage: install_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
for f in bin/tev-agent lib/systemd/system/tev-agent.service share/doc/tev-agent/README.md \
  share/doc/tev-agent/tev-agent.env.example share/doc/tev-agent/servers.json.example; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/tev-agent" ] || fail "bin/tev-agent is not executable"
if command -v readelf >/dev/null; then
  sections=$(readelf -S "$prefix/bin/tev-agent")
  case "$sections" in *.debug_info* | *.symtab*) fail "bin/tev-agent is not stripped" ;; esac
fi

out=$("$prefix/bin/tev-agent" --version)
[ "$out" = "tev-agent $version" ] || fail "--version printed: $out"
out=$("$prefix/bin/tev-agent" --help | tail -n 1)
[ "$out" = "More in $prefix/share/doc/tev-agent/README.md" ] || fail "--help ends with: $out"

unit=$prefix/lib/systemd/system/tev-agent.service
for line in "ExecStart=$prefix/bin/tev-agent" "EnvironmentFile=/etc/tev-agent/tev-agent.env" \
  "Environment=TEV_MCP_RESUME=true" "DynamicUser=yes" "Restart=on-failure" "WorkingDirectory=%S/tev-agent"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks: $line"
done
grep -qE "@[A-Z_]+@" "$unit" && fail "the unit has an unfilled @VARIABLE@"

[ "$failures" -eq 0 ] || exit 1
echo ok
