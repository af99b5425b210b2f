#!/usr/bin/env bash
# Each folder under src/ is a layer; a file may include headers of its own layer
# and of the layers below it, never above. Usage: layers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1/src"
layers=(base net mcp model agent platform app)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
status=0
for dir in */; do
  dir=${dir%/}
  [ "$(rank "$dir")" -ge 0 ] || { echo "src/$dir is not a known layer"; status=1; }
done
for f in $(find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##' | sort); do
  own=$(rank "${f%%/*}")
  if [ "$own" -lt 0 ]; then
    echo "src/$f lies outside every layer"
    status=1
    continue
  fi
  while IFS= read -r inc; do
    target=${inc%%/*}
    [ "$target" = "$inc" ] && { echo "src/$f includes \"$inc\" without its layer"; status=1; continue; }
    r=$(rank "$target")
    if [ "$r" -lt 0 ] || [ "$r" -gt "$own" ]; then
      echo "src/$f (${f%%/*}) includes $inc: an arrow up"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done
[ $status -eq 0 ] && echo "every include points to its own layer or one below"
exit $status
