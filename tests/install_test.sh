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
  share/doc/tev-agent/tev-agent.env.example share/doc/tev-agent/servers.json.example \
  share/doc/tev-agent/copyright share/doc/tev-agent/changelog.gz \
  share/doc/tev-agent/docs/servers.md share/doc/tev-agent/docs/operations.md \
  share/doc/tev-agent/docs/model-services.md share/man/man1/tev-agent.1.gz \
  etc/tev-agent/tev-agent.env etc/tev-agent/servers.json; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# They hold the password and the API key once filled in.
for f in etc/tev-agent/tev-agent.env etc/tev-agent/servers.json; do
  mode=$(stat -c %a "$prefix/$f" 2>/dev/null)
  [ "$mode" = 640 ] || fail "$f has mode $mode, not 640"
done
# Compressed as is, so that it reads back as the committed page.
gzip -dc "$prefix/share/man/man1/tev-agent.1.gz" | cmp -s - "$(dirname "$0")/../packaging/tev-agent.1" ||
  fail "share/man/man1/tev-agent.1.gz is not packaging/tev-agent.1"
gzip -dc "$prefix/share/doc/tev-agent/changelog.gz" | head -n 1 | grep -qxF "tev-agent ($version) unstable; urgency=medium" ||
  fail "the changelog does not start with version $version"
if command -v python3 >/dev/null; then
  python3 -c 'import json, sys; assert json.load(open(sys.argv[1])) == {"mcpServers": {}}' \
    "$prefix/etc/tev-agent/servers.json" || fail "etc/tev-agent/servers.json is not an empty server file"
fi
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
