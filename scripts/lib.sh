# Shared by scripts/test.sh and scripts/demo.sh.

# What building the agent and the sandbox needs (the demo).
DEMO_PACKAGES=(build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev libsystemd-dev)
# What the tests need on top: the second compiler with its sanitizer runtimes,
# GoogleTest, and lintian for the Debian package.
PACKAGES=("${DEMO_PACKAGES[@]}" clang libclang-rt-14-dev libgtest-dev libgmock-dev lintian)

# Installs those of the named packages (default: PACKAGES) that are missing.
install_packages() {
  local wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${PACKAGES[@]}")
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing ${#missing[@]} Debian package(s) with apt-get (a minute or two on a fresh machine): ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Like install_packages, for a tool that is only nice to have: a failure is
# reported and the caller goes on.
try_install_packages() {
  install_packages "$@" </dev/null || echo "could not install $*: going on without it"
}

# Real MCP servers for the interoperability tests and the MCP conformance
# suite, pinned by the lock file in tests/peers. Without Node.js those tests
# skip and say so. A copy of the lock beside the installed tree tells whether
# it was installed from the lock of today, so a changed pin is installed anew.
install_test_peers() {
  [ -f tests/peers/package.json ] || return 0
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm not found: the real MCP server and conformance tests will be skipped"
    return 0
  fi
  local stamp=tests/peers/node_modules/.tev-package-lock.json
  if [ ! -d tests/peers/node_modules ] || ! cmp -s tests/peers/package-lock.json "$stamp"; then
    if (cd tests/peers && npm ci --no-audit --no-fund --silent); then
      cp tests/peers/package-lock.json "$stamp"
    else
      echo "npm ci failed: the real MCP server and conformance tests will be skipped"
    fi
  fi
}
