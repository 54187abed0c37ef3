#!/usr/bin/env bash
# Builds and starts the program with the mockup backend: in a window when a display
# is available, otherwise in browser mode with the address printed.
# Extra arguments are passed to the program (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DNX7_TESTS=OFF
mode=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  mode=(--serve)
fi
exec build/release/src/shell/nx7-control-panel --sim "${mode[@]}" "$@"
