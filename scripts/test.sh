#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three times: with g++
# (and checks the Debian package); with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer; with clang++ under ThreadSanitizer. Each pass
# says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

install_packages
install_test_peers

jobs=${TEV_JOBS:-$(nproc)}

# pass NAME COMMAND...: runs the command and reports its time.
pass() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== $name pass: $((SECONDS - start)) s"
}

gcc_pass() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs"
  (cd build && ctest --output-on-failure -j"$jobs" --timeout 300)
  check_package
}

# The Debian package: built, checked by lintian (any error or warning fails),
# unpacked, its binary run; its unit checked by systemd-analyze where that can
# be installed (it looks for the binary the unit names, so it checks a copy
# that names the unpacked one).
check_package() {
  rm -f build/tev-agent_*.deb
  (cd build && CMAKE_BUILD_PARALLEL_LEVEL=$jobs cpack -G DEB >/dev/null)
  local deb unpacked findings
  deb=$(ls build/tev-agent_*.deb)
  # --fail-on makes lintian's status say whether it found an error or warning;
  # info and pedantic hints pass.
  if ! lintian --fail-on error,warning "$deb"; then
    echo "lintian $deb: errors or warnings above"
    exit 1
  fi
  echo "lintian: the package is clean"
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  "$unpacked/usr/bin/tev-agent" --version
  [ "$("$unpacked/usr/bin/tev-agent" --version)" = "tev-agent $(dpkg-deb -f "$deb" Version)" ]
  command -v systemd-analyze >/dev/null || try_install_packages systemd
  if command -v systemd-analyze >/dev/null; then
    sed "s#^ExecStart=/usr/bin/#ExecStart=$unpacked/usr/bin/#" "$unpacked/usr/lib/systemd/system/tev-agent.service" \
      >"$unpacked/tev-agent.service"
    # verify only warns about an unknown or malformed setting, so any output fails.
    findings=$(systemd-analyze verify "$unpacked/tev-agent.service" 2>&1) || true
    if [ -n "$findings" ]; then
      echo "systemd-analyze verify tev-agent.service:"
      echo "$findings"
      exit 1
    fi
    echo "systemd-analyze verify: the unit is fine"
  else
    echo "systemd-analyze not available: the unit is not verified"
  fi
  rm -rf "$unpacked"
}

asan_pass() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTEV_SANITIZE=ON \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-asan -j"$jobs"
  # Any sanitizer report aborts the test that caused it, so ctest fails.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j"$jobs" --timeout 300)
}

tsan_pass() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTEV_TSAN=ON \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-tsan -j"$jobs"
  # Any report aborts the test (or the child program) that caused it. libcurl,
  # cpp-httplib and libstdc++ are not instrumented: what they do inside is
  # invisible, so the accesses they make through intercepted calls are left
  # out rather than reported against a half-seen order.
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
    ctest --output-on-failure -j"$jobs" --timeout 300)
}

pass g++ gcc_pass
if [ "${TEV_SKIP_SANITIZERS:-0}" != 1 ]; then
  pass ASan+UBSan asan_pass
  pass TSan tsan_pass
fi
echo "all tests passed"
