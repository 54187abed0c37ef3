#!/usr/bin/env bash
# Configures and builds one flavour:
#   scripts/build.sh <dir> [cmake options...] [-- targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
opts=()
targets=()
while (($#)); do
  if [ "$1" = "--" ]; then
    shift
    targets=("$@")
    break
  fi
  opts+=("$1")
  shift
done
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" >/dev/null
if ((${#targets[@]})); then
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$(nproc)"
fi
