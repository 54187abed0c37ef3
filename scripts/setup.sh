#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (run as root, or
# with sudo available). Safe to run again: it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(build-essential cmake ninja-build pkg-config nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libserialport-dev libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev chromium xvfb xauth xdg-utils dbus-daemon nodejs)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Debian's nodejs has no npm of its own on some machines; the machine's npm is used.
command -v npm >/dev/null || { echo "npm is missing (install Debian's npm)"; exit 1; }

for d in frontend e2e; do
  if [ ! -d "$d/node_modules" ] || [ "$d/package-lock.json" -nt "$d/node_modules/.package-lock.json" ]; then
    (cd "$d" && npm ci --no-audit --no-fund)
  fi
done
