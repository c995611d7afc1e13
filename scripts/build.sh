#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake options...]
# The full compiler output goes to DIR/build.log; on failure its errors are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
mkdir -p "$dir"
# A new tree is generated for Ninja when it is installed (it keeps both cores
# busy where make waits for a whole target); an existing tree keeps the
# generator it was made with.
generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1 \
  || { cat "$dir/configure.log" >&2; exit 1; }
echo "building $dir ..."
if ! cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1; then
  grep -E -B2 -A12 'error|Error' "$dir/build.log" | head -150 >&2
  echo "build failed in $dir (full log: $dir/build.log)" >&2
  exit 1
fi
