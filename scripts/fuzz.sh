#!/usr/bin/env bash
# Builds the fuzz targets with clang++ (libFuzzer, ASan, UBSan) and runs each for
# a while: scripts/fuzz.sh [seconds per target, default 60].
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
install_packages
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTEV_SANITIZE=ON -DTEV_FUZZ=ON -DTEV_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_sse fuzz_dotenv fuzz_mcp_config fuzz_messages
for t in fuzz_sse fuzz_dotenv fuzz_mcp_config fuzz_messages; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t for ${seconds}s"
  "build-fuzz/$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "build-fuzz/corpus/$t" 2>&1 | tail -3
done
