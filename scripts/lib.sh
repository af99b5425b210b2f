# Shared by scripts/test.sh and scripts/demo.sh.

PACKAGES=(build-essential cmake pkg-config clang libclang-rt-14-dev libcurl4-openssl-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libcpp-httplib-dev)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Real MCP servers for the interoperability tests, pinned by the lock file in
# tests/peers. Without Node.js those tests skip and say so.
install_test_peers() {
  [ -f tests/peers/package.json ] || return 0
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm not found: the real MCP server tests will be skipped"
    return 0
  fi
  if [ ! -d tests/peers/node_modules ]; then
    (cd tests/peers && npm ci --no-audit --no-fund --silent) ||
      echo "npm ci failed: the real MCP server tests will be skipped"
  fi
}
