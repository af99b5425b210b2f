#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/fuzz_*.cpp) with clang++, libFuzzer, ASan and
# UBSan, and runs every one of them side by side for a while:
#   scripts/fuzz.sh [seconds per target, default 60]
# TEV_FUZZ_JOBS targets run at once (default 6), niced. A target that finds
# something does not stop the others; at the end the script names every target
# that found something and exits 1. Inputs that made a target fail are kept in
# build-fuzz/findings/<target>/, each run's output in build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
install_packages
seconds=${1:-60}
jobs=${TEV_FUZZ_JOBS:-6}
# Long enough for nesting well past the depth limit and for lines past the
# bounds the targets set.
max_len=65536

targets=()
for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTEV_SANITIZE=ON -DTEV_FUZZ=ON -DTEV_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

repeat() { # repeat TEXT COUNT
  local out=""
  for ((i = 0; i < $2; i++)); do out+="$1"; done
  printf '%s' "$out"
}

# Seeds that start the search at the edges: nesting at and past the depth
# limit, invalid UTF-8 and lone surrogates, long lines, the usual shapes.
seed() { # seed TARGET
  local dir="build-fuzz/corpus/$1" n=0
  mkdir -p "$dir"
  put() { printf '%s' "$1" >"$dir/seed-$n"; n=$((n + 1)); }
  local at over deepobj
  at="$(repeat '[' 1000)$(repeat ']' 1000)"
  over="$(repeat '[' 1001)$(repeat ']' 1001)"
  deepobj="$(repeat '{"a":' 1200)1$(repeat '}' 1200)"
  case "$1" in
    fuzz_chat_reply)
      put '{"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]}'
      put '{"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"q","arguments":"{\"query\":\"{ x }\",\"n\":[1,2.5]}"}}]},"finish_reason":"tool_calls"}]}'
      put '{"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"q","arguments":{"a":{"b":[1]}}}},{"id":"d","function":{"name":"r","arguments":""}}]}}]}'
      put "{\"choices\":[{\"message\":{\"tool_calls\":[{\"function\":{\"name\":\"q\",\"arguments\":\"{\\\"a\\\":$(repeat '[' 1001)\"}}]}}]}"
      put "{\"choices\":[{\"message\":{\"content\":\"a$(printf '\xff')b\\ud800\"}}],\"x\":$over}"
      put '{"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"a","refusal":null,"tool_calls":[{"index":0,"id":"x","type":"function","function":{"name":"f","arguments":"{}"}},null]},"finish_reason":"stop"},null],"usage":{"prompt_tokens":9,"completion_tokens":-0,"total_tokens":9.0}}'
      put '{"choices":[{"message":{"content":"a","content":null,"function_call":{"name":"f","name":"g"}}}],"usage":{"total_tokens":9223372036854775808}}'
      ;;
    fuzz_json_readers)
      put '[0, -0, -0.0, 1e2, 1.5, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, 1e400, 5e-324]'
      put '{"a":1,"a":[2],"b":{"c":"\u0000\ud83d\ude00\u00e9"},"":null,"t":true,"f":false}'
      put "[\"a$(printf '\xff')b\", \"\\ud800\", $at]"
      put "$over"
      put "$deepobj"
      # Where the fast reader gives up for nlohmann: the longest integers it
      # reads and one digit more, escapes at the end of a 16-byte block, nesting
      # past its own depth.
      put '{"k":"aaaaaaaaaaaaaa\\\"b\\u00e9","n":[999999999999999999,-999999999999999999,1000000000000000000,-0]}'
      put "$(repeat '[' 65)$(repeat ']' 65)"
      ;;
    fuzz_login)
      put '{"data":{"login":{"token":"t0k","user":{"id":"u1","email":"a@b.c"}}}}'
      put '{"data":null,"errors":[{"message":"invalid password"},null]}'
      put "{\"data\":{\"login\":{\"token\":\"t$(printf '\xc3')\\udc00\"}}} trailing"
      put "{\"errors\":[{\"message\":\"$(repeat x 9000)\"}],\"x\":$over}"
      put "$deepobj"
      ;;
    fuzz_stdio_lines)
      put $'{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}}\n'
      put $'{"jsonrpc":"2.0","method":"notifications/message"}\nnot json\n{"id":1,"result":{"tools":[{"name":"t","inputSchema":{"type":"object","properties":{"p":{"type":"string"}}}}]}}\n'
      put "$(repeat x 17000)"$'\n{"id":1.0,"result":{"serverInfo":{"name":"s","version":"1"}}}\n'
      put "{\"id\":1,\"result\":$at}"$'\n'"{\"id\":1,\"result\":$over}"$'\n'
      put "{\"id\":1,\"error\":{\"code\":-1,\"message\":\"$(printf '\xed\xa0\x80')\"}}"$'\r\n'
      ;;
    fuzz_messages)
      put '{"jsonrpc":"2.0","id":3,"result":{"tools":[]}}'
      put '{"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"tev://events/taskCreated","contents":{"text":"{}"}}}'
      put '{"id":null,"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":7,"contents":{"uri":"x","text":null},"uri":"u"},"x":[{}]}'
      put "{\"method\":\"notifications/resources/updated\",\"params\":{\"uri\":\"u\",\"contents\":{\"text\":$over}}}"
      put "$deepobj"
      ;;
    fuzz_sse)
      put $'\x07event: endpoint\ndata: /m?s=1\n\nevent: message\ndata: {"id":1}\n\n'
      put $'\x01event: message\n'"data: $(repeat x 300)"$'\ndata: b\n\n'
      ;;
    fuzz_mcp_config)
      put '{"mcpServers":{"a":{"command":"npx","args":["-y","p"],"env":{"K":"V"}}}}'
      put "{\"mcpServers\":{},\"x\":$over}"
      ;;
    fuzz_dotenv)
      put $'A=1\nexport B="two\nlines" # c\nC: \'$x\'\nD=${A}/v1\n'
      ;;
    *)
      put '{}'
      ;;
  esac
}

mkdir -p build-fuzz/logs
pids=()
names=()
run() { # run TARGET
  local t=$1
  seed "$t"
  mkdir -p "build-fuzz/findings/$t"
  echo "== $t for ${seconds}s"
  nice -n 10 "build-fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=25 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" "build-fuzz/corpus/$t" \
    >"build-fuzz/logs/$t.log" 2>&1 &
  pids+=($!)
  names+=("$t")
}

found=()
finish() { # finish INDEX
  local t=${names[$1]} status=0
  wait "${pids[$1]}" || status=$?
  local execs
  execs=$(grep -m1 'stat::number_of_executed_units' "build-fuzz/logs/$t.log" | awk '{print $2}')
  if [ "$status" -ne 0 ]; then
    found+=("$t")
    echo "== $t FOUND something (status $status, ${execs:-?} runs); see build-fuzz/logs/$t.log"
  else
    echo "== $t: no finding in ${execs:-?} runs"
  fi
}

next=0
for t in "${targets[@]}"; do
  if [ "${#pids[@]}" -ge $((next + jobs)) ]; then
    finish "$next"
    next=$((next + 1))
  fi
  run "$t"
done
while [ "$next" -lt "${#pids[@]}" ]; do
  finish "$next"
  next=$((next + 1))
done

if [ "${#found[@]}" -gt 0 ]; then
  echo "fuzz targets that found something: ${found[*]}"
  exit 1
fi
echo "no fuzz target found anything"
